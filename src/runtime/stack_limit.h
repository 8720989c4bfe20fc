// Native stack room: how engine code that recurses once per level finishes on
// whatever stack the calling thread was given.
//
// Python threads may run with small stacks (threading.stack_size(512 KiB)), and
// query trees and values can be as deep as callers make them. Code
// that recurses once per level goes on through `with_stack_room`: when less
// than a safety margin of the thread's stack is left, the rest of the call
// runs on a fresh stack segment of the same thread. The check reads only the
// stack pointer against bounds cached per thread, so it needs neither the GIL
// nor any lock. Depth itself is bounded by the callers (nesting limits, the
// interpreter's recursion limit); this only keeps the stack from deciding.
#pragma once

#include <cstddef>
#include <type_traits>

namespace kavrel {

// Bytes of stack left to the calling thread below the current frame; SIZE_MAX
// when the thread's bounds cannot be read.
size_t stack_headroom();

// Below this much headroom recursive paths move to a fresh segment: it covers
// the deepest non-recursive work (bitmap algebra, allocation) done past a
// check.
inline constexpr size_t kStackMargin = size_t{96} << 10;

inline bool stack_nearly_exhausted() {
  return stack_headroom() < kStackMargin;
}

// Runs fn(arg) on a fresh stack segment of this thread and returns (or
// rethrows) what it did. Thread-local state, held locks and the GIL state are
// those of the caller: only the stack changes. Segments are reused. Throws
// std::bad_alloc when no segment can be mapped (fn has not run then), and
// rethrows what fn throws.
void run_on_fresh_stack(void (*fn)(void*), void* arg);

// Runs `body` here when the stack has room, otherwise on a fresh segment: for
// engine paths that recurse once per nesting level and must finish (a removal
// or narrowing stopped half way would leave an index wrong), whatever stack
// the calling thread was given. Throws what `body` throws, and std::bad_alloc
// (body not run) when it needs a segment and none can be mapped.
template <typename F>
void with_stack_room(F&& body) {
  if (!stack_nearly_exhausted()) {
    body();
    return;
  }
  using Body = std::remove_reference_t<F>;
  run_on_fresh_stack([](void* f) { (*static_cast<Body*>(f))(); }, &body);
}

}  // namespace kavrel
