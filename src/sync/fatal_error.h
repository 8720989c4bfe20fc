// FatalError: the native form of a broken invariant.
//
// Engine and structure code never talk to the interpreter; when an invariant
// breaks they throw this, and the binding layer turns it into the Python
// `FatalError` (a direct subclass of BaseException) at the module boundary.
// Unwinding through a write guard poisons the lock (see rw_lock.h).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kavrel {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& what) : std::runtime_error(what) { ++live_on_thread(); }
  FatalError(const FatalError& other) : std::runtime_error(other) { ++live_on_thread(); }
  ~FatalError() override { --live_on_thread(); }

  // FatalError objects alive on this thread. While one unwinds the stack this is
  // non-zero, which is how guards tell a fatal failure from an ordinary error.
  static int& live_on_thread() {
    thread_local int live = 0;
    return live;
  }
};

// True while a FatalError thrown on this thread is propagating.
inline bool fatal_unwinding(int uncaught_at_entry) {
  return std::uncaught_exceptions() > uncaught_at_entry && FatalError::live_on_thread() > 0;
}

// A user-visible limit was reached (identifier space exhausted); the binding
// layer raises it as Python's OverflowError. It can be thrown under write
// guards (allocating a container's aliases during a bulk add holds five value
// index parts); guards do not poison for it, and the insert that threw leaves
// no trace (QueryMap::insert).
class OverflowFailure : public std::runtime_error {
 public:
  explicit OverflowFailure(const std::string& what) : std::runtime_error(what) {}
};

// Message used by every poisoned lock.
inline constexpr const char* kPoisonMessage =
    "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

// Throws FatalError(message); never returns.
[[noreturn]] void fatal(const std::string& message);

// Bounds-check failure text shared by every indexed access that "cannot happen";
// throws FatalError with it.
[[noreturn]] void fatal_index_out_of_bounds(size_t index, size_t len);

}  // namespace kavrel
