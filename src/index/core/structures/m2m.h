// M2MU32: the exact many-to-many map of parent -> child identifier links held
// by each engine (its `relations`).
//
// Guarantees:
//  - Lookups return exactly the identifiers linked to the looked-up ones: no
//    identifier is reported because its links merely resemble another's.
//  - link() is idempotent; unlink() removes exactly the one named link.
//  - A lookup costs time proportional to the smaller of the number of looked-up
//    identifiers and the number of identifiers having links, plus the unions
//    of their link sets; never a scan over all links.
//  - The map holds no entry for an identifier without links, so memory follows
//    the live links only.
// No locking in M2MU32 itself: engines keep it in a RwLock, used through the
// free functions below (which take the lock) or by callers already holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "index/core/structures/bitmap.h"
#include "sync/rw_lock.h"

namespace kavrel {

class M2MU32 {
 public:
  M2MU32() = default;

  // Records parent -> child; no effect if already recorded. Throws
  // std::bad_alloc or FatalError (a bitmap that cannot allocate); a failure on
  // the second direction leaves the first one recorded.
  void link(uint32_t parent, uint32_t child);
  // Removes parent -> child only; returns whether that link existed. Throws
  // FatalError when the link has no mirror.
  bool unlink(uint32_t parent, uint32_t child);
  bool has_link(uint32_t parent, uint32_t child) const;
  // Removes every link whose parent is not in `keep`; returns the children
  // that lost their last link. Throws FatalError when a link has no mirror or a
  // bitmap cannot allocate.
  Bitmap keep_parents(const Bitmap& keep);

  // The lookups below throw FatalError when a bitmap cannot allocate.

  // Parents linked to `child`.
  Bitmap parents_of(uint32_t child) const;
  // Children linked to `parent`.
  Bitmap children_of(uint32_t parent) const;
  // Union of the parents of every identifier in `children`.
  Bitmap get_parents(const Bitmap& children) const;
  // Union of the children of every identifier in `parents`.
  Bitmap children_of(const Bitmap& parents) const;

  bool empty() const { return link_count_ == 0; }
  size_t link_count() const { return link_count_; }

  // Checks that the two directions mirror each other, hold no empty entry and
  // count link_count() links; on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  using LinkMap = std::unordered_map<uint32_t, Bitmap>;
  static Bitmap lookup(const LinkMap& map, const Bitmap& keys);

  LinkMap forward_;  // parent -> its children; no empty bitmaps
  LinkMap reverse_;  // child -> its parents; mirror of forward_
  size_t link_count_ = 0;
};

// The functions below throw FatalError on a poisoned lock, and what the
// M2MU32 member they call throws.

// Records parent -> child in `relations`, holding it for writing.
void register_path(RwLock<M2MU32>& relations, uint32_t parent, uint32_t child);
// Removes parent -> child from `relations`, holding it for writing; returns
// whether the link existed. (Callers that already hold the write guard call
// M2MU32::unlink on it instead.)
bool unlink_path(RwLock<M2MU32>& relations, uint32_t parent, uint32_t child);
// The parents of `children`, read under one read lock (a lookup never sees
// half of a link).
Bitmap get_parent_from_ids(const RwLock<M2MU32>& relations, const Bitmap& children);
// The children of `parents`, read under one read lock.
Bitmap children_of(const RwLock<M2MU32>& relations, const Bitmap& parents);

}  // namespace kavrel
