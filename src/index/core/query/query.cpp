// QueryMap insertion, removal, union and narrowing.
#include "index/core/query/query.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include "index/core/mutation_lock.h"

namespace kavrel {

NumKey numeric_key(const PyValue& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      return NumKey::of_int(v.as_int());
    case ValueKind::BigInt:
      return NumKey{v.as_big().key_hi, v.as_big().key_lo};
    default:
      return NumKey::of_double(v.as_float());
  }
}

namespace {
// Armed by test_hooks::fail_element_insert_after: elements still to go in
// before one fails; negative when disarmed.
std::atomic<int64_t> g_fail_elements_after{-1};

void count_element_for_tests() {
  if (g_fail_elements_after.load(std::memory_order_relaxed) < 0) return;
  if (g_fail_elements_after.fetch_sub(1) == 0) throw std::bad_alloc();
}

}  // namespace

namespace test_hooks {
void fail_element_insert_after(int64_t n) {
  g_fail_elements_after.store(n < 0 ? -1 : n);
}
}  // namespace test_hooks

std::shared_ptr<QueryMap> QueryMap::create() {
  auto qm = std::make_shared<QueryMap>();
  qm->positional_.set_rank(engine_rank(LockRank::VPositional, 0));
  qm->numeric_.set_rank(engine_rank(LockRank::VNumeric, 0));
  qm->boolean_.set_rank(engine_rank(LockRank::VBoolean, 0));
  qm->numbers_.set_rank(engine_rank(LockRank::VNumbers, 0));
  qm->strings_.set_rank(engine_rank(LockRank::VStrings, 0));
  qm->keyed_.set_rank(engine_rank(LockRank::VKeyed, 0));
  qm->inexact_numbers_.set_rank(engine_rank(LockRank::VInexact, 0));
  qm->unknown_ids_.set_rank(engine_rank(LockRank::VUnknown, 0));
  qm->relation_.set_rank(engine_rank(LockRank::VRelation, 0));
  qm->elements_.set_rank(engine_rank(LockRank::VElements, 0));
  return qm;
}

// ---------------------------------------------------------------- insertion

namespace {
// Adds (key, id) to a value index's postings: through `held` when a writer
// holds them, else under their own lock. A bulk writer's `batch` is merged in
// whenever it reaches half the distinct keys: each merge rewrites every entry,
// so of n near-unique keys about 3n entries are written in all (an eighth
// would write 9n), and the batch never holds more than a third of the keys. While the postings have
// few keys (a cache-resident search, likely to hit) a known key is found in place instead, so
// attributes with few values never fill the batch.
constexpr size_t kProbeBelow = 4096;
template <typename Postings, typename Key>
void add_held_posting(Postings& held, typename Postings::Batch* batch, const Key& key,
                      uint32_t id) {
  if (!batch) {
    held.add(key, id);
  } else if (held.distinct() >= kProbeBelow || !held.add_if_present(key, id)) {
    batch->emplace_back(key, id);
    if (batch->size() >= std::max(kProbeBelow, held.distinct() / 2)) held.add_batch(*batch);
  }
}
template <typename Postings, typename Key>
void add_posting(RwLock<Postings>& own, Postings* held, typename Postings::Batch* batch,
                 const Key& key, uint32_t id) {
  if (!held) {
    own.write()->add(key, id);
  } else {
    add_held_posting(*held, batch, key, id);
  }
}
// A numeric element for `owner`: straight in, or through a bulk writer's
// batch, merged whenever it reaches half the pairs held (see add_posting).
void add_number_element(ContainerElements& elements, NumberElements::Batch* batch,
                        const NumKey& key, uint32_t owner) {
  if (!batch) {
    elements.numbers.add(key, owner);
    return;
  }
  batch->emplace_back(key, owner);
  if (batch->size() >= std::max(kProbeBelow, elements.numbers.size() / 2))
    elements.numbers.add_batch(*batch);
}
}  // namespace

namespace {
// Calls f(element) for every element of `it` at any depth, containers
// flattened, with a stack of its own as deep as the value is nested, without
// native recursion.
template <typename F>
void for_each_element(const IterableValue& it, F&& f) {
  struct Level {
    const std::vector<PyValue>* elements;
    size_t next;
  };
  std::vector<Level> open;
  if (it.elements) open.push_back(Level{it.elements.get(), 0});
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.elements->size()) {
      open.pop_back();
      continue;
    }
    const PyValue& e = (*level.elements)[level.next++];
    if (e.kind() == ValueKind::Iterable) {
      if (e.as_iterable().elements) open.push_back(Level{e.as_iterable().elements.get(), 0});
      continue;
    }
    f(e);
  }
}

// The elements held in `elements` or `keyed`: all but Unknown and NaN
// elements (they equal nothing) and objects (held by the relation).
bool held_as_element(const PyValue& e) {
  return e.kind() != ValueKind::Unknown && e.kind() != ValueKind::Ind && !e.is_nan();
}
}  // namespace

namespace {
// Room for one more element, growing geometrically.
void make_room(std::vector<uint32_t>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}
}  // namespace

void QueryMap::link_children(const PyValue& value, uint32_t owner, RefChanges& refs) {
  auto link = [&](const PyValue& e) {
    if (e.kind() != ValueKind::Ind) return;
    const uint32_t child = e.as_ind().id();
    // Room first, so that a link made is always recorded for the undo.
    make_room(refs.linked);
    if (!relation_.write()->link(child, owner)) return;
    refs.linked.push_back(child);
    if (refs.held && (refs.held->contains(child) || !refs.queued.add_checked(child))) return;
    refs.reached.push_back(e.as_ind());
  };
  if (value.kind() == ValueKind::Iterable) {
    for_each_element(value.as_iterable(), link);
  } else {
    link(value);
  }
}

void QueryMap::unlink_children(const PyValue& value, uint32_t owner, RefChanges& refs) {
  auto unlink = [&](const PyValue& e) {
    if (e.kind() != ValueKind::Ind) return;
    const uint32_t child = e.as_ind().id();
    make_room(refs.unlinked);
    if (relation_.write()->unlink(child, owner)) refs.unlinked.push_back(child);
  };
  if (value.kind() == ValueKind::Iterable) {
    for_each_element(value.as_iterable(), unlink);
  } else {
    unlink(value);
  }
}

void QueryMap::insert(const MutationToken&, const PyValue& value, uint32_t id, RefChanges& refs,
                      const HeldStructures& held) {
  const size_t linked_before = refs.linked.size();
  const size_t reached_before = refs.reached.size();
  auto undo_links = [&]() noexcept {
    // Links are the first thing an insertion makes; taking them out needs no
    // memory (a holder set only shrinks), and a failed shrink keeps the
    // link, which the caller's own undo of the object then takes.
    for (size_t i = refs.linked.size(); i > linked_before; --i) {
      try {
        relation_.write()->unlink(refs.linked[i - 1], id);
      } catch (...) {
      }
    }
    refs.linked.resize(linked_before);
    refs.reached.resize(reached_before);
  };
  try {
    link_children(value, id, refs);
  } catch (...) {
    undo_links();
    throw;
  }
  if (value.kind() != ValueKind::Iterable) {
    if (value.kind() != ValueKind::Ind) {
      try {
        insert_element(value, id, held);
      } catch (...) {
        undo_links();
        throw;
      }
    }
    return;
  }
  try {
    insert_elements(value.as_iterable(), id, held);
  } catch (...) {
    // Under a bulk writer the links stay with the elements that went in.
    if (!held.elements) undo_links();
    throw;
  }
}

void QueryMap::insert_element(const PyValue& value, uint32_t id, const HeldStructures& held) {
  if (value.is_nan()) {
    // No comparison with a NaN is true, so it is held like an unknown value:
    // its holder is recorded, no query finds it.
    unknown_ids_.write()->add(id);
    return;
  }
  // An element is in all of its structures or in none: a failure after the
  // first takes out what went in (a removal needs no memory), so an undo
  // never meets half an element.
  if (value.is_inexact_number()) inexact_numbers_.write()->insert_or_assign(id, value.as_big());
  switch (value.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      NumKey key = numeric_key(value);
      try {
        if (held.numeric) {
          held.numeric->insert(id, key);
        } else {
          numeric_.write()->insert(id, key);
        }
      } catch (...) {
        if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
        throw;
      }
      try {
        add_posting(numbers_, held.numbers, held.number_batch, key, id);
      } catch (...) {
        if (held.numeric) {
          held.numeric->remove(id, key);
        } else {
          numeric_.write()->remove(id, key);
        }
        if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
        throw;
      }
      break;
    }
    case ValueKind::Str:
      if (held.positional) {
        held.positional->insert(value.as_str().view(), id);
      } else {
        positional_.write()->insert(value.as_str().view(), id);
      }
      try {
        add_posting(strings_, held.strings, held.string_batch, value.as_str(), id);
      } catch (...) {
        if (held.positional) {
          held.positional->remove(value.as_str().view(), id);
        } else {
          positional_.write()->remove(value.as_str().view(), id);
        }
        throw;
      }
      break;
    case ValueKind::Bool:
      if (held.boolean) {
        if (held.buffered) {
          held.boolean->insert_buffered(id, value.as_bool());
        } else {
          held.boolean->insert(id, value.as_bool());
        }
      } else {
        boolean_.write()->insert(id, value.as_bool());
      }
      break;
    case ValueKind::Keyed:
      keyed_.write()->add(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->add(id);
      break;
    case ValueKind::Ind:
      fatal("an object reached element insertion");
    case ValueKind::Iterable:
      fatal("container reached element insertion");
  }
}

void QueryMap::insert_elements(const IterableValue& it, uint32_t owner,
                               const HeldStructures& held) {
  std::optional<RwLock<ContainerElements>::WriteGuard> own;
  ContainerElements* elements = held.elements;
  if (!elements) {
    own.emplace(elements_.write());
    elements = &**own;
  }
  auto insert_one = [&](const PyValue& e) {
    count_element_for_tests();
    switch (e.kind()) {
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::BigInt:
        if (e.is_inexact_number()) {
          elements->inexact[owner].push_back(e.as_big());
        } else {
          add_number_element(*elements, held.element_number_batch, numeric_key(e), owner);
        }
        break;
      case ValueKind::Str:
        add_held_posting(elements->strings, held.element_string_batch, e.as_str(), owner);
        break;
      case ValueKind::Bool:
        (e.as_bool() ? elements->with_true : elements->with_false).add(owner);
        break;
      case ValueKind::Keyed:
        keyed_.write()->add(e.as_keyed().key, owner);
        break;
      default:
        break;
    }
  };
  try {
    elements->containers.add(owner);
    for_each_element(it, [&](const PyValue& e) {
      if (held_as_element(e)) insert_one(e);
    });
  } catch (...) {
    // Memory. A bulk writer keeps what went in (its batches may hold some of
    // it): the value stays in the object, and its removal takes the elements
    // out. Otherwise the holder held no element here before (its previous
    // value left first), so taking it out of every element's posting undoes
    // exactly this insertion; an add that throws has changed nothing.
    if (held.elements) throw;
    own.reset();
    try {
      remove_elements(it, owner);
    } catch (...) {
    }
    throw;
  }
}

void QueryMap::move_number(const MutationToken&, uint32_t id, NumKey from, NumKey to) {
  if (from != to) {
    // The new posting first: an add makes its allocations before it changes
    // anything, so running out there leaves the value index as it was. A
    // removal that fails after that leaves `id` under both keys.
    auto postings = numbers_.write();
    postings->add(to, id);
    try {
      postings->remove(from, id);
    } catch (...) {
      postings.poison();
      fatal("a number's posting could not be moved");
    }
  }
  // Rewrites a slot the identifier holds: does not throw.
  numeric_.write()->replace(id, from, to);
}

// ------------------------------------------------------------------ removal

void QueryMap::remove_id(const MutationToken&, const PyValue& value, uint32_t id,
                         RefChanges& refs) {
  unlink_children(value, id, refs);
  if (value.kind() == ValueKind::Iterable) {
    remove_elements(value.as_iterable(), id);
  } else if (value.kind() != ValueKind::Ind) {
    remove_element(value, id);
  }
}

void QueryMap::remove_elements(const IterableValue& it, uint32_t owner) {
  auto elements = elements_.write();
  std::exception_ptr failure;
  bool inexact = false;
  for_each_element(it, [&](const PyValue& e) {
    if (!held_as_element(e)) return;
    try {
      switch (e.kind()) {
        case ValueKind::Int:
        case ValueKind::Float:
        case ValueKind::BigInt:
          if (e.is_inexact_number()) {
            inexact = true;
          } else {
            elements->numbers.remove(numeric_key(e), owner);
          }
          break;
        case ValueKind::Str:
          elements->strings.remove(e.as_str(), owner);
          break;
        case ValueKind::Bool:
          (e.as_bool() ? elements->with_true : elements->with_false).remove(owner);
          break;
        case ValueKind::Keyed:
          keyed_.write()->remove(e.as_keyed().key, owner);
          break;
        default:
          break;
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  });
  if (inexact) elements->inexact.erase(owner);
  try {
    elements->containers.remove(owner);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void QueryMap::remove_element(const PyValue& value, uint32_t id) {
  if (value.is_nan()) {
    unknown_ids_.write()->remove(id);
    return;
  }
  switch (value.kind()) {
    case ValueKind::BigInt:
      if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
      [[fallthrough]];
    case ValueKind::Int:
    case ValueKind::Float: {
      const NumKey key = numeric_key(value);
      numeric_.write()->remove(id, key);
      numbers_.write()->remove(key, id);
      break;
    }
    case ValueKind::Str:
      positional_.write()->remove(value.as_str().view(), id);
      strings_.write()->remove(value.as_str(), id);
      break;
    case ValueKind::Bool:
      boolean_.write()->remove(id, value.as_bool());
      break;
    case ValueKind::Keyed:
      keyed_.write()->remove(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->remove(id);
      break;
    case ValueKind::Ind:
    case ValueKind::Iterable:
      break;
  }
}

// ----------------------------------------------------------- relations

Bitmap QueryMap::holders_of(const Bitmap& children) const {
  return relation_.read()->holders_of(children);
}

bool QueryMap::is_empty() const {
  // One part at a time: each guard ends with its statement.
  if (!relation_.read()->empty()) return false;
  if (!positional_.read()->is_empty()) return false;
  if (!numeric_.read()->is_empty()) return false;
  if (!boolean_.read()->is_empty()) return false;
  if (!numbers_.read()->is_empty()) return false;
  if (!strings_.read()->is_empty()) return false;
  if (!elements_.read()->is_empty()) return false;
  if (!keyed_.read()->is_empty()) return false;
  return unknown_ids_.read()->is_empty();
}

// -------------------------------------------------------------------- union

void QueryMap::merge_from(const MutationToken&, const QueryMap& other, const Bitmap& fresh) {
  {
    NumericalBitmap part;
    {
      auto src = other.numeric_.read();
      if (!src->is_empty()) part.union_within(*src, fresh);
    }
    if (!part.is_empty()) numeric_.write()->union_with(part);
  }
  {
    BooleanBitmap part;
    {
      auto src = other.boolean_.read();
      part.union_with(*src);
    }
    part.keep_only(fresh);
    if (!part.is_empty()) boolean_.write()->union_with(part);
  }
  {
    auto src = other.positional_.read();
    if (!src->is_empty()) positional_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.numbers_.read();
    if (!src->is_empty()) numbers_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.strings_.read();
    if (!src->is_empty()) strings_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.keyed_.read();
    if (!src->is_empty()) keyed_.write()->merge_from(*src, fresh);
  }
  {
    Bitmap unknown = Bitmap::and_of(*other.unknown_ids_.read(), fresh);
    if (!unknown.is_empty()) unknown_ids_.write()->or_inplace(unknown);
  }
  {
    // Exact values of big numbers held directly (elements are re-inserted below).
    std::vector<std::pair<uint32_t, BigIntValue>> big;
    for (const auto& [id, value] : *other.inexact_numbers_.read())
      if (fresh.contains(id)) big.emplace_back(id, value);
    if (!big.empty()) {
      auto mine = inexact_numbers_.write();
      for (auto& [id, value] : big) mine->insert_or_assign(id, std::move(value));
    }
  }
  {
    // Links of fresh holders; their children are fresh too or held already.
    std::vector<std::pair<uint32_t, uint32_t>> links;
    other.relation_.read()->for_each_link([&](uint32_t child, uint32_t holder) {
      if (fresh.contains(holder)) links.emplace_back(child, holder);
    });
    if (!links.empty()) {
      auto mine = relation_.write();
      for (const auto& [child, holder] : links) mine->link(child, holder);
    }
  }
  {
    // Container elements of fresh holders, as they are held there.
    ContainerElements part;
    {
      auto src = other.elements_.read();
      if (src->is_empty()) return;
      part.numbers.merge_from(src->numbers, fresh);
      part.strings.merge_from(src->strings, fresh);
      part.with_true = Bitmap::and_of(src->with_true, fresh);
      part.with_false = Bitmap::and_of(src->with_false, fresh);
      part.containers = Bitmap::and_of(src->containers, fresh);
      for (const auto& [holder, bigs] : src->inexact)
        if (fresh.contains(holder)) part.inexact.emplace(holder, bigs);
    }
    auto mine = elements_.write();
    if (mine->is_empty()) {
      *mine = std::move(part);
      return;
    }
    mine->numbers.merge_from(part.numbers, fresh);
    mine->strings.merge_from(part.strings, fresh);
    mine->with_true.or_inplace(part.with_true);
    mine->with_false.or_inplace(part.with_false);
    mine->containers.or_inplace(part.containers);
    for (auto& [holder, bigs] : part.inexact) mine->inexact.emplace(holder, std::move(bigs));
  }
}

// ---------------------------------------------------------------- narrowing

void QueryMap::keep_only(const MutationToken&, const Bitmap& keep) {
  relation_.write()->keep_only(keep);
  positional_.write()->keep_only(keep);
  numeric_.write()->keep_only(keep);
  boolean_.write()->keep_only(keep);
  numbers_.write()->keep_only(keep);
  strings_.write()->keep_only(keep);
  {
    auto elements = elements_.write();
    elements->numbers.keep_only(keep);
    elements->strings.keep_only(keep);
    elements->with_true.and_inplace(keep);
    elements->with_false.and_inplace(keep);
    elements->containers.and_inplace(keep);
    std::erase_if(elements->inexact,
                  [&](const auto& entry) { return !keep.contains(entry.first); });
  }
  keyed_.write()->keep_only(keep);
  std::erase_if(*inexact_numbers_.write(),
                [&](const auto& entry) { return !keep.contains(entry.first); });
  unknown_ids_.write()->and_inplace(keep);
}

}  // namespace kavrel
