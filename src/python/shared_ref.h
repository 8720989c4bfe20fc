// SharedPyRef: a shared, thread-safe handle on one strong Python reference.
//
// This header does not include Python.h so that engine code can hold Python
// objects without touching the interpreter. Copies share one strong reference
// (atomic count). When the last copy goes, the reference is released at once if
// this thread holds the GIL and no native lock is being held around it (see
// DeferDecrefScope), otherwise it is queued and released the next time a thread
// enters the module with the GIL.
#pragma once

#include <memory>

struct _object;

namespace kavrel::py {

using RawObject = ::_object;

class SharedPyRef {
 public:
  SharedPyRef() = default;
  // Steals one strong reference to `obj` (which must not be null).
  static SharedPyRef steal(RawObject* obj);
  // Takes a new strong reference; the caller must hold the GIL.
  static SharedPyRef borrow(RawObject* obj);

  RawObject* get() const { return ref_ ? ref_->obj : nullptr; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Identity of the shared handle block: distinct for every steal()/borrow().
  const void* handle_identity() const { return ref_.get(); }

 private:
  struct Holder {
    explicit Holder(RawObject* o) : obj(o) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();
    RawObject* obj;
  };
  std::shared_ptr<Holder> ref_;
};

}  // namespace kavrel::py
