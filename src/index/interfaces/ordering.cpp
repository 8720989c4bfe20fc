// sorted_by, count_by, distinct, min and max of Index and FilteredIndex.
#include "index/interfaces/ordering.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/item_store.h"
#include "index/core/mutation_lock.h"
#include "index/core/query/ordering.h"
#include "index/interfaces/index.h"
#include "index/interfaces/value_py.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"

namespace kavrel {

const char* const kSortedByDoc =
    "sorted_by($self, attr, /, *, reverse=False, limit=None)\n--\n\n"
    "A new list of the objects ordered by the value of `attr` (a name or a dotted path),\n"
    "read from the value indexes' order: numbers and bools by value, then strs, then bytes,\n"
    "dates, naive datetimes, aware datetimes, naive times, aware times and timedeltas, each\n"
    "as Python orders it. Objects of equal value keep identifier order. Objects without\n"
    "the attribute, or holding NaN, None, an enum member, an object, a container or another\n"
    "unordered value, come last in identifier order. `reverse=True` reverses the order of\n"
    "values only: equal values keep identifier order (as `sorted(reverse=True)` keeps\n"
    "them) and the unordered objects stay last. `limit=k` returns the first k only, at a\n"
    "cost that follows k rather than the number of objects.";
const char* const kCountByDoc =
    "count_by($self, attr, /)\n--\n\n"
    "A new dict from each value of `attr` to the number of objects holding it, read from\n"
    "the value indexes. An object whose value is a list, tuple or set counts once for each\n"
    "distinct element. Only ordered values are counted (see `sorted_by`). A dict holds\n"
    "True and 1 (False and 0) under one key: where both occur, it counts the objects\n"
    "holding either.";
const char* const kDistinctDoc =
    "distinct($self, attr, /)\n--\n\n"
    "A new list of the distinct ordered values of `attr`, container elements included, in\n"
    "`sorted_by` order. Values are distinct as queries tell them apart: 1 and 1.0 are one\n"
    "value, True and 1 two.";
const char* const kMinDoc =
    "min($self, attr, /)\n--\n\n"
    "The least ordered value of `attr` (container elements included), read from the value\n"
    "indexes; `ValueError` when there is none, as `min([])` raises.";
const char* const kMaxDoc =
    "max($self, attr, /)\n--\n\n"
    "The greatest ordered value of `attr` (container elements included), read from the\n"
    "value indexes; `ValueError` when there is none, as `max([])` raises.";

namespace {

struct OrderingArgs {
  std::string path;
  bool reverse = false;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
};

// `attr` positional (or by keyword), then the keyword-only flags the method
// takes.
OrderingArgs parse(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   bool ordering_flags) {
  OrderingArgs out;
  PyObject* given[3] = {};
  if (ordering_flags) {
    py::ArgParser(fname, {"attr"}, {{"reverse", "limit"}})
        .parse_fastcall(args, nargs, kwnames, given);
  } else {
    py::ArgParser(fname, {"attr"}).parse_fastcall(args, nargs, kwnames, given);
  }
  PyObject* attr = given[0];
  if (PyObject* reverse = given[1]) {
    const int truth = PyObject_IsTrue(reverse);
    if (truth < 0) throw py::PyErrSet{};
    out.reverse = truth != 0;
  }
  if (PyObject* limit = given[2]; limit && limit != Py_None) {
    py::convert_arg("limit", [&] {
      if (!PyLong_Check(limit)) py::raise_cannot_convert(limit, "int");
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(limit, &overflow);
      if (n == -1 && PyErr_Occurred()) throw py::PyErrSet{};
      if (overflow < 0 || (overflow == 0 && n < 0))
        py::raise(PyExc_ValueError, "limit must not be negative");
      if (overflow == 0) out.limit = static_cast<uint64_t>(n);
      return 0;
    });
  }
  py::convert_arg("attr", [&] {
    if (!PyUnicode_Check(attr)) py::raise_cannot_convert(attr, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(attr, &n);
    if (!s) throw py::PyErrSet{};
    out.path.assign(s, static_cast<size_t>(n));
    return 0;
  });
  return out;
}

std::string method_name(const OrderingSource& source, const char* method) {
  return std::string(source.type_name) + "." + method + "()";
}

// Runs `f(maps, members, items)` with the GIL released, the value indexes,
// the engine's members and its store read-held (in that order, before any
// value index part). A view's members are its identifiers the engine still
// holds, less those whose slot was stored after the view was made (a
// recycled identifier names another object).
template <typename F>
auto with_members_released(const OrderingSource& source, F&& f) {
  auto maps = source.maps.read();
  auto live = source.live.read();
  auto store = source.items.read();
  if (!source.fixed) return f(*maps, *live, *store);
  std::optional<Bitmap> confined;
  if (!live->spans(*source.fixed)) confined = Bitmap::and_of(*source.fixed, *live);
  if (store->newest_serial() >= source.epoch) {
    Bitmap stale;
    store->for_each_of(confined ? *confined : *source.fixed, [&](const StoredRef& item) {
      if (store->stored_at(item.id()) >= source.epoch) stale.add(item.id());
    });
    if (!stale.is_empty()) {
      if (!confined) confined = *source.fixed;
      confined->andnot_inplace(stale);
    }
  }
  return f(*maps, confined ? *confined : *source.fixed, *store);
}

template <typename F>
auto with_members(const OrderingSource& source, F&& f) {
  py::GilRelease nogil;
  return with_members_released(source, std::forward<F>(f));
}

// The objects of `ids`, in that order, as a new list.
PyObject* objects_of(const OrderingSource& source, const std::vector<uint32_t>& ids) {
  py::Ref list = py::Ref::steal(py::check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  Py_ssize_t filled = 0;
  {
    // Only reference counts change under the store's lock (see collect_objects).
    auto store = source.items.read();
    PyObject** out = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    // In value order the objects lie anywhere in memory: the store's object
    // walk overlaps their cache misses. Slots stored since a view was made
    // hold objects it never meant, as in collect_objects.
    if (store->newest_serial() < source.epoch) {
      store->for_each_object_of(ids.data(), ids.size(), [&](PyObject* o) {
        Py_INCREF(o);
        out[filled++] = o;
      });
    } else {
      for (uint32_t id : ids) {
        const StoredRef item = store->find(id);
        if (!item || store->stored_at(id) >= source.epoch) continue;
        PyObject* o = item.object();
        Py_INCREF(o);
        out[filled++] = o;
      }
    }
  }
  const auto capacity = static_cast<Py_ssize_t>(ids.size());
  if (filled < capacity && PyList_SetSlice(list.get(), filled, capacity, nullptr) < 0)
    throw py::PyErrSet{};
  return list.release();
}

// A new reference to the Python value of `g`: rebuilt from the key where it
// determines the value (a str, a bool), else as its holder has it.
PyObject* value_of(const ValueGroup& g) {
  switch (g.kind) {
    case ValueGroup::Kind::Str: {
      const std::string_view s = g.key.view();
      return py::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case ValueGroup::Kind::Bool:
      return Py_NewRef(g.truth ? Py_True : Py_False);
    default:
      break;
  }
  if (g.element) return value_to_python(*g.element);
  // Every read found the holders changing their value (another thread
  // assigning without pause).
  Py_RETURN_NONE;
}

// The value groups of `path`, each with the value it stands for. Readers do
// not exclude writers, so a group whose only holder is in the middle of an
// assignment (the value indexes changed, its attribute map not yet) comes back
// without a value. The read is tried again a few times, the locks released in
// between so the assignment can finish, and then once holding the mutation
// lock, under which no assignment is half done.
std::vector<ValueGroup> groups_with_values(const OrderingSource& source, const std::string& path,
                                           bool reverse, bool first_only) {
  constexpr int kLockFreeAttempts = 1;
  const auto read = [&](const QueryMaps& maps, const Bitmap& members, const ItemStore& items) {
    return value_groups(ValueScope{maps, members, items}, path, reverse, first_only);
  };
  const auto complete = [](const std::vector<ValueGroup>& groups) {
    return std::all_of(groups.begin(), groups.end(), [](const ValueGroup& g) {
      return g.element || g.kind == ValueGroup::Kind::Str || g.kind == ValueGroup::Kind::Bool;
    });
  };
  for (int attempt = 0; attempt < kLockFreeAttempts; ++attempt) {
    std::vector<ValueGroup> groups = with_members(source, read);
    if (complete(groups)) return groups;
  }
  py::GilRelease nogil;
  return with_mutation_guarded_inside(
      [&](const MutationToken&) { return with_members_released(source, read); });
}

void require_known(const OrderingSource& source, const std::string& path) {
  if (source.strict) require_known_path(source.maps, path);
}

// Puts each pair of tied groups (a bool and its number) in the order
// sorted_by meets them: by the least object holding each.
void first_met_first(std::vector<ValueGroup>& groups) {
  for (size_t i = 1; i < groups.size(); ++i) {
    if (!groups[i].tied_with_previous) continue;
    if (groups[i].holders.minimum() < groups[i - 1].holders.minimum()) {
      std::swap(groups[i], groups[i - 1]);
      groups[i - 1].tied_with_previous = false;
      groups[i].tied_with_previous = true;
    }
  }
}

}  // namespace

PyObject* ordering_sorted_by(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  const std::string fname = method_name(source, "sorted_by");
  const OrderingArgs a = parse(fname.c_str(), args, nargs, kwnames, true);
  require_known(source, a.path);
  const std::vector<uint32_t> ids = with_members(
      source, [&](const QueryMaps& maps, const Bitmap& members, const ItemStore& items) {
        return sorted_members(ValueScope{maps, members, items}, a.path, a.reverse, a.limit);
      });
  return objects_of(source, ids);
}

PyObject* ordering_count_by(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const std::string fname = method_name(source, "count_by");
  const OrderingArgs a = parse(fname.c_str(), args, nargs, kwnames, false);
  require_known(source, a.path);
  std::vector<ValueGroup> groups = groups_with_values(source, a.path, false, false);
  first_met_first(groups);
  py::Ref dict = py::Ref::steal(py::check(PyDict_New()));
  py::Ref previous_key;
  for (size_t i = 0; i < groups.size(); ++i) {
    const ValueGroup& g = groups[i];
    uint64_t n = g.holders.cardinality();
    py::Ref key;
    if (g.tied_with_previous && previous_key) {
      // True and 1 are one key of a dict: the objects holding either.
      const Bitmap& before = groups[i - 1].holders;
      n = before.cardinality() + n - before.and_cardinality(g.holders);
      key = previous_key;
    } else {
      key = py::Ref::steal(value_of(g));
    }
    py::Ref count = py::Ref::steal(py::check(PyLong_FromUnsignedLongLong(n)));
    py::check_status(PyDict_SetItem(dict.get(), key.get(), count.get()));
    previous_key = std::move(key);
  }
  return dict.release();
}

PyObject* ordering_distinct(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const std::string fname = method_name(source, "distinct");
  const OrderingArgs a = parse(fname.c_str(), args, nargs, kwnames, false);
  require_known(source, a.path);
  std::vector<ValueGroup> groups = groups_with_values(source, a.path, false, false);
  first_met_first(groups);
  py::Ref list = py::Ref::steal(py::check(PyList_New(static_cast<Py_ssize_t>(groups.size()))));
  for (size_t i = 0; i < groups.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_of(groups[i]));
  return list.release();
}

PyObject* ordering_extreme(const OrderingSource& source, bool maximum, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  const char* which = maximum ? "max" : "min";
  const std::string fname = method_name(source, which);
  const OrderingArgs a = parse(fname.c_str(), args, nargs, kwnames, false);
  require_known(source, a.path);
  std::vector<ValueGroup> groups = groups_with_values(source, a.path, maximum, true);
  if (groups.empty()) {
    PyErr_Format(PyExc_ValueError,
                 "%s() arg is an empty sequence: no object holds an ordered "
                 "value of '%s'",
                 which, a.path.c_str());
    throw py::PyErrSet{};
  }
  // Of equal values, the one the least object holds, as min() and max() keep
  // the first they meet.
  size_t best = 0;
  for (size_t i = 1; i < groups.size(); ++i)
    if (groups[i].holders.minimum() < groups[best].holders.minimum()) best = i;
  return value_of(groups[best]);
}

}  // namespace kavrel
