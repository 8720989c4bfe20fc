// Interruptible bulk work: signals seen by engine code that runs without the
// GIL.
//
// Python runs signal handlers in the main thread with the GIL, so a bulk
// operation that keeps the GIL released for seconds would hold a Ctrl-C back
// until it ends. The interpreter layer counts the signals that arrive (it
// wraps the interpreter's own low-level handler, python/signal_watch.h), and
// a thread that runs an interruptible operation arms a watch first: at its
// safe points (about every millisecond of work, between whole steps), engine
// code asks interrupt_requested() and, when a signal arrived since the watch
// was armed, throws Interrupted. The operation then undoes what it did (all
// or nothing, as for OverflowFailure), and the interpreter layer runs the
// handlers with the GIL: an exception they raise propagates; when they return
// normally, the operation runs again.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace kavrel {

// Thrown at a safe point when a signal arrived while the watch was armed.
// Derives from OverflowFailure's base only, not from it: every all-or-nothing
// path catches it explicitly.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted by a signal") {}
};

namespace detail {
// Signals counted since the process started (written in signal handlers).
inline std::atomic<uint32_t> signals_arrived{0};
// The count when this thread armed its watch; armed while t_watching.
[[gnu::tls_model("initial-exec")]] inline thread_local uint32_t t_watch_from = 0;
[[gnu::tls_model("initial-exec")]] inline thread_local bool t_watching = false;
}  // namespace detail

static_assert(std::atomic<uint32_t>::is_always_lock_free, "counted in signal handlers");

// Async-signal-safe: counts an arriving signal.
inline void note_signal() noexcept {
  detail::signals_arrived.fetch_add(1, std::memory_order_relaxed);
}

inline bool interrupt_requested() noexcept {
  return detail::t_watching &&
         detail::signals_arrived.load(std::memory_order_relaxed) != detail::t_watch_from;
}

// A safe point: throws Interrupted when a signal arrived since the watch was
// armed on this thread (never without an armed watch).
inline void interruption_point() {
  if (interrupt_requested()) [[unlikely]]
    throw Interrupted();
}

// Arms the watch of the calling thread for its lifetime (not nested: an inner
// watch re-arms and leaves the outer armed).
class InterruptWatch {
 public:
  InterruptWatch() noexcept : outer_(detail::t_watching), outer_from_(detail::t_watch_from) {
    detail::t_watch_from = detail::signals_arrived.load(std::memory_order_relaxed);
    detail::t_watching = true;
  }
  ~InterruptWatch() {
    detail::t_watching = outer_;
    detail::t_watch_from = outer_from_;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  bool outer_;
  uint32_t outer_from_;
};

}  // namespace kavrel
