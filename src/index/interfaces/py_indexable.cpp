// Indexable: creation, attribute interception, __dir__, __repr__, free list.
//
// Assignment protocol (the order matters):
//   1. classify the value with the GIL held (errors leave everything unchanged);
//   2. take mutation_lock(), keeping the GIL: a free lock is taken at once; a held
//      one is waited for with the GIL released, then tried again with the GIL;
//   3. for every live engine in the object's list: remove the old value, add the
//      new one (the attribute map still holds the old value meanwhile);
//   4. store the new value in the attribute map; release mutation_lock();
//   5. drop the old value's references (the GIL is held throughout, so at once).
// Every change to an attribute map is made with the GIL held (creation, step 4,
// tp_clear), so a reader that holds the GIL sees a stable map without taking
// its lock; engine threads read maps without the GIL and take the lock.
// Deletion follows steps 2 to 5 with removal only: the value leaves every
// index, then the attribute map.
#include "index/interfaces/py_indexable.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "index/core/index.h"
#include "index/core/mutation_lock.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/interfaces/pickling.h"
#include "index/core/objects/pending_assignments.h"
#include "index/interfaces/value_py.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/type_object.h"
#include "sync/fatal_error.h"
#include "sync/writer_reservation.h"

namespace kavrel {

namespace {

// Engines find a stored object's native part at this offset (stored_item.h).
// Set before main() and before any engine exists; the variable it writes is
// constant-initialised, so the order of initialisation cannot undo it.
const bool g_native_part_offset_published = [] {
  set_native_part_offset(offsetof(IndexableObject, data));
  return true;
}();

// Freed plain Indexables kept for reuse: a fixed array, so that pushing on it
// never allocates (a deallocation runs when memory has run out too, as a
// MemoryError unwinds and frees what was built). Guarded by the GIL: only
// tp_new and tp_dealloc touch it.
constexpr size_t kFreeListSlots = 512;
PyObject* g_free_list[kFreeListSlots];
size_t g_free_count = 0;

// Attribute identifiers by name: exact str keys, int values. Guarded by the
// GIL; lives for the process and holds only names the interner already holds
// for the process, so it costs no more than they do. Lookups by an interned
// name object (the usual case) compare pointers and use the cached hash.
PyObject* g_attribute_ids = nullptr;

PyObject* attribute_ids() {
  if (!g_attribute_ids) g_attribute_ids = py::check(PyDict_New());
  return g_attribute_ids;
}

std::string_view utf8_name(PyObject* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (!s) throw py::PyErrSet{};
  return std::string_view(s, static_cast<size_t>(n));
}

// In front of the dict, a direct-mapped cache keyed by the name object's
// address, so that reads by the same name object (interned names in code) skip
// hashing. Each slot holds a strong reference to its name: an address found in
// the cache always belongs to the name stored there. Guarded by the GIL.
struct NameSlot {
  PyObject* name = nullptr;
  uint32_t attr = 0;
};
constexpr size_t kNameSlots = 256;
NameSlot g_name_slots[kNameSlots];

NameSlot& name_slot(PyObject* name) {
  return g_name_slots[(reinterpret_cast<uintptr_t>(name) >> 4) % kNameSlots];
}

void remember_in_slot(PyObject* name, uint32_t attr) {
  NameSlot& slot = name_slot(name);
  Py_XSETREF(slot.name, Py_NewRef(name));
  slot.attr = attr;
}

void remember_attribute(PyObject* name, uint32_t attr) {
  if (!PyUnicode_CheckExact(name)) return;
  py::Ref id = py::Ref::steal(py::check(PyLong_FromUnsignedLong(attr)));
  py::check_status(PyDict_SetItem(attribute_ids(), name, id.get()));
  remember_in_slot(name, attr);
}

std::optional<uint32_t> cached_attribute(PyObject* name) {
  if (const NameSlot& slot = name_slot(name); slot.name == name) return slot.attr;
  if (!PyUnicode_CheckExact(name)) return std::nullopt;
  PyObject* id = PyDict_GetItemWithError(attribute_ids(), name);  // borrowed
  if (!id) {
    if (PyErr_Occurred()) throw py::PyErrSet{};
    return std::nullopt;
  }
  auto attr = static_cast<uint32_t>(PyLong_AsUnsignedLong(id));
  remember_in_slot(name, attr);
  return attr;
}

// The identifier of the str `name`, interning the name when it is new. Throws
// PyErrSet (the encoding error) for text that cannot be encoded.
uint32_t intern_attribute(PyObject* name) {
  if (auto cached = cached_attribute(name)) return *cached;
  uint32_t attr = interner().intern(utf8_name(name));
  remember_attribute(name, attr);
  return attr;
}

// The identifier of the str `name` if the name was ever interned; interns
// nothing. Throws PyErrSet (the encoding error) for text that cannot be encoded.
std::optional<uint32_t> known_attribute(PyObject* name) {
  if (auto cached = cached_attribute(name)) return cached;
  std::optional<uint32_t> attr = interner().find(utf8_name(name));
  if (attr) remember_attribute(name, *attr);
  return attr;
}

// The attribute map of an object, read with the GIL held (see the protocol
// above). FatalError if a writer failed while holding it.
const AttributeMap& attributes_holding_gil(const IndexableData& data) {
  if (data.attributes->is_poisoned())
    fatal(std::string(kAttributesPoison) + ": PoisonError { .. }");
  return data.attributes->unsafe_get();
}

IndexableObject& view_of(PyObject* self) {
  return *reinterpret_cast<IndexableObject*>(self);
}

// Whether traversal has nothing to report for the entry (as
// indexable_traverse decides).
bool untracked_entry(const AttributeEntry& e) {
  return e.object_untracked() || e.form() == EntryForm::NoneValue;
}

// Renews the view after a change to the map. `untracked`, when given, is the
// view's mark as the caller knows it without reading every entry. Requires the
// GIL.
void refresh_view(PyObject* self, std::optional<bool> untracked = std::nullopt) {
  const AttributeMap& map = indexable_data(self).attributes->unsafe_get();
  IndexableObject& view = view_of(self);
  view.view_entries = map.begin();
  if (!untracked) {
    untracked = true;
    for (const AttributeEntry& e : map)
      if (!untracked_entry(e)) {
        untracked = false;
        break;
      }
  }
  view.view_untracked = *untracked;
  view.view_direct = true;
}

// The view's mark after storing an entry of the given kind, when it can be
// told without reading the other entries: false once a tracked object is
// stored; unchanged (true) when an untracked one replaces or joins entries
// that were all untracked (`view_was_untracked`).
std::optional<bool> mark_after_put(bool view_was_untracked, bool stored_untracked) {
  if (!stored_untracked) return false;
  if (view_was_untracked) return true;
  return std::nullopt;
}

// The entry that stores `value` under `attr`. The exact built-in scalars are
// read here; everything else is classified. Requires the GIL; raises as
// classify() does.
AttributeEntry entry_of(uint32_t attr, PyObject* value) {
  PyTypeObject* t = Py_TYPE(value);
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::PyErrSet{};
    if (!overflow) return AttributeEntry::of_int(attr, Py_NewRef(value));
  } else if (t == &PyFloat_Type) {
    return AttributeEntry::of_float(attr, Py_NewRef(value));
  } else if (t == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &n);
    if (!s) throw py::PyErrSet{};
    if (static_cast<size_t>(n) <= AttributeEntry::kMaxInlineStr)
      return AttributeEntry::of_str(attr, Py_NewRef(value), static_cast<size_t>(n));
  } else if (t == &PyBool_Type) {
    return AttributeEntry::of_bool(attr, Py_NewRef(value), value == Py_True);
  } else if (t == &PyTuple_Type && is_scalar_tuple(value)) {
    return AttributeEntry::of_scalar_tuple(attr, Py_NewRef(value));
  }
  return AttributeEntry::of_value(attr, classify(value));
}

// entry_of(), marking the entries that hold an exact built-in scalar (inline,
// or boxed as a big int or a long str, whose box holds no other reference):
// the collector never tracks those objects.
AttributeEntry stored_entry(uint32_t attr, PyObject* value) {
  AttributeEntry e = entry_of(attr, value);
  PyTypeObject* t = Py_TYPE(value);
  if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type)
    e.mark_object_untracked();
  return e;
}

// A new reference to the entry's value as attribute reads return it: the
// stored object itself where Python sees the same type, converted where the
// type must change (NumPy scalars read back as built-in scalars).
PyObject* entry_to_python(const AttributeEntry& e) {
  if (e.object_untracked()) return Py_NewRef(e.object());
  if (e.form() == EntryForm::Boxed) {
    // Only NumPy scalars are converted (see value_to_python): the box is read
    // for those alone.
    PyObject* source = e.object();
    if (std::strncmp(Py_TYPE(source)->tp_name, "numpy.", 6) != 0) return Py_NewRef(source);
    return value_to_python(e.boxed(), source);
  }
  // The int, float and str forms hold exact built-ins only (marked above);
  // a bool held by its truth may be a NumPy bool, read back as a built-in.
  PyObject* source = e.object();
  if (e.form() == EntryForm::Bool && std::strncmp(Py_TYPE(source)->tp_name, "numpy.", 6) == 0)
    return Py_NewRef(e.as_bool() ? Py_True : Py_False);
  return Py_NewRef(source);
}

// A frozen dataclass's __init__ sets its fields with object.__setattr__, which
// the interpreter refuses on a class with a setattro of its own ("can't apply
// this __setattr__"); such a class could never be constructed, so creation
// fails early and says why. The lookup goes through the type's attribute
// cache, so other classes pay next to nothing.
void refuse_frozen_dataclass(PyTypeObject* type) {
  static PyObject* key = PyUnicode_InternFromString("__dataclass_params__");
  if (!key) throw py::PyErrSet{};
  PyObject* params = _PyType_Lookup(type, key);  // borrowed
  if (!params) return;
  py::Ref frozen = py::Ref::steal(PyObject_GetAttrString(params, "frozen"));
  if (!frozen) {
    PyErr_Clear();
    return;
  }
  if (PyObject_IsTrue(frozen.get()) != 1) return;
  PyErr_Format(PyExc_TypeError,
               "cannot create '%s' object: a frozen dataclass cannot derive from Indexable (its "
               "__init__ sets fields with object.__setattr__, which cannot write an Indexable's "
               "attributes); use @dataclass without frozen=True",
               _PyType_Name(type));
  throw py::PyErrSet{};
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value);

// The descriptor that handles assignment and deletion of `name` on instances
// of `type` as on any Python class (a property, any object with __set__), or
// null (borrowed). Member descriptors (__slots__ entries, as
// @dataclass(slots=True) makes them) are not among them: those names are
// stored in the attribute map, where queries find them, and the slot itself
// stays empty. The lookup goes through the interpreter's type attribute cache,
// keyed by the type's version, which any change to the class or its bases
// renews: a hit is a few loads, so plain assignments pay next to nothing.
PyObject* class_setter(PyTypeObject* type, PyObject* name) {
  PyObject* descr = _PyType_Lookup(type, name);
  if (!descr) return nullptr;
  PyTypeObject* kind = Py_TYPE(descr);
  if (!kind->tp_descr_set || kind == &PyMemberDescr_Type) return nullptr;
  return descr;
}

// Assignment (or deletion, `value` null) through such a descriptor, as
// object.__setattr__ does it.
int set_through(PyObject* descr, PyObject* self, PyObject* value) {
  py::Ref held = py::Ref::borrow(descr);  // the setter may replace the class attribute
  return Py_TYPE(descr)->tp_descr_set(descr, self, value);
}

PyObject* indexable_new(PyTypeObject* type, PyObject* /*args*/, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    if (type != indexable_type()) refuse_frozen_dataclass(type);
    if (kwargs && !PyDict_Check(kwargs)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(kwargs, "PyDict").c_str());
      py::reraise_arg_error("kwargs");
    }
    // Keywords are assigned in order, as setattr() would assign them. Those of
    // a class without a __setattr__ of its own, up to the first name a class
    // descriptor handles, go straight into the new map: storing them there is
    // exactly what assignment would do, at the cost of one map. From that name
    // on, each goes through setattr() once the object exists (a setter may read
    // or overwrite what the keywords before it stored).
    AttributeMap attributes;
    Py_ssize_t pos = 0;
    Py_ssize_t first_assigned = -1;  // dictionary position of the first deferred keyword
    if (kwargs) {
      attributes.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
      const bool direct = type->tp_setattro == indexable_setattro;
      Py_ssize_t before = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
          before = pos;
          continue;
        }
        if (!direct || class_setter(type, key)) {
          first_assigned = before;
          break;
        }
        // A name that cannot be encoded raises UnicodeEncodeError, as setattr does.
        attributes.put(stored_entry(intern_attribute(key), value));
        before = pos;
      }
    }
    IndexableData data = IndexableData::fresh(std::move(attributes));
    PyObject* self;
    if (type == indexable_type() && g_free_count > 0) {
      self = g_free_list[--g_free_count];
      PyObject_Init(self, type);
    } else {
      self = type->tp_alloc(type, 0);
      if (!self) throw py::PyErrSet{};
    }
    new (&indexable_data(self)) IndexableData(std::move(data));
    refresh_view(self);
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    if (first_assigned < 0) return self;
    py::Ref made = py::Ref::steal(self);
    // The keywords are a dictionary of this call's own, which the setters
    // cannot reach; it is walked from the deferred position on.
    Py_ssize_t next = first_assigned;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &next, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      py::check_status(PyObject_SetAttr(self, key, value));
    }
    return made.release();
  });
}

void indexable_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  // Giving back the identifier may throw (and catches); a thread that has no
  // exception state and no memory to make one keeps the identifier from reuse
  // instead, which is safe: it is never handed out twice.
  if (!py::prepare_thread(/*quietly=*/true)) indexable_data(self).owns_id = false;
  // Releasing the attribute values may release objects that hold further
  // objects (a linked chain); the trashcan bounds that recursion.
  Py_TRASHCAN_BEGIN(self, indexable_dealloc) PyTypeObject* type = Py_TYPE(self);
  indexable_data(self).~IndexableData();
  if (type == indexable_type() && g_free_count < kFreeListSlots) {
    g_free_list[g_free_count++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// Garbage collection. Attribute values may hold the object itself or objects
// that point back to it, so Indexable takes part in cycle collection. Every
// Python reference held by a value in the object's attribute map is reported,
// whoever else shares its handle: what the object reports must depend only on
// what it holds, because engine threads copy and drop handles without the GIL,
// between the collector's passes. Reporting a shared handle is sound because
// engines hold copies of an object's values only while they hold the object
// itself (directly, or as the child of an object they hold): the object is then
// reachable, and so is everything it reports.
// Never throws: an exception must not unwind into the collector.
int indexable_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  // Writers of the map hold the GIL, as the collector does: no lock needed.
  // Built-in scalars cannot hold references, so they are not reported (those
  // stored inline are passed by on the entry's mark, without reading the
  // object); the other objects held as numbers or strings (enum members,
  // decimals) are.
  // The view, when usable, saves a visit to the shared block, and its mark a
  // read of the entries when none of them is to be reported.
  IndexableData& data = indexable_data(self);
  const IndexableObject& view = view_of(self);
  if (view.view_direct && view.view_untracked) return 0;
  const AttributeEntry *begin, *end;
  if (view.view_direct) {
    begin = view.view_entries;
    end = view.view_entries + AttributeMap::size_of(view.view_entries);
  } else {
    if (!data.attributes || data.attributes->is_poisoned()) return 0;
    begin = data.attributes->unsafe_get().begin();
    end = data.attributes->unsafe_get().end();
  }
  for (const AttributeEntry* p = begin; p != end; ++p) {
    const AttributeEntry& e = *p;
    if (e.object_untracked()) continue;
    switch (e.form()) {
      case EntryForm::Unknown:
      case EntryForm::ScalarTuple:
        Py_VISIT(e.object());
        break;
      case EntryForm::Boxed: {
        // The box holds the object's reference and the others; a box that
        // refers only to the object (or to nothing else the collector
        // follows) is visited as the object alone, without walking the value.
        uint8_t more = e.boxed_object_references();
        if (more == AttributeEntry::kVisitBox) {
          if (int result = visit_value_references(e.boxed(), visit, arg)) return result;
        } else {
          for (uint8_t i = 0; i <= more; ++i) Py_VISIT(e.object());
        }
        break;
      }
      case EntryForm::NoneValue:
        break;
      default: {
        PyTypeObject* t = Py_TYPE(e.object());
        if (t != &PyLong_Type && t != &PyFloat_Type && t != &PyUnicode_Type && t != &PyBool_Type)
          Py_VISIT(e.object());
        break;
      }
    }
  }
  return 0;
}

// Never throws (see indexable_traverse). A poisoned map is left alone: its
// values may be half-changed, and the object keeps them until it dies.
int indexable_clear(PyObject* self) noexcept {
  IndexableData& data = indexable_data(self);
  if (!data.attributes || data.attributes->is_poisoned()) return 0;
  AttributeMap dropped;  // released after the unlock, with the GIL held
  {
    auto map = data.attributes->lock_for_collector();
    std::swap(*map, dropped);
  }
  refresh_view(self);
  return 0;
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::boundary([&]() -> PyObject* {
    if (!PyUnicode_Check(name)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(name, "PyString").c_str());
      py::reraise_arg_error("name");
    }
    try {
      // The usual read names its attribute by a name object the name cache
      // holds; that hit is taken here, the identifier kept in a register (an
      // optional built in memory and read back whole stalls every read).
      uint32_t attr = 0;
      bool known = false;
      if (const NameSlot& slot = name_slot(name); slot.name == name) {
        attr = slot.attr;
        known = true;
      } else {
        std::optional<uint32_t> found;
        try {
          found = known_attribute(name);
        } catch (const py::PyErrSet&) {
          PyErr_Clear();
          py::raise(PyExc_AttributeError, "Invalid attribute name");
        }
        if (found) {
          attr = *found;
          known = true;
        }
      }
      if (known) {
        const IndexableObject& view = view_of(self);
        const AttributeEntry* e = view.view_direct
                                      ? AttributeMap::find_in(view.view_entries, attr)
                                      : attributes_holding_gil(indexable_data(self)).find(attr);
        if (e) return entry_to_python(*e);
      }
      if (!_PyType_Lookup(Py_TYPE(self), name))
        return py::check(PyObject_GenericGetAttr(self, name));
    } catch (const py::PyErrSet&) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, name);
      }
      throw;
    }
    // Something the class defines under this name (a property): an
    // AttributeError its getter raises names what was really missing, and is
    // kept as raised.
    return py::check(PyObject_GenericGetAttr(self, name));
  });
}

// mutation_lock(), taken while this thread keeps the GIL. The lock's holders
// never wait for the GIL, so waiting for it with the GIL released and trying
// again with the GIL cannot deadlock; a free lock costs no GIL round trip.
// While this thread waits, writers without the GIL hold back (WriterQueue),
// so the freed lock is still free when it tries again, but for another
// assignment (which holds the GIL, so finishes first) and the one writer that
// may already be waiting on the lock itself.
Mutex<MutationToken>::Guard lock_mutation_holding_gil() {
  for (;;) {
    if (auto guard = mutation_lock().try_lock()) return std::move(*guard);
    writer_queue().assignment_waits();
    struct Done {
      ~Done() { writer_queue().assignment_done(); }
    } done;
    {
      py::GilRelease nogil;
      mutation_lock().lock().unlock();
    }
    if (auto guard = mutation_lock().try_lock()) return std::move(*guard);
  }
}

// What an assignment or deletion holds while it changes the engines and the
// attribute map: mutation_lock() and its claims on every engine lock it may write.
struct AssignmentHold {
  Mutex<MutationToken>::Guard mutation;
  WriterReservation claims;
  const MutationToken& token() const { return *mutation; }
};

// mutation_lock() and the claims for changing attribute `attr` of `self` to
// `entry`'s value (null: deleting it), taken while this thread keeps the GIL, which
// it must not keep while it waits for any lock. When a claimed lock is held
// (a query outside the GIL reading the value index), everything is let go:
// the claims, mutation_lock(), then the GIL; the thread waits for that lock
// alone, keeping its claim on it so that readers step aside at their next
// safe point and stay aside (a bounded time, sync/rw_lock.h) while the GIL
// comes back, and starts over. The claim kept is dropped once the next round
// has claimed everything.
AssignmentHold hold_for_assignment(PyObject* self, uint32_t attr, const AttributeEntry* entry) {
  IndexableData& data = indexable_data(self);
  std::optional<WriterReservation::Claim> waited;
  struct DropWaited {
    std::optional<WriterReservation::Claim>& claim;
    ~DropWaited() {
      if (claim) claim->lock->release_reservation();
    }
  } drop{waited};
  for (;;) {
    auto guard = lock_mutation_holding_gil();
    if (pending_assignments().any() && pending_assignments().find(data.id)) {
      // A large change of this object is between its two holds
      // (index/core/objects/pending_assignments.h): after it, waiting without the GIL.
      const uint32_t seen = pending_assignments().generation();
      guard.unlock();
      if (waited) {
        waited->lock->release_reservation();
        waited.reset();
      }
      py::GilRelease nogil;
      pending_assignments().wait_for_change(seen);
      continue;
    }
    WriterReservation claims;
    bool all = true;
    // With no other thread outside the GIL, no thread holds an engine lock
    // and none can take one while this thread keeps the GIL: nothing to claim.
    if (data.maybe_indexed() && py::others_outside_gil()) {
      // Only holders of mutation_lock() and the GIL change the map: the value
      // read here is the one the assignment replaces.
      const AttributeEntry* current = attributes_holding_gil(data).find(attr);
      std::optional<PyValue> old, value;
      if (current) old.emplace(current->value());
      if (entry) value.emplace(entry->value());
      all = IndexAPI::claim_for_assignment(claims, data, attr, old ? &*old : nullptr,
                                           value ? &*value : nullptr);
    }
    if (waited) {
      waited->lock->release_reservation();
      waited.reset();
    }
    if (all) return AssignmentHold{std::move(guard), std::move(claims)};
    waited.emplace(claims.take_last());
    claims.release();
    guard.unlock();
    py::GilRelease nogil;
    waited->lock->wait_until_free();
  }
}

// Step 4 of an assignment: the map takes `entry`, after the engines took its
// value over `old` when `in_engines`. Returns the entry the map held before.
// Requires the GIL and mutation_lock().
std::optional<AttributeEntry> put_in_map(const MutationToken& token, PyObject* self,
                                         AttributeEntry&& entry, const PyValue* old,
                                         bool in_engines) {
  IndexableData& data = indexable_data(self);
  // Readers go to the map (and see its poison) unless the change completes.
  IndexableObject& view = view_of(self);
  const bool was_untracked = view.view_direct && view.view_untracked;
  const bool stored_untracked = untracked_entry(entry);
  view.view_direct = false;
  std::optional<AttributeEntry> replaced;
  try {
    auto map = data.attributes->lock(kAttributesPoison);
    replaced = map->put(std::move(entry));
  } catch (const std::bad_alloc&) {
    // A new attribute that the map has no room for: the map is as it was (and
    // `entry` still whole), so the engines go back to what it holds.
    if (in_engines) IndexAPI::unassign_in_engines(token, data, entry.attr(), old, entry.value());
    refresh_view(self);
    throw;
  }
  refresh_view(self, mark_after_put(was_untracked, stored_untracked));
  return replaced;
}

// Deletion's step 4: the map's entry of `attr` out. Requires the GIL and
// mutation_lock().
std::optional<AttributeEntry> take_from_map(PyObject* self, uint32_t attr) {
  IndexableData& data = indexable_data(self);
  IndexableObject& view = view_of(self);  // as in put_in_map
  const bool was_untracked = view.view_direct && view.view_untracked;
  view.view_direct = false;
  std::optional<AttributeEntry> taken;
  {
    auto map = data.attributes->lock(kAttributesPoison);
    try {
      taken = map->take(attr);
    } catch (const std::bad_alloc&) {
      // A large map lost the entry but could not rebuild its position table,
      // and the engines no longer hold the value: neither can be trusted (the
      // FatalError unwinding through the map's guard poisons the map).
      mutation_lock().poison();
      fatal("out of memory in the middle of a deletion; the indexes can no longer be trusted");
    }
  }
  // Removing an entry never adds one to report.
  refresh_view(self, was_untracked ? std::optional<bool>(true) : std::nullopt);
  return taken;
}

// Steps 3 and 4 of the protocol; returns the entry the map held before.
// Requires the GIL and mutation_lock(), and a DeferDecrefScope: engine code drops
// references under its own locks.
std::optional<AttributeEntry> assign_locked(const MutationToken& token, PyObject* self,
                                            AttributeEntry&& entry) {
  IndexableData& data = indexable_data(self);
  // Only holders of mutation_lock() and the GIL change the map, so the current
  // value stays in place while the engines are updated. An object in no engine
  // needs no engine values at all.
  std::optional<PyValue> old;
  bool in_engines = false;
  if (data.maybe_indexed()) {
    const AttributeEntry* current = attributes_holding_gil(data).find(entry.attr());
    if (current) old.emplace(current->value());
    IndexAPI::assign_in_engines(token, data, entry.attr(), old ? &*old : nullptr, entry.value());
    in_engines = true;
  }
  return put_in_map(token, self, std::move(entry), old ? &*old : nullptr, in_engines);
}

// Deletion's steps 3 and 4; returns the entry taken out of the map, nothing
// when the map does not hold `attr`. Same requirements as assign_locked.
std::optional<AttributeEntry> delete_locked(const MutationToken& token, PyObject* self,
                                            uint32_t attr) {
  IndexableData& data = indexable_data(self);
  const AttributeEntry* current = attributes_holding_gil(data).find(attr);
  if (!current) return std::nullopt;
  if (data.maybe_indexed()) {
    PyValue old = current->value();
    for (const auto& engine : data.live_indexes()) engine->remove_index(token, data.id, attr, old);
  }
  return take_from_map(self, attr);
}

// Containers from this many elements are assigned (or replaced) with the
// engine work done without the GIL: it then costs more than handing the GIL
// over and taking it back (milliseconds against microseconds).
constexpr size_t kHeavyElements = 4096;

bool heavy(const AttributeEntry* e) {
  if (!e || e->form() != EntryForm::Boxed) return false;
  const PyValue& v = e->boxed();
  if (v.kind() != ValueKind::Iterable) return false;
  const auto& elements = v.as_iterable().elements;
  return elements && elements->size() >= kHeavyElements;
}

// An assignment of `entry` (null: the deletion of `attr`) to an indexed
// object in two holds of mutation_lock() (index/core/objects/pending_assignments.h): the
// engines without the GIL, then the map with it. False for a deletion of an
// attribute the map does not hold (nothing changed). The engine part fails as
// a whole (OverflowFailure, bad_alloc: the engines hold the old value again),
// before the map changes. The entry replaced is dropped without the GIL: its
// references are queued and released in slices, with other threads running
// between them (python/gil.h). Requires the GIL; releases it meanwhile.
bool change_outside_gil(PyObject* self, uint32_t attr, AttributeEntry* entry) {
  IndexableData& data = indexable_data(self);
  PendingAssignments& pending_list = pending_assignments();
  PendingAssignment pending{self, data.id, attr, std::nullopt};
  if (entry) pending.value.emplace(entry->value());
  std::optional<PyValue> old;
  bool listed = false;
  std::exception_ptr failure;
  {
    py::GilRelease nogil;
    try {
      for (;;) {
        // The writer is announced before it takes mutation_lock(), as every
        // writer that holds engine locks without the GIL (quick_read_gate.h).
        QuickReadGate::Writer announced;
        QueuedWriter queued;
        auto guard = mutation_lock().lock();
        queued.leave();
        if (pending_list.any() && pending_list.find(data.id)) {
          // Another change of this object is between its two holds: after it.
          const uint32_t seen = pending_list.generation();
          guard.unlock();
          pending_list.wait_for_change(seen);
          continue;
        }
        const MutationToken& token = *guard;
        {
          // Map writers hold mutation_lock(): the value read is the current one.
          auto map = data.attributes->lock(kAttributesPoison);
          const AttributeEntry* current = map->find(attr);
          if (current) old.emplace(current->value());
          // Room first, so that the map's part cannot fail for want of it.
          if (entry && !current) map->reserve(map->size() + 1);
        }
        if (!entry && !old) break;
        pending_list.add(&pending);
        listed = true;
        try {
          if (entry) {
            IndexAPI::assign_in_engines(token, data, attr, old ? &*old : nullptr, *pending.value);
          } else {
            for (const auto& engine : data.live_indexes())
              engine->remove_index(token, data.id, attr, *old);
          }
        } catch (...) {
          pending_list.remove(&pending);
          listed = false;
          throw;
        }
        break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!listed) return false;
  std::optional<AttributeEntry> replaced;
  {
    // The map's part, as a short assignment takes mutation_lock(); no other
    // change of this object runs meanwhile (it waits for the entry to leave).
    py::DeferDecrefScope defer;
    auto guard = lock_mutation_holding_gil();
    struct Unlist {
      PendingAssignments& list;
      PendingAssignment* entry;
      ~Unlist() { list.remove(entry); }
    } unlist{pending_list, &pending};
    if (!entry) {
      replaced = take_from_map(self, attr);
    } else {
      replaced = put_in_map(*guard, self, std::move(*entry), old ? &*old : nullptr, true);
    }
  }
  py::GilRelease nogil;
  replaced.reset();
  old.reset();
  pending.value.reset();
  return true;
}

}  // namespace

void finish_pending_in_forked_child() noexcept {
  py::DeferDecrefScope defer;
  for (PendingAssignment* p : pending_assignments().take_all_in_forked_child()) {
    PyObject* self = static_cast<PyObject*>(p->self);
    try {
      if (p->value) {
        put_in_map(*mutation_lock().lock(), self, AttributeEntry::of_value(p->attr, *p->value),
                   nullptr, false);
      } else {
        take_from_map(self, p->attr);
      }
    } catch (...) {
      mutation_lock().poison();
    }
  }
}

namespace {

// `del obj.name`. A name the attribute map does not hold goes to the generic
// deletion: an instance dictionary entry of a derived class, or AttributeError.
int delete_attribute(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(name, "PyString").c_str());
    py::reraise_arg_error("name");
  }
  std::optional<AttributeEntry> taken;  // released below, with the GIL, outside every lock
  if (std::optional<uint32_t> attr = known_attribute(name)) {
    IndexableData& data = indexable_data(self);
    if (data.maybe_indexed() && heavy(attributes_holding_gil(data).find(*attr))) {
      if (change_outside_gil(self, *attr, nullptr)) return 0;
    } else {
      py::DeferDecrefScope defer;
      AssignmentHold hold = hold_for_assignment(self, *attr, nullptr);
      taken = delete_locked(hold.token(), self, *attr);
    }
  }
  if (!taken) {
    py::check_status(PyObject_GenericSetAttr(self, name, nullptr));
    return 0;
  }
  taken.reset();
  return 0;
}

// Reads take the attribute map first, without asking the class: a value the
// map holds under a name the class gives a data descriptor (stored before the
// class defined it, or before the object's class changed) would hide the
// descriptor. The first assignment or deletion through the descriptor drops
// that value, from the map and every index, so that from then on the object
// reads as any Python object would.
void drop_shadowed(PyObject* self, PyObject* name) {
  std::optional<uint32_t> attr = known_attribute(name);
  if (!attr || !attributes_holding_gil(indexable_data(self)).find(*attr)) return;
  std::optional<AttributeEntry> taken;  // released below, with the GIL, outside every lock
  {
    py::DeferDecrefScope defer;
    AssignmentHold hold = hold_for_assignment(self, *attr, nullptr);
    taken = delete_locked(hold.token(), self, *attr);
  }
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::boundary_int([&]() -> int {
    if (!PyUnicode_Check(name)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(name, "PyString").c_str());
      py::reraise_arg_error("name");
    }
    // A data descriptor of the class decides, as on every Python class: a
    // property's setter or deleter runs (what it stores through self._x = ...
    // comes back here as `_x`), or raises its own AttributeError.
    if (PyObject* descr = class_setter(Py_TYPE(self), name)) {
      py::check_status(set_through(descr, self, value));
      drop_shadowed(self, name);
      return 0;
    }
    if (!value) return delete_attribute(self, name);
    uint32_t attr = intern_attribute(name);
    AttributeEntry entry = stored_entry(attr, value);
    std::optional<AttributeEntry> replaced;  // released below, with the GIL, outside every lock
    IndexableData& data = indexable_data(self);
    if (data.maybe_indexed() && (heavy(&entry) || heavy(attributes_holding_gil(data).find(attr)))) {
      change_outside_gil(self, attr, &entry);
    } else {
      py::DeferDecrefScope defer;
      AssignmentHold hold = hold_for_assignment(self, attr, &entry);
      replaced = assign_locked(hold.token(), self, std::move(entry));
    }
    replaced.reset();
    return 0;
  });
}

PyObject* indexable_dir(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    std::vector<uint32_t> ids;
    {
      auto map = indexable_data(self).attributes->lock(kAttributesPoison);
      for (const AttributeEntry& e : *map) ids.push_back(e.attr());
    }
    auto snapshot = interner().load();
    py::Ref out = py::Ref::steal(py::check(PyList_New(0)));
    for (uint32_t id : ids) {
      std::string_view name = snapshot->name(id);
      py::Ref s = py::Ref::steal(py::check(
          PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
      py::check_status(PyList_Append(out.get(), s.get()));
    }
    py::Ref builtins = py::Ref::steal(py::check(PyImport_ImportModule("builtins")));
    py::Ref object = py::Ref::steal(py::check(PyObject_GetAttrString(builtins.get(), "object")));
    py::Ref dir =
        py::Ref::steal(py::check(PyObject_CallMethod(object.get(), "__dir__", "O", self)));
    if (!PyList_Check(dir.get())) py::raise_cannot_convert(dir.get(), "PyList");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dir.get()); ++i)
      py::check_status(PyList_Append(out.get(), PyList_GET_ITEM(dir.get(), i)));
    return out.release();
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    size_t n = indexable_data(self).attributes->lock(kAttributesPoison)->size();
    return py::check(PyUnicode_FromFormat("<Indexable with %zu attributes>", n));
  });
}

PyMethodDef indexable_methods[] = {
    {"__dir__", indexable_dir, METH_NOARGS,
     "__dir__($self, /)\n--\n\n"
     "The attribute names of the object, then the usual listing of its class."},
    {"__reduce__", indexable_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickles as the class and the attribute values; the copy is in no index."},
    {"__getstate__", indexable_getstate, METH_NOARGS, nullptr},
    {"__setstate__", indexable_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot indexable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_methods, indexable_methods},
    {Py_tp_doc,
     const_cast<char*>(
         "Indexable(*_args, **kwargs)\n--\n\n"
         "Base class of the objects an `Index` can hold.\n"
         "\n"
         "Keyword arguments become attributes: `Indexable(name=\"Ann\", age=31)`. Positional\n"
         "arguments are ignored (so a subclass may define an `__init__` of its own). Attributes\n"
         "live in the object's own attribute map, not in an instance dictionary; every\n"
         "assignment and deletion updates every index that holds the object.")},
    {0, nullptr},
};

PyType_Spec indexable_definition = {
    "builtins.Indexable",
    static_cast<int>(sizeof(IndexableObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    indexable_slots,
};

}  // namespace

PyTypeObject* indexable_type() {
  static PyTypeObject* type = nullptr;
  return py::lazy_type(type, &indexable_definition, "Indexable");
}

bool is_indexable(PyObject* obj) {
  return PyObject_TypeCheck(obj, indexable_type());
}

std::vector<std::pair<uint32_t, py::Ref>> attribute_values(PyObject* self) {
  const AttributeMap& map = attributes_holding_gil(indexable_data(self));
  std::vector<std::pair<uint32_t, py::Ref>> out;
  out.reserve(map.size());
  // Conversion (NumPy scalars only) runs no code that could change the map.
  for (const AttributeEntry& e : map)
    out.emplace_back(e.attr(), py::Ref::steal(entry_to_python(e)));
  return out;
}

}  // namespace kavrel
