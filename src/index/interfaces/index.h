// The Python class Index: one shared pointer to its engine.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "index/core/index.h"
#include "python/gil.h"

namespace kavrel {

PyTypeObject* index_type();
// A new Index object holding `engine`, strict (below) when `strict`.
PyObject* wrap_engine(std::shared_ptr<IndexAPI> engine, bool strict = false);

// Whether Index `index` was made with strict=True: its queries, and its
// views', name only attributes some object it indexes has.
bool index_is_strict(PyObject* index);
// For a strict index: raises KeyError naming the first attribute (the first
// name of a dotted path) of `expr`, or of `terms`, that has no value index in
// `maps`: no object the index holds has it, so the query is taken for a typo.
// Requires the GIL.
void require_known_names(const RwLock<QueryMaps>& maps, const QueryExpr& expr);
// The same, and TypeError (in Python's words) for a range whose bound can
// compare with none of the values its attribute holds: a str against
// numbers, a naive datetime against aware ones. `items` names the type of a
// held value in the message.
void require_known_names(const RwLock<QueryMaps>& maps, const RwLock<ItemStore>& items,
                         const QueryExpr& expr);
// KeyError for a path whose first name no object the index holds has.
void require_known_path(const RwLock<QueryMaps>& maps, std::string_view path);
void require_known_names(const RwLock<QueryMaps>& maps, const std::vector<QueryExpr>& terms);

// The store entries `fetch` copies out of an engine or a view (shared handles,
// IndexAPI::items_of), each given a Python reference of its own: every store
// reports its references to the collector, so no two stores may share one.
// `fetch` runs with the GIL held, its releases deferred (it holds store locks).
// Requires the GIL.
std::vector<StoredItem> owned_items(const std::function<std::vector<StoredItem>()>& fetch);

// The view a query gives: `quick` (an engine's or a view's quick_reduced...)
// evaluates it with the GIL held when it is short, else `full` evaluates it
// with the GIL released. A query of a few microseconds costs less than handing
// the GIL to another thread and taking it back, and a thread that gives it up
// for each such query halves what two querying threads do together.
// Requires the GIL.
template <typename Quick, typename Full>
ViewParts evaluate_view(Quick&& quick, Full&& full) {
  if (std::optional<ViewParts> now = quick()) return std::move(*now);
  py::GilRelease nogil;
  return full();
}

// Once a bulk operation over `objects` objects has dropped everything it built
// from (its batch of store entries included, with the GIL, so that the
// references left in it go at once): hands the C heap's free pages back, with
// the GIL released, when that is due (heap_release.h). Requires the GIL.
void release_heap_after(size_t objects);

// Test hook behind Kavrel._validate: checks every invariant of the engine of
// Index `obj` (IndexAPI::validate) under mutation_lock() with the GIL released.
// Throws FatalError naming a broken invariant; TypeError (PyErrSet) when `obj`
// is not an Index.
void validate_index(PyObject* obj);

}  // namespace kavrel
