// QueryMap: the value index of one attribute inside one engine.
//
// Where values live, by kind:
//   Int, Float  numbers      (equality, and ranges over few keys; ints and
//                             floats share keys) in one of two forms
//                             (number_index.h): postings of few distinct keys,
//                             or, with many keys, the key column `numeric` (each
//                             identifier's key: ranges over a candidate set)
//                             with the identifiers in key order
//   BigInt      numbers under the key just below it when it has none of its
//                             own, and then also in inexact_numbers
//   Str         strings      (each distinct string, in code point order, with
//                             its holders: equality, ranges, short prefixes;
//                             with few distinct strings, every prefix, suffix
//                             and substring query by a visit of them)
//               positional   (per-position bytes with begin/end marks: prefix,
//                             suffix, substring), only while the strings are
//                             many (strings_laid(): more than
//                             max(kFewStrings, holders / 64) distinct ones, and
//                             back at max(kFewStrings / 2, holders / 128)); a
//                             position costs a bitmap per byte value whatever
//                             the strings, which few strings never repay
//   Bool        boolean
//   Keyed       keyed        (each distinct key with its holders, in key order:
//                             equality, and ranges within an ordered family;
//                             None, enum members, bytes, dates and times)
//   Ind         relation     (each referenced object with the objects holding
//                             it, directly or in a container: equality with an
//                             object, and the inverse step of dotted paths)
//   Unknown     unknown_ids  (holders only: such values equal nothing, so no
//                             query can find them; one bitmap keeps reassigning
//                             them O(1) and leak-free). A NaN goes here too: no
//                             comparison with it is true, so it has no place in
//                             the numeric order.
//   Iterable    every element, at any depth, containers flattened, under the
//               identifier of the object holding the outer container, in
//               `elements` (numbers, strings, booleans; keyed elements in
//               `keyed`, objects in `relation`): no identifier or heap node per
//               element. A holder is in an element's posting however often its
//               container holds the element, so adding is idempotent and a
//               removal takes the holder out of the posting of each element its
//               old value (read in place) holds. Unknown and NaN elements equal
//               nothing and are not held.
//
// Invariants: an identifier holds key K in `numbers` (NumberIndex: in its
// postings, or in `numeric` and its order) exactly when it holds a number of
// that key; while strings_laid() it is in `positional` with a string exactly
// when it is in the posting of that string in `strings` (else `positional` is
// empty); a NaN is in none of them, only in `unknown_ids`. An identifier holds
// one value per value index, so the holders of container elements (in
// `elements`) hold no value in positional, numeric, numbers, strings, boolean
// or unknown_ids; they share `keyed` and `relation` with direct holders. Every
// holder is an object identifier. Ind values, direct or container elements,
// link the child to the object holding the container, once however often the
// container holds it. The child itself is indexed with all its attributes in
// the same engine (core/index.h), which the insertion tells through
// RefChanges.
//
// Locks: each part has its own lock, ranked in sync/lock_order.h. Several are
// held together: `numeric` then `numbers` for every change or read of numbers;
// a bulk writer holds positional, numeric, boolean, numbers, strings and
// elements for its whole batch and takes the others under them. Writers are
// serialised by mutation_lock().
//
// Failures: every method that takes a part's lock throws FatalError when that
// lock is poisoned (sync/rw_lock.h) or, with lock checks, when the lock order is
// broken; a bitmap that cannot allocate throws FatalError too. The comments
// below name all of that "FatalError". The accessors do not throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/core/objects/value.h"
#include "index/core/query/number_index.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/postings/number_elements.h"
#include "index/core/structures/postings/value_postings.h"
#include "index/core/structures/relation/relation.h"
#include "sync/rw_lock.h"

namespace kavrel {

class MutationToken;
class NarrowingLog;
struct QueryExpr;

// Strings in byte order (unsigned bytes: UTF-8 code point order).
struct StringKeyLess {
  bool operator()(const SmallString& a, const SmallString& b) const { return a.view() < b.view(); }
};
using StringPostings = ValuePostings<SmallString, StringKeyLess>;

// The elements of the containers a value index holds, each under its holder.
// A posting or bitmap here names the objects holding at least one such
// element. Ints lying between two keys are kept exactly beside their holders
// (rare; a comparison with them visits them all), never in `numbers`.
struct ContainerElements {
  NumberElements numbers;  // key -> holders of an element whose key is its value
  StringPostings strings;  // string -> holders
  Bitmap with_true;        // holders of a True element
  Bitmap with_false;       // holders of a False element
  std::unordered_map<uint32_t, std::vector<BigIntValue>> inexact;
  // Every object holding a container here, whatever its elements: keyed
  // elements share `keyed` with direct holders, and an ordering of objects
  // (which gives containers no place) leaves these out.
  Bitmap containers;

  bool is_empty() const {
    return containers.is_empty() && numbers.is_empty() && strings.is_empty() &&
           with_true.is_empty() && with_false.is_empty() && inexact.empty();
  }
};

// Scalar structures already write-held by a bulk writer; null members are
// locked per operation.
struct HeldStructures {
  PositionalBitmap* positional = nullptr;
  NumericalBitmap* numeric = nullptr;
  BooleanBitmap* boolean = nullptr;
  // Held together with `numeric`, or neither.
  NumberIndex* numbers = nullptr;
  StringPostings* strings = nullptr;
  ContainerElements* elements = nullptr;
  // With `buffered`: pairs gathered for add_batch() instead of added one by one.
  NumberIndex::Batch* number_batch = nullptr;
  StringPostings::Batch* string_batch = nullptr;
  NumberElements::Batch* element_number_batch = nullptr;
  StringPostings::Batch* element_string_batch = nullptr;
  bool buffered = false;
};

// What insertions and removals did to the relations: the children they
// linked, the children among those the engine does not hold yet (the engine
// brings them in; when `held` is set, only children outside it are kept
// there, each once, so that no handle is copied for a child already held),
// and the children that lost a holder (the engine takes out those no member
// reaches any more).
struct RefChanges {
  const Bitmap* held = nullptr;
  Bitmap queued;
  std::vector<uint32_t> linked;
  std::vector<StoredIndexable> reached;
  std::vector<uint32_t> unlinked;
};

namespace test_hooks {
// The next container element inserted after `n` more fails as if memory ran
// out (std::bad_alloc, once); a negative `n` turns that off. Does not throw.
void fail_element_insert_after(int64_t n);
}  // namespace test_hooks

class WriterReservation;

// The value index of one attribute in one engine (the name is historical: no map of queries).
class QueryMap {
 public:
  // An empty value index with its locks ranked. Throws std::bad_alloc.
  static std::shared_ptr<QueryMap> create();

  // --- the parts evaluation reads (read locks only; changed through the
  // methods below, which take the mutation token) ---

  const RwLock<Relation>& relation() const { return relation_; }
  const RwLock<PositionalBitmap>& positional() const { return positional_; }
  const RwLock<NumericalBitmap>& numeric() const { return numeric_; }
  const RwLock<BooleanBitmap>& boolean() const { return boolean_; }
  const RwLock<NumberIndex>& numbers() const { return numbers_; }
  const RwLock<StringPostings>& strings() const { return strings_; }
  const RwLock<StringPostings>& keyed() const { return keyed_; }
  const RwLock<ContainerElements>& elements() const { return elements_; }
  const RwLock<Bitmap>& unknown_ids() const { return unknown_ids_; }
  const RwLock<std::unordered_map<uint32_t, BigIntValue>>& inexact_numbers() const {
    return inexact_numbers_;
  }
  // Whether the strings are laid into `positional` too (see above). Changes
  // only under the write locks of both `positional` and `strings`: read it
  // holding either.
  bool strings_laid() const { return strings_laid_.load(std::memory_order_relaxed); }
  static constexpr uint64_t kFewStrings = 64;

  // Inserts `value` for object `id` (which holds the value directly), adding
  // the children it links to `refs.reached`. All or nothing: throws
  // bad_alloc, and then no structure keeps a trace of the value (nor `refs`);
  // under a bulk writer (`held`) the elements already inserted stay, so they
  // leave with the value the object holds (a removal of an element never
  // inserted changes nothing). Also throws FatalError (a bitmap that cannot
  // allocate is taken out of again before).
  void insert(const MutationToken& token, const PyValue& value, uint32_t id, RefChanges& refs,
              const HeldStructures& held = {});
  // Removes the value inserted for `id` (the same value: a container's
  // elements are read from it), adding the children it unlinked to
  // `refs.unlinked`. Throws FatalError, or std::bad_alloc part way (a posting
  // changing form), leaving the value partly removed.
  void remove_id(const MutationToken& token, const PyValue& value, uint32_t id, RefChanges& refs);
  // Moves object `id`, which holds the number of key `from` directly, to the
  // key `to`: one slot of the key column and two postings change. Throws
  // std::bad_alloc with nothing changed, or FatalError (the postings then
  // poisoned when the move was half made).
  void move_number(const MutationToken& token, uint32_t id, NumKey from, NumKey to);
  // Claims for a writer that keeps the GIL (sync/writer_reservation.h) the
  // parts an assignment may write: the key column and the postings of numbers
  // when `numbers_only` (a number moving to another number), else every part.
  // `self` keeps this value index alive for the claims. False at the first
  // part held now (its claim last in `r`). Throws std::bad_alloc.
  bool claim_parts(WriterReservation& r, const std::shared_ptr<const QueryMap>& self,
                   bool numbers_only) const;
  // The objects holding any of `children` here (the inverse step of a dotted
  // path). Throws std::bad_alloc or FatalError.
  Bitmap holders_of(const Bitmap& children) const;
  // True when no structure holds any identifier. Throws FatalError.
  bool is_empty() const;
  // Checks the invariants above for a value index whose engine holds `owners`;
  // throws FatalError naming the broken one, after `where`. Reads its parts one or two at a time;
  // caller holds mutation_lock(). Costs a pass over every structure: for tests.
  void validate(const Bitmap& owners, const std::string& where) const;
  // Union: adds the values that `other` holds for the objects in `fresh` (none
  // of which this value index holds yet), with the same result as inserting
  // them one by one. Scalar structures merge whole bitmaps restricted to
  // `fresh`, links and container elements those of fresh holders. Throws
  // std::bad_alloc or FatalError part way, undoing nothing.
  void merge_from(const MutationToken& token, const QueryMap& other, const Bitmap& fresh);

  // Narrowing: keeps the values of the objects in `keep` (their containers'
  // elements too) and the links among them. `keep` is closed under the relation (the children of a
  // kept holder are kept). Throws FatalError, or std::bad_alloc part way with the value index half
  // narrowed.
  void keep_only(const MutationToken& token, const Bitmap& keep);

  QueryMap() = default;
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

 private:
  // The bulk writer holds the scalar parts for writing over a batch.
  friend class BulkQueryMapAdder;

  RwLock<PositionalBitmap> positional_;
  RwLock<NumericalBitmap> numeric_;
  RwLock<BooleanBitmap> boolean_;
  RwLock<NumberIndex> numbers_;
  RwLock<StringPostings> strings_;
  // Taken after the five scalar parts; keyed, relation and the others may be
  // taken under it.
  RwLock<ContainerElements> elements_;
  // Taken alone, never while another part of this value index is held.
  RwLock<StringPostings> keyed_;
  RwLock<Bitmap> unknown_ids_;
  // id -> the exact value of an int it holds directly whose numeric key is below it
  // (ties on that key are resolved with it).
  RwLock<std::unordered_map<uint32_t, BigIntValue>> inexact_numbers_;
  // child -> the objects holding it here.
  RwLock<Relation> relation_;

  // Direct string holders; changed by writers only.
  uint64_t string_holders_ = 0;
  std::atomic<bool> strings_laid_{false};
  // Lays the strings into `positional` or takes them out of it when their
  // distinct count crosses the bound; `pending` holds pairs of a bulk writer
  // not in `strings` yet. A conversion that runs out of memory leaves the
  // form as it was.
  void settle_strings(PositionalBitmap& positional, StringPostings& strings,
                      const StringPostings::Batch* pending);

  void insert_element(const PyValue& value, uint32_t id, const HeldStructures& held);
  // Inserts every element of `it` for `owner`; all or nothing outside a bulk
  // writer, as insert().
  void insert_elements(const IterableValue& it, uint32_t owner, const HeldStructures& held);
  // Takes `owner` out of the posting of every element of `it`; does not stop
  // at a failing removal (the posting has let `owner` go, see Posting) and
  // rethrows the first failure after the last element.
  void remove_elements(const IterableValue& it, uint32_t owner);
  // Links `owner` to every object `value` refers to (itself, or its elements
  // at any depth), recording the new links in `refs.reached`.
  void link_children(const PyValue& value, uint32_t owner, RefChanges& refs);
  void unlink_children(const PyValue& value, uint32_t owner, RefChanges& refs);
  void remove_element(const PyValue& value, uint32_t id);
};

}  // namespace kavrel
