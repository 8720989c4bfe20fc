// AttributeMap: replacement, removal order, the position table past the small
// capacity, a randomized comparison with an ordered model at every width,
// storage that follows the entry count, and the engine values built from
// compact entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/core/objects/attribute_map.h"

namespace kavrel {
namespace {

// Stand-ins for the scalar objects entries hold: no interpreter here, so the
// payload reader installed below reads these, and no handle is ever released.
struct FakeScalar {
  int64_t i = 0;
  double f = 0;
  std::string s;
};

const FakeScalar& fake_of(py::RawObject* obj) {
  return *reinterpret_cast<const FakeScalar*>(obj);
}

const ScalarPayloadReader kFakeReader{
    [](py::RawObject* obj) noexcept { return fake_of(obj).i; },
    [](py::RawObject* obj) noexcept { return fake_of(obj).f; },
    [](py::RawObject* obj) noexcept { return fake_of(obj).s.c_str(); }};

py::RawObject* fake(FakeScalar value) {
  static std::deque<FakeScalar> objects;  // stable addresses, for the whole run
  set_scalar_payload_reader(&kFakeReader);
  objects.push_back(std::move(value));
  return reinterpret_cast<py::RawObject*>(&objects.back());
}

AttributeEntry int_entry(uint32_t attr, int64_t v) {
  FakeScalar object;
  object.i = v;
  return AttributeEntry::of_int(attr, fake(std::move(object)));
}

AttributeEntry float_entry(uint32_t attr, double v) {
  FakeScalar object;
  object.f = v;
  return AttributeEntry::of_float(attr, fake(std::move(object)));
}

AttributeEntry str_entry(uint32_t attr, const std::string& v) {
  FakeScalar object;
  object.s = v;
  return AttributeEntry::of_str(attr, fake(std::move(object)), v.size());
}

std::vector<std::pair<uint32_t, int64_t>> contents(const AttributeMap& map) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  for (const AttributeEntry& e : map) out.emplace_back(e.attr(), e.as_int());
  return out;
}

TEST(AttributeMap, PutReplacesAndHandsBackThePreviousEntry) {
  AttributeMap map;
  EXPECT_FALSE(map.put(int_entry(7, 1)).has_value());
  EXPECT_FALSE(map.put(int_entry(3, 2)).has_value());
  std::optional<AttributeEntry> previous = map.put(int_entry(7, 10));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->attr(), 7u);
  EXPECT_EQ(previous->as_int(), 1);
  EXPECT_EQ(contents(map), (std::vector<std::pair<uint32_t, int64_t>>{{7, 10}, {3, 2}}));
  EXPECT_EQ(map.find(99), nullptr);
}

// Sizes on both sides of the small capacity, removing first, middle and last.
class AttributeMapSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AttributeMapSizes, EveryEntryIsFoundAndRemovalKeepsTheOthersInOrder) {
  const uint32_t n = GetParam();
  AttributeMap map;
  std::vector<std::pair<uint32_t, int64_t>> expected;
  for (uint32_t k = 0; k < n; ++k) {
    map.put(int_entry(k * 5 + 1, k));
    expected.emplace_back(k * 5 + 1, k);
  }
  EXPECT_EQ(map.is_small(), n <= AttributeMap::kSmallCapacity);
  for (uint32_t gone : {n - 1, n / 2, 0u}) {
    uint32_t attr = gone * 5 + 1;
    std::optional<AttributeEntry> taken = map.take(attr);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->as_int(), gone);
    std::erase_if(expected, [&](const auto& p) { return p.first == attr; });
    EXPECT_FALSE(map.take(attr).has_value());
    EXPECT_EQ(contents(map), expected);
    for (const auto& [a, v] : expected) {
      const AttributeEntry* e = map.find(a);
      ASSERT_NE(e, nullptr) << a;
      EXPECT_EQ(e->as_int(), v);
    }
  }
  // Entries added after removals are found too, and the form never shrinks.
  map.put(int_entry(1000, -1));
  ASSERT_NE(map.find(1000), nullptr);
  EXPECT_EQ(map.find(1000)->as_int(), -1);
  EXPECT_EQ(map.is_small(), n <= AttributeMap::kSmallCapacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AttributeMapSizes, ::testing::Values(3u, 8u, 9u, 40u));

// Random puts, replacements and removals over maps that grow to each width and
// shrink again, checked after every step against a model: an ordered map of
// the values and the insertion order. Widths cross the small form, the pooled
// classes and the two-byte position slots. KAVREL_SEED=<n> replays a run.
TEST(AttributeMap, AgreesWithAModelAtEveryWidth) {
  uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("KAVREL_SEED")) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("KAVREL_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (uint32_t width : {1u, 2u, 5u, 8u, 9u, 16u, 17u, 25u, 60u, 224u, 225u, 300u}) {
    SCOPED_TRACE("width " + std::to_string(width));
    AttributeMap map;
    std::map<uint32_t, int64_t> model;
    std::vector<uint32_t> order;
    // Ids from a range twice the width, spread apart, so that puts both add
    // and replace and the position table sees colliding slots.
    std::uniform_int_distribution<uint32_t> pick(0, 2 * width - 1);
    const size_t steps = 12 * size_t{width} + 40;
    for (size_t step = 0; step < steps; ++step) {
      const uint32_t attr = pick(rng) * 7919 + 3;
      const int64_t value = static_cast<int64_t>(step);
      // Grow towards the width for the first half, then mostly remove.
      const bool grow = step < steps / 2 ? rng() % 4 != 0 : rng() % 4 == 0;
      if (grow && (model.size() < width || model.count(attr))) {
        std::optional<AttributeEntry> previous = map.put(int_entry(attr, value));
        auto it = model.find(attr);
        ASSERT_EQ(previous.has_value(), it != model.end());
        if (previous.has_value()) {
          EXPECT_EQ(previous->as_int(), it->second);
          it->second = value;
        } else {
          model.emplace(attr, value);
          order.push_back(attr);
        }
      } else {
        std::optional<AttributeEntry> taken = map.take(attr);
        auto it = model.find(attr);
        ASSERT_EQ(taken.has_value(), it != model.end());
        if (taken.has_value()) {
          EXPECT_EQ(taken->as_int(), it->second);
          model.erase(it);
          std::erase(order, attr);
        }
      }
      const char* reason = map.validate();
      ASSERT_EQ(reason, nullptr) << reason << " at step " << step;
      ASSERT_EQ(map.size(), model.size());
      ASSERT_EQ(AttributeMap::size_of(map.begin()), model.size());
      size_t k = 0;
      for (const AttributeEntry& e : map) {
        ASSERT_EQ(e.attr(), order[k++]);
        ASSERT_EQ(e.as_int(), model.at(e.attr()));
      }
      for (uint32_t probe = 0; probe < 2 * width; ++probe) {
        const uint32_t a = probe * 7919 + 3;
        const AttributeEntry* e = map.find(a);
        ASSERT_EQ(e, AttributeMap::find_in(map.begin(), a));
        auto it = model.find(a);
        ASSERT_EQ(e != nullptr, it != model.end()) << a;
        if (e) {
          ASSERT_EQ(e->as_int(), it->second);
        }
      }
    }
  }
}

// Storage follows the entry count: at most a quarter of growth room, the
// header and the position table over 16 bytes an entry, and one more entry
// never costs more than a quarter more, so there is no step at any width.
// Capacities past 65,534 take four-byte position slots.
TEST(AttributeMap, StorageFollowsTheEntryCountWithNoStep) {
  size_t previous_bytes = 0;
  for (size_t n = 1; n <= 2000; ++n) {
    AttributeMap map;
    map.reserve(n);
    const size_t bytes = map.block_bytes();
    EXPECT_GE(map.capacity(), n);
    EXPECT_LE(map.capacity(), n + n / 4 + 1) << n;
    EXPECT_LE(bytes, 16 + map.capacity() * (sizeof(AttributeEntry) + 3) + 16) << n;
    if (previous_bytes) {
      EXPECT_LE(bytes, previous_bytes + previous_bytes / 4 + 32) << n;
    }
    EXPECT_GE(bytes, previous_bytes) << n;
    previous_bytes = bytes;
  }
  AttributeMap wide;
  for (uint32_t k = 0; k < 70000; ++k) wide.put(AttributeEntry::of_bool(k * 3, nullptr, k % 2));
  EXPECT_EQ(wide.validate(), nullptr);
  EXPECT_TRUE(wide.find(3 * 69999)->as_bool());
  EXPECT_EQ(wide.find(1), nullptr);
  ASSERT_TRUE(wide.take(0).has_value());
  EXPECT_EQ(wide.validate(), nullptr);
  EXPECT_EQ(wide.begin()->attr(), 3u);
}

TEST(AttributeMap, MovedMapOwnsTheEntries) {
  AttributeMap a;
  for (uint32_t k = 0; k < 12; ++k) a.put(int_entry(k, k * 2));
  AttributeMap b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 12u);
  ASSERT_NE(b.find(11), nullptr);
  EXPECT_EQ(b.find(11)->as_int(), 22);
  a = std::move(b);
  EXPECT_EQ(a.size(), 12u);
  ASSERT_NE(a.find(4), nullptr);
  EXPECT_EQ(a.find(4)->as_int(), 8);
}

// Small maps made one after another keep their entries side by side (the
// collector reads them in that order), and their memory goes back with them.
TEST(AttributeMap, SmallMapsMadeInSequenceSitSideBySideAndGiveTheirPagesBack) {
  const size_t pages_before = entry_pool_pages();
  std::vector<AttributeMap> maps(5000);
  size_t adjacent = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    maps[i].reserve(3);
    for (uint32_t k = 0; k < 3; ++k) maps[i].put(AttributeEntry::of_bool(k, nullptr, i % 2));
    // The next block starts past the entries and the header in front of them.
    if (i && maps[i].begin() == maps[i - 1].begin() + 4) ++adjacent;
  }
  // Only where a pool page ends (or a block freed by earlier maps is reused)
  // does a map start elsewhere.
  EXPECT_GE(adjacent, maps.size() - 50);
  EXPECT_GT(entry_pool_pages(), pages_before);
  // A map that outgrows the pools moves its entries to the C allocator.
  for (uint32_t k = 3; k < 300; ++k) maps[0].put(AttributeEntry::of_bool(k, nullptr, true));
  EXPECT_EQ(maps[0].size(), 300u);
  EXPECT_TRUE(maps[0].find(299)->as_bool());
  maps.clear();
  // At most the page each pool allocates from stays.
  EXPECT_LE(entry_pool_pages(), pages_before + AttributeMap::kPooledClasses);
}

// The value an engine sees equals the value classification would have built.
TEST(AttributeEntry, EngineValuesEqualTheClassifiedValues) {
  const std::string long_text(300, 'x');
  struct Case {
    AttributeEntry entry;
    PyValue expected;
  };
  std::vector<Case> cases;
  cases.push_back({int_entry(1, -42), PyValue(py::SharedPyRef(), int64_t{-42})});
  cases.push_back({float_entry(1, 2.5), PyValue(py::SharedPyRef(), 2.5)});
  cases.push_back({AttributeEntry::of_bool(1, nullptr, true), PyValue(py::SharedPyRef(), true)});
  cases.push_back({str_entry(1, "short"), PyValue(py::SharedPyRef(), SmallString("short"))});
  cases.push_back({str_entry(1, long_text), PyValue(py::SharedPyRef(), SmallString(long_text))});
  BigIntValue big;
  big.magnitude = std::make_shared<const std::string>("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9);
  cases.push_back({AttributeEntry::of_value(1, PyValue(py::SharedPyRef(), big)),
                   PyValue(py::SharedPyRef(), big)});
  // A classified number may be of any type (an enum member, a NumPy number),
  // so it is boxed; a classified bool is held by its truth.
  cases.push_back({AttributeEntry::of_value(1, PyValue(py::SharedPyRef(), int64_t{7})),
                   PyValue(py::SharedPyRef(), int64_t{7})});
  cases.push_back({AttributeEntry::of_value(1, PyValue(py::SharedPyRef(), false)),
                   PyValue(py::SharedPyRef(), false)});
  for (const Case& c : cases) {
    PyValue v = c.entry.value();
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.expected.debug_text();
    EXPECT_EQ(v.cached_hash(), c.expected.cached_hash()) << c.expected.debug_text();
    EXPECT_TRUE(v == c.expected) << c.expected.debug_text();
    // A value held unboxed reaches engines as its payload alone, so the
    // entry's reference is never shared.
    if (c.entry.form() == EntryForm::Boxed) {
      EXPECT_EQ(v.obj.get(), c.entry.object()) << c.expected.debug_text();
    } else {
      EXPECT_FALSE(v.obj) << c.expected.debug_text();
    }
  }
  EXPECT_EQ(cases[4].entry.as_str(), long_text);
  EXPECT_EQ(cases[5].entry.form(), EntryForm::Boxed);
  EXPECT_EQ(cases[6].entry.form(), EntryForm::Boxed);
  EXPECT_EQ(cases[7].entry.form(), EntryForm::Bool);
}

// Every form survives a move (construction and assignment) with its object and
// payload, and the entry moved from holds nothing: destroying both leaves one
// owner of the box (the sanitizer runs see a double delete or a leak).
TEST(AttributeEntry, MovesCarryEveryFormAndLeaveNothingBehind) {
  static char tuple_object, none_object, unknown_object;
  auto address = [](char& c) { return reinterpret_cast<py::RawObject*>(&c); };
  BigIntValue big;
  big.magnitude = std::make_shared<const std::string>(9, '\x05');
  std::vector<AttributeEntry> entries;
  entries.push_back(int_entry(1, 1LL << 40));
  entries.push_back(float_entry(2, -0.25));
  entries.push_back(AttributeEntry::of_bool(3, nullptr, true));
  entries.push_back(str_entry(4, "caf\xc3\xa9"));
  entries.push_back(AttributeEntry::of_scalar_tuple(5, address(tuple_object)));
  entries.push_back(AttributeEntry::of_value(
      6, PyValue(py::SharedPyRef::steal(address(none_object)), KeyedValue::none())));
  entries.push_back(AttributeEntry::of_value(
      7, PyValue(py::SharedPyRef::steal(address(unknown_object)), UnknownValue{})));
  entries.push_back(AttributeEntry::of_value(8, PyValue(py::SharedPyRef(), big)));
  const std::vector<EntryForm> forms = {
      EntryForm::Int,         EntryForm::Float,     EntryForm::Bool,    EntryForm::Str,
      EntryForm::ScalarTuple, EntryForm::NoneValue, EntryForm::Unknown, EntryForm::Boxed};
  for (size_t k = 0; k < entries.size(); ++k) {
    AttributeEntry& source = entries[k];
    py::RawObject* object = source.object();
    AttributeEntry moved(std::move(source));
    EXPECT_EQ(moved.form(), forms[k]) << k;
    EXPECT_EQ(moved.attr(), k + 1);
    EXPECT_EQ(moved.object(), object) << k;
    EXPECT_EQ(source.object(), nullptr) << k;
    AttributeEntry assigned = int_entry(99, 0);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.form(), forms[k]) << k;
    EXPECT_EQ(assigned.object(), object) << k;
    EXPECT_EQ(moved.object(), nullptr) << k;
    switch (forms[k]) {
      case EntryForm::Int:
        EXPECT_EQ(assigned.as_int(), 1LL << 40);
        break;
      case EntryForm::Float:
        EXPECT_EQ(assigned.as_float(), -0.25);
        break;
      case EntryForm::Bool:
        EXPECT_TRUE(assigned.as_bool());
        break;
      case EntryForm::Str:
        EXPECT_EQ(assigned.as_str(), "caf\xc3\xa9");
        break;
      case EntryForm::Boxed:
        EXPECT_EQ(assigned.value().kind(), ValueKind::BigInt);
        break;
      default:
        break;
    }
  }
}

// The collector's mark travels with the entry through growth and removals
// of others, and changes neither its form nor its value.
TEST(AttributeEntry, UntrackedMarkStaysWithTheEntryAndLeavesItsForm) {
  AttributeMap map;
  map.put(int_entry(1, 5));
  AttributeEntry marked = str_entry(4, "abc");
  EXPECT_FALSE(marked.object_untracked());
  marked.mark_object_untracked();
  map.put(std::move(marked));
  for (uint32_t attr = 10; attr < 10 + AttributeMap::kSmallCapacity; ++attr)
    map.put(int_entry(attr, attr));
  map.take(1);
  const AttributeEntry* found = map.find(4);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->object_untracked());
  EXPECT_EQ(found->form(), EntryForm::Str);
  EXPECT_EQ(found->as_str(), "abc");
  EXPECT_TRUE(found->value() == PyValue(py::SharedPyRef(), SmallString("abc")));
  EXPECT_FALSE(map.find(10)->object_untracked());
  std::optional<AttributeEntry> taken = map.take(4);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->object_untracked());
}

// A boxed value's source object stays with the entry; engines get it back in
// the value, and the collector is told what else the box refers to.
TEST(AttributeEntry, BoxedValuesKeepTheirObjectAndSayWhatTheBoxRefersTo) {
  // Addresses only: no handle here is ever released to an interpreter.
  static char list_object, indexable_object, big_object;
  auto fake = [](char& c) { return py::SharedPyRef::steal(reinterpret_cast<py::RawObject*>(&c)); };
  auto scalars = std::make_shared<const std::vector<PyValue>>(
      std::vector<PyValue>{PyValue(py::SharedPyRef(), int64_t{1})});
  BigIntValue big;
  big.magnitude = std::make_shared<const std::string>(9, '\x07');
  struct Case {
    char* object;
    PyValue value;
    uint8_t references;
  };
  std::vector<Case> cases;
  cases.push_back({&list_object,
                   PyValue(fake(list_object),
                           IterableValue{IterableKind::List, true, fake(list_object), scalars}),
                   1});
  cases.push_back({&list_object,
                   PyValue(fake(list_object),
                           IterableValue{IterableKind::List, false, fake(list_object), scalars}),
                   AttributeEntry::kVisitBox});
  cases.push_back({&indexable_object,
                   PyValue(fake(indexable_object), StoredIndexable{fake(indexable_object), {}}),
                   1});
  cases.push_back({&big_object, PyValue(fake(big_object), big), 0});
  for (Case& c : cases) {
    const uint64_t hash = c.value.cached_hash();
    const ValueKind kind = c.value.kind();
    AttributeEntry e = AttributeEntry::of_value(3, std::move(c.value));
    EXPECT_EQ(e.form(), EntryForm::Boxed);
    EXPECT_EQ(e.boxed_object_references(), c.references);
    EXPECT_EQ(e.object(), reinterpret_cast<py::RawObject*>(c.object));
    PyValue v = e.value();
    EXPECT_EQ(v.obj.get(), reinterpret_cast<py::RawObject*>(c.object));
    EXPECT_EQ(v.kind(), kind);
    EXPECT_EQ(v.cached_hash(), hash);
  }
  // A None, unknown or bool value whose reference another holder shares cannot
  // give the entry its reference alone: it is boxed, and the holder keeps its
  // own. Once the other holder is gone, the same value is held unboxed.
  static char none_object, unknown_object, bool_object;
  std::vector<std::pair<char*, PyValue>> shareable = {
      {&none_object, PyValue(fake(none_object), KeyedValue::none())},
      {&unknown_object, PyValue(fake(unknown_object), UnknownValue{})},
      {&bool_object, PyValue(fake(bool_object), true)}};
  for (auto& [object, value] : shareable) {
    {
      AttributeEntry boxed = AttributeEntry::of_value(1, value);
      EXPECT_EQ(boxed.form(), EntryForm::Boxed);
      EXPECT_EQ(boxed.object(), reinterpret_cast<py::RawObject*>(object));
      EXPECT_EQ(value.obj.get(), reinterpret_cast<py::RawObject*>(object));
    }
    AttributeEntry alone = AttributeEntry::of_value(2, std::move(value));
    EXPECT_NE(alone.form(), EntryForm::Boxed);
    EXPECT_EQ(alone.object(), reinterpret_cast<py::RawObject*>(object));
  }
}

}  // namespace
}  // namespace kavrel
