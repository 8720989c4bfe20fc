// Poisoning of the module's lock types.
#include <gtest/gtest.h>

#include <string>

#include "sync/fatal_error.h"
#include "sync/mutex.h"
#include "sync/rw_lock.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::fatal_text;

TEST(RwLockPoison, FatalWhileWritingPoisonsEveryLaterAcquisition) {
  RwLock<int> lock;
  EXPECT_THROW(
      {
        auto w = lock.write();
        *w = 5;
        fatal("boom");
      },
      FatalError);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(fatal_text([&] { lock.read(); }), kPoisonMessage);
  EXPECT_EQ(fatal_text([&] { lock.write(); }), kPoisonMessage);
}

TEST(RwLockPoison, CollectorReadSeesThePoisonedValueWithoutThrowing) {
  RwLock<int> lock;
  EXPECT_THROW(
      {
        auto w = lock.write();
        *w = 5;
        fatal("boom");
      },
      FatalError);
  ASSERT_TRUE(lock.is_poisoned());
  EXPECT_EQ(*lock.read_for_collector(), 5);
  EXPECT_EQ(fatal_text([&] { lock.read(); }), kPoisonMessage);
}

TEST(RwLockPoison, FatalWhileReadingLeavesLockUsable) {
  RwLock<int> lock;
  EXPECT_THROW(
      {
        auto r = lock.read();
        fatal("boom");
      },
      FatalError);
  EXPECT_FALSE(lock.is_poisoned());
  *lock.write() = 3;
  EXPECT_EQ(*lock.read(), 3);
}

TEST(RwLockPoison, CleanWriteDoesNotPoison) {
  RwLock<int> lock;
  { *lock.write() = 1; }
  EXPECT_EQ(*lock.read(), 1);
}

TEST(MutexPoison, FatalWhileHeldPoisonsWithDefaultAndCustomText) {
  Mutex<int> m;
  EXPECT_THROW(
      {
        auto g = m.lock();
        fatal("boom");
      },
      FatalError);
  EXPECT_EQ(fatal_text([&] { m.lock(); }), kPoisonMessage);
  EXPECT_EQ(fatal_text([&] { m.lock("cannot read from indexable"); }),
            "cannot read from indexable: PoisonError { .. }");
}

TEST(MutexPoison, ExplicitUnlockBeforeFailureKeepsMutexHealthy) {
  Mutex<int> m;
  EXPECT_THROW(
      {
        auto g = m.lock();
        g.unlock();
        fatal("after unlock");
      },
      FatalError);
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

TEST(RwLockPoison, OrdinaryExceptionDoesNotPoison) {
  RwLock<int> lock;
  Mutex<int> m;
  EXPECT_THROW(
      {
        auto w = lock.write();
        auto g = m.lock();
        throw OverflowFailure("ids exhausted");
      },
      OverflowFailure);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace kavrel
