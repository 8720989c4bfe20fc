// IndexAPI: the engine behind an Index.
//
// One engine per index holds its members and every object reachable from them
// through attribute values (directly, in containers at any depth, and through
// further references), each exactly once, with each of its attributes in the
// engine's value indexes once. References are relations: each value index
// keeps, per referenced object, the objects holding it there; a dotted path
// `a.b.c` is answered from the inside out (the objects whose `c` matches, their
// holders through `b`, theirs through `a`), so cycles need no guard.
//
// Its parts, each behind its own read-write lock and shared with views:
//   query_maps  value index per attribute id; a null slot is an empty (default)
//               value index, materialised on first insertion
//   ids         the members: what len, iteration, collect() and top-level
//               queries see
//   held        every object indexed here: the members and what they reach
//   items       object store keyed by object id (ItemStore: costs per object
//               held, O(1) lookup)
// Invariants: ids is within held; `items` holds exactly the objects of `held`,
// each under its id; the engine is listed on exactly the objects it holds; the
// children of every held object are held; every held object's values are in
// the value indexes, its references in their relations. Held objects that no
// member reaches any more (a reference reassigned) may stay until a sweep
// (run once enough of them may have piled up, and by every narrowing); they
// never change an answer, as only unreachable objects can hold them. An
// object that loses its last holder leaves at once, with what only it held.
// The store keeps a member by a reference of its own; an object held only as
// reachable by a handle shared with the value that refers to it.
// query_maps never shrinks.
//
// Concurrency: every mutating entry point runs under mutation_lock() (one writer
// in the process); readers take read locks only. Bulk paths (adding, narrowing,
// union, removal) run with the GIL released; the assignment path and quick
// queries keep it (QuickReadGate keeps quick queries and bulk paths apart).
// Locks are taken in the order of sync/lock_order.h: query_maps, ids, held,
// items, then the parts of a value index. The adding path takes ids, held and
// items and releases them before taking query_maps.
//
// Failures: every function that takes a lock throws FatalError when that lock
// is poisoned (sync/rw_lock.h) or, in builds with lock checks, when the lock
// order or the GIL rule is broken; a bitmap that cannot allocate also throws
// FatalError (structures/bitmap.h). "FatalError" below means any of these.
// The accessors that only hand out a part do not throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/core/filtered_index.h"
#include "index/core/narrowing_log.h"
#include "index/core/objects/indexable.h"
#include "index/core/objects/value.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "sync/rw_lock.h"

namespace kavrel {

class MutationToken;
class QueryMap;
class WriterReservation;
struct QueryExpr;
struct RefChanges;

// The engine behind one Index (the name is historical: no interface, no API).
class IndexAPI : public std::enable_shared_from_this<IndexAPI> {
 public:
  // A new empty engine. Throws std::bad_alloc.
  static std::shared_ptr<IndexAPI> create();
  // Unlists the engine from the objects it still holds, unless a view shares
  // its store (then their lists drop the dead entry when they next prune).
  // Takes the objects' index-list locks, so it must not run under one.
  ~IndexAPI();

  // --- the parts readers need (never changed through these) ---

  // The identifier set and the object store; shared, for iterators that
  // outlive a call.
  std::shared_ptr<const RwLock<Bitmap>> ids() const { return ids_; }
  std::shared_ptr<const RwLock<ItemStore>> items() const { return items_; }
  std::shared_ptr<const RwLock<Bitmap>> held() const { return held_; }
  const RwLock<QueryMaps>& query_maps() const { return *query_maps_; }
  // What object lists name this engine by (indexable.h).
  const EngineRef& anchor() const { return anchor_; }
  // The value index of `attribute`, null when the engine has none. Throws
  // FatalError.
  std::shared_ptr<QueryMap> value_index(uint32_t attribute) const;

  // --- mutation ---
  // Each takes the token of mutation_lock() (mutation_lock.h), so it cannot be
  // called without the lock. The GIL is released, except on the assignment
  // path (remove_index, replace_index, assign_in_engines, unassign_in_engines), which
  // keeps it and defers its releases.

  // Makes the object a member: registers this engine on it and on what it
  // reaches, stores and indexes each that the engine did not hold yet.
  // All or nothing: throws OverflowFailure (identifiers exhausted) after
  // taking every object it brought in out again (remove_object), or
  // bad_alloc. std::bad_alloc is not undone: the object may stay registered,
  // stored and partly indexed. Throws FatalError. The store takes `item`'s
  // reference (a caller that hands over a handle of its own spares the store a
  // shared one); one it does not take is dropped on return, without the GIL
  // when the caller released it (object_ref.h).
  void add_object(const MutationToken& token, StoredItem item);
  // Adds a batch: the same result as add_object for each item in order. All or
  // nothing as add_object: on OverflowFailure every object the batch brought in
  // is taken out again, so the engine holds what it held before. Also throws
  // std::bad_alloc, which is not undone, and FatalError. The references of the
  // objects stored move out of `items`; the native parts and the references
  // not stored stay, for the caller to drop (with the GIL).
  void add_object_many(const MutationToken& token, std::vector<StoredItem>& items);
  // Takes one attribute value of held object `id` out again (a deletion);
  // objects that no longer have a holder leave with what only they held.
  // A failure (std::bad_alloc part way, FatalError) poisons mutation_lock() and
  // throws FatalError, the value perhaps partly removed.
  void remove_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                    const PyValue& value);
  // An assignment's update: `old` (null when the object had no value) out,
  // `value` in. Equal values change nothing; number to number rewrites the
  // key column's slot and moves between two postings. Throws OverflowFailure
  // or bad_alloc with the engine as before the call (holding `old`). Any other
  // failure, and one that leaves the engine changed (putting `old` back ran
  // out of memory too), poisons mutation_lock() and throws FatalError.
  // `held`: the caller saw, under the token it passes, that the engine holds
  // `id` (spares looking again).
  void replace_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                     const PyValue* old, const PyValue& value, bool held = false);
  // An assignment's update in every engine that holds `object`, before its
  // attribute map takes the new value. An engine whose last holder was the
  // walk goes when it ends, so the caller keeps its deferral of reference
  // drops around the call.
  // All or nothing: on a failure (OverflowFailure, bad_alloc) every engine
  // holds `old` again and the failure is rethrown; when that cannot be had,
  // mutation_lock() is poisoned and FatalError thrown.
  static void assign_in_engines(const MutationToken& token, const IndexableData& object,
                                uint32_t attribute, const PyValue* old, const PyValue& value);
  // Claims, for the assignment of `value` (null: a deletion) over `old` (null:
  // no value) to `attribute` of `object`, every lock assign_in_engines (or
  // remove_index) may write in the engines holding the object
  // (sync/writer_reservation.h): a number moving to a number writes the
  // value index's key column and postings; any other value of no reference
  // writes the value index and query_maps (the value index may come or go);
  // a value that refers to objects brings them in or lets them go, writing
  // anything of the engine. Caller: an assignment holding the GIL and
  // mutation_lock(). False at the first lock held by another thread, its claim
  // last in `r`. Throws std::bad_alloc or FatalError.
  static bool claim_for_assignment(WriterReservation& r, const IndexableData& object,
                                   uint32_t attribute, const PyValue* old, const PyValue* value);
  // Undoes assign_in_engines after it succeeded (the attribute map could not
  // take the new value): every engine holding `object` goes back to `old`
  // (null: no value). Any failure poisons mutation_lock() and throws FatalError.
  static void unassign_in_engines(const MutationToken& token, const IndexableData& object,
                                  uint32_t attribute, const PyValue* old, const PyValue& value);
  // Narrows the engine in place to the members in `keep` and what they reach,
  // recording the narrowing's standard-error lines in `log` when it is not
  // null (per value index, one per kept member and per kept object holding a
  // value there); the caller writes them once every lock is released. Throws
  // FatalError, or std::bad_alloc part way with the engine half narrowed.
  void keep_only(const MutationToken& token, const Bitmap& keep, NarrowingLog* log);
  // Index.reduce: narrows the engine to the objects matching every term (an
  // equality each). query_maps stays read-held from the evaluation to the end
  // of the narrowing, so no value index changes in between. Running out of
  // memory while evaluating throws std::bad_alloc with nothing changed; while
  // narrowing, it poisons mutation_lock() and raises FatalError.
  void narrow(const MutationToken& token, const std::vector<QueryExpr>& terms, NarrowingLog* log);
  // Adds the members of `other` as add_object would (registering this engine),
  // storing the items of `incoming`: copies of other's items holding references
  // of their own, sorted by id (union_candidates, given references of this
  // engine's own). Members offered there become members; the other objects
  // offered are those they reach. Objects not offered are left out. Takes no
  // identifiers. Throws std::bad_alloc or FatalError part way, undoing
  // nothing: the objects stored by then stay, partly indexed.
  void union_with(const MutationToken& token, IndexAPI& other,
                  const std::vector<StoredItem>& incoming);
  // A new engine holding `items` (a view's objects given references of their
  // own), added in order: FilteredIndex.rebase. Throws what add_object throws,
  // and Interrupted (sync/interrupt.h); the new engine is then dropped.
  static std::shared_ptr<IndexAPI> create_holding(const MutationToken& token,
                                                  const std::vector<StoredItem>& items);
  // Takes the member `python_object` under `id` out as if it had never been
  // added: it leaves the members; unless another held object still refers to
  // it, its values leave every value index (links updated), its
  // slot leaves the engine and the engine leaves the object's list, and the
  // same for what only it reached. Returns the store entry taken out (a copy
  // sharing the slot's reference when the object stays held), for the caller
  // to release with the GIL; an empty entry (null handles) when the object is
  // not a member. Cost: the values of the objects that leave. Throws
  // FatalError, or std::bad_alloc part way (after the identifier left), with
  // values of the object left in value indexes.
  StoredItem remove_object(const MutationToken& token, uint32_t id, const void* python_object);

  // A member to take out: its identifier and its Python object (an address to
  // compare, never dereferenced).
  struct Member {
    uint32_t id;
    const void* object;
  };
  // Takes every object of `members` out as remove_object would, in one pass:
  // all or nothing, returning the position of the first that is not a member
  // (nothing changed then) or members.size() when all went (repeats go once).
  // The store entries taken out go to `released`, for the caller to drop with
  // the GIL. Removing many costs a pass over the value indexes, like a
  // narrowing; a few, their own values. Running out of memory before the
  // change throws std::bad_alloc with nothing changed; during it, poisons
  // mutation_lock() and raises FatalError. Caller: with_mutation_guarded_inside.
  size_t remove_objects(const MutationToken& token, const std::vector<Member>& members,
                        std::vector<StoredItem>& released);
  // Takes out the members matching `expr` in one pass; returns how many.
  // Running out of memory while evaluating throws std::bad_alloc with nothing
  // changed; then as remove_objects.
  size_t remove_matching(const MutationToken& token, const QueryExpr& expr,
                         std::vector<StoredItem>& released);

  // Checks the invariants above and every value index's (QueryMap::validate);
  // throws FatalError naming the broken one, after `where`. Caller holds mutation_lock() (nothing
  // changes meanwhile), GIL released. Costs a pass over every structure: for tests.
  void validate(const std::string& where = "index") const;

  // --- queries (no mutation_lock(); GIL released, the arguments converted) ---

  // Each throws std::bad_alloc or FatalError, changing nothing.

  // The view of the objects matching every term (an equality each).
  ViewParts reduced(const std::vector<QueryExpr>& terms) const;
  // The view of the objects matching `expr`.
  ViewParts reduced_query(const QueryExpr& expr) const;
  // --- quick queries (no mutation_lock(); for a caller that keeps the GIL) ---

  // What reduced() and reduced_query() return, evaluated by the calling
  // thread when no GIL-released writer is announced (QuickReadGate) and the
  // evaluation is estimated to take a few microseconds (is_quick_query);
  // nullopt otherwise, after a few posting lookups. Never waits for a writer's
  // batch. Throw std::bad_alloc or FatalError, changing nothing.
  std::optional<ViewParts> quick_reduced(const std::vector<QueryExpr>& terms) const;
  std::optional<ViewParts> quick_reduced_query(const QueryExpr& expr) const;
  // The attribute ids some member holds a value for, in no order. Reads the
  // members' attribute maps until every value index has been met (so, at most,
  // every member's once). Throws std::bad_alloc or FatalError.
  std::vector<uint32_t> member_attributes() const;
  // The identifiers matching `expr`, confined to the engine's.
  Bitmap evaluate(const QueryExpr& expr) const;
  // The view of every object the engine holds now (collect()).
  ViewParts whole() const;
  // Copies of the store entries of the objects `other` holds and this engine
  // does not: what a union would carry over. The handles are shared with
  // other's store; the caller gives them references of their own. Reads the
  // two identifier sets one after the other (locks of one rank).
  std::vector<StoredItem> union_candidates(const IndexAPI& other) const;

  // Strong references to the stored objects of `ids`, ascending; identifiers
  // with no stored object, and objects stored at or after `epoch` (a view's,
  // ViewParts), are skipped. Needs neither the GIL nor mutation_lock(): copying
  // a handle only counts it. Throws std::bad_alloc or FatalError.
  static std::vector<StoredItem> items_of(const RwLock<ItemStore>& items, const Bitmap& ids,
                                          uint64_t epoch = kEveryStoredObject);

 private:
  EngineRef anchor_;
  std::shared_ptr<RwLock<QueryMaps>> query_maps_;
  std::shared_ptr<RwLock<ItemStore>> items_;
  std::shared_ptr<RwLock<Bitmap>> ids_;
  std::shared_ptr<RwLock<Bitmap>> held_;
  // Events since the last sweep that may have left objects no member reaches
  // (a held object that lost a holder but kept one, a member that left but
  // stays held). Changed under mutation_lock() only.
  uint64_t maybe_unreachable_ = 0;
  // Objects held after the last sweep or narrowing, and the most members
  // seen since.
  uint64_t held_at_sweep_ = 0;
  uint64_t members_at_sweep_ = 0;

  IndexAPI() = default;
  // A view of this engine holding `result`; caller holds `ids` for reading.
  ViewParts view_of(Bitmap result) const;
  // claim_for_assignment for this engine.
  bool claim_locks(WriterReservation& r, uint32_t attribute, const PyValue* old,
                   const PyValue* value) const;
  // An object an add brought in: its identifier and its Python object (an
  // address to compare, never dereferenced).
  struct AddedObject {
    uint32_t id;
    const void* object;
  };
  // Stores and indexes the objects of `batch` (none held yet, no repeats),
  // members when `members`, and then, level by level, every object they reach
  // that the engine does not hold, recording each in `added`. Throws
  // OverflowFailure, std::bad_alloc or FatalError part way, undoing nothing:
  // the caller takes `added` out again (take_back).
  void bring_in(const MutationToken& token, std::vector<StoredItem>& batch, bool members,
                std::vector<AddedObject>& added);
  // Brings in the children of `refs.reached` the engine does not hold.
  void bring_in_reached(const MutationToken& token, const RefChanges& refs,
                        std::vector<AddedObject>& added);
  // Registers this engine on every item and stores them (ids when `members`,
  // held, then items), taking the references of those stored. Throws
  // std::bad_alloc or FatalError part way.
  void store_batch(std::span<StoredItem> batch, bool members);
  // Indexes the values of a stored batch: a bulk writer per value index for a
  // large batch, value by value for a small one. Children linked go to
  // `refs.reached`. Throws OverflowFailure, bad_alloc or FatalError part way.
  void index_batch(const MutationToken& token, std::span<const StoredItem> batch, RefChanges& refs);
  // Routes one attribute value of object `id` into its value index (children
  // linked go to `refs`). Throws OverflowFailure or bad_alloc, leaving no trace
  // of the value (QueryMap::insert); FatalError.
  void index_value(const MutationToken& token, uint32_t id, uint32_t attribute,
                   const PyValue& value, RefChanges& refs);
  // Takes one value of `id` out (children unlinked go to `refs`); resets an
  // emptied index unless `reset_if_empty` is false (an assignment, whose new
  // value goes into the same index right after, skips the pointless reset).
  void unindex_value(const MutationToken& token, uint32_t id, uint32_t attribute,
                     const PyValue& value, RefChanges& refs, bool reset_if_empty = true);
  // Whether a held object other than `child` itself holds `child`.
  bool has_holder(uint32_t child) const;
  // Takes out every object of `unlinked` (and, in turn, of what they held) that
  // is no member and that no other held object holds; then sweeps when enough
  // objects may have become unreachable. Throws FatalError or std::bad_alloc
  // part way.
  void settle(const MutationToken& token, std::vector<uint32_t> unlinked);
  // Takes held object `id` out of the engine whatever refers to it: values,
  // slot, listing; its unlinked children go to `unlinked`. Returns the slot.
  StoredItem erase_held(const MutationToken& token, uint32_t id, std::vector<uint32_t>& unlinked);
  // The objects reachable from `from` (included) through the relations.
  Bitmap reach(const QueryMaps& maps, const Bitmap& from) const;
  // Takes out every held object no member reaches.
  void sweep(const MutationToken& token);
  // The narrowing itself; the caller holds query_maps for reading. The store
  // entries taken out go to `released` when given (else they are dropped
  // here). Throws as keep_only.
  void keep_only_held(const MutationToken& token, const QueryMaps& maps, const Bitmap& keep,
                      NarrowingLog* log, std::vector<StoredItem>* released = nullptr);
  // Takes the members of `gone` out (remove_objects after its checks).
  void remove_members(const MutationToken& token, const Bitmap& gone,
                      std::vector<StoredItem>& released);
  // Puts `old` back in `engines`, latest first (as unassign_in_engines).
  static void unassign_in_engines(const MutationToken& token, const IndexableData& object,
                                  uint32_t attribute, const PyValue* old, const PyValue& value,
                                  std::span<IndexAPI* const> engines);
  // remove_object without its GIL check. Throws as remove_object.
  StoredItem take_out(const MutationToken& token, uint32_t id, const void* python_object);
  // Takes the objects of `added` (new to this engine, stored by the caller)
  // out again, latest first: the undo of a failed add. Throws as
  // remove_object, leaving the later objects in.
  void take_back(const MutationToken& token, const std::vector<AddedObject>& added);
};

}  // namespace kavrel
