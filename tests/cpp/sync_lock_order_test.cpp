// The lock-rank checks of debug builds (sync/lock_order.h): acquisitions out
// of rank order fail with FatalError before they wait; releases in any order
// are tracked. Skipped in builds without the checks.
#include <gtest/gtest.h>

#include <string>

#include "sync/fatal_error.h"
#include "sync/lock_order.h"
#include "sync/mutex.h"
#include "sync/rw_lock.h"

namespace kavrel {
namespace {

// Runs small locking scenarios on one thread and checks whether the lock-rank checks reject them.
// A table pairs each scenario with its expected outcome, and one test passes every entry through a
// helper that builds freshly ranked locks, runs the scenario and turns a FatalError into its
// message. Held locks are counted outside the individual guards, so the helper expects a count of
// zero after each scenario, or leftovers would affect the next one. Two further tests cover
// waiting for the GIL with a lock held and the relative order of the ranks.
std::string failure_of(void (*body)(RwLock<int>&, RwLock<int>&, Mutex<int>&)) {
  // Declared outside the try block so the locks outlive the guards, which are destroyed during
  // unwinding before the handler reads the held count.
  RwLock<int> inner, outer;
  outer.set_rank(engine_rank(LockRank::EngineMaps, 0));
  inner.set_rank(engine_rank(LockRank::VNumeric, 0));
  Mutex<int> mutation;
  mutation.set_rank(rank_of(LockRank::Mutation));
  try {
    body(inner, outer, mutation);
  } catch (const FatalError& e) {
    EXPECT_EQ(lock_checks::held_count(), 0u);  // every guard was released
    return e.what();
  }
  EXPECT_EQ(lock_checks::held_count(), 0u);
  return "";
}

struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table must stay captureless; any extra lock is
  // created inside the body.
  void (*body)(RwLock<int>&, RwLock<int>&, Mutex<int>&);
  bool violation;
};

const Case kCases[] = {
    {"outer then inner",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       auto a = out.read();
       auto b = in.write();
     },
     false},
    {"inner then outer",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       auto a = in.read();
       auto b = out.read();
     },
     true},
    {"same lock twice",
     [](RwLock<int>& in, RwLock<int>&, Mutex<int>&) {
       // Even two reads conflict when one thread takes the same lock twice.
       auto a = in.read();
       auto b = in.read();
     },
     true},
    {"mutation under an engine lock",
     [](RwLock<int>&, RwLock<int>& out, Mutex<int>& m) {
       auto a = out.read();
       auto b = m.lock();
     },
     true},
    {"same-rank read under the mutation lock",
     [](RwLock<int>& in, RwLock<int>&, Mutex<int>& m) {
       // Declared before the guards: locals are destroyed in reverse order, so the guard on this
       // lock is released before the lock goes away.
       RwLock<int> other;
       other.set_rank(in.rank());
       // Holding the mutation lock is what permits two locks of equal rank; the next case drops it
       // and must fail.
       auto a = m.lock();
       auto b = in.write();
       auto c = other.read();
     },
     false},
    {"same rank without the mutation lock",
     [](RwLock<int>& in, RwLock<int>&, Mutex<int>&) {
       RwLock<int> other;
       other.set_rank(in.rank());
       auto b = in.read();
       auto c = other.write();
     },
     true},
    {"value-index parts of one level in any order under its maps, written",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       RwLock<int> positional;
       positional.set_rank(engine_rank(LockRank::VPositional, 0));
       // The write guard on the maps lock is what relaxes the order of the parts below it. The
       // next case differs only in taking a read guard here, and its last acquisition is then
       // rejected.
       auto a = out.write();
       auto b = in.write();
       auto c = positional.write();
     },
     false},
    {"value-index parts out of order under its maps, read",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       RwLock<int> positional;
       positional.set_rank(engine_rank(LockRank::VPositional, 0));
       auto a = out.read();
       auto b = in.write();
       auto c = positional.write();
     },
     true},
    {"released out of order, then outer again",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       auto a = out.read();
       auto b = in.read();
       // Releases the older guard first. Tracking must drop exactly that entry and then the inner
       // one, since a stale inner entry would make the final write on the outer lock a violation.
       a.unlock();
       b.unlock();
       auto c = out.write();
     },
     false},
    {"outer after an early release of the inner only",
     [](RwLock<int>& in, RwLock<int>& out, Mutex<int>&) {
       auto b = in.read();
       auto a = out.read();  // inner still held
     },
     true},
    {"unranked locks are not checked",
     [](RwLock<int>& in, RwLock<int>&, Mutex<int>&) {
       // Never given a rank, so it can be taken while a ranked lock is held.
       RwLock<int> free;
       auto a = in.write();
       auto b = free.write();
     },
     false},
};

TEST(LockOrder, AcquisitionsAreCheckedAgainstTheTable) {
  if (!lock_checks::kEnabled) GTEST_SKIP() << "built without KAVREL_LOCK_CHECKS";
  for (const Case& c : kCases) {
    std::string failure = failure_of(c.body);
    if (c.violation) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // an empty message fails it too.
      EXPECT_EQ(failure.rfind("lock order violated: ", 0), 0u) << c.name << ": " << failure;
    } else {
      EXPECT_EQ(failure, "") << c.name;
    }
  }
}

TEST(LockOrder, WaitingForTheGilWithALockHeldIsReported) {
  if (!lock_checks::kEnabled) GTEST_SKIP() << "built without KAVREL_LOCK_CHECKS";
  RwLock<int> lock;
  lock.set_rank(rank_of(LockRank::ObjectAttributes));
  EXPECT_NO_THROW(lock_checks::require_no_locks("waiting for the GIL"));
  // Must stay in scope across the next check, which passed just above with nothing held.
  auto guard = lock.read();
  try {
    lock_checks::require_no_locks("waiting for the GIL");
    // Reached only if the call returned normally; it records a failure without throwing.
    ADD_FAILURE() << "no failure";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("waiting for the GIL while holding locks"),
              std::string::npos)
        << e.what();
  }
}

TEST(LockOrder, RanksFollowTheTable) {
  // The engine's parts rank in the table's order, every leaf above every
  // engine part; the mutation lock ranks first.
  EXPECT_LT(rank_of(LockRank::Mutation), engine_rank(LockRank::EngineMaps, 0));
  EXPECT_LT(engine_rank(LockRank::EngineMaps, 0), engine_rank(LockRank::EngineIds, 0));
  EXPECT_LT(engine_rank(LockRank::EngineIds, 0), engine_rank(LockRank::EngineHeld, 0));
  EXPECT_LT(engine_rank(LockRank::EngineHeld, 0), engine_rank(LockRank::EngineItems, 0));
  EXPECT_LT(engine_rank(LockRank::EngineItems, 0), engine_rank(LockRank::VPositional, 0));
  EXPECT_LT(engine_rank(LockRank::VStrings, 0), engine_rank(LockRank::VElements, 0));
  EXPECT_LT(engine_rank(LockRank::VElements, 0), engine_rank(LockRank::VKeyed, 0));
  // VRelation is compared with VStrings and ObjectAttributes only, so its order relative to
  // VElements and VKeyed is not pinned here.
  EXPECT_LT(engine_rank(LockRank::VStrings, 0), engine_rank(LockRank::VRelation, 0));
  EXPECT_LT(engine_rank(LockRank::VRelation, 0), rank_of(LockRank::ObjectAttributes));
  EXPECT_LT(rank_of(LockRank::InternerWriter), rank_of(LockRank::ReleaseQueue));
}

}  // namespace
}  // namespace kavrel
