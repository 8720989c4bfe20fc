// Signals and bulk work without the GIL (sync/interrupt.h): the interpreter
// layer's part.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python/errors.h"
#include "sync/interrupt.h"

namespace kavrel::py {

// Makes arriving signals counted for interrupt_requested(): the interpreter's
// own low-level handler of every signal it handles is wrapped by one that
// counts the signal, then calls it. A handler replaced later (signal.signal)
// is wrapped again at the next call. Requires the GIL; does nothing outside
// the main thread, where the interpreter runs no signal handler.
void watch_signals();

// Whether interruptible work on this thread can be interrupted: the main
// thread of the main interpreter, which runs the signal handlers.
bool runs_signal_handlers();

// Runs `attempt` (which releases the GIL for its engine work and throws
// Interrupted, having undone it, when a signal arrived at one of its safe
// points) until it finishes: after an interruption the signal handlers run
// with the GIL, and an exception they raise propagates (PyErrSet); when they
// return normally, the work runs again from the start. `watched` tells
// whether the work is long enough to be worth the watch (a few system calls).
// After kMaxAttempts interrupted attempts the last runs without the watch:
// handlers that return normally at each signal of a steady stream would
// otherwise keep the work from ever finishing.
inline constexpr int kMaxAttempts = 4;
// Bulk work on this many objects takes some milliseconds and more: worth a
// watch.
inline constexpr uint64_t kInterruptibleObjects = 8192;
template <typename F>
decltype(auto) interruptible(bool watched, F&& attempt) {
  if (!watched || !runs_signal_handlers()) return attempt();
  for (int n = 1;; ++n) {
    if (n == kMaxAttempts) return attempt();
    watch_signals();
    try {
      InterruptWatch watch;
      return attempt();
    } catch (const Interrupted&) {
    }
    if (PyErr_CheckSignals() < 0) throw PyErrSet{};
  }
}

}  // namespace kavrel::py
