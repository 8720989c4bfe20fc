// OrderedStrings: a sorted map of distinct strings to their holders. string_view
// compares through char_traits<char>::compare, i.e. memcmp, which orders bytes
// as unsigned values: UTF-8 byte order is code point order.
#include "index/core/structures/ordered_strings/ordered_strings.h"

namespace kavrel {

void OrderedStrings::insert(const SmallString& s, uint32_t id) {
  auto it = keys_.find(s.view());
  if (it == keys_.end()) it = keys_.emplace(s, Bitmap()).first;
  it->second.add(id);
}

void OrderedStrings::remove(std::string_view s, uint32_t id) {
  auto it = keys_.find(s);
  if (it == keys_.end()) return;
  it->second.remove(id);
  if (it->second.is_empty()) keys_.erase(it);
}

void OrderedStrings::keep_only(const Bitmap& keep) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    it->second.and_inplace(keep);
    it = it->second.is_empty() ? keys_.erase(it) : std::next(it);
  }
}

void OrderedStrings::merge_from(const OrderedStrings& other, const Bitmap& filter) {
  for (const auto& [key, holders] : other.keys_) {
    Bitmap part = Bitmap::and_of(holders, filter);
    if (part.is_empty()) continue;
    auto it = keys_.find(key.view());
    if (it == keys_.end()) {
      keys_.emplace(key, std::move(part));
    } else {
      it->second.or_inplace(part);
    }
  }
}

Bitmap OrderedStrings::range(const std::optional<StringBound>& lower,
                             const std::optional<StringBound>& upper, const Bitmap& base) const {
  if (lower && upper) {
    // Crossed bounds would put the start after the end.
    if (lower->value > upper->value) return Bitmap();
    if (lower->value == upper->value && !(lower->inclusive && upper->inclusive)) return Bitmap();
  }
  auto first = keys_.begin();
  if (lower)
    first = lower->inclusive ? keys_.lower_bound(lower->value) : keys_.upper_bound(lower->value);
  auto last = keys_.end();
  if (upper)
    last = upper->inclusive ? keys_.upper_bound(upper->value) : keys_.lower_bound(upper->value);
  Bitmap out;
  for (auto it = first; it != last; ++it) out.or_inplace(it->second);
  out.and_inplace(base);
  return out;
}

}  // namespace kavrel
