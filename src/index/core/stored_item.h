// StoredItem: one slot of an engine's object store.
//
// `python_handle` keeps the Python object alive while the engine holds it;
// `owned_handle` is a non-owning copy of its native part. Slots that hold no
// object hold the shared filler item (see filler_item()).
#pragma once

#include <memory>

#include "index/indexable.h"
#include "python/shared_ref.h"

namespace kavrel {

struct StoredItem {
  py::SharedPyRef python_handle;
  std::shared_ptr<IndexableData> owned_handle;

  bool is_filler() const;
  uint32_t id() const { return owned_handle->id; }
};

// The filler item: the placeholders DEFAULT_PY_INDEXABLE_ARC and
// DEFAULT_INDEXABLE_ARC. Set up by ensure_placeholders() (binding layer, with
// the GIL) before any engine exists; FatalError if used before.
const StoredItem& filler_item();
// The two halves of the filler item.
inline const std::shared_ptr<IndexableData>& DEFAULT_INDEXABLE_ARC() {
  return filler_item().owned_handle;
}
inline const py::SharedPyRef& DEFAULT_PY_INDEXABLE_ARC() {
  return filler_item().python_handle;
}
void set_filler_item(StoredItem item);

}  // namespace kavrel
