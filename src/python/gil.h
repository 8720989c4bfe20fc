// GIL guards and the queue of references dropped without the GIL.
//
// Rules the module follows:
//  - Never hold a native lock while waiting for the GIL: GilAcquire is only used
//    by threads that hold no engine, object or module lock.
//  - Engine code never acquires the GIL; Python references it drops are queued
//    (SharedPyRef) and released by drain_deferred(), which every entry point
//    runs on its way in and out (py::boundary, errors.h).
//  - Every stretch of native work without the GIL is a GilRelease section. A
//    fork waits until no section is running and holds new ones at the gate, so
//    the child never inherits an engine, object or module lock held by a thread
//    it does not have (runtime/fork_gate.h, runtime/at_fork.h).
//  - Re-taking the GIL never unwinds. When the interpreter is finalizing, CPython
//    ends daemon threads that ask for the GIL with a forced unwind
//    (pthread_exit); a thread of ours that meets it there is parked for the
//    rest of the process instead, holding no native lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "runtime/fork_gate.h"

namespace kavrel::py {

// Tag for a GIL release around blocking I/O that holds no native lock: such a
// stretch may block for ever (a full pipe), so a fork does not wait for it.
struct BlockingIo {};
inline constexpr BlockingIo blocking_io{};

// Releases the GIL for its lifetime (PyEval_SaveThread / PyEval_RestoreThread),
// and marks the thread outside it for the lock layer (sync/thread_state.h).
class GilRelease {
 public:
  GilRelease();
  explicit GilRelease(BlockingIo);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease();

 private:
  PyThreadState* state_;
  bool gated_;
  int outside_saved_;
};

namespace detail {
// GilRelease sections begun and not ended (BlockingIo ones aside). Counted
// while the GIL is held on both ends (before it is released, after it is
// taken back), so a thread holding the GIL that reads zero knows that no
// thread runs module code outside it (none can start while it keeps the GIL).
inline std::atomic<uint32_t> released_sections{0};
}  // namespace detail

// Whether another thread may be running module code without the GIL, and so
// hold or take engine locks. Requires the GIL.
inline bool others_outside_gil() noexcept {
  return detail::released_sections.load(std::memory_order_relaxed) != 0;
}

// Acquires the GIL for its lifetime from any thread.
class GilAcquire {
 public:
  GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  ~GilAcquire() {
    PyGILState_Release(state_);
    detail_outside_restore(outside_saved_);
  }

 private:
  static void detail_outside_restore(int saved) noexcept;
  PyGILState_STATE state_;
  int outside_saved_ = 0;
};

// Interpreter exit. The interpreter's atexit callbacks run in the thread that
// finalizes it, just before other threads start being ended; ours records that
// thread. From then on, a reference released by any other thread is left
// alone rather than released: such a thread may be unwinding out of a Python
// call that the interpreter ended, without the GIL.
void note_interpreter_exit() noexcept;
bool exiting_elsewhere() noexcept;

// Inside a catch (...) handler: whether what is being handled is the forced
// unwind by which CPython ends a daemon thread (pthread_exit). It is no C++
// exception: the runtime gives a handler of `abi::__forced_unwind&` a null
// object (binding the reference is undefined, and UBSan reports it), and
// std::current_exception() holds nothing for it, while it holds every C++
// exception being handled.
inline bool handling_forced_unwind() noexcept {
  return !std::current_exception();
}

// Blocks the calling thread for the rest of the process. For a thread the
// interpreter is ending while it runs module code: it holds no GIL and no
// native lock, and nothing it owns may be released any more.
[[noreturn]] void park_forever() noexcept;

// While one is alive on this thread, SharedPyRef releases are queued even when
// the GIL is held: used where native locks are held with the GIL (attribute
// assignment and deletion, owned_items for union and rebase), so that no
// destructor runs Python code under those locks.
class DeferDecrefScope {
 public:
  DeferDecrefScope();
  DeferDecrefScope(const DeferDecrefScope&) = delete;
  DeferDecrefScope& operator=(const DeferDecrefScope&) = delete;
  ~DeferDecrefScope();
};

namespace detail {
// References queued and not yet released; read without the queue's lock as a
// hint (a release queued meanwhile waits for the next drain).
inline std::atomic<size_t> queued{0};
void drain_queued();
}  // namespace detail

// Releases the queued references, unless a DeferDecrefScope is alive on this
// thread. Requires the GIL. Costs one atomic load when nothing is queued: every
// entry point runs it twice (py::boundary).
inline void drain_deferred() {
  if (detail::queued.load(std::memory_order_acquire) != 0) detail::drain_queued();
}

// Releases `obj` now if allowed, else queues it. Any thread, GIL or not.
void decref_anywhere(PyObject* obj);

// Number of references currently queued (for tests).
size_t deferred_count();

// The gate every GilRelease section passes, but one tagged blocking_io.
namespace fork_gate = kavrel::fork_gate;

// For the child of fork() (runtime/at_fork.h): the queue's lock, fresh. Its
// holder, if any, was another thread; what it queued stays queued and is
// released by the child's next drain.
void reset_release_queue_in_forked_child();

}  // namespace kavrel::py
