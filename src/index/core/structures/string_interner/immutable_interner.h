// ImmutableInterner: a fixed view of the first size() interned names.
//
// Guarantees:
//  - Identifiers are dense: every id in [0, size()) names exactly one string,
//    and get() only ever answers ids below size(), so the view answers the
//    same way however many names are interned after it was taken.
//  - The names it returns point into the store's entries, which never move or
//    change: a view returned by name() stays valid while the store lives (the
//    Snapshot that handed out this view keeps it alive).
//  - Any number of threads may read it at once without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "index/core/structures/string_interner/mutable_interner.h"

namespace kavrel {

class ImmutableInterner {
 public:
  ImmutableInterner(const MutableInterner* names, uint32_t size) : names_(names), size_(size) {}

  // The id of `name` (compared byte for byte) if it is among the first size()
  // names, else nullopt. Never adds.
  std::optional<uint32_t> get(std::string_view name) const;

  // The name with identifier `id`; FatalError (bounds message) if id >= size().
  std::string_view name(uint32_t id) const;

  size_t size() const { return size_; }

  // Checks that the view covers no more names than the store has published;
  // on failure returns false and sets `reason`.
  bool validate(const char** reason) const {
    if (size_ > names_->size()) {
      *reason = "interner view larger than its store";
      return false;
    }
    return true;
  }

 private:
  const MutableInterner* names_;
  uint32_t size_;
};

}  // namespace kavrel
