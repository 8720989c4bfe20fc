// Native stack headroom: how recursive engine code stops before the end of the
// calling thread's stack.
//
// Python threads may run with small stacks (threading.stack_size(512 KiB)), and
// trees, values and nested engines can be as deep as callers make them. Code
// that recurses once per level calls `check_stack_headroom()` on entry; when
// less than a safety margin is left it throws RecursionFailure, which the
// binding layer raises as Python's RecursionError. The check reads only the
// stack pointer against bounds cached per thread, so it needs neither the GIL
// nor any lock, and throwing it from code holding read locks is harmless.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace kavrel {

// Raised as RecursionError. Never thrown under a write guard: it comes from
// evaluation and conversion paths, which only read.
class RecursionFailure : public std::runtime_error {
 public:
  explicit RecursionFailure(const char* what) : std::runtime_error(what) {}
};

// Bytes of stack left to the calling thread below the current frame; SIZE_MAX
// when the thread's bounds cannot be read.
size_t stack_headroom();

// Below this much headroom recursive paths stop: it covers the deepest
// non-recursive work (bitmap algebra, allocation, raising) done past a check.
inline constexpr size_t kStackMargin = size_t{96} << 10;

inline bool stack_nearly_exhausted() {
  return stack_headroom() < kStackMargin;
}

// Throws RecursionFailure("maximum recursion depth exceeded <where>") when the
// headroom is below the margin.
void check_stack_headroom(const char* where);

}  // namespace kavrel
