// FatalError helpers.
#include "sync/fatal_error.h"

namespace kavrel {

void fatal(const std::string& message) {
  throw FatalError(message);
}

void fatal_index_out_of_bounds(size_t index, size_t len) {
  throw FatalError("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                   std::to_string(index));
}

}  // namespace kavrel
