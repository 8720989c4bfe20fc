// ViewParts: what a narrowed view is made of.
//
// `query_maps` and `items` are the engine's own parts, shared and never copied:
// a view sees later changes of values but keeps the identifier set it was made
// with. `ids` belongs to the view alone. A view holds no reference to the
// engine itself, yet keeps its value indexes and object store alive.
// `engine_ids` is the engine's current identifier set, shared: the members of
// the view are `ids & engine_ids`, so objects that left the engine after the
// view was made (narrowed away or removed) are neither counted nor returned.
#pragma once

#include <memory>
#include <vector>

#include "index/core/item_store.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "sync/rw_lock.h"

namespace kavrel {

class QueryMap;

// Value index per attribute id; a null slot is an empty (default) value index.
using QueryMaps = std::vector<std::shared_ptr<QueryMap>>;

struct ViewParts {
  std::shared_ptr<RwLock<QueryMaps>> query_maps;
  std::shared_ptr<RwLock<ItemStore>> items;
  Bitmap ids;
  std::shared_ptr<RwLock<Bitmap>> engine_ids;
};

}  // namespace kavrel
