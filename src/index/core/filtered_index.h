// ViewParts: what a narrowed view is made of.
//
// `query_maps` and `items` are the engine's own parts, shared and never copied:
// a view sees later changes of values but keeps the identifier set it was made
// with. `ids` belongs to the view alone. A view holds no reference to the
// engine itself, yet keeps its value indexes and object store alive.
// `engine_ids` is the engine's current member set, shared: the members of
// the view are `ids & engine_ids`, so objects that left the engine after the
// view was made (narrowed away or removed) are neither counted nor returned.
// `held` is the engine's set of every object it indexes, which the inner steps
// of dotted paths are answered over.
//
// Identity: identifiers are reused once their object dies, so `ids` alone cannot
// say which object an identifier meant. Every store slot carries the store
// serial of the moment its object was stored; a view takes the serial current
// when it is made, and a slot stored later (a recycled identifier, an object
// dropped by a narrowing and added again) is never the view's object.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "index/core/item_store.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "sync/rw_lock.h"

namespace kavrel {

class QueryMap;

// Value index per attribute id; a null slot is an empty (default) value index.
using QueryMaps = std::vector<std::shared_ptr<QueryMap>>;

// A serial no slot ever reaches: every stored object qualifies.
inline constexpr uint64_t kEveryStoredObject = std::numeric_limits<uint64_t>::max();

struct QueryExpr;

struct ViewParts {
  std::shared_ptr<RwLock<QueryMaps>> query_maps;
  std::shared_ptr<RwLock<ItemStore>> items;
  Bitmap ids;
  std::shared_ptr<RwLock<Bitmap>> engine_ids;
  // Slots with a serial at or above it were stored after the view was made.
  uint64_t epoch = kEveryStoredObject;
  std::shared_ptr<RwLock<Bitmap>> held;

  // Narrower views of the same engine (same parts, same epoch). No
  // mutation_lock(); run with the GIL released, the arguments converted. Throw
  // std::bad_alloc, or FatalError (a poisoned lock, a bitmap that cannot
  // allocate), changing nothing.
  ViewParts reduced(const std::vector<QueryExpr>& terms) const;
  ViewParts reduced_query(const QueryExpr& expr) const;
  // The same evaluated by the calling thread when short, as
  // IndexAPI::quick_reduced; nullopt otherwise.
  std::optional<ViewParts> quick_reduced(const std::vector<QueryExpr>& terms) const;
  std::optional<ViewParts> quick_reduced_query(const QueryExpr& expr) const;
  // Copies of the store entries of the view's objects that are still stored
  // and were stored before the view was made (rebase()); handles shared with
  // the store, as IndexAPI::items_of. Throws std::bad_alloc or FatalError.
  std::vector<StoredItem> stored_items() const;
};

}  // namespace kavrel
