// FatalError helpers.
#include "sync/fatal_error.h"

namespace kavrel {

void fatal(const std::string& message) {
  throw FatalError(message);
}

// The length comes before the index, reversing the parameters: (5, 3) ends "the len is 3 but the
// index is 5".
void fatal_index_out_of_bounds(size_t index, size_t len) {
  std::string msg = "index out of bounds: the len is ";
  msg.append(std::to_string(len)).append(" but the index is ").append(std::to_string(index));
  throw FatalError(msg);
}

}  // namespace kavrel
