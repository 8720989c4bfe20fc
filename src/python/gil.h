// GIL guards and the queue of references dropped without the GIL.
//
// Rules the module follows:
//  - Never hold a native lock while waiting for the GIL: GilAcquire is only used
//    by threads that hold no engine, object or module lock.
//  - Engine code never acquires the GIL; Python references it drops are queued
//    (SharedPyRef) and released by drain_deferred() at the next module entry.
#pragma once

#include <Python.h>

namespace kavrel::py {

// Releases the GIL for its lifetime (PyEval_SaveThread / PyEval_RestoreThread).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Acquires the GIL for its lifetime from any thread.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  ~GilAcquire() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// While one is alive on this thread, SharedPyRef releases are queued even when
// the GIL is held: used where native locks are held with the GIL (collect,
// rebase), so that no destructor runs Python code under those locks.
class DeferDecrefScope {
 public:
  DeferDecrefScope();
  DeferDecrefScope(const DeferDecrefScope&) = delete;
  DeferDecrefScope& operator=(const DeferDecrefScope&) = delete;
  ~DeferDecrefScope();
};

// Releases the queued references. Requires the GIL. Cheap when nothing is queued.
void drain_deferred();

// Releases `obj` now if allowed, else queues it. Any thread, GIL or not.
void decref_anywhere(PyObject* obj);

// Number of references currently queued (for tests).
size_t deferred_count();

}  // namespace kavrel::py
