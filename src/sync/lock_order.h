// The lock table: every lock of the system, what it guards, and the one order
// in which a thread may take them. Every other comment about lock order refers
// here; a lock added anywhere gets a row and a rank here first.
//
// Rule: a thread takes a lock only when its rank is above the rank of every
// lock it already holds (a lock of equal rank is the one exception listed under
// "Same rank" below). Ranks grow from the outermost lock to the innermost.
// Debug builds (-DKAVREL_LOCK_CHECKS=ON) check the rule on every acquisition
// with a per-thread list of held ranks, and raise FatalError on a violation.
//
//  rank                 lock (type)                      guards
//  -------------------  -------------------------------  ----------------------------------------
//  (outside all)        the GIL                          the interpreter. May be held while a
//                                                        native lock is taken without waiting
//                                                        (assignment keeps it throughout, see
//                                                        "Writers that keep the GIL"); NEVER
//                                                        waited for while a native lock is held.
//  Mutation             mutation_lock() (Mutex)          the right to change any engine, value
//                                                        index, object attribute map or index
//                                                        list: one writer in the process
//                                                        (index/core/mutation_lock.h); its
//                                                        MutationToken is taken by every
//                                                        method that changes an engine or a
//                                                        value index.
//  per engine (ranks of two engines are equal; a thread holds one engine's at
//  a time, but for the union's exception below):
//   EngineMaps          IndexAPI::query_maps_ (RwLock)  the value index per attribute id
//   EngineIds           IndexAPI::ids_ (RwLock)         the engine's members
//   EngineHeld          IndexAPI::held_ (RwLock)        every object the engine indexes
//   EngineItems         IndexAPI::items_ (RwLock)       the object store
//   value-index parts of a QueryMap, in this order
//   (the order a bulk writer takes its six held parts in, and the order
//   narrowing, insertion and queries nest the others):
//   VPositional         QueryMap::positional             per-position string bytes
//   VNumeric            QueryMap::numeric                each identifier's numeric key
//   VBoolean            QueryMap::boolean                booleans
//   VNumbers            QueryMap::numbers                numbers' postings or key order
//                                                        (read with VNumeric held)
//   VStrings            QueryMap::strings                string -> holders
//   VElements           QueryMap::elements               container elements -> holders
//   VKeyed              QueryMap::keyed                  key -> holders of keyed kinds
//   VInexact            QueryMap::inexact_numbers        exact values of inexact big ints
//   VUnknown            QueryMap::unknown_ids            holders of unfindable values
//   VRelation           QueryMap::relation               referenced object -> holders
//  leaves, above every engine level (nothing but a later leaf is taken under
//  them, and none is held while waiting for anything but a later leaf):
//   ObjectAttributes    IndexableData::attributes        an object's attribute map
//                       (StripedMutex: a stripe of a
//                       table shared by all objects)
//   ObjectIndexes       IndexableData::indexes           the engines an object was added to;
//                       (StripedMutex, its own table)    stripes are shared, so one object's
//                                                        at a time, attributes before indexes
//   AttributeLayouts    the layouts' registry (Mutex,    publishing a shared attribute layout
//                       core/objects/attribute_map.cpp)  (taken under ObjectAttributes)
//   FreeIds             free_id_list() (Mutex)           identifiers given back
//   InternerWriter      Interner writer (Mutex)          appending attribute names
//   ReleaseQueue        deferred-release queue           Python references dropped without the
//                       (std::mutex, python/gil.cpp)     GIL; any lock may be held when a
//                                                        reference is dropped, so it is last
//
// Exceptions, both for the holder of mutation_lock() (the only writer):
//  - The bulk writer holds its engine's query_maps for writing and, under it,
//    the parts of every value index it fills, one value index after another
//    (so VPositional of the second after VStrings of the first). No other
//    thread can reach those value indexes meanwhile (readers go through
//    query_maps), so none can wait the other way round. The checker allows any
//    value-index part while the thread holds EngineMaps for writing.
//  - Union merges another engine's value index into this one, holding a part
//    of the other (VPositional, VNumbers, ...) for reading while it writes the
//    same part of its own; readers hold one part of a rank at a time, so no
//    thread can hold the two the other way round and wait. The checker allows
//    a second lock of the rank the thread holds highest while it holds
//    mutation_lock().
//
// Writers that keep the GIL. The attribute assignment and deletion keep the
// GIL for their native part and so must never wait for a lock: they try
// mutation_lock() (WriterQueue), then claim every engine lock they may write
// (sync/writer_reservation.h: intent set, the lock found free). A claim is
// no lock: readers outside the GIL step back from a claimed lock (when they
// take it, and at the safe points of long passes over a key column) for a
// bounded time only, so claims have no rank and may be made in any order.
// When a claim meets a holder, the writer lets go of its claims, of
// mutation_lock() and of the GIL, waits for that one lock holding nothing,
// and starts over; it keeps the claim on that lock while it takes the GIL
// back, so that the reader it waited for stays aside (bounded) meanwhile.
// With no other thread outside the GIL there is nothing to claim: no thread
// then holds an engine lock, and none can take one before the GIL is
// released (python/gil.h, others_outside_gil).
//
// Lock-free: the interner's readers, the identifier counter, store serials.
//
// Where the GIL must not be held: engine work of add_object(_many), reduce,
// union, rebase, remove_object, the view queries and the assignment of a
// large container (they run in GilRelease sections, so other Python threads
// go on meanwhile). The attribute assignment and deletion path and the
// garbage-collector callbacks keep it (never waiting for a lock, see "Writers
// that keep the GIL"), and so do queries estimated to take a few
// microseconds, which never meet a GIL-released writer: such writers wait at
// the QuickReadGate, holding no lock, before mutation_lock()
// (index/core/quick_read_gate.h).
//
// Waits that are no locks (nothing is held while they last, or they are
// bounded): a reader stepping aside for a claim (bounded, sync/rw_lock.h); an
// assignment or deletion waiting, without the GIL and holding nothing, for a
// large change of the same object to finish (index/core/objects/pending_assignments.h);
// the release of queued references, which hands the GIL over between slices
// (python/gil.cpp), as it runs where no native lock is held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel {

enum class LockRank : uint32_t {
  Unranked = 0,  // not checked
  Mutation = 1,
  // Engine parts, offset from kEngineBase.
  EngineMaps = 0,
  EngineIds,
  EngineHeld,
  EngineItems,
  VPositional,
  VNumeric,
  VBoolean,
  VNumbers,
  VStrings,
  VElements,
  VKeyed,
  VInexact,
  VUnknown,
  VRelation,
  // Leaves, above every engine part.
  ObjectAttributes = 0x40000000,
  ObjectIndexes,
  AttributeLayouts,
  FreeIds,
  InternerWriter,
  ReleaseQueue,
};

inline constexpr uint32_t kEngineBase = 16;
inline constexpr uint32_t kLevelStride = 32;

// The checked rank of an engine or value-index part at nesting level `level`.
// Levels past what the rank space holds share the last one (nesting is bounded
// far below it).
inline constexpr uint32_t engine_rank(LockRank part, uint32_t level) {
  constexpr uint32_t kMaxLevel = (0x40000000u - kEngineBase) / kLevelStride - 1;
  if (level > kMaxLevel) level = kMaxLevel;
  return kEngineBase + level * kLevelStride + static_cast<uint32_t>(part);
}

inline constexpr uint32_t rank_of(LockRank leaf_or_mutation) {
  return static_cast<uint32_t>(leaf_or_mutation);
}

// The checks of debug builds. Without KAVREL_LOCK_CHECKS every call below is
// compiled out by the callers (`if constexpr (lock_checks::kEnabled)`).
namespace lock_checks {

#ifdef KAVREL_LOCK_CHECKS
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

// Before a lock of `rank` is waited for: FatalError when the thread holds a
// lock of equal or higher rank (other than the exceptions of the table), so a
// violation is reported before it can deadlock. Rank 0 is not checked.
// `shared` (a read hold) is recorded by acquired(); the rule does not depend on it.
void before_acquire(uint32_t rank, bool shared);
// Records and forgets a held lock (rank 0 is not recorded).
void acquired(uint32_t rank, bool shared = false) noexcept;
void released(uint32_t rank) noexcept;

// FatalError unless the thread holds no ranked lock: before waiting for the
// GIL. `what` names the place in the message.
void require_no_locks(const char* what);
// FatalError when the calling thread holds the GIL (per the probe the
// interpreter layer installs; without one nothing is checked).
void require_gil_released(const char* what);
void set_gil_probe(bool (*holds_gil)()) noexcept;

// Ranks the calling thread holds, in acquisition order (for tests).
size_t held_count() noexcept;

}  // namespace lock_checks

}  // namespace kavrel
