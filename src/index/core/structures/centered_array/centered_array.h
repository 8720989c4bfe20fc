// CenteredArray<C>: a fixed-capacity sorted array of 32-bit identifiers whose
// occupied run floats near the middle of its C slots.
//
// Guarantees:
//  - The run is slots [start, start + len) with start + len <= C; its values are
//    distinct and strictly ascending. Slots outside the run are meaningless.
//  - No heap allocation: the array lives inside its owner and copies by value.
//  - Keeping the run centred lets an insertion shift only the shorter side of
//    the run; the run is recentred only when it touches an end of the array.
//  - insert() into a full array throws FatalError "CenteredArray full";
//    union_with() whose result does not fit throws FatalError "index out of
//    bounds: ...". Callers (HybridSet) check sizes first and never reach them.
// No locking: the owner's lock guards the array.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "sync/fatal_error.h"

namespace kavrel {

template <size_t C>
class CenteredArray {
  static_assert(C >= 1, "a CenteredArray needs at least one slot");

 public:
  CenteredArray() = default;

  // Adds v if absent.
  void insert(uint32_t v) {
    if (len_ > C - 1) fatal("CenteredArray full");
    // Recentre only when one side has no free slot, so the common insertion
    // below always finds room on the side it shifts towards.
    if (start_ == 0 || start_ + len_ > C - 1) {
      const size_t t = (C - len_) / 2;
      if (start_ != t) move_run(t);
    }
    const size_t p = lower_bound_pos(v);
    if (p < len_ && slots_[start_ + p] == v) return;
    if (start_ != 0 && p < len_ / 2) {
      // Shift the p smaller values one slot towards the front.
      for (size_t i = 0; i < p; ++i) slots_[start_ - 1 + i] = slots_[start_ + i];
      --start_;
    } else {
      // Shift the values at p..len-1 one slot towards the back.
      for (size_t i = len_; i > p; --i) slots_[start_ + i] = slots_[start_ + i - 1];
    }
    slots_[start_ + p] = v;
    ++len_;
  }

  // Removes v if present.
  void remove(uint32_t v) {
    const size_t p = lower_bound_pos(v);
    if (p >= len_ || slots_[start_ + p] != v) return;
    // The slot number (start + p), not p, is compared: this keeps the run
    // drifting back towards the middle of the array.
    if (start_ + p < len_ / 2) {
      for (size_t i = p; i > 0; --i) slots_[start_ + i] = slots_[start_ + i - 1];
      ++start_;
    } else {
      for (size_t i = p; i + 1 < len_; ++i) slots_[start_ + i] = slots_[start_ + i + 1];
    }
    --len_;
  }

  // Replaces the contents by the union with `other`.
  void union_with(const CenteredArray& other) {
    std::array<uint32_t, C> merged{};
    size_t w = 0;
    size_t i = 0;
    size_t j = 0;
    while (i < len_ && j < other.len_) {
      if (w == C) fatal_index_out_of_bounds(w, C);
      const uint32_t a = slots_[start_ + i];
      const uint32_t b = other.slots_[other.start_ + j];
      const uint32_t m = std::min(a, b);
      merged[w++] = m;
      if (a == m) ++i;
      if (b == m) ++j;
    }
    for (; i < len_; ++i) {
      if (w == C) fatal_index_out_of_bounds(w, C);
      merged[w++] = slots_[start_ + i];
    }
    for (; j < other.len_; ++j) {
      if (w == C) fatal_index_out_of_bounds(w, C);
      merged[w++] = other.slots_[other.start_ + j];
    }
    slots_ = merged;
    start_ = 0;
    len_ = w;
    if (len_ <= 2) move_run((C - len_) / 2);
  }

  size_t len() const { return len_; }
  size_t start() const { return start_; }
  bool empty() const { return len_ == 0; }
  static constexpr size_t capacity() { return C; }

  const uint32_t* begin() const { return slots_.data() + start_; }
  const uint32_t* end() const { return slots_.data() + start_ + len_; }

  bool contains(uint32_t v) const {
    const size_t p = lower_bound_pos(v);
    return p < len_ && slots_[start_ + p] == v;
  }

  // Checks that the run lies inside the array and strictly ascends; on failure
  // returns false and sets `reason`.
  bool validate(const char** reason) const {
    if (start_ > C || len_ > C - start_) {
      *reason = "centered array run outside its slots";
      return false;
    }
    for (size_t i = 1; i < len_; ++i) {
      if (slots_[start_ + i - 1] >= slots_[start_ + i]) {
        *reason = "centered array run not strictly ascending";
        return false;
      }
    }
    return true;
  }

  // Raw slot access (including slots outside the run), for tests of the layout.
  // Throws FatalError when `i` is not below C.
  uint32_t slot(size_t i) const {
    if (i >= C) fatal_index_out_of_bounds(i, C);
    return slots_[i];
  }

 private:
  friend struct StructureTestAccess;

  // Number of run values smaller than v (binary search).
  size_t lower_bound_pos(uint32_t v) const {
    return static_cast<size_t>(std::lower_bound(begin(), end(), v) - begin());
  }

  // Moves the run so that it begins at slot t; overlapping moves are safe.
  void move_run(size_t t) {
    if (t < start_) {
      std::copy(begin(), end(), slots_.data() + t);
    } else if (t > start_) {
      std::copy_backward(begin(), end(), slots_.data() + t + len_);
    }
    start_ = t;
  }

  std::array<uint32_t, C> slots_{};
  size_t start_ = 0;
  size_t len_ = 0;
};

extern template class CenteredArray<4>;

}  // namespace kavrel
