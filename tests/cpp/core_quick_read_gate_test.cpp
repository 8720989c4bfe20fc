// QuickReadGate: quick readers and GIL-released writers never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "index/core/quick_read_gate.h"

namespace kavrel {
namespace {

TEST(QuickReadGate, ReadersBackOutWhileAWriterIsAnnounced) {
  {
    QuickReadGate::Reader first;
    QuickReadGate::Reader second;
    EXPECT_TRUE(first.entered());
    EXPECT_TRUE(second.entered());
    EXPECT_EQ(QuickReadGate::readers(), 2u);
  }
  {
    QuickReadGate::Writer writer;
    QuickReadGate::Reader refused;
    EXPECT_FALSE(refused.entered());
    // A reader that backed out is not counted inside.
    EXPECT_EQ(QuickReadGate::readers(), 0u);
  }
  QuickReadGate::Reader after;
  EXPECT_TRUE(after.entered());
  EXPECT_EQ(QuickReadGate::writers(), 0u);
}

TEST(QuickReadGate, AWriterWaitsForTheReadersInside) {
  auto reader = std::make_unique<QuickReadGate::Reader>();
  ASSERT_TRUE(reader->entered());
  std::atomic<bool> past{false};
  std::thread writer([&] {
    QuickReadGate::Writer w;
    past = true;
  });
  // Announced but held at the gate: no reader gets in meanwhile.
  while (QuickReadGate::writers() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(past.load());
  EXPECT_FALSE(QuickReadGate::Reader().entered());
  reader.reset();
  writer.join();
  EXPECT_TRUE(past.load());
}

// Readers and writers on four threads: while a writer is past the gate, no
// reader is inside, and every thread finishes (a lost wake-up would hang the
// test until its timeout).
TEST(QuickReadGate, ReadersAndWritersNeverOverlap) {
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_past{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 8 == 0) {
          QuickReadGate::Writer w;
          writers_past.fetch_add(1);
          if (readers_inside.load() != 0) overlaps.fetch_add(1);
          writers_past.fetch_sub(1);
        } else {
          QuickReadGate::Reader r;
          if (!r.entered()) {
            refused.fetch_add(1);
            continue;
          }
          entered.fetch_add(1);
          readers_inside.fetch_add(1);
          if (writers_past.load() != 0) overlaps.fetch_add(1);
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entered.load() + refused.load(), 4 * 20000 - 4 * 2500);
  EXPECT_EQ(QuickReadGate::readers(), 0u);
  EXPECT_EQ(QuickReadGate::writers(), 0u);
}

}  // namespace
}  // namespace kavrel
