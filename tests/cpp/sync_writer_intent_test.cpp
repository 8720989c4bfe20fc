// Writers' intent on RwLock: claims, readers stepping aside at safe points, and
// the bound on how long a reader waits for a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "sync/rw_lock.h"
#include "sync/thread_state.h"
#include "sync/writer_reservation.h"

namespace kavrel {
namespace {

TEST(WriterIntent, ClaimTellsWhetherTheLockIsFreeAndKeepsIntentUntilReleased) {
  RwLock<int> lock;
  auto owner = std::make_shared<int>(0);
  {
    WriterReservation r;
    EXPECT_TRUE(r.claim(lock, owner));
    EXPECT_TRUE(lock.wanted_by_writer());
    // The claimer's own writes go through (it is the thread holding the GIL).
    *lock.write() = 1;
  }
  EXPECT_FALSE(lock.wanted_by_writer());
  auto held = lock.read();
  WriterReservation r;
  EXPECT_FALSE(r.claim(lock, owner));
  // The failed claim is handed over and outlives the reservation.
  WriterReservation::Claim kept = r.take_last();
  r.release();
  EXPECT_TRUE(lock.wanted_by_writer());
  kept.lock->release_reservation();
  EXPECT_FALSE(lock.wanted_by_writer());
  EXPECT_EQ(*held, 1);
}

TEST(WriterIntent, ManyClaimsAreAllReleased) {
  std::vector<std::unique_ptr<RwLock<int>>> locks;
  for (int i = 0; i < 10; ++i) locks.push_back(std::make_unique<RwLock<int>>());
  auto owner = std::make_shared<int>(0);
  {
    WriterReservation r;
    for (auto& l : locks) EXPECT_TRUE(r.claim(*l, owner));
    WriterReservation moved(std::move(r));
    for (auto& l : locks) EXPECT_TRUE(l->wanted_by_writer());
  }
  for (auto& l : locks) EXPECT_FALSE(l->wanted_by_writer());
}

// A reader outside the GIL, reading in a loop with a safe point each round,
// lets a waiting writer in; the writer's wait ends (a deadlock fails the test
// through CTest's timeout).
TEST(WriterIntent, LongReaderOutsideTheGilStepsAsideForAWaitingWriter) {
  RwLock<int> lock;
  std::atomic<bool> reading{false}, stop{false};
  std::atomic<int> stepped{0};
  std::thread reader([&] {
    OutsideGil outside;
    auto guard = lock.read();
    reading.store(true);
    while (!stop.load()) {
      if (guard.step_aside()) stepped.fetch_add(1);
    }
  });
  while (!reading.load()) std::this_thread::yield();
  lock.wait_until_free();
  stop.store(true);
  reader.join();
  EXPECT_GE(stepped.load(), 1);
}

// A thread that may hold the GIL never steps aside: the writer it would wait
// for may be waiting for the GIL.
TEST(WriterIntent, ReaderThatMayHoldTheGilDoesNotStepAside) {
  RwLock<int> lock;
  auto guard = lock.read();
  auto owner = std::make_shared<int>(0);
  WriterReservation r;
  EXPECT_FALSE(r.claim(lock, owner));
  EXPECT_FALSE(guard.step_aside());
  {
    InsideGil inside;
    EXPECT_FALSE(guard.step_aside());
  }
}

// Intent is no lock: a claim that is never released holds a reader outside the
// GIL back for a bounded time only, and the reader then reads.
TEST(WriterIntent, ReaderOutsideTheGilWaitsForAClaimABoundedTimeOnly) {
  RwLock<int> lock(std::in_place, 7);
  auto owner = std::make_shared<int>(0);
  WriterReservation r;
  ASSERT_TRUE(r.claim(lock, owner));
  int seen = 0;
  std::thread reader([&] {
    OutsideGil outside;
    seen = *lock.read();
  });
  reader.join();
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(lock.wanted_by_writer());
}

}  // namespace
}  // namespace kavrel
