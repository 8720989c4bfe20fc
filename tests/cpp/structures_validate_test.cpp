// validate() of every structure can fail: each case builds a valid structure,
// checks that validate() accepts it, breaks one invariant (through the public
// interface where the structure does not itself forbid it, else through
// StructureTestAccess) and expects validate() to name that invariant.
#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "index/core/structures/centered_array/centered_array.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/postings/posting.h"
#include "index/core/structures/postings/value_postings.h"
#include "index/core/structures/relation/relation.h"
#include "index/core/structures/shards/sharded_hash_map.h"
#include "index/core/structures/string_interner/immutable_interner.h"
#include "index/core/structures/string_interner/mutable_interner.h"
#include "structure_checks.h"

namespace kavrel {
namespace {

using A = StructureTestAccess;
using test_support::broken_invariant;
using test_support::is_valid;

// Key for the sharded map cases, which pass cached_hash() to the map to find a shard. The
// multiplication is done on unsigned values, so it wraps around instead of overflowing, for
// negative keys too.
struct Key {
  int64_t value;
  uint64_t cached_hash() const { return static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull; }
  bool operator==(const Key& other) const { return value == other.value; }
};

// One row of the parameterized test. The name also becomes part of the test's name, so it must be
// unique and use just letters, digits, spaces and apostrophes; the expected text is compared in
// full with what corrupt returns.
struct Case {
  const char* name;
  // Builds, checks validity, corrupts; returns broken_invariant() of the result.
  std::function<std::string()> corrupt;
  const char* expected;
};

// Asserts (inside a case) that the structure is valid before it is broken.
#define EXPECT_VALID_FIRST(s)                                            \
  do {                                                                   \
    const auto valid_first = is_valid(s);                                \
    EXPECT_TRUE(valid_first);                                            \
    if (!valid_first) return std::string("<invalid before corruption>"); \
  } while (0)

// Each lambda builds its own structure when its test runs, so cases share no state. A corruption
// should leave the other checks satisfied, or be reported before them, because validate() gives a
// single reason and the test compares that text.
std::vector<Case> cases() {
  return {
      {"bitmap containers out of order",
       [] {
         // Roaring groups values by their upper 16 bits, so 1 falls in the container with key 0
         // and 70000 in the one with key 1.
         Bitmap b{1, 70000};
         EXPECT_VALID_FIRST(b);
         roaring_array_t& ra = A::raw(b)->high_low_container;
         // Keys, containers and type codes are parallel arrays. Swapping all three keeps each
         // container with its own key and type, leaving the order as what is broken.
         std::swap(ra.keys[0], ra.keys[1]);
         std::swap(ra.containers[0], ra.containers[1]);
         std::swap(ra.typecodes[0], ra.typecodes[1]);
         return broken_invariant(b);
       },
       "bitmap container keys not strictly ascending"},
      {"boolean identifier on both sides",
       [] {
         BooleanBitmap b;
         b.insert(1, true);
         b.insert(2, false);
         EXPECT_VALID_FIRST(b);
         // Inserting the opposite value does not withdraw the first one, so identifier 1 ends up
         // on both sides.
         b.insert(1, false);
         return broken_invariant(b);
       },
       "identifier both true and false"},
      {"centered array run unsorted",
       [] {
         CenteredArray<4> a;
         a.insert(1);
         a.insert(2);
         EXPECT_VALID_FIRST(a);
         // The run begins at start(), not necessarily at slot 0, so the swap is relative to it and
         // turns 1, 2 into 2, 1.
         std::swap(A::slots(a)[a.start()], A::slots(a)[a.start() + 1]);
         return broken_invariant(a);
       },
       "centered array run not strictly ascending"},
      {"centered array run past its slots",
       [] {
         CenteredArray<4> a;
         a.insert(1);
         EXPECT_VALID_FIRST(a);
         // The run keeps its start while its length goes from 1 to 4, which pushes its end past
         // the last slot.
         A::len(a) = 4;
         return broken_invariant(a);
       },
       "centered array run outside its slots"},
      {"hybrid set with a broken array",
       [] {
         HybridSet s = HybridSet::single(5);
         s.add(9);
         EXPECT_VALID_FIRST(s);
         // std::get throws if the set holds another alternative, so this relies on two identifiers
         // being kept in the array form.
         auto& a = std::get<HybridSet::Array>(A::data(s));
         // The run 5, 9 becomes 5, 5: a duplicate breaks strict ascending order just as a swap
         // does.
         A::slots(a)[a.start() + 1] = 5;
         return broken_invariant(s);
       },
       "centered array run not strictly ascending"},
      {"numeric column size off",
       [] {
         NumericalBitmap bm;
         bm.insert(1, NumKey::of_int(3));
         EXPECT_VALID_FIRST(bm);
         // The single page still counts 1 key, against a column size of 2.
         A::size(bm) = 2;
         return broken_invariant(bm);
       },
       "page counts do not add up to the column size"},
      {"numeric page count off",
       [] {
         NumericalBitmap bm;
         bm.insert(1, NumKey::of_int(3));
         bm.insert(2, NumKey::of_int(-3));
         EXPECT_VALID_FIRST(bm);
         // The page holds 2 keys. The sum of page counts is now 3 against a column size of 2 as
         // well, so the expected text also requires the page's own check to be reported before the
         // total.
         A::pages(bm)[0].page.count = 3;
         return broken_invariant(bm);
       },
       "page count differs from the keys it holds"},
      {"numeric pages out of order",
       [] {
         NumericalBitmap bm;
         bm.insert(1, NumKey::of_int(3));
         // Identifier 100000 lies far enough from 1 to get a page of its own, which gives the swap
         // below two pages to exchange.
         bm.insert(100000, NumKey::of_int(-3));
         EXPECT_VALID_FIRST(bm);
         std::swap(A::pages(bm)[0], A::pages(bm)[1]);
         return broken_invariant(bm);
       },
       "pages not in ascending order"},
      {"numeric sparse entries out of order",
       [] {
         NumericalBitmap bm;
         bm.insert(1, NumKey::of_int(3));
         bm.insert(2, NumKey::of_int(-3));
         EXPECT_VALID_FIRST(bm);
         auto& entries = A::pages(bm)[0].page.sparse;
         std::swap(entries[0], entries[1]);
         return broken_invariant(bm);
       },
       "sparse page entries not in ascending order"},
      {"numeric dense slot beyond 76 bits",
       [] {
         NumericalBitmap bm;
         // A hundred consecutive identifiers make the page dense; the corruption below
         // dereferences its dense part, which a sparse page would not offer.
         for (uint32_t id = 0; id < 100; ++id) bm.insert(id, NumKey::of_int(id));
         EXPECT_VALID_FIRST(bm);
         // The low part may use bits 0 to 43. Setting bit 50 leaves those bits as they were, so
         // nothing but the range is violated.
         A::pages(bm)[0].page.dense->rest[7] |= uint64_t{1} << 50;
         return broken_invariant(bm);
       },
       "dense slot's low part beyond 44 bits"},
      {"numeric empty dense slot with a key",
       [] {
         NumericalBitmap bm;
         // Even identifiers alone leave the odd slots empty, so slot 1 can be given a key below
         // without an identifier to own it.
         for (uint32_t id = 0; id < 100; id += 2) bm.insert(id, NumKey::of_int(id));
         EXPECT_VALID_FIRST(bm);
         A::pages(bm)[0].page.dense->top[1] = 7;
         return broken_invariant(bm);
       },
       "empty dense slot with a key"},
      {"string without its end mark",
       [] {
         PositionalBitmap p;
         p.insert("abc", 1);
         p.insert("xy", 2);
         EXPECT_VALID_FIRST(p);
         // The end mark is removed at every position, which spares the case from working out where
         // "abc" ends. Its begin mark and bytes stay.
         for (auto& pos : A::positions(p)) pos.ends.remove(1);
         return broken_invariant(p);
       },
       "string's end mark missing or not where start(L, n) puts it"},
      {"one identifier holding two strings",
       [] {
         PositionalBitmap p;
         p.insert("abc", 1);
         EXPECT_VALID_FIRST(p);
         // The insert does not remove the identifier's earlier string, so identifier 1 now has the
         // begin marks of both "abc" and "abcd".
         p.insert("abcd", 1);
         return broken_invariant(p);
       },
       "string begins twice"},
      {"string with a missing byte",
       [] {
         PositionalBitmap p;
         p.insert("abcd", 1);
         EXPECT_VALID_FIRST(p);
         // Byte i of a string of length L sits at start(L, n) + i, so the offset 2 reaches the 'c'
         // of "abcd". Its begin and end marks are left alone.
         auto& pos = A::positions(p)[PositionalBitmap::start(4, p.size()) + 2];
         pos.bytes['c'].remove(1);
         return broken_invariant(p);
       },
       "byte entries disagree with the begin and end marks"},
      {"string laid away from its start",
       [] {
         PositionalBitmap p;
         // The longer string widens the structure, so that "a" has a position before it to move
         // to.
         p.insert("abcdef", 1);
         p.insert("a", 2);
         EXPECT_VALID_FIRST(p);
         // "a" moved one position to the front, marks and byte together.
         const size_t at = PositionalBitmap::start(1, p.size());
         // A one-byte string begins and ends at the same position. Moving both marks and the byte
         // together keeps the string consistent in itself, and wrong just in where it lies.
         for (Bitmap* b : {&A::positions(p)[at].begins, &A::positions(p)[at].ends,
                           &A::positions(p)[at].bytes['a']}) {
           b->remove(2);
         }
         for (Bitmap* b : {&A::positions(p)[at - 1].begins, &A::positions(p)[at - 1].ends,
                           &A::positions(p)[at - 1].bytes['a']}) {
           b->add(2);
         }
         return broken_invariant(p);
       },
       "string's end mark missing or not where start(L, n) puts it"},
      {"long string also held as a short one",
       [] {
         // With a limit of 4, "long string" goes to the separate long string table while "ab"
         // stays in the positions.
         PositionalBitmap p(4);
         p.insert("long string", 1);
         p.insert("ab", 2);
         EXPECT_VALID_FIRST(p);
         // Identifier 2 joins the holders of "long string" while it still holds "ab".
         A::long_strings(p).begin()->second.add(2);
         return broken_invariant(p);
       },
       "identifier of a long string holds another string"},
      {"empty string holder with another string",
       [] {
         PositionalBitmap p;
         p.insert("ab", 2);
         p.insert("", 3);
         EXPECT_VALID_FIRST(p);
         A::empty_ids(p).add(2);
         return broken_invariant(p);
       },
       "identifier holds an empty and another string"},
      {"posting count off",
       [] {
         Posting p;
         // Going past kSmallMax puts the posting in its bitmap form, where the stored count can be
         // compared with the bitmap's own cardinality. The count below is one too high.
         for (uint32_t id = 0; id < Posting::kSmallMax + 40; ++id) p.add(id);
         EXPECT_VALID_FIRST(p);
         A::count(p) = Posting::kSmallMax + 41;
         return broken_invariant(p);
       },
       "bitmap posting count differs from its cardinality"},
      {"array posting out of order",
       [] {
         Posting p;
         for (uint32_t id = 0; id < 40; ++id) p.add(id * 7);
         EXPECT_VALID_FIRST(p);
         // The identifiers are multiples of 7, so this exchanges 70 and 77 and leaves the count
         // and capacity as they were.
         std::swap(A::small(p)[10], A::small(p)[11]);
         return broken_invariant(p);
       },
       "array posting not strictly ascending"},
      {"array posting holding too much room",
       [] {
         Posting p;
         for (uint32_t id = 0; id < 40; ++id) p.add(id);
         EXPECT_VALID_FIRST(p);
         // The array has room for at least 40 identifiers, too much for a count of 10. The first
         // ten are still ascending, so the order check passes.
         A::count(p) = 10;
         return broken_invariant(p);
       },
       "array posting room more than four times its identifiers"},
      {"value postings directory out of date",
       [] {
         ValuePostings<int64_t> vp;
         vp.add(3, 1);
         vp.add(5, 2);
         EXPECT_VALID_FIRST(vp);
         // Flipping one bit makes the stored prefix differ from the chunk's first prefix whatever
         // its value is.
         A::firsts(vp)[0] ^= 1;
         return broken_invariant(vp);
       },
       "directory prefix differs from its chunk's first prefix"},
      {"value postings keys out of order",
       [] {
         ValuePostings<int64_t> vp;
         vp.add(3, 1);
         vp.add(5, 2);
         EXPECT_VALID_FIRST(vp);
         // The keys become 3, 2. Changing the second entry rather than the first keeps the
         // directory prefix of the chunk correct, so the order check is the one that reports.
         A::chunks(vp)[0][1].key = 2;
         return broken_invariant(vp);
       },
       "keys not strictly ascending"},
      {"relation holders out of order",
       [] {
         Relation r;
         r.link(1, 2);
         r.link(1, 3);
         EXPECT_VALID_FIRST(r);
         // Child 1 needs two holders to have an array to disturb; 2, 3 becomes 3, 2 while the link
         // count stays right.
         std::swap(A::relation_array(r, 1)[0], A::relation_array(r, 1)[1]);
         return broken_invariant(r);
       },
       "a relation holder array not strictly ascending"},
      {"relation count off",
       [] {
         Relation r;
         r.link(1, 2);
         EXPECT_VALID_FIRST(r);
         ++A::relation_links(r);
         return broken_invariant(r);
       },
       "relation counts differ from the table"},
      {"key in another shard than its hash's",
       [] {
         ShardedHashMap<Key, int> map;
         const Key k{42};
         map.get_shard(k.cached_hash())->emplace(k, 1);
         // The value check accepts every entry, so the reason returned can come from the map's own
         // checks alone.
         auto valid = [&] {
           const char* reason = "";
           return map.validate(&reason, [](const Key&, int, const char**) { return true; })
                      ? std::string("<valid>")
                      : std::string(reason);
         };
         EXPECT_EQ(valid(), "<valid>");
         // The modulo wraps from the last shard to the first. With more than one shard the result
         // always differs from the shard the hash selects.
         const size_t wrong = (map.shard_index(k.cached_hash()) + 1) % map.shard_count();
         // The entry is written straight into the chosen shard, bypassing the lookup by hash.
         A::shards(map)[wrong].write()->emplace(k, 2);
         return valid();
       },
       "key stored in another shard than its hash's"},
      {"entry refused by the value check",
       [] {
         ShardedHashMap<Key, int> map;
         map.get_shard(Key{1}.cached_hash())->emplace(Key{1}, -1);
         const char* reason = "";
         // The entry sits in its proper shard, so the callback alone refuses it, and the text it
         // writes through why must come back in reason.
         const bool ok = map.validate(&reason, [](const Key&, int v, const char** why) {
           if (v >= 0) return true;
           *why = "negative count";
           return false;
         });
         return ok ? std::string("<valid>") : std::string(reason);
       },
       "negative count"},
      {"interned name with a stale hash",
       [] {
         MutableInterner m;
         m.intern("alpha");
         m.intern("beta");
         EXPECT_VALID_FIRST(m);
         // The stored hash is changed while the name stays, so recomputing the digest from the
         // name no longer gives the stored value.
         A::entry_for(m, 1).hash ^= 1;
         return broken_invariant(m);
       },
       "interned name stored with another hash than its digest"},
      {"interner view past its store",
       [] {
         MutableInterner m;
         m.intern("alpha");
         // The second argument is how many names the view covers: 1 matches the store, and 2 below
         // claims a name that was not interned.
         EXPECT_VALID_FIRST(ImmutableInterner(&m, 1));
         return broken_invariant(ImmutableInterner(&m, 2));
       },
       "interner view larger than its store"},
  };
}

class ValidateDetects : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateDetects, TheBrokenInvariant) {
  // If a structure is already invalid before its corruption, the lambda returns a marker text that
  // matches no expected reason, so this comparison fails too.
  EXPECT_EQ(GetParam().corrupt(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Structures, ValidateDetects, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // GoogleTest accepts letters, digits and underscores in parameter
                           // names, so spaces and apostrophes are replaced: "string's end" would
                           // become "string_s_end".
                           for (const char* c = info.param.name; *c; ++c)
                             name += (*c == ' ' || *c == '\'') ? '_' : *c;
                           return name;
                         });

}  // namespace
}  // namespace kavrel
