// Stack room: recursion that goes on through with_stack_room finishes on any
// thread stack, with the caller's thread-local state and exceptions intact.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "runtime/stack_limit.h"

namespace kavrel {
namespace {

thread_local int t_marker = 0;

// Sums 1..depth with one native frame per level; every level carries a buffer
// that is read after the call, so each uses real stack and the call cannot
// become a loop. Throws at `throw_at` when it is reached.
__attribute__((noinline)) size_t deep_sum(size_t depth, size_t throw_at) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(t_marker);
  if (depth == throw_at) throw std::runtime_error("thrown at " + std::to_string(depth));
  if (depth == 0) return 0;
  size_t below = 0;
  with_stack_room([&] { below = deep_sum(depth - 1, throw_at); });
  if (frame[depth % sizeof frame] != static_cast<char>(t_marker)) return 0;
  return below + depth;
}

struct DeepRun {
  size_t depth;
  size_t throw_at;
  size_t sum = 0;
  std::string error;
  size_t headroom_after = 0;
};

void* run_deep(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  t_marker = 7;  // this thread's own value, seen at every level
  try {
    run->sum = deep_sum(run->depth, run->throw_at);
  } catch (const std::runtime_error& e) {
    run->error = e.what();
  }
  run->headroom_after = stack_headroom();
  return nullptr;
}

DeepRun on_thread(size_t stack_kib, size_t depth, size_t throw_at) {
  DeepRun run{depth, throw_at, 0, {}, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_kib << 10), 0);
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, run_deep, &run), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return run;
}

TEST(StackRoom, RecursionFarDeeperThanTheThreadStackFinishes) {
  // 200,000 levels of >512 bytes: about 100 MiB of frames, on 256 KiB threads.
  for (size_t kib : {256, 1024}) {
    DeepRun run = on_thread(kib, 200000, SIZE_MAX);
    EXPECT_EQ(run.error, "") << kib;
    EXPECT_EQ(run.sum, size_t{200000} * 200001 / 2) << kib;
    EXPECT_GT(run.headroom_after, kStackMargin) << kib;
    EXPECT_LE(run.headroom_after, kib << 10) << kib;
  }
}

TEST(StackRoom, ExceptionsThrownOnAFreshSegmentReachTheCaller) {
  DeepRun run = on_thread(256, 50000, 10);
  EXPECT_EQ(run.sum, 0u);
  EXPECT_EQ(run.error, "thrown at 10");
  // And the thread can go deep again afterwards, reusing segments.
  DeepRun again = on_thread(256, 50000, SIZE_MAX);
  EXPECT_EQ(again.sum, size_t{50000} * 50001 / 2);
}

TEST(StackRoom, ShallowCallsStayOnTheThreadStack) {
  const size_t before = stack_headroom();
  EXPECT_GT(before, kStackMargin);
  size_t inside = 0;
  with_stack_room([&] { inside = stack_headroom(); });
  EXPECT_LE(inside, before);
  EXPECT_GT(inside, before - (size_t{64} << 10));
}

}  // namespace
}  // namespace kavrel
