// ImmutableInterner: a frozen, read-only view of the interned attribute names.
//
// Guarantees:
//  - Identifiers are dense: every id in [0, size()) names exactly one string,
//    and every id stored in the lookup table is below size().
//  - Strings are shared, immutable buffers: a snapshot and the writer (and every
//    later snapshot) point at the same bytes, so a view returned by name() stays
//    valid for as long as any holder of that string lives. The process-wide
//    interner never drops strings, so its names live until the process ends.
//  - A snapshot never changes after it is built; any number of threads may read
//    it at once without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrel {

// One interned name. Shared between the writer and every snapshot.
using InternedStr = std::shared_ptr<const std::string>;

// Key of a name in the lookup table: the 64-bit hash of its bytes and its byte
// length. Two names with the same key are a hash collision, resolved by
// comparing bytes.
struct InternKey {
  uint64_t hash;
  uint32_t len;

  static InternKey of(std::string_view name);
  bool operator==(const InternKey&) const = default;
};

struct InternKeyHash {
  // The key's hash is already a well-mixed 64-bit digest that includes the length.
  size_t operator()(const InternKey& k) const { return static_cast<size_t>(k.hash); }
};

// The ids sharing one key, in insertion order. One id is stored inline; more
// than one only happens on a hash collision and spills to the heap.
class InternIdList {
 public:
  size_t size() const { return size_; }
  uint32_t operator[](size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  void push_back(uint32_t id);

 private:
  uint32_t first_ = 0;
  uint32_t size_ = 0;
  std::vector<uint32_t> more_;
};

using InternLookup = std::unordered_map<InternKey, InternIdList, InternKeyHash>;

// Looks `name` up among `strings` through `lookup`: the shared probe of the
// writer and the snapshots.
std::optional<uint32_t> intern_find(const std::vector<InternedStr>& strings,
                                    const InternLookup& lookup, std::string_view name);

class ImmutableInterner {
 public:
  ImmutableInterner(std::vector<InternedStr> strings, InternLookup lookup)
      : strings_(std::move(strings)), lookup_(std::move(lookup)) {}

  // The id of `name` (compared byte for byte), or nullopt. Never adds.
  std::optional<uint32_t> get(std::string_view name) const;

  // The name with identifier `id`; FatalError (bounds message) if id >= size().
  std::string_view name(uint32_t id) const;

  size_t size() const { return strings_.size(); }

 private:
  std::vector<InternedStr> strings_;
  InternLookup lookup_;
};

}  // namespace kavrel
