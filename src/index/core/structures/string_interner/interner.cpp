// StrInterner: lock-free snapshot loads with safe reclamation.
//
// Reclamation scheme. A reader announces itself in `loading_`, loads
// `current_`, takes a reference on what it loaded, then withdraws its
// announcement. A writer swaps the new snapshot in, waits until `loading_` is
// zero, and only then drops the interner's reference to the old snapshot.
//
// Why this is safe (every atomic below is sequentially consistent): if a reader
// loaded the old pointer, its load precedes the writer's exchange in the single
// total order, hence so does its increment of `loading_`. The writer's later
// read of `loading_` therefore sees that increment unless the reader already
// withdrew it, which it does only after its own reference is counted. So when
// the writer drops its reference, every reader that could have seen the old
// pointer holds a reference of its own, and the count cannot reach zero under
// it. Readers that start after the exchange load the new pointer.
#include "index/core/structures/string_interner/interner.h"

#include <thread>

namespace kavrel {

StrInterner::Snapshot::Snapshot(const Snapshot& other) : p_(other.p_) {
  if (p_) p_->refs.fetch_add(1);
}

StrInterner::Snapshot::~Snapshot() {
  if (p_) release(p_);
}

const ImmutableInterner* StrInterner::Snapshot::get() const {
  return p_ ? &p_->value : nullptr;
}

void StrInterner::release(Published* p) {
  if (p->refs.fetch_sub(1) == 1) delete p;
}

StrInterner::StrInterner() : current_(new Published(writer_.unsafe_get().freeze())) {}

StrInterner::~StrInterner() {
  release(current_.load());
}

StrInterner::Snapshot StrInterner::load() const {
  loading_.fetch_add(1);
  Published* p = current_.load();
  p->refs.fetch_add(1);
  loading_.fetch_sub(1);
  return Snapshot(p);
}

uint32_t StrInterner::intern(std::string_view name) {
  {
    Snapshot snap = load();
    if (auto id = snap->get(name)) return *id;
  }
  auto writer = writer_.lock();
  bool added = false;
  uint32_t id = writer->intern(name, &added);
  // A name found in the writer was added by another thread after our snapshot
  // load; that thread published before unlocking, so the current snapshot
  // already holds it and there is nothing to republish.
  if (!added) return id;

  auto* fresh = new Published(writer->freeze());
  Published* old = current_.exchange(fresh);
  while (loading_.load() != 0) std::this_thread::yield();
  release(old);
  return id;  // `writer` unlocks after the new snapshot is visible.
}

StrInterner& INTERNER() {
  static StrInterner* const instance = new StrInterner();
  return *instance;
}

}  // namespace kavrel
