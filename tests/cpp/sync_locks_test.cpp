// Poisoning of the module's lock types.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/fatal_error.h"
#include "sync/mutex.h"
#include "sync/rw_lock.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::fatal_text;

// Checks which failures leave a lock poisoned and what a poisoned lock does afterwards. A
// FatalError that unwinds through a write or mutex guard marks the lock, and later ordinary
// acquisitions throw a FatalError with the poison message. Read holds, ordinary exceptions and
// guards unlocked beforehand leave it usable. Running out of memory is turned into a fatal failure
// by finish_or_poison, and the parameterized cases at the end tell a FatalError thrown during a
// hold from one that already existed.
TEST(RwLockPoison, FatalWhileWritingPoisonsEveryLaterAcquisition) {
  RwLock<int> lock;
  EXPECT_THROW(
      {
        auto w = lock.write();
        *w = 5;
        fatal("boom");
      },
      FatalError);
  // Unwinding has destroyed the guard by now, and that is when the mark is set.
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
  // The write of 5 is not rolled back; this read returns whatever the failed writer left.
  EXPECT_EQ(*lock.read_for_collector(), 5);
  // The collector's read does not clear the poison for others.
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
  // A reader cannot have left the value half changed, so its failure is no reason to lock others
  // out.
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
  // The caller's text replaces the default message and gets the PoisonError suffix.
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
  // After unlock() the guard holds nothing, so its destruction during unwinding has nothing to
  // mark.
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

// A change that runs out of memory half way poisons the lock it runs under; one
// that finishes, or fails with an error raised before it changed anything,
// does not.
TEST(MutexPoison, OutOfMemoryInAnUnfinishedChangePoisons) {
  struct Case {
    const char* name;
    // The throwing lambdas spell out -> int because they have no return statement; they would
    // otherwise deduce void, which does not fit this type.
    std::function<int()> body;
    bool poisons;
  };
  // A length_error, as a container raises for an impossible size, counts as running out of memory.
  // OverflowFailure stands for a refusal made before anything changed.
  const std::vector<Case> cases = {
      {"finishes", [] { return 7; }, false},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, true},
      {"length_error", []() -> int { throw std::length_error("vector::reserve"); }, true},
      {"overflow", []() -> int { throw OverflowFailure("ids exhausted"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex<int> m;
    int got = 0;
    bool fatal_raised = false;
    // A bad_alloc or length_error that came through unconverted would match neither handler and
    // fail the test.
    try {
      auto held = m.lock();
      // Runs while the mutex is held and returns the body's result when it completes.
      got = finish_or_poison(m, c.body);
    } catch (const FatalError&) {
      fatal_raised = true;
    } catch (const OverflowFailure&) {
    }
    EXPECT_EQ(m.is_poisoned(), c.poisons);
    // Poisoning and the FatalError go together: a caller is never left with a poisoned lock and
    // only an ordinary error.
    EXPECT_EQ(fatal_raised, c.poisons);
    if (c.poisons) {
      EXPECT_EQ(fatal_text([&] { m.lock(); }), kPoisonMessage);
    } else {
      EXPECT_NO_THROW(m.lock());
    }
    // The conversion to std::string compares the characters; two const char* would compare
    // addresses.
    if (std::string(c.name) == "finishes") {
      EXPECT_EQ(got, 7);
    }
  }
}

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
  // The exception unwound through both guards without finish_or_poison, and its type alone keeps
  // the locks usable.
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_FALSE(m.is_poisoned());
}

// A write hold is poisoned by a FatalError thrown while it is held, not by an
// ordinary error that happens to unwind while an older FatalError is alive
// (kept, or being handled): that one did not break what the lock guards.
struct HeldLocks {
  RwLock<int> rw;
  Mutex<int> m;
  // Both guards span the whole body and are released in reverse order, by return or by unwinding,
  // so each case tests the two lock types at once.
  void hold(const std::function<void()>& body) {
    auto w = rw.write();
    auto g = m.lock();
    body();
  }
};

struct UnwindCase {
  const char* name;
  // One flag for both locks, which must agree.
  bool poisons;
  // Has to catch what it throws, since the test reads the locks after it returns.
  void (*run)(HeldLocks&);
};

class UnwindThroughHold : public ::testing::TestWithParam<UnwindCase> {};

TEST_P(UnwindThroughHold, PoisonsOnlyForAFatalErrorThrownWhileHeld) {
  HeldLocks locks;
  GetParam().run(locks);
  EXPECT_EQ(locks.rw.is_poisoned(), GetParam().poisons);
  EXPECT_EQ(locks.m.is_poisoned(), GetParam().poisons);
}

void ordinary_error_while_held(HeldLocks& locks) {
  try {
    // The handler is outside hold(), so the guards are destroyed while the error is still
    // unwinding.
    locks.hold([] { throw std::runtime_error("ordinary"); });
  } catch (const std::runtime_error&) {
  }
}

void fatal_error_while_held(HeldLocks& locks) {
  try {
    locks.hold([] { fatal("boom"); });
  } catch (const FatalError&) {
  }
}

// Runs `then` inside the handler of a FatalError thrown before the hold.
template <void (*then)(HeldLocks&)>
void while_handling_a_fatal(HeldLocks& locks) {
  try {
    fatal("earlier");
  } catch (const FatalError&) {
    // The earlier FatalError is already caught here but still the current exception. A guard that
    // only asked whether one exists would poison wrongly.
    then(locks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwindThroughHold,
    ::testing::Values(UnwindCase{"fatal_thrown_while_held", true, fatal_error_while_held},
                      UnwindCase{"ordinary_error_while_held", false, ordinary_error_while_held},
                      UnwindCase{"ordinary_error_while_an_older_fatal_is_kept", false,
                                 [](HeldLocks& locks) {
                                   // Keeps the FatalError object alive after its handler has
                                   // ended, when it is neither unwinding nor being handled.
                                   std::exception_ptr kept;
                                   try {
                                     fatal("earlier");
                                   } catch (...) {
                                     kept = std::current_exception();
                                   }
                                   ordinary_error_while_held(locks);
                                 }},
                      UnwindCase{"ordinary_error_while_handling_a_fatal", false,
                                 while_handling_a_fatal<ordinary_error_while_held>},
                      UnwindCase{"fatal_while_handling_an_older_fatal", true,
                                 while_handling_a_fatal<fatal_error_while_held>},
                      UnwindCase{"held_and_released_while_a_fatal_unwinds", false,
                                 [](HeldLocks& locks) {
                                   struct Cleanup {
                                     HeldLocks& locks;
                                     // Runs while "boom" is unwinding, so the locks are taken and
                                     // released with a FatalError in flight that was thrown before
                                     // the hold. The empty body also lets nothing escape the
                                     // destructor, which would end the program.
                                     ~Cleanup() {
                                       locks.hold([] {});
                                     }
                                   };
                                   try {
                                     Cleanup cleanup{locks};
                                     fatal("boom");
                                   } catch (const FatalError&) {
                                   }
                                 }}),
    [](const ::testing::TestParamInfo<UnwindCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel
