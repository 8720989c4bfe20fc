// QueryMap insertion, removal, union and narrowing.
#include "index/core/query/query.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include "index/core/mutation_lock.h"
#include "index/core/objects/id_alloc.h"
#include "sync/writer_reservation.h"

namespace kavrel {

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

bool QueryMap::claim_parts(WriterReservation& r, const std::shared_ptr<const QueryMap>& self,
                           bool numbers_only) const {
  if (numbers_only) return r.claim(numeric_, self) && r.claim(numbers_, self);
  const RwLockCore* parts[] = {&positional_,  &numeric_,  &boolean_, &numbers_,
                               &strings_,     &elements_, &keyed_,   &inexact_numbers_,
                               &unknown_ids_, &relation_};
  for (const RwLockCore* part : parts)
    if (!r.claim(*part, self)) return false;
  return true;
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
      const NumKey key = numeric_key(value);
      try {
        if (held.numbers) {
          if (!held.numeric) fatal("numbers held without their key column");
          if (held.number_batch) {
            held.numbers->insert_buffered(*held.numeric, *held.number_batch, key, id);
          } else {
            held.numbers->insert(*held.numeric, key, id);
          }
        } else {
          auto column = numeric_.write();
          numbers_.write()->insert(*column, key, id);
        }
      } catch (...) {
        if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
        throw;
      }
      break;
    }
    case ValueKind::Str: {
      const SmallString& str = value.as_str();
      if (held.strings) {
        if (!held.positional) fatal("strings held without their positions");
        const bool laid = strings_laid();
        if (laid) {
          if (held.buffered) {
            held.positional->insert_buffered(str.view(), id);
          } else {
            held.positional->insert(str.view(), id);
          }
        }
        try {
          add_posting(strings_, held.strings, held.string_batch, str, id);
        } catch (...) {
          if (laid) held.positional->remove(str.view(), id);
          throw;
        }
        ++string_holders_;
        settle_strings(*held.positional, *held.strings, held.string_batch);
        break;
      }
      auto positional = positional_.write();
      auto strings = strings_.write();
      const bool laid = strings_laid();
      if (laid) positional->insert(str.view(), id);
      try {
        strings->add(str, id);
      } catch (...) {
        if (laid) positional->remove(str.view(), id);
        throw;
      }
      ++string_holders_;
      settle_strings(*positional, *strings, nullptr);
      break;
    }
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

void QueryMap::settle_strings(PositionalBitmap& positional, StringPostings& strings,
                              const StringPostings::Batch* pending) {
  const uint64_t distinct = strings.distinct();
  try {
    if (!strings_laid() && distinct > std::max(kFewStrings, string_holders_ / 64)) {
      PositionalBitmap laid(positional.max_positional());
      strings.for_each([&](const StringPostings::Entry& e) {
        e.ids.for_each([&](uint32_t id) { laid.insert(e.key.view(), id); });
      });
      if (pending)
        for (const auto& [key, id] : *pending) laid.insert(key.view(), id);
      positional = std::move(laid);
      strings_laid_.store(true, std::memory_order_relaxed);
    } else if (strings_laid() && distinct <= std::max(kFewStrings / 2, string_holders_ / 128)) {
      positional = PositionalBitmap(positional.max_positional());
      strings_laid_.store(false, std::memory_order_relaxed);
    }
  } catch (const std::bad_alloc&) {
    // The new form is built aside: the old one stays whole.
  }
}

void QueryMap::move_number(const MutationToken&, uint32_t id, NumKey from, NumKey to) {
  auto column = numeric_.write();
  numbers_.write()->move(*column, id, from, to);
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
      auto column = numeric_.write();
      numbers_.write()->remove(*column, key, id);
      break;
    }
    case ValueKind::Str: {
      auto positional = positional_.write();
      auto strings = strings_.write();
      if (strings_laid()) positional->remove(value.as_str().view(), id);
      strings->remove(value.as_str(), id);
      --string_holders_;
      settle_strings(*positional, *strings, nullptr);
      break;
    }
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
    // Gathered under the other's locks, added under this one's: the two value
    // indexes' locks share their ranks.
    NumberIndex::Batch pairs;
    {
      auto column = other.numeric_.read();
      other.numbers_.read()->pairs_within(*column, fresh, pairs);
    }
    if (!pairs.empty()) {
      auto column = numeric_.write();
      numbers_.write()->add_pairs(*column, pairs);
    }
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
    // Where both lay their strings, the frames merge whole; otherwise the
    // strings are laid here one by one, if at all.
    const bool both_laid = other.strings_laid() && strings_laid();
    if (both_laid) {
      auto src = other.positional_.read();
      if (!src->is_empty()) positional_.write()->merge_from(*src, fresh);
    }
    StringPostings::Batch pairs;
    other.strings_.read()->for_each([&](const StringPostings::Entry& e) {
      e.ids.for_each([&](uint32_t id) {
        if (fresh.contains(id)) pairs.emplace_back(e.key, id);
      });
    });
    if (!pairs.empty()) {
      auto positional = positional_.write();
      auto strings = strings_.write();
      if (strings_laid() && !both_laid)
        for (const auto& [key, id] : pairs) positional->insert(key.view(), id);
      string_holders_ += pairs.size();
      strings->add_batch(pairs);
      settle_strings(*positional, *strings, nullptr);
    }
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
  {
    auto positional = positional_.write();
    auto strings = strings_.write();
    positional->keep_only(keep);
    strings->keep_only(keep);
    string_holders_ = 0;
    strings->for_each(
        [&](const StringPostings::Entry& e) { string_holders_ += e.ids.cardinality(); });
    settle_strings(*positional, *strings, nullptr);
  }
  {
    auto column = numeric_.write();
    numbers_.write()->keep_only(*column, keep);
  }
  std::erase_if(*inexact_numbers_.write(),
                [&](const auto& entry) { return !keep.contains(entry.first); });
  boolean_.write()->keep_only(keep);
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
  unknown_ids_.write()->and_inplace(keep);
}

}  // namespace kavrel
