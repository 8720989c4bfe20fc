// GIL guards and deferred reference release.
//
// The queue is a plain vector behind a std::mutex, the last lock of
// sync/lock_order.h: nothing else is taken while it is held, and it is never held across a Python
// call (drain swaps the vector out first, then releases with only the GIL held). Queuing must
// not need memory: references are dropped while a failure for want of memory unwinds, from
// noexcept destructors. When the vector cannot grow, a reference goes to a fixed array of
// spare slots instead, and past those it is kept for ever (its object leaks) rather than
// released without the GIL.
#include "python/gil.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "index/core/objects/object_ref.h"
#include "sync/lock_order.h"
#include "sync/thread_state.h"

namespace kavrel::py {

namespace {
std::mutex g_queue_mutex;
std::vector<PyObject*>* g_queue = nullptr;  // leaked on purpose: lives for the process
constexpr size_t kSpareSlots = 4096;
PyObject* g_spare[kSpareSlots];
size_t g_spare_used = 0;  // both guarded by g_queue_mutex
// Read on every release of a reference and around every assignment: the
// initial-exec model makes that a plain load (a dynamically loaded module's
// thread-locals otherwise cost a call each); four bytes of the static TLS
// reserve.
[[gnu::tls_model("initial-exec")]] thread_local int t_defer_depth = 0;

std::atomic<bool> g_exit_started{false};
pthread_t g_exit_thread;  // written once, before g_exit_started is set

// A hold of the queue, ranked last in sync/lock_order.h.
struct QueueHold {
  QueueHold() {
    if constexpr (lock_checks::kEnabled)
      lock_checks::before_acquire(rank_of(LockRank::ReleaseQueue), false);
    g_queue_mutex.lock();
    if constexpr (lock_checks::kEnabled) lock_checks::acquired(rank_of(LockRank::ReleaseQueue));
  }
  ~QueueHold() {
    if constexpr (lock_checks::kEnabled) lock_checks::released(rank_of(LockRank::ReleaseQueue));
    g_queue_mutex.unlock();
  }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
};

// Debug builds ask it whether engine code runs with the GIL (lock_order.h).
const bool g_gil_probe_installed = [] {
  lock_checks::set_gil_probe([] { return Py_IsInitialized() && PyGILState_Check() == 1; });
  return true;
}();

void enqueue(PyObject* obj) noexcept {
  QueueHold lock;
  try {
    if (!g_queue) g_queue = new std::vector<PyObject*>();
    g_queue->push_back(obj);
  } catch (const std::bad_alloc&) {
    if (g_spare_used == kSpareSlots) return;
    g_spare[g_spare_used++] = obj;
  }
  detail::queued.fetch_add(1, std::memory_order_release);
}

// Re-takes the GIL. A daemon thread that asks for it while the interpreter is
// finalizing is ended by CPython with pthread_exit; the forced unwind must not
// reach a noexcept frame (std::terminate) nor run our destructors without the
// GIL, so it is caught right here and the thread parks.
void restore(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    if (handling_forced_unwind()) park_forever();
    std::terminate();  // as any exception leaving a noexcept frame
  }
}
}  // namespace

void note_interpreter_exit() noexcept {
  if (g_exit_started.load()) return;
  g_exit_thread = pthread_self();
  g_exit_started.store(true, std::memory_order_release);
}

bool exiting_elsewhere() noexcept {
  return g_exit_started.load(std::memory_order_acquire) &&
         !pthread_equal(pthread_self(), g_exit_thread);
}

void park_forever() noexcept {
  for (;;) ::pause();
}

namespace {
// Counted before the GIL goes (see detail::released_sections).
PyThreadState* count_and_save() {
  detail::released_sections.fetch_add(1, std::memory_order_relaxed);
  return PyEval_SaveThread();
}
}  // namespace

GilRelease::GilRelease()
    : state_(count_and_save()), gated_(true), outside_saved_(kavrel::detail::t_outside_gil) {
  fork_gate::enter();
  kavrel::detail::t_outside_gil = 1;
}

GilRelease::GilRelease(BlockingIo)
    : state_(PyEval_SaveThread()), gated_(false), outside_saved_(kavrel::detail::t_outside_gil) {
  kavrel::detail::t_outside_gil = 1;
}

// A lock held while waiting for the GIL could deadlock with a thread that has
// the GIL and waits for that lock; debug builds stop here (terminating: this
// is a destructor) instead of hanging.
GilRelease::~GilRelease() {
  kavrel::detail::t_outside_gil = outside_saved_;
  if constexpr (lock_checks::kEnabled) lock_checks::require_no_locks("waiting for the GIL");
  if (gated_) fork_gate::leave();
  restore(state_);
  if (gated_) detail::released_sections.fetch_sub(1, std::memory_order_relaxed);
}

void GilAcquire::detail_outside_restore(int saved) noexcept {
  kavrel::detail::t_outside_gil = saved;
}

GilAcquire::GilAcquire() {
  if constexpr (lock_checks::kEnabled) lock_checks::require_no_locks("waiting for the GIL");
  try {
    state_ = PyGILState_Ensure();
    outside_saved_ = std::exchange(kavrel::detail::t_outside_gil, 0);
  } catch (...) {
    if (handling_forced_unwind()) park_forever();
    throw;
  }
}

void reset_release_queue_in_forked_child() {
  new (&g_queue_mutex) std::mutex();
  detail::released_sections.store(0);
}

DeferDecrefScope::DeferDecrefScope() {
  ++t_defer_depth;
}
DeferDecrefScope::~DeferDecrefScope() {
  --t_defer_depth;
}

void decref_anywhere(PyObject* obj) {
  if (!obj || exiting_elsewhere()) return;
  if (t_defer_depth == 0 && PyGILState_Check()) {
    // Called from destructors: a forced unwind out of Python code run by the
    // release parks the thread here (see Ref::~Ref).
    try {
      Py_DECREF(obj);
    } catch (...) {
      if (handling_forced_unwind()) park_forever();
      throw;
    }
  } else {
    enqueue(obj);
  }
}

void detail::drain_queued() {
  if (t_defer_depth != 0) return;
  while (detail::queued.load(std::memory_order_acquire) != 0) {
    std::vector<PyObject*> batch;
    PyObject* spare = nullptr;
    {
      QueueHold lock;
      if (g_spare_used != 0) {
        spare = g_spare[--g_spare_used];
        detail::queued.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        if (!g_queue) return;
        batch.swap(*g_queue);
        detail::queued.fetch_sub(batch.size(), std::memory_order_acq_rel);
      }
    }
    if (spare) {
      Py_DECREF(spare);
      continue;
    }
    // Releasing may run Python code that queues more; the loop picks it up.
    // A large batch (a large container's elements, dropped by a change done
    // without the GIL) lets other threads have the GIL between slices of
    // about a millisecond: the drain runs where no native lock is held
    // (errors.h), so the GIL may go. The pause lets a thread the release
    // woke take it; released and taken back at once, the GIL would stay with
    // this thread (and each hand-back restarts the waiters' switch interval).
    constexpr size_t kSlice = 65536;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i != 0 && i % kSlice == 0) {
        PyThreadState* state = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        restore(state);
      }
      Py_DECREF(batch[i]);
    }
    if (batch.size() > kSlice) {
      // Freeing a large block makes the allocator merge the small blocks
      // freed before it (milliseconds after a large container's elements
      // went): done without the GIL.
      PyThreadState* state = PyEval_SaveThread();
      std::vector<PyObject*>().swap(batch);
      restore(state);
    }
  }
}

size_t deferred_count() {
  return detail::queued.load();
}

SharedPyRef SharedPyRef::borrow(RawObject* obj) {
  Py_INCREF(obj);
  return steal(obj);
}

namespace {
void release_reference(RawObject* obj) noexcept {
  decref_anywhere(obj);
}
// Every program that links the binding layer releases engine references
// through it, before any engine holds one.
[[maybe_unused]] const bool kReleaseInstalled = (set_reference_release(release_reference), true);
}  // namespace

}  // namespace kavrel::py
