// FilteredIndex: reduced, reduced_query, collect, rebase.
#include "index/interfaces/filtered_index.h"

#include "index/core/mutation_lock.h"
#include "index/interfaces/index.h"
#include "index/interfaces/members.h"
#include "index/interfaces/ordering.h"
#include "index/interfaces/pickling.h"
#include "index/interfaces/query.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/signal_watch.h"
#include "python/type_object.h"

namespace kavrel {

namespace {

// `owner` is a strong reference to the Index whose engine the parts belong to
// (null only after the collector cleared the view). The view shares that
// engine's store, whose references the Index reports; the view reports the
// Index, so a cycle through a view is seen without counting a reference twice.
struct FilteredIndexObject {
  PyObject_HEAD ViewParts parts;
  PyObject* owner;
};

PyTypeObject* g_type = nullptr;

ViewParts& parts_of(PyObject* self) {
  return reinterpret_cast<FilteredIndexObject*>(self)->parts;
}

PyObject*& owner_of(PyObject* self) {
  return reinterpret_cast<FilteredIndexObject*>(self)->owner;
}

void dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  parts_of(self).~ViewParts();
  Py_CLEAR(owner_of(self));
  type->tp_free(self);
  Py_DECREF(type);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(owner_of(self));
  return 0;
}

int clear(PyObject* self) noexcept {
  Py_CLEAR(owner_of(self));
  return 0;
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    py::reject_positional("FilteredIndex.reduced()", args ? PyTuple_GET_SIZE(args) : 0);
    std::vector<QueryExpr> terms = kwargs_to_query(kwargs);
    const ViewParts& view = parts_of(self);
    if (index_is_strict(owner_of(self))) require_known_names(*view.query_maps, terms);
    ViewParts out = evaluate_view([&] { return view.quick_reduced(terms); },
                                  [&] { return view.reduced(terms); });
    return wrap_view(std::move(out), owner_of(self));
  });
}

PyObject* reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("FilteredIndex.reduced_query()", {"query"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    // Borrowed from the argument, which the caller holds for the whole call.
    const QueryExpr& expr = query_expr_from(a[0], "query");
    const ViewParts& view = parts_of(self);
    if (index_is_strict(owner_of(self))) require_known_names(*view.query_maps, *view.items, expr);
    ViewParts out = evaluate_view([&] { return view.quick_reduced_query(expr); },
                                  [&] { return view.reduced_query(expr); });
    return wrap_view(std::move(out), owner_of(self));
  });
}

// The view's members, for the ordering methods.
OrderingSource ordering_source(PyObject* self) {
  const ViewParts& view = parts_of(self);
  return OrderingSource{*view.query_maps, *view.engine_ids, *view.items,
                        &view.ids,        view.epoch,       index_is_strict(owner_of(self)),
                        "FilteredIndex"};
}

PyObject* sorted_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    return ordering_sorted_by(ordering_source(self), args, nargs, kwnames);
  });
}

PyObject* count_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    return ordering_count_by(ordering_source(self), args, nargs, kwnames);
  });
}

PyObject* distinct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    return ordering_distinct(ordering_source(self), args, nargs, kwnames);
  });
}

PyObject* min_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    return ordering_extreme(ordering_source(self), false, args, nargs, kwnames);
  });
}

PyObject* max_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    return ordering_extreme(ordering_source(self), true, args, nargs, kwnames);
  });
}

PyObject* collect(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    const ViewParts& view = parts_of(self);
    return collect_objects(view);
  });
}

PyObject* rebase(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    const ViewParts& view = parts_of(self);
    // Objects a narrowing dropped from the engine since the view was made are
    // not carried over (they have no stored object), nor objects stored since
    // the view was made (the epoch). The new store gets references of its own.
    // A large view's rebase can be interrupted (python/signal_watch.h): the
    // new engine is dropped, and made again when the handlers let it go on.
    std::shared_ptr<IndexAPI> engine;
    size_t count = 0;
    py::interruptible(view.ids.cardinality() >= py::kInterruptibleObjects, [&] {
      std::vector<StoredItem> incoming = owned_items([&] { return view.stored_items(); });
      count = incoming.size();
      py::GilRelease nogil;
      engine = with_mutation(
          [&](const MutationToken& token) { return IndexAPI::create_holding(token, incoming); });
    });
    release_heap_after(count);
    return wrap_engine(std::move(engine), index_is_strict(owner_of(self)));
  });
}

// A view is immutable, so its own identifier set can be walked without a copy.
MemberSet members_of(PyObject* self) {
  const ViewParts& view = parts_of(self);
  return MemberSet{*view.engine_ids, *view.items, &view.ids, view.epoch};
}

PyObject* iter(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    const ViewParts& view = parts_of(self);
    return iterate_members(view.engine_ids, view.items, self, &view.ids, view.epoch);
  });
}

PyObject* reduce(PyObject* self, PyObject*) {
  return refuse_pickling(self, "collect() its objects or rebase() it into an Index");
}

PyMethodDef methods[] = {
    {"reduced", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reduced)),
     METH_VARARGS | METH_KEYWORDS,
     "reduced($self, **kwargs)\n--\n\n"
     "A new view of the objects of this view whose attributes equal every keyword\n"
     "value."},
    {"reduced_query",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reduced_query)),
     METH_FASTCALL | METH_KEYWORDS,
     "reduced_query($self, query)\n--\n\n"
     "A new view of the objects of this view that satisfy `query`."},
#define KAVREL_FASTCALL(name, fn, doc)                                        \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), \
   METH_FASTCALL | METH_KEYWORDS, doc}
    KAVREL_FASTCALL("sorted_by", sorted_by, kSortedByDoc),
    KAVREL_FASTCALL("count_by", count_by, kCountByDoc),
    KAVREL_FASTCALL("distinct", distinct, kDistinctDoc),
    KAVREL_FASTCALL("min", min_of, kMinDoc),
    KAVREL_FASTCALL("max", max_of, kMaxDoc),
#undef KAVREL_FASTCALL
    {"collect", collect, METH_NOARGS,
     "collect($self)\n--\n\n"
     "A new list of the view's objects, in ascending identifier order."},
    {"rebase", rebase, METH_NOARGS,
     "rebase($self)\n--\n\n"
     "A new, independent `Index` holding exactly the view's objects."},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(py::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>(
         "A view: a fixed set of objects of an index, made by `reduced` or `reduced_query`.\n"
         "\n"
         "A view shares the index's value indexes and objects (nothing is copied), so it answers\n"
         "with the objects' current values. Objects added to the index later never join it;\n"
         "objects that leave the index leave it too. Views have no constructor.")},
    {Py_sq_length, reinterpret_cast<void*>(members_length<members_of>)},
    {Py_sq_contains, reinterpret_cast<void*>(members_contains<members_of>)},
    {Py_tp_repr, reinterpret_cast<void*>(members_repr<members_of>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {0, nullptr},
};

PyType_Spec type_definition = {"builtins.FilteredIndex",
                               static_cast<int>(sizeof(FilteredIndexObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

PyTypeObject* filtered_index_type() {
  return py::lazy_type(g_type, &type_definition, "FilteredIndex");
}

PyObject* wrap_view(ViewParts parts, PyObject* source) {
  PyObject* owner = PyObject_TypeCheck(source, filtered_index_type()) ? owner_of(source) : source;
  PyTypeObject* type = filtered_index_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw py::PyErrSet{};
  new (&parts_of(self)) ViewParts(std::move(parts));
  owner_of(self) = Py_XNewRef(owner);
  return self;
}

PyObject* collect_objects(const ViewParts& view) {
  // Members are read before the store (EngineIds ranks first); an engine whose
  // members span the view's identifiers spares the intersection.
  std::optional<Bitmap> confined;
  {
    auto members = view.engine_ids->read();
    if (!members->spans(view.ids)) confined = Bitmap::and_of(view.ids, *members);
  }
  const Bitmap& ids = confined ? *confined : view.ids;
  const RwLock<ItemStore>& items = *view.items;
  const uint64_t epoch = view.epoch;
  // The list is built straight from the store, under its read lock and with the
  // GIL held; no slot is copied. Safe because no thread ever waits for the GIL
  // while holding either side of the store's lock: writers (adding, narrowing,
  // nested removal) run with the GIL released and queue the references they
  // drop, and the other readers either hold the GIL already (this function) or
  // never ask for it. The list is allocated before the lock is taken, since an
  // allocation may start the cycle collector, whose finalizers may assign
  // attributes and so wait for the store's write side on this very thread.
  // Inside the lock only reference counts are raised: no Python code can run.
  // Slots stored at or after `epoch` hold objects the view never meant (a
  // recycled identifier) and are skipped; when no slot is that new, the serials
  // are not read, only the pages' object addresses, walked over the result's
  // identifiers taken out of the bitmap at once (an array proportional to what
  // is returned) with the store's lookahead, so the cache misses of a sparse
  // result overlap.
  const Py_ssize_t capacity = static_cast<Py_ssize_t>(ids.cardinality());
  py::Ref list = py::Ref::steal(py::check(PyList_New(capacity)));
  std::unique_ptr<uint32_t[]> id_array(new uint32_t[static_cast<size_t>(capacity)]);
  Py_ssize_t filled = 0;
  {
    auto store = items.read();
    PyObject** out = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    if (store->newest_serial() < epoch) {
      ids.copy_to(id_array.get());
      store->for_each_object_of(id_array.get(), static_cast<size_t>(capacity), [&](PyObject* o) {
        Py_INCREF(o);
        out[filled++] = o;
      });
    } else {
      store->for_each_block_of(ids, [&](const StoredRef* slots, size_t n) {
        for (size_t i = 0; i < n; ++i) __builtin_prefetch(slots[i].object(), 1);
        for (size_t i = 0; i < n; ++i) {
          if (store->stored_at(slots[i].id()) >= epoch) continue;
          PyObject* o = slots[i].object();
          Py_INCREF(o);
          out[filled++] = o;
        }
      });
    }
  }
  // Identifiers without a stored object (dropped by a narrowing) left their
  // slots null; the list is cut down to what it holds.
  if (filled < capacity && PyList_SetSlice(list.get(), filled, capacity, nullptr) < 0)
    throw py::PyErrSet{};
  return list.release();
}

}  // namespace kavrel
