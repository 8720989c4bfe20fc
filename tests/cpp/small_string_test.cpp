// SmallString: inline up to 23 bytes, one shared buffer beyond.
#include "index/core/structures/small_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavrel {
namespace {

TEST(SmallString, KeepsTextAcrossCopiesMovesAndAssignment) {
  // The lengths straddle the inline limit: 23 is the last that fits inline, 24 the first that
  // takes a shared buffer.
  for (size_t len : {0u, 1u, 22u, 23u, 24u, 100u}) {
    std::string text(len, 'x');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    SmallString s(text);
    EXPECT_EQ(s.is_inline(), len <= SmallString::kInline) << len;
    SmallString copy = s;
    SmallString moved = std::move(copy);
    // Starts out inline, so for lengths 24 and 100 the assignment must switch it to the shared
    // form.
    SmallString assigned("other");
    assigned = moved;
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(moved.view(), text);
    EXPECT_EQ(assigned.view(), text);
    EXPECT_TRUE(assigned == s);
    if (!s.is_inline()) {
      EXPECT_EQ(s.view().data(), assigned.view().data());  // one shared buffer
    }
  }
}

// At 200 characters each copy shares the buffer of `original`, which outlives them all, so a drop
// that released it early would show in the final comparison.
TEST(SmallString, LongStringCopiesMayBeDroppedFromManyThreads) {
  const std::string text(200, 'q');
  SmallString original(text);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SmallString copy = original;
        // A failed ASSERT returns from the lambda only, ending this thread's loop but not the
        // test.
        ASSERT_EQ(copy.size(), text.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(original.view(), text);
}

}  // namespace
}  // namespace kavrel
