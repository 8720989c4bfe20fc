// M2MU32: exact parent/child lookups, idempotent linking, single-link unlinking,
// and a randomized comparison with a std::set of links.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/core/structures/m2m.h"
#include "structure_checks.h"

namespace kavrel {
namespace {

using Ids = std::vector<uint32_t>;
using Link = std::pair<uint32_t, uint32_t>;  // parent, child

// Each case loads its links into a fresh store and runs two independent lookups on it, child to
// parents and parent to children. Results are unions over the lookup set: with links 1->17, 16->17
// and 2->3, looking up children {17, 3} joins {1, 16} and {2} into {1, 2, 16}. Unknown identifiers
// add nothing. Expected lists are written in ascending order because they are compared with
// to_vector() element by element.
TEST(M2MU32, LookupTable) {
  struct Case {
    std::vector<Link> links;
    Ids children;  // looked up with get_parent_from_ids
    Ids parents_expected;
    Ids parents;  // looked up with children_of
    Ids children_expected;
  };
  // The largest identifier is paired with 0 in both directions, so the two ends of the uint32_t
  // range are used as parent and as child.
  const uint32_t max = UINT32_MAX;
  const Case cases[] = {
      {{{5, 7}}, {7}, {5}, {5}, {7}},
      {{{5, 7}}, {8}, {}, {6}, {}},
      {{{5, 7}}, {}, {}, {}, {}},
      {{{0, max}, {max, 0}}, {0}, {max}, {0}, {max}},
      {{{0, max}, {max, 0}}, {max}, {0}, {max}, {0}},
      // Parent 18 linked to 1 and 16 does not make 17 look linked.
      {{{18, 1}, {18, 16}}, {17}, {}, {18}, {1, 16}},
      {{{18, 1}, {18, 16}}, {1, 16, 17}, {18}, {17, 19}, {}},
      // Child 17 linked from 1 and 16 does not make parent 18 look linked.
      {{{1, 17}, {16, 17}}, {18}, {}, {18}, {}},
      {{{1, 17}, {16, 17}, {2, 3}}, {17, 3}, {1, 2, 16}, {1, 2}, {3, 17}},
  };
  for (const Case& c : cases) {
    RwLock<M2MU32> r;
    for (const auto& [p, ch] : c.links) register_path(r, p, ch);
    const Bitmap children = Bitmap::from_ids(c.children.data(), c.children.size());
    const Bitmap parents = Bitmap::from_ids(c.parents.data(), c.parents.size());
    // The cases have no names, so a failure prints the links to tell which row broke.
    SCOPED_TRACE(::testing::PrintToString(c.links));
    EXPECT_EQ(get_parent_from_ids(r, children).to_vector(), c.parents_expected);
    EXPECT_EQ(children_of(r, parents).to_vector(), c.children_expected);
  }
}

TEST(M2MU32, KeepParentsDropsExactlyTheLinksOfOtherParents) {
  // 1 -> {10, 11}, 2 -> {11, 12}, 3 -> {13}: keeping parents {2} leaves 11 and 12
  // linked to 2 only; 10 and 13 lose their last link.
  RwLock<M2MU32> r;
  for (const auto& [p, c] : std::vector<Link>{{1, 10}, {1, 11}, {2, 11}, {2, 12}, {3, 13}})
    register_path(r, p, c);
  const Ids keep_ids{2, 99};
  const Bitmap keep = Bitmap::from_ids(keep_ids.data(), keep_ids.size());
  // This guard stays held to the end of the test, so the checks below go through it and not
  // through the free functions that take the RwLock itself.
  auto guard = r.write();
  // The result lists children left without a parent, not the links removed. Child 11 loses its
  // link from 1 but still has 2, so it is not reported. Parent 99 in the keep set has no links and
  // changes nothing.
  EXPECT_EQ(guard->keep_parents(keep).to_vector(), (Ids{10, 13}));
  EXPECT_EQ(guard->link_count(), 2u);
  const Ids all{10, 11, 12, 13};
  EXPECT_EQ(guard->get_parents(Bitmap::from_ids(all.data(), all.size())).to_vector(), Ids{2});
  EXPECT_EQ(guard->children_of(uint32_t{2}).to_vector(), (Ids{11, 12}));
  EXPECT_TRUE(guard->children_of(uint32_t{1}).is_empty());
  // An empty keep set keeps no parent, so the two remaining links go and both of their children
  // are reported.
  EXPECT_TRUE(guard->keep_parents(Bitmap()).to_vector() == (Ids{11, 12}));
  EXPECT_TRUE(guard->empty());
}

TEST(M2MU32, RepeatedRegistrationChangesNothing) {
  RwLock<M2MU32> r;
  register_path(r, 5, 7);
  register_path(r, 5, 7);
  // The count is of distinct links, not of registration calls.
  EXPECT_EQ(r.read()->link_count(), 1u);
  // One unlink removes the link entirely.
  EXPECT_TRUE(r.write()->unlink(5, 7));
  EXPECT_TRUE(r.read()->empty());
  // The child-side lookup is checked too, since a leftover entry there would still report parent
  // 5.
  EXPECT_TRUE(get_parent_from_ids(r, Bitmap{7}).is_empty());
}

TEST(M2MU32, UnlinkRemovesExactlyOneLink) {
  M2MU32 m;
  m.link(18, 1);
  m.link(18, 16);
  m.link(2, 16);
  // The first two calls name links that do not exist although one or both ends are known: 18 has
  // other children, and 16 has other parents. They must return false and leave the store alone.
  EXPECT_FALSE(m.unlink(18, 17));
  EXPECT_FALSE(m.unlink(3, 16));
  EXPECT_TRUE(m.unlink(18, 16));
  EXPECT_FALSE(m.unlink(18, 16));
  EXPECT_TRUE(m.has_link(18, 1));
  EXPECT_TRUE(m.has_link(2, 16));
  EXPECT_FALSE(m.has_link(18, 16));
  // Parent 2 shares child 16 with the removed link, and child 1 shares parent 18 with it. Looking
  // from both ends shows that neither neighbour was dropped along with it.
  EXPECT_EQ(m.parents_of(16).to_vector(), Ids{2});
  EXPECT_EQ(m.children_of(18).to_vector(), Ids{1});
  EXPECT_EQ(m.link_count(), 2u);
}

// Applies the same random links and unlinks to the store and to a std::set of pairs. The structure
// check runs after every step, while the lookups, which cost more, are compared on every 50th
// step.
TEST(M2MU32, RandomizedAgainstSetOfLinks) {
  const uint32_t seed = 161803;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] M2MU32 randomized: " << seed << "\n";
  std::mt19937 rng(seed);
  RwLock<M2MU32> r;
  std::set<Link> ref;
  // Identifiers drawn from a small range plus a few far-away ones, so links
  // share nibbles and hash buckets often.
  auto rand_id = [&]() -> uint32_t {
    // About one draw in ten falls in the top four values of uint32_t and the rest in 0 to 63. With
    // only 68 possible identifiers, repeated links and hits on existing links are frequent.
    return rng() % 10 == 0 ? UINT32_MAX - rng() % 4 : rng() % 64;
  };
  for (int step = 0; step < 8000; ++step) {
    const uint32_t p = rand_id();
    const uint32_t c = rand_id();
    if (rng() % 3 == 0) {
      // The set tells whether the link was there, which is what unlink must return. Removing an
      // absent link is therefore tested as well.
      const bool existed = ref.erase({p, c}) == 1;
      ASSERT_EQ(r.write()->unlink(p, c), existed) << step;
    } else {
      register_path(r, p, c);
      ref.insert({p, c});
    }
    ASSERT_TRUE(test_support::is_valid(*r.read())) << step;
    if (step % 50 != 0) continue;
    ASSERT_EQ(r.read()->link_count(), ref.size());
    Bitmap query;
    // The same few identifiers serve as children in one lookup and as parents in the other.
    // Repeated draws merge, so the query may hold fewer than six.
    for (int i = 0; i < 6; ++i) query.add(rand_id());
    Bitmap want_parents;
    Bitmap want_children;
    for (const auto& [lp, lc] : ref) {
      if (query.contains(lc)) want_parents.add(lp);
      if (query.contains(lp)) want_children.add(lc);
    }
    ASSERT_EQ(get_parent_from_ids(r, query).to_vector(), want_parents.to_vector()) << step;
    ASSERT_EQ(children_of(r, query).to_vector(), want_children.to_vector()) << step;
    // A large lookup set takes the other walk (over the map's keys).
    Bitmap wide;
    // These are the 2500 even identifiers below 5000, far more than the 68 that can occur as keys.
    // The identifiers near UINT32_MAX stay outside the set and must not contribute parents.
    for (uint32_t id = 0; id < 5000; id += 2) wide.add(id);
    Bitmap wide_parents;
    for (const auto& [lp, lc] : ref) {
      if (wide.contains(lc)) wide_parents.add(lp);
    }
    ASSERT_EQ(get_parent_from_ids(r, wide).to_vector(), wide_parents.to_vector()) << step;
  }
}

TEST(M2MU32, ConcurrentReadersSeeWholeLinks) {
  RwLock<M2MU32> r;
  std::thread writer([&] {
    // Each child gets exactly one parent and no link is ever removed. The cardinality comparison
    // in the reading loop depends on both facts.
    for (uint32_t i = 0; i < 2000; ++i) register_path(r, i, i + 100000);
  });
  for (int i = 0; i < 200; ++i) {
    // Every parent reported has its child reported too.
    const Bitmap parents = get_parent_from_ids(r, Bitmap{100000, 100500, 101999});
    // This is a second, separate lookup, so the writer may add links between the two. That cannot
    // upset the comparison: the parents already found keep their single child, and new links
    // belong to other parents.
    const Bitmap children = children_of(r, parents);
    EXPECT_EQ(children.cardinality(), parents.cardinality());
  }
  // The reading loop may finish long before the writer does, so the exact result can be checked
  // only after the join.
  writer.join();
  EXPECT_EQ(get_parent_from_ids(r, Bitmap{100000, 100500, 101999}).to_vector(),
            (Ids{0, 500, 1999}));
}

}  // namespace
}  // namespace kavrel
