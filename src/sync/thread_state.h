// Whether the calling thread is outside the GIL, for the lock layer.
//
// A reader outside the GIL may wait a little for a writer that wants its lock
// (sync/rw_lock.h); a thread that may hold the GIL must not, since the writer
// may be waiting for the GIL itself. The interpreter layer marks its
// GIL-released sections (python/gil.h); every other stretch, and every thread
// the interpreter layer did not mark, counts as holding it.
#pragma once

namespace kavrel {

namespace detail {
// Depth of OutsideGil scopes on this thread (initial-exec: a plain load).
[[gnu::tls_model("initial-exec")]] inline thread_local int t_outside_gil = 0;
}  // namespace detail

inline bool outside_gil() noexcept {
  return detail::t_outside_gil != 0;
}

// Marks the calling thread as outside the GIL for its lifetime.
class OutsideGil {
 public:
  OutsideGil() noexcept { ++detail::t_outside_gil; }
  ~OutsideGil() { --detail::t_outside_gil; }
  OutsideGil(const OutsideGil&) = delete;
  OutsideGil& operator=(const OutsideGil&) = delete;
};

// Marks the calling thread as holding the GIL again for its lifetime (a
// section that re-takes it inside an OutsideGil scope).
class InsideGil {
 public:
  InsideGil() noexcept : saved_(detail::t_outside_gil) { detail::t_outside_gil = 0; }
  ~InsideGil() { detail::t_outside_gil = saved_; }
  InsideGil(const InsideGil&) = delete;
  InsideGil& operator=(const InsideGil&) = delete;

 private:
  int saved_;
};

}  // namespace kavrel
