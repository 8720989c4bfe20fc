// StrInterner: one append-only store, a writer mutex, counted snapshots.
//
// Why no reclamation scheme is needed: the store is never replaced, only
// appended to, and nothing in it is freed while it lives (entries and tables
// stay put, see mutable_interner.h). A reader therefore needs no reference to
// look a name up; a Snapshot takes one only so that it may outlive the
// interner, and the store is freed when the last of them lets go.
#include "index/core/structures/string_interner/interner.h"

namespace kavrel {

StrInterner::Snapshot::Snapshot(Store* store) : store_(store), view_(&store->names, 0) {
  store_->refs.fetch_add(1, std::memory_order_relaxed);
  view_ = ImmutableInterner(&store_->names, store_->names.size());
}

StrInterner::Snapshot::Snapshot(const Snapshot& other) : store_(other.store_), view_(other.view_) {
  if (store_) store_->refs.fetch_add(1, std::memory_order_relaxed);
}

StrInterner::Snapshot::~Snapshot() {
  if (store_) release(store_);
}

void StrInterner::release(Store* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

StrInterner::StrInterner(MutableInterner::HashFn hash) : store_(new Store(hash)) {
  writer_.set_rank(rank_of(LockRank::InternerWriter));
}

StrInterner::~StrInterner() {
  release(store_);
}

StrInterner::Snapshot StrInterner::load() const {
  return Snapshot(store_);
}

std::optional<uint32_t> StrInterner::find(std::string_view name) const {
  return store_->names.find(name);
}

uint32_t StrInterner::intern(std::string_view name) {
  if (auto id = store_->names.find(name)) return *id;
  auto writer = writer_.lock();
  // Found now if another thread added it since the lookup above.
  return store_->names.intern(name);
}

bool StrInterner::validate(const char** reason) const {
  auto writer = writer_.lock();
  return store_->names.validate(reason);
}

StrInterner& interner() {
  static StrInterner* const instance = new StrInterner();
  return *instance;
}

}  // namespace kavrel
