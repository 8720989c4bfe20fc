// The one capacity the program uses is instantiated here once, so users of the
// header do not each compile it.
#include "index/core/structures/centered_array/centered_array.h"

namespace kavrel {

template class CenteredArray<4>;

}  // namespace kavrel
