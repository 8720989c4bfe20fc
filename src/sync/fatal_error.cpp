// FatalError helpers.
#include "sync/fatal_error.h"

#include <new>
#include <string_view>

namespace kavrel {

namespace {
// Made while the module loads, while memory is there.
const std::runtime_error& poison_error() {
  static const std::runtime_error error(kPoisonMessage);
  return error;
}
const std::runtime_error& out_of_memory_error() {
  static const std::runtime_error error(
      "an invariant broke while memory had run out; the indexes can no longer be trusted");
  return error;
}
[[maybe_unused]] const bool g_errors_made = (poison_error(), out_of_memory_error(), true);

// The exception object itself comes from the runtime's emergency pool when
// malloc fails, so only the message can be missing.
template <typename Message>
[[noreturn]] void throw_fatal(const Message& message) {
  const std::runtime_error* spare = nullptr;
  try {
    throw FatalError(message);
  } catch (const std::bad_alloc&) {
    spare = std::string_view(message) == kPoisonMessage ? &poison_error() : &out_of_memory_error();
  }
  throw FatalError(*spare);
}
}  // namespace

void fatal(const std::string& message) {
  throw_fatal(message);
}

void fatal(const char* message) {
  throw_fatal(message);
}

// The length comes before the index, reversing the parameters: (5, 3) ends "the len is 3 but the
// index is 5".
void fatal_index_out_of_bounds(size_t index, size_t len) {
  std::string msg = "index out of bounds: the len is ";
  msg.append(std::to_string(len)).append(" but the index is ").append(std::to_string(index));
  throw FatalError(msg);
}

}  // namespace kavrel
