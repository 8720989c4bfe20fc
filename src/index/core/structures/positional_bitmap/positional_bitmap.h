// PositionalBitmap: the string values of one attribute, indexed byte by byte in
// a frame of positions shared by all strings.
//
// Guarantees:
//  - The frame has n positions, n even (0 when new); it only grows, to the
//    longest string ever inserted rounded up to even.
//  - A string of L >= 1 bytes lies at positions start(L, n) .. start(L, n)+L-1
//    where start(L, n) = n/2 - L/2 (halves rounded down). Growth adds half of
//    the new positions in front, so every stored string stays exactly where
//    start() puts it for the grown frame.
//  - Per position: 256 byte entries (entry b holds the identifiers whose string
//    has byte b there), a "begins here" entry and an "ends here" entry. Because
//    beginnings and ends are kept apart, eq/starts_with/ends_with/contains are
//    exact: each returns exactly the identifiers whose string matches.
//  - The empty string leaves the frame alone and is recorded in empty_ids(), so
//    eq("") finds exactly the holders of "". Every string, "" included, has
//    "" as its prefix, suffix and substring (as Python's "".startswith("")).
//  - Bitmaps are allocated lazily (an empty Bitmap is one null pointer), so a
//    position costs about 2 KiB whatever its byte spread.
//  - Bytes are taken as unsigned values 0..255 (raw UTF-8).
//  - Strings longer than max_positional() bytes are not laid into the frame:
//    every position would cost a few hundred bytes per byte of the string, and
//    the frame would stay that long after the string left. They are kept once
//    each, sorted, with the identifiers holding them, so a long string costs
//    about its length and gives it back when its last holder lets go. Equality
//    and prefixes of long strings are sorted-map lookups; suffixes and
//    substrings scan the long strings and verify each. Results stay exact: a
//    query's answer is the union of the frame's and the long strings' answers,
//    which hold disjoint identifiers.
//  - So the frame never grows past max_positional() (rounded up to even).
// No locking: the value index's `positional` lock guards the structure.
// Failures: growing the frame or the long strings throws std::bad_alloc, and
// whatever adds to, copies or builds a bitmap throws FatalError when the bitmap
// cannot allocate (structures/bitmap.h). So expand_map, insert, merge_from,
// keep_only and the queries (eq, starts_with, ends_with, contains, all_ids)
// may throw. A failed insert leaves none of its marks behind (the frame may
// have grown); a failed merge may leave some.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "index/core/structures/bitmap.h"

namespace kavrel {

class PositionalBitmap {
 public:
  // Longest string laid into the frame by default.
  static constexpr size_t kMaxPositional = 64;

  // `max_positional`: strings longer than this are kept whole (tests lower it
  // to exercise both representations with short strings).
  explicit PositionalBitmap(size_t max_positional = kMaxPositional)
      : max_positional_(max_positional) {}

  size_t max_positional() const { return max_positional_; }
  // Number of distinct long strings held.
  size_t long_string_count() const { return long_strings_.size(); }

  // Slot of the first byte of a string of length L in a frame of n positions
  // (L <= n).
  static size_t start(size_t L, size_t n) { return n / 2 - L / 2; }

  size_t size() const { return positions_.size(); }

  // Grows the frame so that a string of `length` bytes fits: rounds up to even,
  // appends the new positions and rotates right by half of their number. No
  // effect when the frame is already long enough.
  void expand_map(size_t length);

  void insert(std::string_view bytes, uint32_t id);
  // As insert, for a bulk writer: the marks of a string laid into the frame are
  // gathered and reach their bitmaps on flush(), each bitmap's identifiers in
  // one batch (identifiers arrive in ascending order, so each batch appends to
  // the container at hand), where one by one each would search the bitmap for
  // its container. Also flushed when the buffer fills and before the frame
  // grows. Every other member but remove() expects a
  // flushed buffer. Throws as insert does, with none of the string's marks
  // left behind (a flush it made stays).
  void insert_buffered(std::string_view bytes, uint32_t id);
  // Adds every buffered mark to its bitmap and gives the buffer back. Throws
  // std::bad_alloc or FatalError part way, some marks added.
  void flush();
  // Takes out what insert(bytes, id) recorded, buffered marks included;
  // other identifiers' marks stay. Does not throw.
  void remove(std::string_view bytes, uint32_t id);

  // Identifiers whose string equals s ("" -> exactly the holders of "").
  Bitmap eq(std::string_view s) const;
  // True when `id` holds s (the marks and bytes eq(s) would meet), by
  // membership tests only.
  bool holds(std::string_view s, uint32_t id) const;
  // For s == "", each of the three returns every identifier holding a
  // string, "" included (all_ids()).
  Bitmap starts_with(std::string_view s) const;
  Bitmap ends_with(std::string_view s) const;
  Bitmap contains(std::string_view s) const;

  // True when no identifier holds any string (including "").
  bool is_empty() const;
  // Every identifier holding a string (including "").
  Bitmap all_ids() const;
  // Intersects every bitmap (all entries and empty_ids) with `keep`.
  void keep_only(const Bitmap& keep);
  // Adds other's strings for the identifiers in `filter`, aligned into this
  // frame (grown first if `other` is longer): the result equals inserting each
  // of those strings here.
  void merge_from(const PositionalBitmap& other, const Bitmap& filter);
  // The same without a filter: every string of `other`.
  void merge_from(const PositionalBitmap& other);

  // Read access for inspection; a position past the frame is a FatalError.
  const Bitmap& byte_at(size_t pos, uint8_t b) const;
  const Bitmap& begin_at(size_t pos) const;
  const Bitmap& end_at(size_t pos) const;
  const Bitmap& empty_ids() const { return empty_ids_; }

  // Checks the layout above: each identifier of the frame holds one string,
  // begun once, ended once after its beginning, with exactly one byte at every
  // position between and none elsewhere, placed at start(L, n); the frame even
  // and no longer than max_positional(); long strings longer than that, never
  // without holders; the empty, frame and long holders disjoint. On failure
  // returns false and sets `reason`. Costs a pass over every bitmap.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  struct Position {
    std::array<Bitmap, 256> bytes;
    Bitmap begins;  // identifiers whose string's first byte is here
    Bitmap ends;    // identifiers whose string's last byte is here

    template <typename F>
    void for_each_bitmap(F&& f) {
      for (Bitmap& b : bytes) f(b);
      f(begins);
      f(ends);
    }
    template <typename F>
    void for_each_bitmap_const(F&& f) const {
      for (const Bitmap& b : bytes) f(b);
      f(begins);
      f(ends);
    }
  };

  const Position& at(size_t pos) const;
  // Union of the begin marks and the long strings' holders: every identifier
  // with a non-empty string.
  Bitmap non_empty_ids() const;
  // Holders of long strings for which `match(text)` holds.
  template <typename Match>
  Bitmap long_matches(Match&& match) const;
  // Which boundary mark a window must carry: prefix (begin at its first
  // position), suffix (end at its last) or none (substring).
  enum class Mark { None, Begin, End };
  Bitmap scan_windows(std::string_view s, Mark mark) const;
  void merge_impl(const PositionalBitmap& other, const Bitmap* filter);

  // A mark's bitmap in the frame: position * kSlotsPerPosition + the byte,
  // or kBeginSlot / kEndSlot for the marks.
  static constexpr uint32_t kSlotsPerPosition = 258;
  static constexpr uint32_t kBeginSlot = 256;
  static constexpr uint32_t kEndSlot = 257;
  // Marks buffered before they are added: 2 MB, so that dealing them to
  // their slots stays within the caches.
  static constexpr size_t kPendingMax = size_t{1} << 18;
  // flush() keeping the buffer's memory for the marks to come.
  void add_pending();
  Bitmap& slot_bitmap(uint32_t slot);

  std::vector<Position> positions_;
  // Buffered marks, (slot << 32) | identifier, in arrival order; the frame
  // does not grow while any is buffered, so their slots stay valid.
  std::vector<uint64_t> pending_;
  Bitmap empty_ids_;
  size_t max_positional_;
  // Strings longer than max_positional_, each with its holders (never empty).
  std::map<std::string, Bitmap, std::less<>> long_strings_;
};

}  // namespace kavrel
