// Index: creation, adding, collecting, the query methods and union.
#include "index/interfaces/index.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/core/mutation_lock.h"
#include "index/core/query/ordering.h"
#include "index/core/query/query_ops.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/members.h"
#include "index/interfaces/ordering.h"
#include "index/interfaces/pickling.h"
#include "index/interfaces/py_indexable.h"
#include "index/interfaces/query.h"
#include "index/interfaces/value_py.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/signal_watch.h"
#include "python/type_object.h"
#include "runtime/heap_release.h"

namespace kavrel {

namespace {

struct IndexObject {
  PyObject_HEAD std::shared_ptr<IndexAPI> engine;
  bool strict;
};

PyTypeObject* g_type = nullptr;

std::shared_ptr<IndexAPI>& engine_of(PyObject* self) {
  return reinterpret_cast<IndexObject*>(self)->engine;
}

bool& strict_of(PyObject* self) {
  return reinterpret_cast<IndexObject*>(self)->strict;
}

// Index(*, strict=False).
PyObject* index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.__new__()", {}, {{"strict"}});
    PyObject* given[1] = {};
    parser.parse_tuple_dict(args, kwargs, given);
    bool strict = false;
    if (given[0]) {
      const int truth = PyObject_IsTrue(given[0]);
      if (truth < 0) throw py::PyErrSet{};
      strict = truth != 0;
    }
    return wrap_engine(IndexAPI::create(), strict);
  });
}

// Frees an engine this thread may hold last, with the GIL, so that the
// references its store held go at once. What its structures occupied is then
// handed back like the temporaries of a bulk operation over as many objects:
// left to the allocator, those pages would stay resident as holes among the
// blocks still in use. Views keep their Index alive and drop their parts
// first: the Index is the engine's last holder unless a method running in
// another thread still holds it (then that thread frees it, without a
// hand-back).
//
// From a deallocator the hand-back releases the GIL, as any finalizer may; a
// thread never drops a reference while it holds one of our locks (those
// dropped under one are queued), so none is held here. The collector's
// tp_clear keeps the GIL (`keep_gil`): other threads then wait for the
// hand-back's millisecond, which is safe, as the allocator never waits for
// the GIL while it holds its own locks.
void drop_engine(std::shared_ptr<IndexAPI> engine, bool keep_gil = false) noexcept {
  size_t held = 0;
  if (engine && engine.use_count() == 1) held = engine->ids()->read_for_collector()->cardinality();
  engine.reset();
  if (keep_gil) {
    if (heap_release_due(held)) release_free_heap();
  } else {
    release_heap_after(held);
  }
}

void index_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<IndexAPI> engine = std::move(engine_of(self));
  engine_of(self).~shared_ptr();
  drop_engine(std::move(engine));
  type->tp_free(self);
  Py_DECREF(type);
}

// Garbage collection. An Index reports its members, from the store slots of
// the engine's identifiers (cost per member, whatever the store's size): each
// member's slot holds a Python reference of its own (no other store shares it,
// see owned_items), and the engine belongs to this Index alone (views keep the
// Index itself alive). Objects held only because members reach them are not
// reported: their slots share the reference of the attribute value that
// reaches them, which its holder reports. (A member that left but is still
// reached keeps its own reference, unreported, until it leaves the engine.)
//
// The read locks of ids and items are taken with the GIL held. That is safe
// because their holders never wait for the GIL, and consistent between the
// collector's passes: the engine changes only under the mutation lock, by
// adding objects whose references were taken before the GIL was released (not
// yet reported: counted as held from outside, which keeps them alive), or by
// dropping objects whose references then only wait to be released.
int index_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<IndexAPI>& engine = engine_of(self);
  if (!engine) return 0;
  auto ids = engine->ids()->read_for_collector();
  auto store = engine->items()->read_for_collector();
  int result = 0;
  store->for_each_of(*ids, [&](const StoredRef& item) {
    if (result == 0) result = visit(item.object(), arg);
  });
  return result;
}

// Breaks a cycle through the store by giving the Index a new, empty engine:
// the methods of an Index the collector cleared still work. Without memory for
// the new engine the old one stays (the cycle then waits for a later pass).
int index_clear(PyObject* self) noexcept {
  if (!py::prepare_thread(/*quietly=*/true)) return 0;  // as without memory below
  std::shared_ptr<IndexAPI> dropped;
  try {
    dropped = std::exchange(engine_of(self), IndexAPI::create());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  drop_engine(std::move(dropped), /*keep_gil=*/true);
  return 0;
}

StoredItem item_for(PyObject* obj) {
  const IndexableData& data = indexable_data(obj);
  // Every object past initialisation has its shared block; the store tells a
  // held slot from an empty one by it.
  if (!data.attributes) fatal("indexable object without its native part");
  return StoredItem{py::SharedPyRef::borrow(obj), UnownedPart(data)};
}

PyObject* require_indexable(PyObject* obj, const char* arg) {
  return py::convert_arg(arg, [&] {
    if (!is_indexable(obj)) py::raise_cannot_convert(obj, "Indexable");
    return obj;
  });
}

PyObject* add_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.add_object()", {"py_ref"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    StoredItem item = item_for(require_indexable(a[0], "py_ref"));
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    {
      py::GilRelease nogil;
      with_mutation(
          [&](const MutationToken& token) { engine->add_object(token, std::move(item)); });
    }
    Py_RETURN_NONE;
  });
}

// Adds the objects of the sequence argument `arg` in one batch. A large batch
// can be interrupted (python/signal_watch.h): the add is undone, and made
// again from the sequence when the handlers let it go on.
void add_sequence(PyObject* self, PyObject* seq, const char* arg) {
  size_t count = 0;
  const bool large = PySequence_Check(seq) &&
                     PySequence_Size(seq) >= static_cast<Py_ssize_t>(py::kInterruptibleObjects);
  if (PyErr_Occurred()) PyErr_Clear();  // a size that fails is reported by the conversion
  py::interruptible(large, [&] {
    std::vector<StoredItem> items = py::convert_arg(arg, [&] {
      return py::extract_sequence<StoredItem>(seq, [](PyObject* obj) {
        if (!is_indexable(obj)) py::raise_cannot_convert(obj, "Indexable");
        return item_for(obj);
      });
    });
    count = items.size();
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    py::GilRelease nogil;
    with_mutation([&](const MutationToken& token) { engine->add_object_many(token, items); });
  });
  release_heap_after(count);
}

PyObject* add_object_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.add_object_many()", {"objs"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    add_sequence(self, a[0], "objs");
    Py_RETURN_NONE;
  });
}

PyObject* remove_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.remove_object()", {"obj"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    PyObject* obj = require_indexable(a[0], "obj");
    const uint32_t id = indexable_data(obj).id;
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    StoredItem removed;  // released here, with the GIL
    {
      py::GilRelease nogil;
      removed = with_mutation(
          [&](const MutationToken& token) { return engine->remove_object(token, id, obj); });
    }
    if (!removed.python_handle) {
      PyErr_SetObject(PyExc_KeyError, obj);
      throw py::PyErrSet{};
    }
    Py_RETURN_NONE;
  });
}

PyObject* collect(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    ViewParts all = engine_of(self)->whole();
    return collect_objects(all);
  });
}

// The keyword query shared by `reduced` and `get_by_attribute`: arguments
// converted with the GIL, the view evaluated without it.
ViewParts keyword_view(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname) {
  py::reject_positional(fname, args ? PyTuple_GET_SIZE(args) : 0);
  std::vector<QueryExpr> terms = kwargs_to_query(kwargs);
  std::shared_ptr<IndexAPI> engine = engine_of(self);
  if (strict_of(self)) require_known_names(engine->query_maps(), terms);
  return evaluate_view([&] { return engine->quick_reduced(terms); },
                       [&] { return engine->reduced(terms); });
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    return wrap_view(keyword_view(self, args, kwargs, "Index.reduced()"), self);
  });
}

PyObject* get_by_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    ViewParts parts = keyword_view(self, args, kwargs, "Index.get_by_attribute()");
    return collect_objects(parts);
  });
}

// Runs a bulk removal `remove(token, removed)` without the GIL under the
// mutation lock (it guards its change itself) and releases what it took out
// of the store with the GIL, then the heap it leaves free. Returns what
// `remove` returns.
template <typename F>
size_t run_removal(PyObject* self, F&& remove) {
  std::shared_ptr<IndexAPI> engine = engine_of(self);
  std::vector<StoredItem> removed;
  size_t result = 0;
  {
    py::GilRelease nogil;
    result = with_mutation_guarded_inside(
        [&](const MutationToken& token) { return remove(*engine, token, removed); });
  }
  const size_t count = removed.size();
  removed.clear();
  if (heap_release_due(count)) release_free_heap();
  return result;
}

PyObject* remove_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.remove_objects()", {"objects"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    // Any iterable: its objects are taken (with references of their own, so
    // that the iterable may change meanwhile) before the GIL is released.
    std::vector<py::Ref> objects = py::convert_arg("objects", [&] {
      std::vector<py::Ref> out;
      py::Ref iter = py::Ref::steal(py::check(PyObject_GetIter(a[0])));
      while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) {
        if (!is_indexable(item.get())) py::raise_cannot_convert(item.get(), "Indexable");
        out.push_back(std::move(item));
      }
      if (PyErr_Occurred()) throw py::PyErrSet{};
      return out;
    });
    std::vector<IndexAPI::Member> members;
    members.reserve(objects.size());
    for (const py::Ref& o : objects) members.push_back({indexable_data(o.get()).id, o.get()});
    const size_t missing = run_removal(
        self, [&](IndexAPI& engine, const MutationToken& token, std::vector<StoredItem>& removed) {
          return engine.remove_objects(token, members, removed);
        });
    if (missing < objects.size()) {
      PyErr_SetObject(PyExc_KeyError, objects[missing].get());
      throw py::PyErrSet{};
    }
    Py_RETURN_NONE;
  });
}

PyObject* remove_matching(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.remove_matching()", {"query"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    // Borrowed from the argument, which the caller holds for the whole call.
    const QueryExpr& expr = query_expr_from(a[0], "query");
    if (strict_of(self))
      require_known_names(engine_of(self)->query_maps(), *engine_of(self)->items(), expr);
    const size_t count = run_removal(
        self, [&](IndexAPI& engine, const MutationToken& token, std::vector<StoredItem>& removed) {
          return engine.remove_matching(token, expr, removed);
        });
    return py::check(PyLong_FromSize_t(count));
  });
}

// The engine's members, for the ordering methods; `engine` keeps them alive.
OrderingSource ordering_source(PyObject* self, const std::shared_ptr<IndexAPI>& engine) {
  return OrderingSource{engine->query_maps(), *engine->ids(),  *engine->items(), nullptr,
                        kEveryStoredObject,   strict_of(self), "Index"};
}

PyObject* sorted_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return ordering_sorted_by(ordering_source(self, engine), args, nargs, kwnames);
  });
}

PyObject* count_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return ordering_count_by(ordering_source(self, engine), args, nargs, kwnames);
  });
}

PyObject* distinct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return ordering_distinct(ordering_source(self, engine), args, nargs, kwnames);
  });
}

PyObject* min_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return ordering_extreme(ordering_source(self, engine), false, args, nargs, kwnames);
  });
}

PyObject* max_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return ordering_extreme(ordering_source(self, engine), true, args, nargs, kwnames);
  });
}

PyObject* attributes(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    std::vector<uint32_t> ids;
    {
      py::GilRelease nogil;
      ids = engine->member_attributes();
    }
    // UTF-8 byte order is code point order: the names sort as Python's str.
    auto names = interner().load();
    std::vector<std::string_view> sorted;
    sorted.reserve(ids.size());
    for (uint32_t id : ids) sorted.push_back(names->name(id));
    std::sort(sorted.begin(), sorted.end());
    py::Ref list = py::Ref::steal(py::check(PyList_New(static_cast<Py_ssize_t>(sorted.size()))));
    for (size_t i = 0; i < sorted.size(); ++i) {
      PyObject* name = py::check(
          PyUnicode_FromStringAndSize(sorted[i].data(), static_cast<Py_ssize_t>(sorted[i].size())));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
  });
}

PyObject* reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    py::reject_positional("Index.reduce()", args ? PyTuple_GET_SIZE(args) : 0);
    std::vector<QueryExpr> terms = kwargs_to_query(kwargs);
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    if (strict_of(self)) require_known_names(engine->query_maps(), terms);
    NarrowingLog log;
    {
      py::GilRelease nogil;
      const size_t held = engine->ids()->read()->cardinality();
      with_mutation_guarded_inside([&](const MutationToken& token) {
        engine->narrow(token, terms, narrowing_log_enabled() ? &log : nullptr);
      });
      // What the dropped objects' values occupied, and the narrowing's own
      // scratch, are holes among what the kept ones still use. (The dropped
      // objects' references are queued, not released here.)
      if (heap_release_due(held)) release_free_heap();
    }
    if (!log.empty()) {
      // Standard error may be a pipe nobody reads: the write holds no lock and
      // not the GIL, so only this thread waits for it.
      py::GilRelease nogil(py::blocking_io);
      log.write();
    }
    Py_RETURN_NONE;
  });
}

PyObject* reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.reduced_query()", {"query"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    // Borrowed from the argument, which the caller holds for the whole call.
    const QueryExpr& expr = query_expr_from(a[0], "query");
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    if (strict_of(self)) require_known_names(engine->query_maps(), *engine->items(), expr);
    ViewParts parts = evaluate_view([&] { return engine->quick_reduced_query(expr); },
                                    [&] { return engine->reduced_query(expr); });
    return wrap_view(std::move(parts), self);
  });
}

PyObject* union_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("Index.union_with()", {"other"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    PyObject* other = py::convert_arg("other", [&] {
      if (!PyObject_TypeCheck(a[0], index_type())) py::raise_cannot_convert(a[0], "Index");
      return a[0];
    });
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    std::shared_ptr<IndexAPI> other_engine = engine_of(other);
    size_t count = 0;
    if (engine != other_engine) {
      // The incoming objects get references of this store's own, taken with
      // the GIL; the union carries over those of them `other` still holds.
      std::vector<StoredItem> incoming =
          owned_items([&] { return engine->union_candidates(*other_engine); });
      count = incoming.size();
      py::GilRelease nogil;
      with_mutation(
          [&](const MutationToken& token) { engine->union_with(token, *other_engine, incoming); });
    }
    release_heap_after(count);
    Py_RETURN_NONE;
  });
}

// Pickled as its objects in identifier order; unpickled as a new index that
// holds them (pickle's memo keeps objects shared between indexes shared).
PyObject* reduce_index(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    py::Ref objects = py::Ref::steal(py::check(collect(self, nullptr)));
    py::Ref make = py::Ref::steal(py::check(pickle_helper("_rebuild_index")));
    // A strict index travels as strict; others with no argument, as before.
    py::Ref args =
        py::Ref::steal(py::check(strict_of(self) ? PyTuple_Pack(1, Py_True) : PyTuple_New(0)));
    return py::check(PyTuple_Pack(3, make.get(), args.get(), objects.get()));
  });
}

PyObject* setstate_index(PyObject* self, PyObject* state) {
  return py::boundary([&]() -> PyObject* {
    add_sequence(self, state, "state");
    Py_RETURN_NONE;
  });
}

// len(), `in` and iteration: the engine's identifier set is the member list.
MemberSet members_of(PyObject* self) {
  const IndexAPI& engine = *engine_of(self);
  return MemberSet{*engine.ids(), *engine.items(), nullptr};
}

PyObject* iter(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    const std::shared_ptr<IndexAPI>& engine = engine_of(self);
    return iterate_members(engine->ids(), engine->items(), self, nullptr);
  });
}

#define KAVREL_METHOD(name, fn, flags, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), flags, doc}

PyMethodDef methods[] = {
    KAVREL_METHOD("collect", collect, METH_NOARGS,
                  "collect($self)\n--\n\n"
                  "A new list of every object, in ascending identifier order."),
    KAVREL_METHOD("reduced", reduced, METH_VARARGS | METH_KEYWORDS,
                  "reduced($self, **kwargs)\n--\n\n"
                  "A view of the objects whose attributes equal every keyword value. The index is\n"
                  "unchanged."),
    KAVREL_METHOD("reduce", reduce, METH_VARARGS | METH_KEYWORDS,
                  "reduce($self, **kwargs)\n--\n\n"
                  "Narrows the index in place to the objects whose attributes equal every keyword\n"
                  "value; the others leave it. Writes one line per kept object per value index to\n"
                  "standard error (see `set_narrowing_log`)."),
    KAVREL_METHOD("get_by_attribute", get_by_attribute, METH_VARARGS | METH_KEYWORDS,
                  "get_by_attribute($self, **kwargs)\n--\n\n"
                  "The objects whose attributes equal every keyword value, as a new list."),
    KAVREL_METHOD(
        "add_object_many", add_object_many, METH_FASTCALL | METH_KEYWORDS,
        "add_object_many($self, objs)\n--\n\n"
        "Adds every object of a sequence (list, tuple, ...), all or none: when an element\n"
        "is not an `Indexable`, `TypeError` is raised and nothing is added."),
    KAVREL_METHOD("add_object", add_object, METH_FASTCALL | METH_KEYWORDS,
                  "add_object($self, py_ref)\n--\n\n"
                  "Adds one object (adding it again changes nothing)."),
    KAVREL_METHOD(
        "remove_object", remove_object, METH_FASTCALL | METH_KEYWORDS,
        "remove_object($self, obj)\n--\n\n"
        "Removes one object, as if it had never been added; `KeyError` if the index does\n"
        "not hold it."),
    KAVREL_METHOD(
        "remove_objects", remove_objects, METH_FASTCALL | METH_KEYWORDS,
        "remove_objects($self, objects)\n--\n\n"
        "Removes every object of an iterable in one pass, all or none: `KeyError` naming\n"
        "the first the index does not hold, before anything changes."),
    KAVREL_METHOD("attributes", attributes, METH_NOARGS,
                  "attributes($self, /)\n--\n\n"
                  "The names of the attributes some object of the index holds, sorted."),
    KAVREL_METHOD("sorted_by", sorted_by, METH_FASTCALL | METH_KEYWORDS, kSortedByDoc),
    KAVREL_METHOD("count_by", count_by, METH_FASTCALL | METH_KEYWORDS, kCountByDoc),
    KAVREL_METHOD("distinct", distinct, METH_FASTCALL | METH_KEYWORDS, kDistinctDoc),
    KAVREL_METHOD("min", min_of, METH_FASTCALL | METH_KEYWORDS, kMinDoc),
    KAVREL_METHOD("max", max_of, METH_FASTCALL | METH_KEYWORDS, kMaxDoc),
    KAVREL_METHOD("remove_matching", remove_matching, METH_FASTCALL | METH_KEYWORDS,
                  "remove_matching($self, query)\n--\n\n"
                  "Removes the objects matching `query` in one pass; returns how many."),
    KAVREL_METHOD("reduced_query", reduced_query, METH_FASTCALL | METH_KEYWORDS,
                  "reduced_query($self, query)\n--\n\n"
                  "A view of the objects that satisfy `query`. The index is unchanged."),
    KAVREL_METHOD("union_with", union_with, METH_FASTCALL | METH_KEYWORDS,
                  "union_with($self, other)\n--\n\n"
                  "Adds every object of `other` to this index; `other` is unchanged."),
    KAVREL_METHOD("__reduce__", reduce_index, METH_NOARGS, nullptr),
    KAVREL_METHOD("__setstate__", setstate_index, METH_O, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(index_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(index_clear)},
    {Py_tp_methods, methods},
    {Py_sq_length, reinterpret_cast<void*>(members_length<members_of>)},
    {Py_sq_contains, reinterpret_cast<void*>(members_contains<members_of>)},
    {Py_tp_repr, reinterpret_cast<void*>(members_repr<members_of>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_doc,
     const_cast<char*>(
         "Index(*, strict=False)\n--\n\n"
         "A set of `Indexable` objects with one value index per attribute name.\n"
         "\n"
         "Queries never visit the objects: they read the value indexes, so every attribute\n"
         "assignment on a held object keeps them current. `len(idx)`, `obj in idx` (by\n"
         "identity) and iteration (ascending identifier order) work as on collections.")},
    {0, nullptr},
};

PyType_Spec type_definition = {"builtins.Index", static_cast<int>(sizeof(IndexObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

PyTypeObject* index_type() {
  return py::lazy_type(g_type, &type_definition, "Index");
}

std::vector<StoredItem> owned_items(const std::function<std::vector<StoredItem>()>& fetch) {
  std::vector<StoredItem> out;
  {
    py::DeferDecrefScope defer;
    out = fetch();
  }
  for (StoredItem& item : out)
    item.python_handle = py::SharedPyRef::borrow(item.python_handle.get());
  return out;
}

PyObject* wrap_engine(std::shared_ptr<IndexAPI> engine, bool strict) {
  PyTypeObject* type = index_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw py::PyErrSet{};
  new (&engine_of(self)) std::shared_ptr<IndexAPI>(std::move(engine));
  strict_of(self) = strict;
  return self;
}

void release_heap_after(size_t objects) {
  if (!heap_release_due(objects)) return;
  py::GilRelease nogil;
  release_free_heap();
}

bool index_is_strict(PyObject* index) {
  return PyObject_TypeCheck(index, index_type()) && strict_of(index);
}

namespace {
void require_known(const QueryMaps& maps, std::string_view path) {
  const std::string_view head = path.substr(0, path.find('.'));
  const std::optional<uint32_t> id = interner().find(head);
  if (id && *id < maps.size() && maps[*id]) return;
  py::Ref name = py::Ref::steal(
      py::check(PyUnicode_FromStringAndSize(head.data(), static_cast<Py_ssize_t>(head.size()))));
  PyErr_SetObject(PyExc_KeyError, name.get());
  throw py::PyErrSet{};
}

bool is_range(QueryExpr::Op op) {
  using Op = QueryExpr::Op;
  return op == Op::Gt || op == Op::Ge || op == Op::Lt || op == Op::Le || op == Op::Bt;
}

// Every leaf of the tree once (trees share their operands), without native
// recursion; the range leaves go to `ranges` when it is given.
void require_known_in(const QueryMaps& maps, const QueryExpr& root,
                      std::vector<const QueryExpr*>* ranges = nullptr) {
  std::vector<const QueryExpr*> pending{&root};
  std::unordered_set<const QueryExpr*> seen;
  while (!pending.empty()) {
    const QueryExpr* e = pending.back();
    pending.pop_back();
    if (!seen.insert(e).second) continue;
    if (e->has_path()) require_known(maps, e->path.view());
    if (ranges && is_range(e->op)) ranges->push_back(e);
    for (const QueryExpr* c : e->children) pending.push_back(c);
  }
}

// A range bound that compares with none of the values its attribute holds.
struct Incomparable {
  const QueryExpr* leaf;
  const PyValue* bound;
  uint32_t held;
  uint32_t bound_family;
  std::optional<ValueGroup> sample;
};

const char* operator_text(QueryExpr::Op op) {
  switch (op) {
    case QueryExpr::Op::Gt:
      return ">";
    case QueryExpr::Op::Ge:
      return ">=";
    case QueryExpr::Op::Lt:
      return "<";
    default:
      return "<=";
  }
}

// The name of the type of the sample value, as Python would name it in a
// failed comparison.
py::Ref sample_type_name(const ValueGroup& g) {
  py::Ref value;
  if (g.kind == ValueGroup::Kind::Str)
    return py::Ref::steal(py::check(PyUnicode_FromString("str")));
  if (g.kind == ValueGroup::Kind::Bool)
    return py::Ref::steal(py::check(PyUnicode_FromString("bool")));
  if (g.element) value = py::Ref::steal(value_to_python(*g.element));
  if (!value) return py::Ref::steal(py::check(PyUnicode_FromString("object")));
  return py::Ref::steal(py::check(PyUnicode_FromString(Py_TYPE(value.get())->tp_name)));
}

[[noreturn]] void raise_incomparable(const Incomparable& m) {
  const uint32_t naive_dt = held_family_bit(KeyFamily::DateTime);
  const uint32_t aware_dt = held_family_bit(KeyFamily::DateTimeAware);
  const uint32_t naive_t = held_family_bit(KeyFamily::Time);
  const uint32_t aware_t = held_family_bit(KeyFamily::TimeAware);
  auto one_of = [&](uint32_t a, uint32_t b) {
    return (m.bound_family == a && (m.held & b)) || (m.bound_family == b && (m.held & a));
  };
  if (one_of(naive_dt, aware_dt))
    py::raise(PyExc_TypeError, "can't compare offset-naive and offset-aware datetimes");
  if (one_of(naive_t, aware_t))
    py::raise(PyExc_TypeError, "can't compare offset-naive and offset-aware times");
  py::Ref held = m.sample ? sample_type_name(*m.sample)
                          : py::Ref::steal(py::check(PyUnicode_FromString("object")));
  PyObject* bound_obj = m.bound->obj.get();
  const char* bound_name = bound_obj ? Py_TYPE(bound_obj)->tp_name : "object";
  // The stored value stands left of the operator, as in `value > bound`; a
  // between-query compares `lower <= value <= upper`, the bound first.
  if (m.leaf->op == QueryExpr::Op::Bt) {
    PyErr_Format(PyExc_TypeError, "'<=' not supported between instances of '%s' and '%U'",
                 bound_name, held.get());
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' not supported between instances of '%U' and '%s'",
                 operator_text(m.leaf->op), held.get(), bound_name);
  }
  throw py::PyErrSet{};
}

// Refuses the first range of `ranges` whose bound compares with none of the
// values its attribute holds. An attribute holding no ordered value (or only
// values of unknown types) refuses nothing. The value indexes are read with
// the GIL released; the message is made with it.
void require_comparable(const RwLock<QueryMaps>& maps_lock, const RwLock<ItemStore>& items,
                        const std::vector<const QueryExpr*>& ranges) {
  if (ranges.empty()) return;
  std::optional<Incomparable> found;
  {
    py::GilRelease nogil;
    auto maps = maps_lock.read();
    auto store = items.read();
    for (const QueryExpr* e : ranges) {
      const uint32_t held = held_families(*maps, e->path.view());
      if (held == 0) continue;
      for (const PyValue& bound : e->values) {
        const ValueKind k = bound.kind();
        if (k == ValueKind::Iterable || k == ValueKind::Unknown || k == ValueKind::Ind) continue;
        const uint32_t family = family_of(bound);
        if (held & family) continue;
        const uint32_t lowest = held & (~held + 1);
        found = Incomparable{e, &bound, held, family,
                             first_of_family(*maps, *store, e->path.view(), lowest)};
        break;
      }
      if (found) break;
    }
  }
  if (found) raise_incomparable(*found);
}
}  // namespace

void require_known_path(const RwLock<QueryMaps>& maps, std::string_view path) {
  const QueryMaps slots = *maps.read();
  require_known(slots, path);
}

void require_known_names(const RwLock<QueryMaps>& maps, const QueryExpr& expr) {
  // A copy of the slots (shared pointers), so no lock is held while an error
  // is raised.
  const QueryMaps slots = *maps.read();
  require_known_in(slots, expr);
}

void require_known_names(const RwLock<QueryMaps>& maps, const RwLock<ItemStore>& items,
                         const QueryExpr& expr) {
  std::vector<const QueryExpr*> ranges;
  {
    const QueryMaps slots = *maps.read();
    require_known_in(slots, expr, &ranges);
  }
  require_comparable(maps, items, ranges);
}

void require_known_names(const RwLock<QueryMaps>& maps, const std::vector<QueryExpr>& terms) {
  const QueryMaps slots = *maps.read();
  for (const QueryExpr& t : terms) require_known_in(slots, t);
}

void validate_index(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, index_type())) py::raise_cannot_convert(obj, "Index");
  std::shared_ptr<IndexAPI> engine = engine_of(obj);
  std::string failure;
  {
    py::GilRelease nogil;
    auto mutation = mutation_lock().lock();
    // Caught here so that the mutation lock is released normally: a broken
    // invariant found by a check is reported, not made a poisoned lock.
    try {
      engine->validate();
    } catch (const FatalError& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) fatal(failure);
}

}  // namespace kavrel
