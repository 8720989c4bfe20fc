// Native stack headroom from the thread's stack bounds.
#include "sync/stack_limit.h"

#include <pthread.h>

#include <cstdint>
#include <string>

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

size_t stack_headroom() {
  const uintptr_t low = stack_low_bound();
  if (low == 0) return SIZE_MAX;
  // The frame address, not a local's: sanitizers may move locals off the stack.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

void check_stack_headroom(const char* where) {
  if (stack_nearly_exhausted())
    throw RecursionFailure((std::string("maximum recursion depth exceeded ") + where).c_str());
}

}  // namespace kavrel
