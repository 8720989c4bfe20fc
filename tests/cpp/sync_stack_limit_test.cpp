// Stack headroom checks: recursion stops with RecursionFailure before the end of
// a small thread stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

#include "sync/stack_limit.h"

namespace kavrel {
namespace {

// Recurses, checking at every level, until the check throws; returns the depth
// reached. The frame carries a buffer so that levels use real stack.
size_t recurse_until_refused(size_t depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  check_stack_headroom("in the test");
  return recurse_until_refused(depth + 1) + static_cast<size_t>(frame[0] & 0);
}

struct Outcome {
  size_t headroom_at_start = 0;
  bool refused = false;
  std::string message;
};

void* run_refused_recursion(void* arg) {
  auto* out = static_cast<Outcome*>(arg);
  out->headroom_at_start = stack_headroom();
  try {
    recurse_until_refused(0);
  } catch (const RecursionFailure& e) {
    out->refused = true;
    out->message = e.what();
  }
  return nullptr;
}

TEST(StackLimit, DeepRecursionOnASmallThreadStackIsRefusedNotOverflowed) {
  for (size_t kib : {256, 512, 2048}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kib << 10), 0);
    Outcome out;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run_refused_recursion, &out), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(out.refused) << kib;
    EXPECT_EQ(out.message, "maximum recursion depth exceeded in the test");
    EXPECT_LE(out.headroom_at_start, kib << 10);
    EXPECT_GT(out.headroom_at_start, kStackMargin);
  }
}

TEST(StackLimit, HeadroomShrinksAsFramesAreAdded) {
  size_t outer = stack_headroom();
  size_t inner = [] {
    volatile char pad[4096];
    pad[0] = 1;
    return stack_headroom() + static_cast<size_t>(pad[0] & 0);
  }();
  EXPECT_LT(inner, outer);
  EXPECT_NO_THROW(check_stack_headroom("at the top"));
}

}  // namespace
}  // namespace kavrel
