// Member count, membership and the chunked member iterator.
#include "index/interfaces/members.h"

#include <optional>
#include <utility>
#include <vector>

#include "index/interfaces/py_indexable.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/type_object.h"

namespace kavrel {

uint64_t count_members(const MemberSet& set) {
  auto live = set.live.read();
  if (!set.fixed) return live->cardinality();
  auto store = set.items.read();
  // Only when some slot was stored since the view was made are slots read.
  if (store->newest_serial() < set.epoch) {
    // An engine whose objects were added in order and never left holds every
    // identifier between its bounds: the view's own count is then its members'.
    return live->spans(*set.fixed) ? set.fixed->cardinality() : set.fixed->and_cardinality(*live);
  }
  uint64_t n = 0;
  store->for_each_of(Bitmap::and_of(*set.fixed, *live), [&](const StoredRef& item) {
    if (store->stored_at(item.id()) < set.epoch) ++n;
  });
  return n;
}

bool holds_object(const MemberSet& set, PyObject* obj) {
  if (!is_indexable(obj)) return false;
  const uint32_t id = indexable_data(obj).id;
  if (set.fixed && !set.fixed->contains(id)) return false;
  auto live = set.live.read();
  if (!live->contains(id)) return false;
  auto store = set.items.read();
  // A recycled identifier may name another object: the slot must hold this one.
  const StoredRef item = store->find(id);
  return item && item.object() == obj && store->stored_at(id) < set.epoch;
}

namespace {

// Identifiers read per chunk: one short store lock hands out this many objects.
constexpr size_t kChunk = 256;

struct IteratorState {
  std::shared_ptr<const RwLock<Bitmap>> live;
  std::shared_ptr<const RwLock<ItemStore>> items;
  py::Ref owner;
  const Bitmap* fixed = nullptr;
  // Slots stored at or after this serial are skipped (a view's epoch).
  uint64_t epoch = kEveryStoredObject;
  // The largest identifier read so far; the next chunk starts above it.
  std::optional<uint32_t> last;
  bool exhausted = false;
  // Objects read ahead, new references; those at and after `next` are not
  // handed out yet.
  struct Ahead {
    PyObject* obj;
    uint32_t id;
  };
  std::vector<Ahead> buffer;
  size_t next = 0;

  // Releasing may run finalizers that use this iterator: the buffer is taken
  // out first, so they find it empty.
  void drop_buffer() {
    std::vector<Ahead> dropped;
    dropped.swap(buffer);
    const size_t from = std::exchange(next, 0);
    for (size_t i = from; i < dropped.size(); ++i) Py_DECREF(dropped[i].obj);
  }

  // Whether an object read ahead is still a member: the loop body may have
  // removed it (remove_object, reduce) since. Its identifier cannot name
  // another object meanwhile (the buffer keeps the object alive, and with it
  // its identifier), but it may have been stored again after a view's epoch.
  bool still_held(const Ahead& a) const {
    if (!live->read()->contains(a.id)) return false;
    if (epoch == kEveryStoredObject) return true;
    auto store = items->read();
    const StoredRef item = store->find(a.id);
    return item && item.object() == a.obj && store->stored_at(a.id) < epoch;
  }

  void refill() {
    drop_buffer();
    uint32_t chunk[kChunk];
    size_t n = fixed ? fixed->read_after(last, chunk, kChunk)
                     : live->read()->read_after(last, chunk, kChunk);
    if (n == 0) {
      exhausted = true;
      return;
    }
    last = chunk[n - 1];
    std::optional<RwLock<Bitmap>::ReadGuard> current;
    if (fixed) current.emplace(live->read());
    auto store = items->read();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t id = chunk[i];
      if (current && !(*current)->contains(id)) continue;
      const StoredRef item = store->find(id);
      if (!item || store->stored_at(id) >= epoch) continue;
      // The store holds a strong reference, so the object is alive here.
      PyObject* obj = item.object();
      buffer.push_back(Ahead{obj, id});
      Py_INCREF(obj);
    }
  }
};

struct IteratorObject {
  PyObject_HEAD IteratorState state;
};

PyTypeObject* g_type = nullptr;

IteratorState& state_of(PyObject* self) {
  return reinterpret_cast<IteratorObject*>(self)->state;
}

void dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).drop_buffer();
  state_of(self).~IteratorState();
  type->tp_free(self);
  Py_DECREF(type);
}

// The buffered objects and the view are the iterator's own references (an
// object holding an iterator over an index that holds the object is a cycle).
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  IteratorState& s = state_of(self);
  Py_VISIT(s.owner.get());
  for (size_t i = s.next; i < s.buffer.size(); ++i) Py_VISIT(s.buffer[i].obj);
  return 0;
}

// A cleared iterator is exhausted: `fixed` belonged to the view it let go, and
// the store it shares holds references that only its owner reports.
int clear(PyObject* self) noexcept {
  IteratorState& s = state_of(self);
  s.drop_buffer();
  s.exhausted = true;
  s.fixed = nullptr;
  s.live.reset();
  s.items.reset();
  py::Ref owner = std::move(s.owner);
  return 0;
}

PyObject* iternext(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    IteratorState& s = state_of(self);
    for (;;) {
      while (s.next == s.buffer.size()) {
        if (s.exhausted) return nullptr;  // exhausted: no exception set
        s.refill();
      }
      const IteratorState::Ahead a = s.buffer[s.next++];
      if (s.still_held(a)) return a.obj;
      Py_DECREF(a.obj);  // may run a finalizer: the state is consistent by now
    }
  });
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {Py_tp_new, reinterpret_cast<void*>(py::no_constructor)},
    {0, nullptr},
};

PyType_Spec type_definition = {"builtins.ObjectIterator", static_cast<int>(sizeof(IteratorObject)),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

PyObject* iterate_members(std::shared_ptr<const RwLock<Bitmap>> live,
                          std::shared_ptr<const RwLock<ItemStore>> items, PyObject* owner,
                          const Bitmap* fixed, uint64_t epoch) {
  PyTypeObject* type = py::lazy_type(g_type, &type_definition, "ObjectIterator");
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw py::PyErrSet{};
  IteratorState* s = new (&state_of(self)) IteratorState();
  s->live = std::move(live);
  s->items = std::move(items);
  s->owner = py::Ref::borrow(owner);
  s->fixed = fixed;
  s->epoch = epoch;
  return self;
}

}  // namespace kavrel
