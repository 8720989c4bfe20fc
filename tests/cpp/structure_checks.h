// validate() in the native tests: an assertion that names the broken invariant,
// and StructureTestAccess, the one way a test reaches a structure's private
// parts to corrupt it on purpose (each structure befriends it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "index/core/structures/bitmap.h"

namespace kavrel {

namespace test_support {

// Success when `s.validate()` holds; otherwise a failure carrying its reason.
template <typename T>
::testing::AssertionResult is_valid(const T& s) {
  const char* reason = "";
  if (s.validate(&reason)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "invariant broken: " << reason;
}

// The reason `s.validate()` gives, or "<valid>".
template <typename T>
std::string broken_invariant(const T& s) {
  const char* reason = "";
  if (s.validate(&reason)) return "<valid>";
  return reason;
}

}  // namespace test_support

// Defined only here: production code never names it.
struct StructureTestAccess {
  static roaring_bitmap_s* raw(Bitmap& b) { return b.r_; }
  template <typename T>
  static auto& bitmap_true(T& b) {
    return b.true_ids_;
  }
  template <typename T>
  static auto& bitmap_false(T& b) {
    return b.false_ids_;
  }
  template <typename T>
  static auto& slots(T& a) {
    return a.slots_;
  }
  template <typename T>
  static auto& start(T& a) {
    return a.start_;
  }
  template <typename T>
  static auto& len(T& a) {
    return a.len_;
  }
  template <typename T>
  static auto& data(T& s) {
    return s.data_;
  }
  // A posting's count and array, in the block its heap forms point to.
  template <typename T>
  static auto& count(T& p) {
    return p.block()->count;
  }
  // A posting's form as its capacity: 0 inline, UINT32_MAX a bitmap, else
  // the array's room.
  template <typename T>
  static uint32_t cap(T& p) {
    return p.form_cap();
  }
  template <typename T>
  static auto* small(T& p) {
    return p.block()->ids();
  }
  template <typename T>
  static auto& pages(T& bm) {
    return bm.pages_;
  }
  template <typename T>
  static auto& size(T& bm) {
    return bm.size_;
  }
  template <typename T>
  static auto& positions(T& pb) {
    return pb.positions_;
  }
  template <typename T>
  static auto& long_strings(T& pb) {
    return pb.long_strings_;
  }
  template <typename T>
  static auto& empty_ids(T& pb) {
    return pb.empty_ids_;
  }
  template <typename T>
  static auto& relation_links(T& m) {
    return m.links_;
  }
  // The holders of a child held in array form (size 2 to kArrayMax).
  template <typename T>
  static uint32_t* relation_array(T& m, uint32_t child) {
    return m.find(child)->many + 1;
  }
  template <typename T>
  static auto& chunks(T& vp) {
    return vp.chunks_;
  }
  template <typename T>
  static auto& firsts(T& vp) {
    return vp.firsts_;
  }
  template <typename T>
  static auto& distinct(T& vp) {
    return vp.distinct_;
  }
  template <typename T>
  static auto& shards(T& m) {
    return *m.shards_;
  }
  template <typename T>
  static auto& entry_for(T& interner, uint32_t id) {
    return interner.writable_entry(id);
  }
};

}  // namespace kavrel
