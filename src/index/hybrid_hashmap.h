// HybridHashmap<K, V>: the attribute map of one object.
//
// Guarantees:
//  - Keys are unique. A new map is small: up to 8 entries live in one compact
//    array in insertion order, and lookups are a linear scan (no hashing). The
//    array holds only the entries present (one allocation, sized as entries
//    arrive), so an object pays for the attributes it has, not for 8.
//  - The 9th distinct key moves every entry, in insertion order, into a hash
//    table sized for 28 entries before its first growth; the map never turns
//    small again. Removal keeps the remaining entries' order.
//  - for_each visits entries in insertion order while small, in table order
//    afterwards.
//  - No locking of its own: the owning object's attribute mutex protects it.
//  - References returned by get() are invalidated by the next insert/replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "index/core/structures/fx_hash.h"

namespace kavrel {

// Table hash of HybridHashmap keys: the fast multiplicative hasher for keys of
// up to 32 bits (attribute identifiers), the standard hash otherwise.
template <typename K>
struct HybridKeyHash {
  size_t operator()(const K& key) const {
    if constexpr (std::is_integral_v<K> && sizeof(K) <= sizeof(uint32_t)) {
      return static_cast<size_t>(fx_hash_u32(static_cast<uint32_t>(key)));
    } else {
      return std::hash<K>{}(key);
    }
  }
};

template <typename K, typename V>
class HybridHashmap {
 public:
  static constexpr size_t kSmallCapacity = 8;
  // Entries the table holds before its first growth when the map switches.
  static constexpr size_t kTableReserve = 28;

  using Map = std::unordered_map<K, V, HybridKeyHash<K>>;

  struct SmallMap {
    // At most kSmallCapacity entries, in insertion order.
    std::vector<std::pair<K, V>> slots;
  };

  HybridHashmap() = default;

  V* get(const K& key) { return const_cast<V*>(static_cast<const HybridHashmap*>(this)->get(key)); }

  const V* get(const K& key) const {
    if (const auto* small = std::get_if<SmallMap>(&data_)) {
      for (const auto& entry : small->slots)
        if (entry.first == key) return &entry.second;
      return nullptr;
    }
    const Map& map = std::get<Map>(data_);
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  // Stores `value` under `key`; a previous value is released before returning.
  void insert(K key, V value) { replace(std::move(key), std::move(value)); }

  // Like insert, but hands the previous value (if any) to the caller, who
  // decides where and when it is released.
  std::optional<V> replace(K key, V value) {
    if (auto* small = std::get_if<SmallMap>(&data_)) {
      for (auto& entry : small->slots) {
        if (entry.first == key) {
          std::optional<V> previous(std::move(entry.second));
          entry.second = std::move(value);
          return previous;
        }
      }
      if (small->slots.size() < kSmallCapacity) {
        small->slots.emplace_back(std::move(key), std::move(value));
        return std::nullopt;
      }
      switch_to_map(*small);
    }
    Map& map = std::get<Map>(data_);
    auto it = map.find(key);
    if (it != map.end()) {
      std::optional<V> previous(std::move(it->second));
      it->second = std::move(value);
      return previous;
    }
    map.emplace(std::move(key), std::move(value));
    return std::nullopt;
  }

  // Takes the entry of `key` out and hands its value to the caller (nothing
  // when absent).
  std::optional<V> remove(const K& key) {
    if (auto* small = std::get_if<SmallMap>(&data_)) {
      for (auto it = small->slots.begin(); it != small->slots.end(); ++it) {
        if (it->first == key) {
          std::optional<V> previous(std::move(it->second));
          small->slots.erase(it);
          return previous;
        }
      }
      return std::nullopt;
    }
    Map& map = std::get<Map>(data_);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    std::optional<V> previous(std::move(it->second));
    map.erase(it);
    return previous;
  }

  // Sizes a small map for `n` entries (creation knows its attribute count).
  void reserve(size_t n) {
    if (auto* small = std::get_if<SmallMap>(&data_))
      small->slots.reserve(n < kSmallCapacity ? n : kSmallCapacity);
  }

  size_t size() const {
    if (const auto* small = std::get_if<SmallMap>(&data_)) return small->slots.size();
    return std::get<Map>(data_).size();
  }

  bool empty() const { return size() == 0; }

  bool is_small() const { return std::holds_alternative<SmallMap>(data_); }

  // Calls f(const K&, const V&) for every entry.
  template <class F>
  void for_each(F&& f) const {
    if (const auto* small = std::get_if<SmallMap>(&data_)) {
      for (const auto& entry : small->slots) f(entry.first, entry.second);
      return;
    }
    for (const auto& [key, value] : std::get<Map>(data_)) f(key, value);
  }

 private:
  // Moves the full inline array into a table, in array order, and makes the
  // table the live variant. The caller then inserts the new key.
  void switch_to_map(SmallMap& small) {
    Map map;
    map.reserve(kTableReserve);
    for (auto& entry : small.slots) map.emplace(std::move(entry.first), std::move(entry.second));
    data_ = std::move(map);  // destroys the (moved-from) small array
  }

  std::variant<SmallMap, Map> data_;
};

}  // namespace kavrel
