// PositionalBitmap: placement, marks and the string matches.
//
// Where the matches scan. With start(L, n) = n/2 - L/2, a longer string starts
// no later and ends no earlier than a shorter one. So a string of at least L
// bytes begins at a position <= start(L, n) and ends at a position
// >= start(L, n) + L - 1; prefix and suffix matches scan only those positions
// (anything outside cannot hold a long enough string). A substring may lie
// anywhere inside a string, so `contains` scans every window 0 .. n - L.
//
// Exactness. Each identifier holds one string, laid on contiguous positions,
// so an identifier found in the byte entries s[0..L-1] at q..q+L-1 holds s at
// q; the begin mark at q makes it a prefix, the end mark at q+L-1 a suffix,
// and both with q = start(L, n) equality (only strings of length L begin at
// start(L, n) and end at start(L, n) + L - 1).
//
// Long strings (see the header) are outside the frame; each query adds their
// matches, found by comparing bytes, so the union stays exact.
#include "index/core/structures/positional_bitmap/positional_bitmap.h"

#include <algorithm>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
uint8_t byte_of(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Intersection of `operands` (all non-null); stops as soon as it is empty.
Bitmap intersect_all(const std::vector<const Bitmap*>& operands) {
  for (const Bitmap* b : operands) {
    if (b->is_empty()) return Bitmap();
  }
  if (operands.size() == 1) return *operands[0];
  Bitmap r = Bitmap::and_of(*operands[0], *operands[1]);
  for (size_t i = 2; i < operands.size() && !r.is_empty(); ++i) r.and_inplace(*operands[i]);
  return r;
}
}  // namespace

void PositionalBitmap::expand_map(size_t length) {
  const size_t n = positions_.size();
  const size_t target = length + (length & 1);
  if (target <= n) return;
  const size_t added = target - n;
  positions_.resize(target);
  // Half of the new positions go in front, so the old middle stays the middle
  // and start() keeps describing every stored string. Bitmaps are moved, not
  // copied.
  std::rotate(positions_.rbegin(), positions_.rbegin() + added / 2, positions_.rend());
}

template <typename Match>
Bitmap PositionalBitmap::long_matches(Match&& match) const {
  Bitmap out;
  for (const auto& [text, holders] : long_strings_)
    if (match(std::string_view(text))) out.or_inplace(holders);
  return out;
}

void PositionalBitmap::insert(std::string_view bytes, uint32_t id) {
  const size_t L = bytes.size();
  if (L == 0) {
    empty_ids_.add(id);
    return;
  }
  if (L > max_positional_) {
    auto it = long_strings_.find(bytes);
    if (it == long_strings_.end()) it = long_strings_.emplace(std::string(bytes), Bitmap()).first;
    try {
      it->second.add(id);
    } catch (...) {
      if (it->second.is_empty()) long_strings_.erase(it);
      throw;
    }
    return;
  }
  if (positions_.size() < L) expand_map(L);
  const size_t st = start(L, positions_.size());
  try {
    positions_[st].begins.add(id);
    for (size_t i = 0; i < L; ++i) positions_[st + i].bytes[byte_of(bytes, i)].add(id);
    positions_[st + L - 1].ends.add(id);
  } catch (...) {
    // `id` held no string here (one string per identifier), so taking out
    // every mark of this string takes out exactly the marks just made; a
    // removal needs no memory. The grown frame stays, as it always does.
    remove(bytes, id);
    throw;
  }
}

Bitmap& PositionalBitmap::slot_bitmap(uint32_t slot) {
  Position& p = positions_[slot / kSlotsPerPosition];
  const uint32_t which = slot % kSlotsPerPosition;
  if (which == kBeginSlot) return p.begins;
  if (which == kEndSlot) return p.ends;
  return p.bytes[which];
}

void PositionalBitmap::insert_buffered(std::string_view bytes, uint32_t id) {
  const size_t L = bytes.size();
  if (L == 0 || L > max_positional_) return insert(bytes, id);
  if (positions_.size() < L) {
    add_pending();
    expand_map(L);
  }
  if (pending_.size() + L + 2 > kPendingMax) add_pending();
  // The only step that may throw: the whole buffer at once, so it is never
  // copied as it fills and its pages are touched once per writer.
  if (pending_.capacity() < kPendingMax) pending_.reserve(kPendingMax);
  const size_t st = start(L, positions_.size());
  auto mark = [&](size_t pos, uint32_t which) {
    const uint64_t slot = pos * kSlotsPerPosition + which;
    pending_.push_back((slot << 32) | id);
  };
  mark(st, kBeginSlot);
  for (size_t i = 0; i < L; ++i) mark(st + i, byte_of(bytes, i));
  mark(st + L - 1, kEndSlot);
}

void PositionalBitmap::flush() {
  add_pending();
  std::vector<uint64_t>().swap(pending_);
}

void PositionalBitmap::add_pending() {
  if (pending_.empty()) return;
  // The marks dealt to their slots by one counting pass, stable, so each
  // slot's identifiers keep their arrival order (ascending, usually).
  const size_t slots = positions_.size() * kSlotsPerPosition;
  std::vector<uint32_t> start(slots + 1, 0);
  for (uint64_t m : pending_) ++start[(m >> 32) + 1];
  for (size_t k = 1; k <= slots; ++k) start[k] += start[k - 1];
  std::vector<uint32_t> ids(pending_.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (uint64_t m : pending_) ids[next[m >> 32]++] = static_cast<uint32_t>(m);
  }
  // Each slot's run goes in through CRoaring's own loop, which keeps the
  // container at hand between identifiers and appends to it (ascending runs,
  // the usual case, never search); a union of containers built apart would
  // be no faster, and CRoaring's in-place unions cannot report a failed
  // allocation.
  for (size_t k = 0; k < slots; ++k) {
    const uint32_t n = start[k + 1] - start[k];
    if (n) slot_bitmap(static_cast<uint32_t>(k)).add_many(ids.data() + start[k], n);
  }
  pending_.clear();
}

void PositionalBitmap::remove(std::string_view bytes, uint32_t id) {
  if (!pending_.empty()) {
    // One string per identifier: its marks are all buffered or none is. A
    // string just buffered (the usual undo) is at the end.
    const size_t before = pending_.size();
    while (!pending_.empty() && static_cast<uint32_t>(pending_.back()) == id) pending_.pop_back();
    if (pending_.size() == before)
      std::erase_if(pending_, [id](uint64_t m) { return static_cast<uint32_t>(m) == id; });
    if (pending_.size() != before) return;
  }
  const size_t L = bytes.size();
  if (L == 0) {
    empty_ids_.remove(id);
    return;
  }
  if (L > max_positional_) {
    auto it = long_strings_.find(bytes);
    if (it == long_strings_.end()) return;
    it->second.remove(id);
    if (it->second.is_empty()) long_strings_.erase(it);
    return;
  }
  // A string longer than the frame was never inserted.
  if (L > positions_.size()) return;
  const size_t st = start(L, positions_.size());
  positions_[st].begins.remove(id);
  for (size_t i = 0; i < L; ++i) positions_[st + i].bytes[byte_of(bytes, i)].remove(id);
  positions_[st + L - 1].ends.remove(id);
}

Bitmap PositionalBitmap::eq(std::string_view s) const {
  const size_t L = s.size();
  const size_t n = positions_.size();
  if (L == 0) return empty_ids_;
  if (L > max_positional_) {
    auto it = long_strings_.find(s);
    return it == long_strings_.end() ? Bitmap() : it->second;
  }
  if (L > n) return Bitmap();
  const size_t st = start(L, n);
  std::vector<const Bitmap*> ops;
  ops.reserve(L + 2);
  ops.push_back(&positions_[st].begins);
  ops.push_back(&positions_[st + L - 1].ends);
  for (size_t k = 0; k < L; ++k) ops.push_back(&positions_[st + k].bytes[byte_of(s, k)]);
  return intersect_all(ops);
}

bool PositionalBitmap::holds(std::string_view s, uint32_t id) const {
  const size_t L = s.size();
  const size_t n = positions_.size();
  if (L == 0) return empty_ids_.contains(id);
  if (L > max_positional_) {
    auto it = long_strings_.find(s);
    return it != long_strings_.end() && it->second.contains(id);
  }
  if (L > n) return false;
  const size_t st = start(L, n);
  if (!positions_[st].begins.contains(id) || !positions_[st + L - 1].ends.contains(id))
    return false;
  for (size_t k = 0; k < L; ++k)
    if (!positions_[st + k].bytes[byte_of(s, k)].contains(id)) return false;
  return true;
}

Bitmap PositionalBitmap::scan_windows(std::string_view s, Mark mark) const {
  const size_t L = s.size();
  const size_t n = positions_.size();
  if (L == 0) return all_ids();
  Bitmap out;
  if (L > n) return out;
  // Window starts q: a prefix starts no later than the one-byte placement, a
  // suffix's window starts no earlier than the placement of its own length, and
  // a substring may start anywhere it fits. start(L, n) <= n - L for L <= n.
  const size_t first = mark == Mark::End ? start(L, n) : 0;
  const size_t last = mark == Mark::Begin ? start(L, n) : n - L;
  std::vector<const Bitmap*> ops;
  for (size_t q = first; q <= last; ++q) {
    ops.clear();
    if (mark == Mark::Begin) ops.push_back(&positions_[q].begins);
    if (mark == Mark::End) ops.push_back(&positions_[q + L - 1].ends);
    for (size_t k = 0; k < L; ++k) ops.push_back(&positions_[q + k].bytes[byte_of(s, k)]);
    out.or_inplace(intersect_all(ops));
  }
  return out;
}

Bitmap PositionalBitmap::starts_with(std::string_view s) const {
  Bitmap out = scan_windows(s, Mark::Begin);
  if (s.empty()) return out;  // scan_windows already counted every holder
  // Sorted keys: the long strings with prefix s form one run from s on.
  for (auto it = long_strings_.lower_bound(s);
       it != long_strings_.end() && std::string_view(it->first).starts_with(s); ++it)
    out.or_inplace(it->second);
  return out;
}

Bitmap PositionalBitmap::ends_with(std::string_view s) const {
  Bitmap out = scan_windows(s, Mark::End);
  if (s.empty()) return out;  // scan_windows already counted every holder
  out.or_inplace(long_matches([&](std::string_view t) { return t.ends_with(s); }));
  return out;
}

Bitmap PositionalBitmap::contains(std::string_view s) const {
  Bitmap out = scan_windows(s, Mark::None);
  if (s.empty()) return out;
  out.or_inplace(
      long_matches([&](std::string_view t) { return t.find(s) != std::string_view::npos; }));
  return out;
}

Bitmap PositionalBitmap::non_empty_ids() const {
  // Every non-empty string has exactly one begin mark, at a position <= n/2.
  Bitmap out;
  for (const auto& [text, holders] : long_strings_) out.or_inplace(holders);
  const size_t n = positions_.size();
  if (n == 0) return out;
  for (size_t q = 0; q <= start(1, n); ++q) out.or_inplace(positions_[q].begins);
  return out;
}

bool PositionalBitmap::is_empty() const {
  if (!empty_ids_.is_empty() || !long_strings_.empty()) return false;
  for (const Position& p : positions_) {
    if (!p.begins.is_empty()) return false;
  }
  return true;
}

Bitmap PositionalBitmap::all_ids() const {
  Bitmap out = non_empty_ids();
  out.or_inplace(empty_ids_);
  return out;
}

void PositionalBitmap::keep_only(const Bitmap& keep) {
  for (Position& p : positions_) p.for_each_bitmap([&](Bitmap& b) { b.and_inplace(keep); });
  empty_ids_.and_inplace(keep);
  for (auto it = long_strings_.begin(); it != long_strings_.end();) {
    it->second.and_inplace(keep);
    it = it->second.is_empty() ? long_strings_.erase(it) : std::next(it);
  }
}

void PositionalBitmap::merge_from(const PositionalBitmap& other, const Bitmap& filter) {
  merge_impl(other, &filter);
}

void PositionalBitmap::merge_from(const PositionalBitmap& other) {
  merge_impl(other, nullptr);
}

void PositionalBitmap::merge_impl(const PositionalBitmap& other, const Bitmap* filter) {
  // Merging a structure into itself adds nothing it does not hold already.
  if (&other == this) return;
  const size_t n_other = other.positions_.size();
  if (positions_.size() < n_other) expand_map(n_other);
  // Both frames are even, so the offset is whole: a string of length L sits at
  // start(L, n') there and start(L, n') + (n - n')/2 = start(L, n) here.
  const size_t offset = (positions_.size() - n_other) / 2;
  auto merge_one = [&](Bitmap& into, const Bitmap& from) {
    if (from.is_empty()) return;
    if (filter) {
      into.or_inplace(Bitmap::and_of(from, *filter));
    } else {
      into.or_inplace(from);
    }
  };
  for (size_t p = 0; p < n_other; ++p) {
    const Position& from = other.positions_[p];
    Position& into = positions_[p + offset];
    for (size_t b = 0; b < 256; ++b) merge_one(into.bytes[b], from.bytes[b]);
    merge_one(into.begins, from.begins);
    merge_one(into.ends, from.ends);
  }
  merge_one(empty_ids_, other.empty_ids_);
  // Both sides are sorted: each of other's strings is placed with a hint.
  auto hint = long_strings_.begin();
  for (const auto& [text, holders] : other.long_strings_) {
    Bitmap add = filter ? Bitmap::and_of(holders, *filter) : holders;
    if (add.is_empty()) continue;
    auto it = long_strings_.try_emplace(hint, text);
    it->second.or_inplace(add);
    hint = std::next(it);
  }
}

bool PositionalBitmap::validate(const char** reason) const {
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  if (!pending_.empty()) return fail("string marks buffered but not added to their bitmaps");
  const size_t n = positions_.size();
  if (n % 2 != 0) return fail("positional frame of odd length");
  if (n > max_positional_ + (max_positional_ & 1))
    return fail("positional frame longer than the longest positional string");
  // `open`: the identifiers whose string covers the position being checked.
  Bitmap begun;
  Bitmap open;
  for (size_t p = 0; p < n; ++p) {
    const Position& at = positions_[p];
    const char* bitmap_reason = nullptr;
    bool bitmaps_valid = true;
    at.for_each_bitmap_const([&](const Bitmap& b) {
      if (bitmaps_valid && !b.validate(&bitmap_reason)) bitmaps_valid = false;
    });
    if (!bitmaps_valid) return fail(bitmap_reason);
    if (!at.begins.is_empty()) {
      if (p > start(1, n)) return fail("string begins past the middle of the frame");
      if (begun.intersects(at.begins)) return fail("string begins twice");
      // A string of L bytes beginning at p = n/2 - L/2 ends at n - p - 1 (L
      // even) or n - p (L odd).
      Bitmap ends_allowed;
      if (n - p - 1 >= p) ends_allowed.or_inplace(positions_[n - p - 1].ends);
      if (n - p < n) ends_allowed.or_inplace(positions_[n - p].ends);
      if (ends_allowed.and_cardinality(at.begins) != at.begins.cardinality())
        return fail("string's end mark missing or not where start(L, n) puts it");
      begun.or_inplace(at.begins);
      open.or_inplace(at.begins);
    }
    Bitmap covered;
    uint64_t byte_marks = 0;
    for (const Bitmap& b : at.bytes) {
      byte_marks += b.cardinality();
      covered.or_inplace(b);
    }
    if (byte_marks != covered.cardinality())
      return fail("two bytes at one position for one string");
    if (!(covered == open)) return fail("byte entries disagree with the begin and end marks");
    if (open.and_cardinality(at.ends) != at.ends.cardinality())
      return fail("end mark outside a string");
    open.andnot_inplace(at.ends);
  }
  // Every string begun was checked to end at a later position, where it left
  // `open`: nothing is left open here.
  if (!empty_ids_.validate(reason)) return false;
  if (empty_ids_.intersects(begun)) return fail("identifier holds an empty and another string");
  Bitmap long_holders;
  for (const auto& [text, holders] : long_strings_) {
    if (text.size() <= max_positional_) return fail("long string short enough for the frame");
    if (holders.is_empty()) return fail("long string without holders");
    if (!holders.validate(reason)) return false;
    if (holders.intersects(long_holders) || holders.intersects(begun) ||
        holders.intersects(empty_ids_))
      return fail("identifier of a long string holds another string");
    long_holders.or_inplace(holders);
  }
  return true;
}

const PositionalBitmap::Position& PositionalBitmap::at(size_t pos) const {
  if (pos >= positions_.size()) fatal_index_out_of_bounds(pos, positions_.size());
  return positions_[pos];
}

const Bitmap& PositionalBitmap::byte_at(size_t pos, uint8_t b) const {
  return at(pos).bytes[b];
}

const Bitmap& PositionalBitmap::begin_at(size_t pos) const {
  return at(pos).begins;
}

const Bitmap& PositionalBitmap::end_at(size_t pos) const {
  return at(pos).ends;
}

}  // namespace kavrel
