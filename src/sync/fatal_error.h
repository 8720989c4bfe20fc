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
  explicit FatalError(const char* what) : std::runtime_error(what) { ++live_on_thread(); }
  // Shares the message of `made` (a copy of a standard exception shares its
  // text: no allocation), for a FatalError raised when memory has run out.
  explicit FatalError(const std::runtime_error& made) noexcept : std::runtime_error(made) {
    ++live_on_thread();
  }
  FatalError(const FatalError& other) : std::runtime_error(other) { ++live_on_thread(); }
  ~FatalError() override { --live_on_thread(); }

  // FatalError objects alive on this thread. While one unwinds the stack this is
  // higher than before it was thrown, which is how guards tell a fatal failure
  // from an ordinary error. Every guard reads it twice: the initial-exec model
  // makes that a plain load (a dynamically loaded module's thread-locals
  // otherwise cost a call each); four bytes of the static TLS reserve.
  static int& live_on_thread() {
    [[gnu::tls_model("initial-exec")]] thread_local int live = 0;
    return live;
  }
};

// True while a FatalError thrown on this thread since the caller read
// FatalError::live_on_thread() (as `fatal_at_entry`) is propagating. An
// ordinary error propagating while an older FatalError is alive (held, or
// being handled) is not one. The count is compared first: it is the cheap
// test, and the only one that differs on the usual path.
inline bool fatal_unwinding(int fatal_at_entry) {
  return FatalError::live_on_thread() > fatal_at_entry && std::uncaught_exceptions() > 0;
}

// A user-visible limit was reached (identifier space exhausted); the binding
// layer raises it as Python's OverflowError. Guards do not poison for it: it
// is thrown before anything changes (an object's identifier is taken when the
// object is made).
class OverflowFailure : public std::runtime_error {
 public:
  explicit OverflowFailure(const std::string& what) : std::runtime_error(what) {}
};

// Message used by every poisoned lock.
inline constexpr const char* kPoisonMessage =
    "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

// Throws FatalError(message); never returns. Never throws anything else: when
// the message cannot be allocated (memory has run out, often the very reason
// for the failure), the FatalError carries a message made at load time
// (kPoisonMessage when that was the message, else a general one).
[[noreturn]] void fatal(const std::string& message);
[[noreturn]] void fatal(const char* message);

// Bounds-check failure text shared by every indexed access that "cannot happen";
// throws FatalError with it.
[[noreturn]] void fatal_index_out_of_bounds(size_t index, size_t len);

}  // namespace kavrel
