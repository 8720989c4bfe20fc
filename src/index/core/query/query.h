// QueryMap: the value index of one attribute inside one engine.
//
// Where values live, by kind:
//   Int, Float  numeric      (each identifier's key: ranges over a candidate set)
//               numbers      (each distinct key with its holders: equality, and
//                             ranges over few keys; ints and floats share keys)
//   BigInt      numeric and numbers under the key just below it when it has
//                             none of its own, and then also in inexact_numbers
//   Str         positional   (per-position bytes with begin/end marks: prefix,
//                             suffix, substring)
//               strings      (each distinct string, in code point order, with
//                             its holders: equality, ranges, short prefixes)
//   Bool        boolean
//   Keyed       keyed        (each distinct key with its holders, in key order:
//                             equality, and ranges within an ordered family;
//                             None, enum members, bytes, dates and times)
//   Ind         exact        (value -> holders) and the child object in `nested`
//   Unknown     unknown_ids  (holders only: such values equal nothing, so no
//                             query can find them; one bitmap keeps reassigning
//                             them O(1) and leak-free). A NaN goes here too: no
//                             comparison with it is true, so it has no place in
//                             the numeric order.
//   Iterable    every element, at any depth, under its own alias identifier in
//               the structure of the element's kind. Aliases map straight to the
//               object holding the outer container (mask_owners), and
//               `alias_records` lists, per owner, each alias with the element
//               value indexed under it, so removal needs no interpreter.
//
// Invariants: an identifier holds key K in `numeric` exactly when it is in the
// posting of K in `numbers` (the same for `positional` and `strings`); a NaN is in none of them,
// only in `unknown_ids`. Keys of mask_owners == masked_ids == the aliases in alias_records; an
// alias is live in the allocator while recorded, and an alias leaves masked_ids before it is freed
// (so dropping the value index frees each alias still in masked_ids exactly once). Relation links
// in `nested` always go from an object id (never an alias) to the child. Every Ind value (direct or
// a container element) of an owner is either linked in `nested`'s relations, with the child indexed
// there, or recorded once in `cut_links` (a link that would close a cycle through the owning
// engines, or one beyond the nesting bound); dotted paths read cut children's attributes
// (object_match.h), so answers never depend on where the expansion stopped.
//
// Locks: each part has its own lock, ranked in sync/lock_order.h. Several are
// held together: a bulk writer holds positional, numeric, boolean, numbers and
// strings for its whole batch and takes the others under them; narrowing holds
// alias_records while taking mask_owners and masked_ids; removal/insertion of
// an Ind value goes on into `nested` (outer before nested). Writers are
// serialised by MUTATION_LOCK.
//
// Failures: every method that takes a part's lock throws FatalError when that
// lock is poisoned (sync/rw_lock.h) or, with lock checks, when the lock order is
// broken; a bitmap that cannot allocate throws FatalError too. The comments
// below name all of that "FatalError". The accessors do not throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/postings/value_postings.h"
#include "index/core/structures/shards/hashmap.h"
#include "index/value.h"
#include "sync/rw_lock.h"

namespace kavrel {

class IndexAPI;
class MutationToken;
class NarrowingLog;
struct QueryExpr;

// Strings in byte order (unsigned bytes: UTF-8 code point order).
struct StringKeyLess {
  bool operator()(const SmallString& a, const SmallString& b) const { return a.view() < b.view(); }
};
using NumberPostings = ValuePostings<NumKey>;
using StringPostings = ValuePostings<SmallString, StringKeyLess>;

// Scalar structures already write-held by a bulk writer; null members are
// locked per operation.
struct HeldStructures {
  PositionalBitmap* positional = nullptr;
  NumericalBitmap* numeric = nullptr;
  BooleanBitmap* boolean = nullptr;
  NumberPostings* numbers = nullptr;
  StringPostings* strings = nullptr;
  // With `buffered`: pairs gathered for add_batch() instead of added one by one.
  NumberPostings::Batch* number_batch = nullptr;
  StringPostings::Batch* string_batch = nullptr;
  bool buffered = false;
};

struct AliasEntry {
  uint32_t alias;
  PyValue value;  // a scalar, Ind or Unknown element (containers are flattened)
};

// The ordered key of a number (Int, Float or BigInt); does not throw.
NumKey numeric_key(const PyValue& v);

class QueryMap {
 public:
  using ExactMap = ShardedHashMap<PyValue, HybridSet>;

  // A value index owned by `parent`; its nested engine has the same parent.
  // Throws std::bad_alloc.
  static std::shared_ptr<QueryMap> create(std::weak_ptr<IndexAPI> parent);

  // --- the parts evaluation reads (read locks only; changed through the
  // methods below, which take the mutation token) ---

  const ExactMap& exact() const { return exact_; }
  // The engine of the objects this value index's values refer to.
  const std::shared_ptr<IndexAPI>& nested() const { return nested_; }
  const RwLock<PositionalBitmap>& positional() const { return positional_; }
  const RwLock<NumericalBitmap>& numeric() const { return numeric_; }
  const RwLock<BooleanBitmap>& boolean() const { return boolean_; }
  const RwLock<NumberPostings>& numbers() const { return numbers_; }
  const RwLock<StringPostings>& strings() const { return strings_; }
  const RwLock<StringPostings>& keyed() const { return keyed_; }
  const RwLock<std::unordered_map<uint32_t, uint32_t>>& mask_owners() const { return mask_owners_; }
  const RwLock<Bitmap>& masked_ids() const { return masked_ids_; }
  const RwLock<Bitmap>& unknown_ids() const { return unknown_ids_; }
  const RwLock<std::unordered_map<uint32_t, BigIntValue>>& inexact_numbers() const {
    return inexact_numbers_;
  }
  const RwLock<std::unordered_map<uint32_t, std::vector<AliasEntry>>>& alias_records() const {
    return alias_records_;
  }
  const RwLock<std::unordered_map<uint32_t, std::vector<StoredIndexable>>>& cut_links() const {
    return cut_links_;
  }

  // Inserts `value` for object `id` (which holds the value directly). All or
  // nothing: throws OverflowFailure (identifiers exhausted, here or in a nested
  // engine) or bad_alloc, and then no structure, record or the allocator keeps
  // a trace of the value; under a bulk writer (`held`) a failure inside a
  // nested engine keeps the elements already inserted, recorded as the
  // object's, so they leave with the value the object holds. Also throws
  // FatalError; the undo itself can throw std::bad_alloc or FatalError in place
  // of the first failure (giving aliases back grows the free list).
  void insert(const MutationToken& token, const PyValue& value, uint32_t id,
              const HeldStructures& held = {});
  // Removes the value inserted for `id`; empty exact entries are erased.
  // Throws FatalError, or std::bad_alloc part way (giving an alias back, a
  // nested removal moving to a fresh stack), leaving the value partly removed.
  void remove_id(const MutationToken& token, const PyValue& value, uint32_t id);
  // Moves object `id`, which holds the number of key `from` directly, to the
  // key `to`: one slot of the key column and two postings change. Throws
  // FatalError, or std::bad_alloc with the column moved and the postings not.
  void move_number(const MutationToken& token, uint32_t id, NumKey from, NumKey to);
  // Replaces alias members of `ids` by their owners. Throws FatalError; `ids`
  // may then have lost its aliases without gaining their owners.
  void unmask_ids(Bitmap& ids) const;
  // Adds to `out` the owners of cut links whose child satisfies `rest` (the
  // remainder of a dotted path). Holds no lock while reading the children.
  // Throws std::bad_alloc or FatalError (from this index or a child's
  // attribute map), with `out` holding the owners found so far.
  void cut_owners_matching(const QueryExpr& rest, Bitmap& out) const;
  // True when no structure holds any identifier. Throws FatalError.
  bool is_empty() const;
  // Checks the invariants above for a value index whose engine holds `owners`
  // (then its nested engine's); throws FatalError naming the broken one, after
  // `where`. Reads its parts one or two at a time; caller holds MUTATION_LOCK.
  // Costs a pass over every structure: for tests.
  void validate(const Bitmap& owners, const std::string& where) const;
  // Union: adds the values that `other` holds for the objects in `fresh` (none
  // of which this value index holds yet), with the same result as inserting
  // them one by one. Scalar structures merge whole bitmaps restricted to
  // `fresh`; container elements get aliases of this index's own, and nested
  // objects are indexed in this index's nested engine. Throws OverflowFailure
  // (aliases, nested objects), std::bad_alloc or FatalError part way, undoing
  // nothing.
  void merge_from(const MutationToken& token, const QueryMap& other, const Bitmap& fresh);

  // Narrowing: keeps the values of the objects in `keep` (and the aliases of
  // their containers); frees the aliases of dropped owners. Records this value
  // index's standard-error lines under `level`, then the nested narrowing's, in
  // `log` when it is not null. Throws FatalError, or std::bad_alloc part way
  // with the value index half narrowed.
  void keep_only(const MutationToken& token, const Bitmap& keep, NarrowingLog* log, size_t level);

  QueryMap() = default;
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;
  // Gives every alias this value index still holds back to the allocator: the
  // aliases belong to this value index alone, so nothing can name them once it
  // is gone. Releasing the nested engine releases its value indexes and their
  // nested engines in turn: one level of native recursion per nesting level,
  // which goes on with stack room however small the releasing thread's stack.
  // Does not throw: aliases that cannot go back are lost to reuse, and with no
  // stack segment to move to the nested engine is released in place.
  ~QueryMap();

 private:
  // The bulk writer holds the scalar parts for writing over a batch.
  friend class BulkQueryMapAdder;

  ExactMap exact_;
  std::weak_ptr<IndexAPI> parent_;
  std::shared_ptr<IndexAPI> nested_;
  RwLock<PositionalBitmap> positional_;
  RwLock<NumericalBitmap> numeric_;
  RwLock<BooleanBitmap> boolean_;
  RwLock<NumberPostings> numbers_;
  RwLock<StringPostings> strings_;
  // Taken alone, never while another part of this value index is held.
  RwLock<StringPostings> keyed_;
  RwLock<std::unordered_map<uint32_t, uint32_t>> mask_owners_;
  RwLock<Bitmap> masked_ids_;
  RwLock<Bitmap> unknown_ids_;
  // id or alias -> the exact value of an int whose numeric key is below it
  // (ties on that key are resolved with it).
  RwLock<std::unordered_map<uint32_t, BigIntValue>> inexact_numbers_;
  RwLock<std::unordered_map<uint32_t, std::vector<AliasEntry>>> alias_records_;
  // owner -> the children it holds that are not indexed below it (a multiset:
  // a container may hold a child twice).
  RwLock<std::unordered_map<uint32_t, std::vector<StoredIndexable>>> cut_links_;

  void insert_element(const MutationToken& token, const PyValue& value, uint32_t id, uint32_t owner,
                      const HeldStructures& held);
  void insert_iterable(const MutationToken& token, const IterableValue& it, uint32_t owner,
                       const std::vector<uint32_t>& aliases, std::vector<AliasEntry>& record,
                       const HeldStructures& held);
  void insert_indexable(const MutationToken& token, const StoredIndexable& child, uint32_t owner);
  void remove_element(const MutationToken& token, const PyValue& value, uint32_t id,
                      uint32_t owner);
  void remove_indexable(const MutationToken& token, const StoredIndexable& child, uint32_t owner);
  void drop_aliases_of(const MutationToken& token, uint32_t owner);
  void cut_link(const StoredIndexable& child, uint32_t owner);
  bool uncut_link(uint32_t child, uint32_t owner);
  void exact_add(const PyValue& value, uint32_t id);
  void exact_remove(const PyValue& value, uint32_t id);
};

}  // namespace kavrel
