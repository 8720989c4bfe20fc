// PositionalBitmap: frame layout and growth, exact string matches, and
// randomized comparisons with a brute-force scan over std::map<id, string>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "structure_checks.h"
#include "sync/fatal_error.h"

namespace kavrel {
namespace {

using Ids = std::vector<uint32_t>;

// The expected starts equal n/2 - L/2 in integer division, for the even frame lengths used here.
// For L=3, n=6 that is 3 - 1 = 2, and for L=1, n=4 it is 2 - 0 = 2. An odd-length string thus has
// its spare position in front, not behind.
TEST(PositionalBitmap, PlacementRoundsHalvesDown) {
  struct Case {
    size_t L, n, start;
  };
  const Case cases[] = {{1, 2, 1}, {2, 2, 0}, {1, 4, 2}, {2, 4, 1}, {3, 4, 1},
                        {4, 4, 0}, {5, 6, 1}, {6, 6, 0}, {1, 6, 3}, {3, 6, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(PositionalBitmap::start(c.L, c.n), c.start) << "L=" << c.L << " n=" << c.n;
  }
}

// Because a start is n/2 - L/2, growing the frame by 2k moves a string by k whatever its length.
// Old marks can therefore be shifted together without knowing the strings they belong to.
TEST(PositionalBitmap, GrowthKeepsEarlierStringsInPlace) {
  PositionalBitmap p;
  p.insert("ab", 1);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p.byte_at(0, 'a').contains(1));
  EXPECT_TRUE(p.byte_at(1, 'b').contains(1));

  p.insert("abcd", 2);  // one position added in front, one behind
  ASSERT_EQ(p.size(), 4u);
  // "ab" moves from start(2, 2) = 0 to start(2, 4) = 1, so its bytes, begin mark and end mark must
  // all move by one.
  EXPECT_TRUE(p.byte_at(1, 'a').contains(1));
  EXPECT_TRUE(p.byte_at(2, 'b').contains(1));
  EXPECT_TRUE(p.begin_at(1).contains(1));
  EXPECT_TRUE(p.end_at(2).contains(1));
  // Position 0 now holds 'a' for "abcd", identifier 2. Finding identifier 1 here as well would
  // mean that the old mark was copied instead of moved.
  EXPECT_FALSE(p.byte_at(0, 'a').contains(1));

  PositionalBitmap q;
  q.insert("xy", 3);
  q.insert("hello", 4);  // 5 rounds up to 6: 2 positions in front, 2 behind
  ASSERT_EQ(q.size(), 6u);
  EXPECT_TRUE(q.byte_at(2, 'x').contains(3));
  EXPECT_TRUE(q.byte_at(3, 'y').contains(3));
  EXPECT_EQ(q.eq("xy").to_vector(), Ids{3});
  EXPECT_EQ(q.eq("hello").to_vector(), Ids{4});
}

TEST(PositionalBitmap, ExpandMapRoundsUpAndNeverShrinks) {
  PositionalBitmap p;
  // The steps run in order on one object, so a smaller request after a larger one shows that the
  // size is kept. Rounding goes to the next even number, not to a power of two: 7 gives 8, but 10
  // stays 10.
  const std::pair<size_t, size_t> steps[] = {{3, 4}, {1, 4}, {4, 4}, {7, 8}, {2, 8}, {10, 10}};
  for (const auto& [length, size] : steps) {
    p.expand_map(length);
    EXPECT_EQ(p.size(), size) << "expand_map(" << length << ")";
  }
}

TEST(PositionalBitmap, MarksOfShortStrings) {
  PositionalBitmap p;
  // The longer string goes in first so that "z" is placed in a frame already wider than it needs.
  p.insert("abcd", 9);  // frame of 4
  p.insert("z", 1);
  // A one-byte string begins and ends at start(1, 4) = 2.
  EXPECT_TRUE(p.begin_at(2).contains(1));
  EXPECT_TRUE(p.end_at(2).contains(1));
  EXPECT_TRUE(p.byte_at(2, 'z').contains(1));
  // These are the other positions of the four-position frame; a mark on one of them would let "z"
  // match at a wrong place.
  for (size_t pos : {0u, 1u, 3u}) {
    EXPECT_FALSE(p.begin_at(pos).contains(1)) << pos;
    EXPECT_FALSE(p.end_at(pos).contains(1)) << pos;
  }
  // "abcd" begins at 0 and ends at 3, and has no mark in between.
  EXPECT_TRUE(p.begin_at(0).contains(9));
  EXPECT_TRUE(p.end_at(3).contains(9));
  EXPECT_FALSE(p.end_at(0).contains(9));
  EXPECT_FALSE(p.begin_at(3).contains(9));
}

TEST(PositionalBitmap, EmptyStringLeavesFrameAlone) {
  PositionalBitmap p;
  // An empty string has no byte to mark, so its identifier is held apart from the positions and
  // the frame stays at length 0.
  p.insert("", 5);
  EXPECT_EQ(p.size(), 0u);
  // Emptiness depends on the identifiers held, not on the frame length, which is still 0 here.
  EXPECT_FALSE(p.is_empty());
  EXPECT_EQ(p.eq("").to_vector(), Ids{5});
  EXPECT_EQ(p.all_ids().to_vector(), Ids{5});
  // "" is a prefix, suffix and substring of "" too.
  EXPECT_EQ(p.starts_with("").to_vector(), Ids{5});
  EXPECT_EQ(p.ends_with("").to_vector(), Ids{5});
  EXPECT_EQ(p.contains("").to_vector(), Ids{5});
  p.insert("ab", 6);
  EXPECT_EQ(p.starts_with("").to_vector(), (Ids{5, 6}));
  // Adding "ab" must not widen equality with "": that answer comes from the identifiers of empty
  // strings, while an empty prefix matches both.
  EXPECT_EQ(p.eq("").to_vector(), Ids{5});
  p.remove("ab", 6);
  p.remove("", 5);
  EXPECT_TRUE(p.is_empty());
}

TEST(PositionalBitmap, NonAsciiIsStoredByUtf8Bytes) {
  PositionalBitmap p;
  p.insert("\xC3\xA9", 1);  // "é"
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p.byte_at(0, 0xC3).contains(1));
  EXPECT_TRUE(p.byte_at(1, 0xA9).contains(1));
  EXPECT_EQ(p.eq("\xC3\xA9").to_vector(), Ids{1});
  // Matching works on bytes and knows no letter boundaries, so the second half of a two-byte
  // letter is a valid suffix pattern.
  EXPECT_EQ(p.ends_with("\xA9").to_vector(), Ids{1});
  EXPECT_TRUE(p.eq("\xC3").is_empty());
}

TEST(PositionalBitmap, OutOfFrameAccessIsFatal) {
  PositionalBitmap p;
  p.insert("ab", 1);
  // The frame has length 2, so position 2 is the first one outside it. The cast to void drops the
  // unused result.
  EXPECT_THROW((void)p.byte_at(2, 'a'), FatalError);
  EXPECT_THROW((void)p.begin_at(7), FatalError);
}

// Names the query to run. query() applies it to the index and matches() to a plain string, so one
// value drives both sides of a comparison.
enum class Q { Eq, Starts, Ends, Contains };

Bitmap query(const PositionalBitmap& p, Q q, const std::string& s) {
  switch (q) {
    case Q::Eq:
      return p.eq(s);
    case Q::Starts:
      return p.starts_with(s);
    case Q::Ends:
      return p.ends_with(s);
    case Q::Contains:
      return p.contains(s);
  }
  // Reached only if q holds none of the four enumerators; it gives the function a result on that
  // path too.
  return Bitmap();
}

// The reference answer for one stored string, computed with std::string operations alone so that
// it shares no logic with the index.
bool matches(Q q, const std::string& value, const std::string& s) {
  switch (q) {
    case Q::Eq:
      return value == s;
    case Q::Starts:
      return value.starts_with(s);
    case Q::Ends:
      return value.ends_with(s);
    case Q::Contains:
      // Searching for an empty pattern returns position 0, not npos, so "" is found in each value,
      // the empty one included. starts_with and ends_with also accept "".
      return value.find(s) != std::string::npos;
  }
  return false;
}

const char* q_name(Q q) {
  switch (q) {
    case Q::Eq:
      return "eq";
    case Q::Starts:
      return "starts_with";
    case Q::Ends:
      return "ends_with";
    case Q::Contains:
      return "contains";
  }
  return "?";
}

TEST(PositionalBitmap, MatchTable) {
  // id -> stored string
  const std::map<uint32_t, std::string> stored = {
      {1, "a"},   {2, "xa"}, {3, "ab"}, {4, "ba"},    {5, ""},      {6, "abc"},
      {7, "bab"}, {8, "aa"}, {9, "ca"}, {10, "abcd"}, {11, "dcba"}, {12, "\xC3\xA9t\xC3\xA9"},
  };
  PositionalBitmap p;
  // Identifiers arrive in ascending order, and the frame grows on the way: length 2 for "a", 4 at
  // "abc", 6 at the five-byte string of identifier 12. The earlier strings are therefore queried
  // after being shifted.
  for (const auto& [id, s] : stored) p.insert(s, id);
  struct Case {
    Q q;
    std::string s;
    Ids expected;
  };
  // The expected identifiers are in ascending order because the vectors are compared element by
  // element. "abcde" has five bytes and fits the final frame of 6, so its empty answers come from
  // matching, not from a length check.
  const Case cases[] = {
      // Equality with "a" never matches a longer string ending or beginning with "a".
      {Q::Eq, "a", {1}},
      {Q::Eq, "xa", {2}},
      {Q::Eq, "ab", {3}},
      {Q::Eq, "", {5}},
      {Q::Eq, "abcde", {}},
      {Q::Eq, "b", {}},
      // A one-byte prefix does not match the end of a two-byte string.
      {Q::Starts, "a", {1, 3, 6, 8, 10}},
      {Q::Starts, "ab", {3, 6, 10}},
      {Q::Starts, "abcd", {10}},
      {Q::Starts, "abcde", {}},
      {Q::Starts, "\xC3\xA9", {12}},
      {Q::Ends, "a", {1, 2, 4, 8, 9, 11}},
      {Q::Ends, "ba", {4, 11}},
      {Q::Ends, "b", {3, 7}},
      {Q::Ends, "\xA9", {12}},
      {Q::Contains, "b", {3, 4, 6, 7, 10, 11}},
      {Q::Contains, "ab", {3, 6, 7, 10}},
      {Q::Contains, "cb", {11}},
      {Q::Contains, "t", {12}},
      {Q::Contains, "zz", {}},
      // The empty pattern finds every string, the empty one too.
      {Q::Starts, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {Q::Ends, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {Q::Contains, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(q_name(c.q)) + "(\"" + c.s + "\")");
    EXPECT_EQ(query(p, c.q, c.s).to_vector(), c.expected);
  }
}

TEST(PositionalBitmap, QueriesOnANewFrameFindNothing) {
  // The frame has length 0, so even a one-byte pattern is longer than it and must give an empty
  // result without touching a position. The object is const, so the queries cannot grow the frame
  // either.
  const PositionalBitmap p;
  for (Q q : {Q::Eq, Q::Starts, Q::Ends, Q::Contains}) {
    for (const char* s : {"", "a", "ab"}) EXPECT_TRUE(query(p, q, s).is_empty()) << q_name(q);
  }
  EXPECT_TRUE(p.is_empty());
}

TEST(PositionalBitmap, RemoveTakesOutOnlyThatIdentifier) {
  PositionalBitmap p;
  p.insert("ab", 1);
  // Both identifiers now share the same byte, begin and end bitmaps, so the removal below has to
  // clear one identifier and leave the bitmaps' other members.
  p.insert("ab", 2);
  p.insert("abc", 3);
  p.remove("ab", 1);
  EXPECT_EQ(p.eq("ab").to_vector(), Ids{2});
  EXPECT_EQ(p.starts_with("ab").to_vector(), (Ids{2, 3}));
  p.remove("abcdefgh", 2);  // longer than the frame: it cannot be stored
  // Eight bytes would need a frame of 8. Removal must neither grow the frame nor disturb
  // identifier 2, which is stored under "ab".
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.all_ids().to_vector(), (Ids{2, 3}));
  p.remove("abc", 3);
  EXPECT_EQ(p.contains("c").to_vector(), Ids{});
  EXPECT_EQ(p.all_ids().to_vector(), Ids{2});
}

// Random strings over a small alphabet (with a two-byte UTF-8 letter) so that
// prefixes, suffixes and substrings are shared often.
std::string random_string(std::mt19937& rng, size_t max_len) {
  // The letters are strings, not chars, because the last one takes two bytes. The list is built
  // once and shared by later calls.
  static const std::vector<std::string> letters = {"a", "b", "c", "\xC3\xA9"};
  // The target length counts bytes and runs from 0 to max_len inclusive. It can be passed by one
  // byte: with a target of 3, "ab" followed by the two-byte letter gives 4 bytes, which stays if
  // max_len allows it.
  const size_t len = rng() % (max_len + 1);
  std::string s;
  while (s.size() < len) s += letters[rng() % letters.size()];
  if (s.size() > max_len) s.resize(max_len);  // may cut a multibyte letter: still bytes
  return s;
}

// About half of the patterns are independent random strings, which also covers misses and patterns
// longer than the stored strings. The rest are cut from a stored value.
std::string random_pattern(std::mt19937& rng, const std::map<uint32_t, std::string>& stored) {
  // The check for an empty map must come before the modulo by stored.size() below, which would
  // otherwise divide by zero.
  if (rng() % 2 == 0 || stored.empty()) return random_string(rng, 6);
  // A piece of a stored string, so that queries usually hit something.
  auto it = stored.begin();
  std::advance(it, rng() % stored.size());
  const std::string& v = it->second;
  // Guards the modulo by v.size() on the next line; an empty value is returned as an empty
  // pattern.
  if (v.empty()) return v;
  const size_t from = rng() % v.size();
  // The length may be 0 or reach the end of the value: for 4 bytes and from = 1 it is 0 to 3.
  // Empty patterns, whole values and true suffixes can all occur.
  const size_t len = rng() % (v.size() - from + 1);
  return v.substr(from, len);
}

// Tests each stored string in turn, so the result depends on the map alone and serves as the
// expected answer for the randomized tests.
Bitmap brute(const std::map<uint32_t, std::string>& stored, Q q, const std::string& s) {
  Bitmap out;
  for (const auto& [id, v] : stored) {
    if (matches(q, v, s)) out.add(id);
  }
  return out;
}

TEST(PositionalBitmap, LongStringsAreKeptWholeAndGivenBack) {
  PositionalBitmap p;
  // A string of 1,048,576 bytes goes past the default positional limit, so it is stored whole and
  // adds nothing to the frame.
  const std::string big(1 << 20, 'q');
  const std::string longer = big + "tail";
  p.insert("short", 1);
  p.insert(big, 2);
  p.insert(big, 3);
  p.insert(longer, 4);
  EXPECT_EQ(p.size(), 6u);  // the frame holds only "short"
  // The count is of distinct strings, not identifiers: identifiers 2 and 3 share one copy of big,
  // and longer is the second string.
  EXPECT_EQ(p.long_string_count(), 2u);
  EXPECT_EQ(p.eq(big).to_vector(), (Ids{2, 3}));
  EXPECT_EQ(p.starts_with(big).to_vector(), (Ids{2, 3, 4}));
  // The pattern spans the join between the run of 'q' and "tail", so it matches longer but not
  // big.
  EXPECT_EQ(p.ends_with("qtail").to_vector(), Ids{4});
  EXPECT_EQ(p.contains("qq").to_vector(), (Ids{2, 3, 4}));
  EXPECT_EQ(p.contains("").to_vector(), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(p.all_ids().to_vector(), (Ids{1, 2, 3, 4}));

  // Drops identifier 3 from a string that it shares with identifier 2; the string has to survive
  // for the one that remains.
  p.keep_only(Bitmap{1, 2, 4});
  EXPECT_EQ(p.eq(big).to_vector(), Ids{2});
  p.remove(big, 2);
  p.remove(longer, 4);
  // Each removal took the last identifier of its string, so the string itself must go as well, not
  // just the identifier.
  EXPECT_EQ(p.long_string_count(), 0u);
  EXPECT_EQ(p.all_ids().to_vector(), Ids{1});
  p.remove("short", 1);
  EXPECT_TRUE(p.is_empty());
}

TEST(PositionalBitmap, MergeAndNarrowingOfLongStringsMatchBruteForce) {
  const uint32_t seed = 777;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    // The limit of 4 with strings of up to 9 bytes puts some strings in the frame and others in
    // whole storage, on both sides of the merge.
    PositionalBitmap here(4), there(4);
    std::map<uint32_t, std::string> expected;
    Bitmap filter;
    for (uint32_t id = 0; id < 40; ++id) {
      const std::string s = random_string(rng, 9);
      // Odd identifiers go here and even ones there, so the two sides never hold the same
      // identifier when merged.
      if (id % 2) {
        here.insert(s, id);
        expected.emplace(id, s);
      } else {
        there.insert(s, id);
        // About half of the even identifiers pass the filter, and just those enter the expected
        // map; the others must not show up after the merge.
        if (rng() % 2) {
          filter.add(id);
          expected.emplace(id, s);
        }
      }
    }
    here.merge_from(there, filter);
    Bitmap keep;
    for (uint32_t id = 0; id < 40; ++id)
      if (rng() % 3) keep.add(id);
    here.keep_only(keep);
    ASSERT_TRUE(test_support::is_valid(here)) << "round " << round;
    // The model is narrowed by the same set, so the patterns drawn below come from strings that
    // should still be present.
    std::erase_if(expected, [&](const auto& e) { return !keep.contains(e.first); });
    for (int qi = 0; qi < 8; ++qi) {
      const std::string s = random_pattern(rng, expected);
      for (Q q : {Q::Eq, Q::Starts, Q::Ends, Q::Contains}) {
        ASSERT_EQ(query(here, q, s).to_vector(), brute(expected, q, s).to_vector())
            << "round " << round << " " << q_name(q) << "(\"" << s << "\")";
      }
    }
  }
}

TEST(PositionalBitmap, RandomizedAgainstBruteForce) {
  const uint32_t seed = 424242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] PositionalBitmap randomized: " << seed << "\n";
  std::mt19937 rng(seed);
  // Rounds 6 and up keep strings longer than 5 bytes whole, so both
  // representations and their union answer together.
  for (int round = 0; round < 12; ++round) {
    // Both limits run the same steps. With the default limit, strings of at most 20 bytes are
    // compared with the model; with 5, the longer ones leave the frame.
    PositionalBitmap p(round < 6 ? PositionalBitmap::kMaxPositional : 5);
    std::map<uint32_t, std::string> stored;
    // Lengths start small and grow, so the frame is grown many times.
    for (int step = 0; step < 1500; ++step) {
      // Drawing from 200 identifiers over 1500 steps makes repeats frequent, so strings are often
      // replaced or removed.
      const uint32_t id = rng() % 200;
      auto it = stored.find(id);
      if (it != stored.end()) {
        // Removal needs the string the identifier was stored under, so the old entry is taken out
        // before a new string is inserted for the same identifier.
        p.remove(it->second, id);
        stored.erase(it);
      }
      // One step in five on average inserts nothing, which leaves the identifier absent and
      // exercises plain removal.
      if (rng() % 5 != 0) {
        // The longest allowed length is 2 at step 0, 12 at step 600, and reaches the cap of 20 at
        // step 1080.
        const std::string s = random_string(rng, std::min<size_t>(20, 2 + step / 60));
        p.insert(s, id);
        stored.emplace(id, s);
      }
      ASSERT_TRUE(test_support::is_valid(p)) << "round " << round << " step " << step;
      // Validity is checked after each step, but the costlier comparison with the model runs every
      // 25th step, 60 times a round.
      if (step % 25 != 0) continue;
      Bitmap all;
      for (const auto& [sid, v] : stored) all.add(sid);
      ASSERT_EQ(p.all_ids().to_vector(), all.to_vector());
      ASSERT_EQ(p.is_empty(), stored.empty());
      for (int qi = 0; qi < 6; ++qi) {
        const std::string s = random_pattern(rng, stored);
        for (Q q : {Q::Eq, Q::Starts, Q::Ends, Q::Contains}) {
          ASSERT_EQ(query(p, q, s).to_vector(), brute(stored, q, s).to_vector())
              << "round " << round << " step " << step << " " << q_name(q) << "(\"" << s << "\")";
        }
      }
    }
  }
}

// Every bitmap of two frames, position by position.
void expect_same_frames(const PositionalBitmap& a, const PositionalBitmap& b) {
  // The sizes must agree before the loop, which uses a's length to index both frames. A failed
  // ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  // Identifiers of empty strings have no position, so the loop below would not notice a difference
  // in them.
  EXPECT_EQ(a.empty_ids().to_vector(), b.empty_ids().to_vector());
  for (size_t pos = 0; pos < a.size(); ++pos) {
    ASSERT_EQ(a.begin_at(pos).to_vector(), b.begin_at(pos).to_vector()) << pos;
    ASSERT_EQ(a.end_at(pos).to_vector(), b.end_at(pos).to_vector()) << pos;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int byte = 0; byte < 256; ++byte) {
      ASSERT_EQ(a.byte_at(pos, static_cast<uint8_t>(byte)).to_vector(),
                b.byte_at(pos, static_cast<uint8_t>(byte)).to_vector())
          << pos << " byte " << byte;
    }
  }
}

// Buffered insertion, flushed, leaves exactly the bitmaps direct insertion
// does: ascending and shuffled identifiers, batches into bitmaps already
// holding some, a buffer that fills, a frame that grows while marks wait, long and empty
// strings, and removals of strings just buffered and buffered earlier.
TEST(PositionalBitmap, BufferedInsertionEqualsDirectInsertion) {
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t stride;  // identifiers id * stride, ascending
    bool shuffled;
  };
  const Case cases[] = {
      {"ascending, dense", 3000, 1, false},
      {"ascending, over several containers", 3000, 97, false},
      {"shuffled, few", 2000, 3, true},
      {"shuffled, many per bitmap", 20000, 5, true},
      {"enough marks to fill the buffer", 160000, 1, false},
  };
  // One generator serves all cases in turn, so adding or reordering cases changes the random data
  // of those after it.
  std::mt19937 rng(2024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> ids(c.count);
    for (uint32_t i = 0; i < c.count; ++i) ids[i] = i * c.stride;
    if (c.shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    // A limit of 8 lets the longer strings of the run go to whole storage while the rest are
    // marked in the frame.
    PositionalBitmap buffered(/*max_positional=*/8), direct(/*max_positional=*/8);
    std::map<uint32_t, std::string> held;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Lengths rise over the run, so the frame grows with marks buffered.
      const size_t longest = 1 + std::min<size_t>(10, i * 12 / ids.size());
      std::string s = random_string(rng, longest);
      // The large cases use runs of one letter, 1 to 7 bytes long, which gives 21 distinct
      // strings. Many identifiers then gather in few bitmaps, and all strings stay within the
      // positional limit.
      if (c.count > 10000) s = std::string(1 + i % 7, static_cast<char>('a' + i % 3));
      buffered.insert_buffered(s, ids[i]);
      direct.insert(s, ids[i]);
      held[ids[i]] = s;
      const uint32_t r = rng() % 50;
      if (r == 0) {
        buffered.remove(s, ids[i]);
        direct.remove(s, ids[i]);
        held.erase(ids[i]);
      } else if (r == 1 && i > 10) {
        // Picks one of the ten identifiers before this one. The condition i > 10 keeps the index
        // from going below zero: at i = 11 it ranges from 1 to 10.
        const uint32_t earlier = ids[i - 1 - rng() % 10];
        auto it = held.find(earlier);
        // The earlier identifier may have been removed already, and its string is then no longer
        // in the model.
        if (it != held.end()) {
          buffered.remove(it->second, earlier);
          direct.remove(it->second, earlier);
          held.erase(it);
        }
      }
      if (i == ids.size() / 2) buffered.flush();  // the second half joins held bitmaps
    }
    // The marks still waiting must be written before the frames are compared or queried.
    buffered.flush();
    ASSERT_TRUE(test_support::is_valid(buffered));
    expect_same_frames(buffered, direct);
    for (const auto& [id, s] : held) {
      // expect_same_frames() sees only positional marks and empty strings, so strings above the
      // limit of 8 are checked here through an exact query.
      if (s.size() > 8) {
        ASSERT_TRUE(buffered.eq(s).contains(id)) << s;
      }
    }
    for (Q q : {Q::Eq, Q::Starts, Q::Ends, Q::Contains}) {
      for (int qi = 0; qi < 5; ++qi) {
        const std::string pat = random_pattern(rng, held);
        ASSERT_EQ(query(buffered, q, pat).to_vector(), brute(held, q, pat).to_vector())
            << q_name(q) << "(\"" << pat << "\")";
      }
    }
  }
}

// A buffer not yet flushed is reported by validate().
TEST(PositionalBitmap, UnflushedMarksAreReported) {
  PositionalBitmap p;
  p.insert_buffered("abc", 4);
  EXPECT_FALSE(test_support::is_valid(p));
  p.flush();
  EXPECT_TRUE(test_support::is_valid(p));
  EXPECT_EQ(p.eq("abc").to_vector(), Ids{4});
}

TEST(PositionalBitmap, MergeEqualsDirectInsertion) {
  const uint32_t seed = 8080;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] PositionalBitmap merge: " << seed << "\n";
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Frames of different lengths on either side, including empty ones.
    const size_t max_here = rng() % 12;
    // Either maximum can be 0, which gives only empty strings and so a frame of length 0 on that
    // side.
    const size_t max_there = rng() % 12;
    std::map<uint32_t, std::string> here;
    std::map<uint32_t, std::string> there;
    for (int i = 0; i < 30; ++i) here.emplace(rng() % 100, random_string(rng, max_here));
    // These identifiers start at 100 and those of here stay below it, so no identifier has a
    // string on both sides. emplace keeps the first string of a repeated identifier, so a map may
    // end up with fewer than 30 entries.
    for (int i = 0; i < 30; ++i) there.emplace(100 + rng() % 100, random_string(rng, max_there));
    Bitmap filter;
    for (uint32_t id = 100; id < 200; ++id) {
      if (rng() % 2) filter.add(id);
    }
    // Rounds 0, 4, 8 and so on merge without a filter, so both overloads are covered.
    const bool filtered = round % 4 != 0;

    PositionalBitmap merged;
    for (const auto& [id, s] : here) merged.insert(s, id);
    PositionalBitmap other;
    for (const auto& [id, s] : there) other.insert(s, id);
    if (filtered) {
      merged.merge_from(other, filter);
    } else {
      merged.merge_from(other);
    }

    // The same strings inserted directly; merging also takes over other's frame
    // length, so the direct frame is grown to it.
    PositionalBitmap direct;
    for (const auto& [id, s] : here) direct.insert(s, id);
    // The frame length is taken over even when the filter rejects the longest strings of other.
    // Without this call the sizes could differ although the stored strings agree.
    direct.expand_map(other.size());
    std::map<uint32_t, std::string> expected = here;
    for (const auto& [id, s] : there) {
      if (filtered && !filter.contains(id)) continue;
      direct.insert(s, id);
      expected.emplace(id, s);
    }
    ASSERT_TRUE(test_support::is_valid(merged));
    // Comparing the bitmaps directly also finds stray marks that the queries below might not
    // reach.
    expect_same_frames(merged, direct);
    for (int qi = 0; qi < 10; ++qi) {
      const std::string s = random_pattern(rng, expected);
      for (Q q : {Q::Eq, Q::Starts, Q::Ends, Q::Contains}) {
        ASSERT_EQ(query(merged, q, s).to_vector(), brute(expected, q, s).to_vector())
            << q_name(q) << "(\"" << s << "\")";
      }
    }
  }
}

TEST(PositionalBitmap, KeepOnlyNarrowsEveryEntry) {
  const uint32_t seed = 1234;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  PositionalBitmap p;
  std::map<uint32_t, std::string> stored;
  for (uint32_t id = 0; id < 150; ++id) {
    const std::string s = random_string(rng, 10);
    p.insert(s, id);
    stored.emplace(id, s);
  }
  Bitmap keep;
  std::map<uint32_t, std::string> kept;
  for (const auto& [id, s] : stored) {
    // Keeps about a third of the identifiers, so most bitmaps lose members and some may become
    // empty.
    if (rng() % 3 == 0) {
      keep.add(id);
      kept.emplace(id, s);
    }
  }
  p.keep_only(keep);
  EXPECT_TRUE(test_support::is_valid(p));
  PositionalBitmap direct;
  // Narrowing leaves the frame length as it was, even if the longest strings are dropped, so the
  // direct frame is grown to match before the comparison.
  direct.expand_map(p.size());
  for (const auto& [id, s] : kept) direct.insert(s, id);
  expect_same_frames(p, direct);
}

}  // namespace
}  // namespace kavrel
