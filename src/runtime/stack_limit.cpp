// Native stack headroom from the thread's stack bounds.
#include "runtime/stack_limit.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KAVREL_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define KAVREL_TSAN_FIBERS 1
#endif

namespace kavrel {

namespace {

// Lowest usable address of this thread's stack, 0 when unknown. The bounds of
// a thread never change, so they are read once per thread.
uintptr_t stack_low_bound() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    uintptr_t bound = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      bound = reinterpret_cast<uintptr_t>(addr);
      // The guard area (if any) is inside the reported range on some libcs.
      if (pthread_attr_getguardsize(&attr, &guard) == 0) bound += guard;
    }
    pthread_attr_destroy(&attr);
    return bound;
  }();
  return low;
}

}  // namespace

// While code runs on a fresh segment, the segment's lowest usable address.
thread_local uintptr_t t_segment_low = 0;

size_t stack_headroom() {
  const uintptr_t low = t_segment_low ? t_segment_low : stack_low_bound();
  if (low == 0) return SIZE_MAX;
  // The frame address, not a local's: sanitizers may move locals off the stack.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

namespace {

// One segment: a guard page below `size` usable bytes. Big enough for a few
// thousand levels of any engine recursion; a deeper one moves on to another.
constexpr size_t kSegmentSize = size_t{4} << 20;

struct Segment {
  char* base = nullptr;  // mapping start (the guard page)
  size_t size = 0;       // whole mapping
};

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

Segment map_segment() {
  const size_t size = kSegmentSize + page_size();
  void* p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(p, page_size(), PROT_NONE) != 0) {
    munmap(p, size);
    throw std::bad_alloc();
  }
  return Segment{static_cast<char*>(p), size};
}

// Segments this thread used and gave back; at most a few are kept.
struct SegmentCache {
  std::vector<Segment> free;
  ~SegmentCache() {
    for (const Segment& s : free) munmap(s.base, s.size);
  }
};
thread_local SegmentCache t_segments;

struct Switch {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#if KAVREL_ASAN_FIBERS
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#if KAVREL_TSAN_FIBERS
  void* caller_fiber = nullptr;
#endif
};
thread_local Switch* t_switch = nullptr;

void trampoline() {
  Switch* sw = t_switch;
#if KAVREL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  try {
    sw->fn(sw->arg);
  } catch (...) {
    sw->error = std::current_exception();
  }
#if KAVREL_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
#if KAVREL_TSAN_FIBERS
  __tsan_switch_to_fiber(sw->caller_fiber, 0);
#endif
  swapcontext(&sw->callee, &sw->caller);
}

}  // namespace

void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  Segment seg;
  if (!t_segments.free.empty()) {
    seg = t_segments.free.back();
    t_segments.free.pop_back();
  } else {
    seg = map_segment();
  }
  Switch sw{fn, arg, nullptr, {}, {}};
  char* const usable = seg.base + page_size();
  const size_t usable_size = seg.size - page_size();
  if (getcontext(&sw.callee) != 0) {
    munmap(seg.base, seg.size);
    throw std::bad_alloc();
  }
  sw.callee.uc_stack.ss_sp = usable;
  sw.callee.uc_stack.ss_size = usable_size;
  sw.callee.uc_link = nullptr;
  makecontext(&sw.callee, trampoline, 0);

  Switch* const outer_switch = t_switch;
  const uintptr_t outer_low = t_segment_low;
  t_switch = &sw;
  t_segment_low = reinterpret_cast<uintptr_t>(usable);
#if KAVREL_TSAN_FIBERS
  sw.caller_fiber = __tsan_get_current_fiber();
  void* fiber = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(fiber, 0);
#endif
#if KAVREL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, usable, usable_size);
#endif
  swapcontext(&sw.caller, &sw.callee);
#if KAVREL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#if KAVREL_TSAN_FIBERS
  __tsan_destroy_fiber(fiber);
#endif
  t_switch = outer_switch;
  t_segment_low = outer_low;

  if (t_segments.free.size() < 2) {
    t_segments.free.push_back(seg);
  } else {
    munmap(seg.base, seg.size);
  }
  if (sw.error) std::rethrow_exception(sw.error);
}

}  // namespace kavrel
