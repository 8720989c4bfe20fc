// String interner: dense ids, exact-byte names, concurrent interning and
// reclamation of superseded snapshots under concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/core/structures/string_interner/interner.h"
#include "structure_checks.h"
#include "sync/fatal_error.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::numbered;
using test_support::parallelize;
using test_support::run_with_deadline;

// Runs `body` on another thread and aborts the process if it has not finished
// within `limit`, so a hang fails fast instead of stalling the suite.
TEST(StrInterner, IdsAreDenseFromZeroAndReinterningChangesNothing) {
  StrInterner interner;
  EXPECT_EQ(interner.load()->size(), 0u);
  EXPECT_EQ(interner.intern("alpha"), 0u);
  EXPECT_EQ(interner.intern("beta"), 1u);
  EXPECT_EQ(interner.intern("gamma"), 2u);

  // Both snapshots are taken after the three names are in, with only repeated names interned
  // between them.
  auto before = interner.load();
  EXPECT_EQ(interner.intern("beta"), 1u);
  EXPECT_EQ(interner.intern("alpha"), 0u);
  auto after = interner.load();
  EXPECT_EQ(after->size(), 3u);
  // A hit adds nothing.
  EXPECT_EQ(before->size(), after->size());
}

TEST(StrInterner, FindNeverAdds) {
  StrInterner interner;
  EXPECT_EQ(interner.find("ghost"), std::nullopt);
  EXPECT_EQ(interner.find("ghost"), std::nullopt);
  EXPECT_EQ(interner.load()->size(), 0u);
  uint32_t id = interner.intern("ghost");
  EXPECT_EQ(interner.find("ghost"), id);
  // A proper prefix of a stored name must not match it.
  EXPECT_EQ(interner.find("ghos"), std::nullopt);
  EXPECT_EQ(interner.load()->size(), 1u);
}

TEST(StrInterner, ManyNamesKeepTheirIdsAcrossTableGrowth) {
  constexpr int kNames = 100000;  // the table doubles several times
  StrInterner interner;
  // Taken while empty and checked again at the end, to show that growth leaves an old snapshot
  // alone.
  auto early = interner.load();
  for (int i = 0; i < kNames; ++i) {
    // ASSERT stops at the first wrong id instead of reporting up to 100000 failures.
    ASSERT_EQ(interner.intern(numbered("n", i)), uint32_t(i));
    // Every step while the table is small, then after each doubling.
    if (i < 600 || (i & (i + 1)) == 0) {
      ASSERT_TRUE(test_support::is_valid(interner)) << i;
    }
  }
  EXPECT_TRUE(test_support::is_valid(interner));
  auto snap = interner.load();
  EXPECT_TRUE(test_support::is_valid(*snap));
  ASSERT_EQ(snap->size(), size_t(kNames));
  for (int i = 0; i < kNames; ++i) {
    const std::string name = numbered("n", i);
    ASSERT_EQ(interner.find(name), uint32_t(i));
    ASSERT_EQ(snap->name(uint32_t(i)), name);
  }
  EXPECT_EQ(early->size(), 0u);
  EXPECT_EQ(early->get("n0"), std::nullopt);
}

TEST(StrInterner, NamesAreComparedByExactBytes) {
  StrInterner interner;
  // The explicit length keeps the bytes after the NUL; without it the string would be just "x",
  // which is interned separately below.
  const std::string with_nul("x\0y", 3);
  uint32_t lower = interner.intern("a");
  uint32_t upper = interner.intern("A");
  uint32_t empty = interner.intern("");
  uint32_t x = interner.intern("x");
  uint32_t nul = interner.intern(with_nul);
  // The hex escape ends before the t, which is not a hex digit, so the name is five bytes long.
  uint32_t accented = interner.intern("\xC3\xA9t\xC3\xA9");  // "été" in UTF-8

  std::vector<uint32_t> ids = {lower, upper, empty, x, nul, accented};
  for (size_t i = 0; i < ids.size(); ++i) {
    // Compares each pair once, 15 for the six names.
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
  EXPECT_EQ(interner.intern(""), empty);
  // A newly built string has a different buffer, so the match has to come from its contents.
  EXPECT_EQ(interner.intern(std::string("x\0y", 3)), nul);

  auto snap = interner.load();
  EXPECT_EQ(snap->get("A"), upper);
  EXPECT_EQ(snap->get(""), empty);
  EXPECT_EQ(snap->get("b"), std::nullopt);
  // These two bytes lie between "x" and "x\0y", both of which are stored, so the length must take
  // part in the comparison.
  EXPECT_EQ(snap->get(std::string("x\0", 2)), std::nullopt);
}

TEST(StrInterner, FreshSnapshotNamesEveryReturnedIdAndRejectsOthers) {
  StrInterner interner;
  std::vector<std::string> names = {"owner", "name", "", "Owner", "a.b", std::string(300, 'z')};
  for (const auto& n : names) {
    uint32_t id = interner.intern(n);
    // Loaded after intern() returns, so the snapshot has to include the id just handed out.
    auto snap = interner.load();
    EXPECT_EQ(snap->name(id), n);
    EXPECT_EQ(snap->get(n), id);
  }
  auto snap = interner.load();
  // The six names are distinct and hold ids 0 to 5, so size() is the first id out of range.
  EXPECT_THROW(snap->name(static_cast<uint32_t>(snap->size())), FatalError);
  EXPECT_THROW(snap->name(UINT32_MAX), FatalError);
}

TEST(StrInterner, HeldSnapshotStaysUnchangedWhileWritersPublish) {
  StrInterner interner;
  interner.intern("first");
  auto old = interner.load();
  StrInterner::Snapshot copy = old;  // copies share the snapshot
  // "first" holds id 0, so "later" number i gets i + 1: later5 is 6, and the total becomes 101.
  for (int i = 0; i < 100; ++i) interner.intern(numbered("later", i));

  EXPECT_EQ(old->size(), 1u);
  EXPECT_EQ(old->get("later5"), std::nullopt);
  EXPECT_EQ(old->name(0), "first");
  // Id 1 exists in the interner by now, but a snapshot accepts only ids below its own size.
  EXPECT_THROW(old->name(1), FatalError);
  EXPECT_EQ(copy->size(), 1u);
  EXPECT_EQ(copy->get("later5"), std::nullopt);
  EXPECT_EQ(interner.load()->size(), 101u);
  EXPECT_EQ(interner.load()->get("later5"), 6u);
}

TEST(StrInterner, SnapshotsOutliveTheirInterner) {
  auto interner = std::make_unique<StrInterner>();
  interner->intern("kept");
  auto snap = interner->load();
  // Destroys the interner while `snap` is held, so the snapshot has to keep the names and the
  // lookup table alive by itself.
  interner.reset();
  EXPECT_EQ(snap->name(0), "kept");
  EXPECT_EQ(snap->get("kept"), 0u);
}

TEST(StrInterner, HashCollisionsAreResolvedByBytes) {
  // Every name gets the same digest: all of them share one probe chain.
  StrInterner interner([](std::string_view) -> uint64_t { return 0x2A0000002Aull; });
  // With equal digests only the bytes can tell these apart, so the set includes an empty name, a
  // prefix, a swapped pair and an embedded NUL.
  const std::vector<std::string> names = {"x", "y", "", "xy", "yx", std::string("x\0", 2)};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(interner.intern(names[i]), uint32_t(i));
    EXPECT_TRUE(test_support::is_valid(interner)) << i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(interner.find(names[i]), uint32_t(i));
    EXPECT_EQ(interner.load()->name(uint32_t(i)), names[i]);
  }
  // "z" has the same digest as the stored names, so the lookup must reject all six and still come
  // to an end.
  EXPECT_EQ(interner.find("z"), std::nullopt);
  EXPECT_EQ(interner.load()->get("z"), std::nullopt);
}

TEST(StrInterner, ConcurrentInterningOfTheSameNewNamesYieldsOneIdEach) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  StrInterner interner;
  // Sized up front, and each thread writes only its own row, so the results need no lock.
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kNames));
  run_with_deadline(std::chrono::seconds(60), [&] {
    parallelize(kThreads, [&](int t) {
      // Threads walk the names from different starting points so that
      // first-time interning of each name is contended.
      for (int k = 0; k < kNames; ++k) {
        // Thread 1 starts at name 37 and thread 7 at 259 % 200 = 59. Each still visits all 200
        // names once, since k covers the full range.
        int i = (k + t * 37) % kNames;
        // Stored by name rather than by visiting order, so a column holds every thread's answer
        // for one name.
        seen[t][i] = interner.intern(numbered("name", i));
      }
    });
  });

  EXPECT_TRUE(test_support::is_valid(interner));
  auto snap = interner.load();
  EXPECT_EQ(snap->size(), static_cast<size_t>(kNames));
  std::vector<bool> used(kNames, false);
  for (int i = 0; i < kNames; ++i) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "name" << i;
    // Must stop the test on failure, because the id is used as an index into `used` next.
    ASSERT_LT(seen[0][i], static_cast<uint32_t>(kNames));
    // 200 distinct ids below 200 leave no gaps. Which name gets which id depends on the race, so
    // no particular pairing is expected.
    EXPECT_FALSE(used[seen[0][i]]) << "id given to two names";
    used[seen[0][i]] = true;
    EXPECT_EQ(snap->name(seen[0][i]), numbered("name", i));
  }
}

TEST(StrInterner, ReadersKeepLoadingWhileAWriterPublishesThousandsOfNames) {
  constexpr int kReaders = 3;
  constexpr int kNames = 2000;
  StrInterner interner;
  run_with_deadline(std::chrono::seconds(120), [&] {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> loads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        // Kept per reader: the order of sizes is only meaningful within one thread's successive
        // loads.
        size_t last_size = 0;
        while (!stop.load()) {
          auto snap = interner.load();
          size_t n = snap->size();
          if (n < last_size) failures.fetch_add(1);  // snapshots never shrink
          last_size = n;
          if (n > 0) {
            // Touch the newest and oldest strings: a freed snapshot or string
            // buffer here is what a sanitizer build would report.
            uint32_t newest = static_cast<uint32_t>(n - 1);
            // The view refers to storage owned elsewhere, so `snap` stays in scope for as long as
            // `name` is used.
            std::string_view name = snap->name(newest);
            if (snap->get(name) != newest) failures.fetch_add(1);
            // w0 is interned first, so every snapshot that is not empty maps it to 0.
            if (snap->get("w0") != 0u) failures.fetch_add(1);
          }
          loads.fetch_add(1);
        }
      });
    }
    // Appends are quick: the writer waits for the readers to be under way and
    // lets them in now and then, so that loads really overlap the appends.
    while (loads.load() < kReaders) std::this_thread::yield();
    // With a single writer the ids follow the loop counter exactly, even while readers are
    // loading.
    for (int i = 0; i < kNames; ++i) {
      if (interner.intern(numbered("w", i)) != static_cast<uint32_t>(i)) failures++;
      if (i % 64 == 0) std::this_thread::yield();
    }
    // The readers loop until they see this flag, so it has to be set before the joins or they
    // would never return.
    stop.store(true);
    for (auto& th : readers) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(loads.load(), 0);
  });
  EXPECT_EQ(interner.load()->size(), static_cast<size_t>(kNames));
}

TEST(StrInterner, LockFreeFindsWhileTheTableGrows) {
  constexpr int kReaders = 3;
  constexpr int kNames = 30000;
  StrInterner interner;
  run_with_deadline(std::chrono::seconds(120), [&] {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> finds{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        // Each reader starts its own pseudo-random sequence from its index; unsigned arithmetic
        // makes the overflow in the step below a well-defined wrap.
        unsigned k = static_cast<unsigned>(r);
        while (!stop.load()) {
          // The size is read before the lookup. The table may grow in between, but ids below n are
          // already published and do not change.
          size_t n = interner.load()->size();
          // Avoids a modulo by zero, and does not count as a find.
          if (n == 0) continue;
          // Every name published before this point is found, with its id.
          uint32_t i = static_cast<uint32_t>((k = k * 1103515245u + 12345u) % n);
          if (interner.find(numbered("g", i)) != i) failures.fetch_add(1);
          // These names are never interned, so a lookup during growth must miss rather than return
          // some other name's id.
          if (interner.find(numbered("absent", i)) != std::nullopt) failures.fetch_add(1);
          finds.fetch_add(1);
        }
      });
    }
    // One name goes in before the wait: readers count no finds while the interner is empty, so
    // waiting first would spin until the deadline.
    interner.intern(numbered("g", 0));
    while (finds.load() < kReaders) std::this_thread::yield();
    // Starts at 1 because g0 is already in.
    for (int i = 1; i < kNames; ++i) {
      if (interner.intern(numbered("g", i)) != static_cast<uint32_t>(i)) failures++;
      if (i % 64 == 0) std::this_thread::yield();
    }
    stop.store(true);
    for (auto& th : readers) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(finds.load(), 0);
  });
}

TEST(StrInterner, ProcessWideInstanceIsUniqueAndUsable) {
  StrInterner& global = interner();
  EXPECT_EQ(&global, &interner());
  // A distinctive name, as the instance is shared with the rest of the process. For the same
  // reason the test compares ids and does not expect a particular one.
  const std::string name = "kavrel_interner_test_global_name";
  uint32_t id = global.intern(name);
  EXPECT_EQ(interner().intern(name), id);
  EXPECT_EQ(interner().load()->name(id), name);
}

}  // namespace
}  // namespace kavrel
