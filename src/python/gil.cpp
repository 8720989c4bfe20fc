// Deferred reference release.
//
// The queue is a plain vector behind a std::mutex that is a leaf lock: nothing
// else is taken while it is held, and it is never held across a Python call
// (drain swaps the vector out first, then releases with only the GIL held).
#include "python/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "python/shared_ref.h"

namespace kavrel::py {

namespace {
std::mutex g_queue_mutex;
std::vector<PyObject*>* g_queue = nullptr;  // leaked on purpose: lives for the process
std::atomic<size_t> g_queued{0};
thread_local int t_defer_depth = 0;

void enqueue(PyObject* obj) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  if (!g_queue) g_queue = new std::vector<PyObject*>();
  g_queue->push_back(obj);
  g_queued.fetch_add(1, std::memory_order_release);
}
}  // namespace

DeferDecrefScope::DeferDecrefScope() {
  ++t_defer_depth;
}
DeferDecrefScope::~DeferDecrefScope() {
  --t_defer_depth;
}

void decref_anywhere(PyObject* obj) {
  if (!obj) return;
  if (t_defer_depth == 0 && PyGILState_Check()) {
    Py_DECREF(obj);
  } else {
    enqueue(obj);
  }
}

void drain_deferred() {
  if (t_defer_depth != 0) return;
  while (g_queued.load(std::memory_order_acquire) != 0) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard<std::mutex> lock(g_queue_mutex);
      if (!g_queue) return;
      batch.swap(*g_queue);
      g_queued.fetch_sub(batch.size(), std::memory_order_acq_rel);
    }
    // Releasing may run Python code that queues more; the loop picks it up.
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

size_t deferred_count() {
  return g_queued.load();
}

SharedPyRef SharedPyRef::steal(RawObject* obj) {
  SharedPyRef r;
  r.ref_ = std::make_shared<Holder>(obj);
  return r;
}

SharedPyRef SharedPyRef::borrow(RawObject* obj) {
  Py_INCREF(obj);
  return steal(obj);
}

SharedPyRef::Holder::~Holder() {
  decref_anywhere(obj);
}

}  // namespace kavrel::py
