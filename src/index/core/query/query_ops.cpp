// Query evaluation.
#include "index/core/query/query_ops.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "index/core/query/query.h"
#include "index/core/structures/string_interner/interner.h"
#include "runtime/stack_limit.h"

namespace kavrel {

using Op = QueryExpr::Op;

QueryExpr QueryExpr::leaf(Op op, SmallString path, std::vector<PyValue> values) {
  std::string_view v = path.view();
  const size_t levels = 1 + static_cast<size_t>(std::count(v.begin(), v.end(), '.'));
  QueryExpr e{op, std::move(path), std::move(values), {}};
  e.depth = static_cast<uint32_t>(std::min<size_t>(levels, UINT32_MAX));
  return e;
}

QueryExpr QueryExpr::node(Op op, std::vector<const QueryExpr*> children) {
  uint32_t deepest = 0;
  for (const QueryExpr* c : children) deepest = std::max(deepest, c->depth);
  QueryExpr e{op, SmallString(), {}, std::move(children)};
  e.depth = deepest == UINT32_MAX ? deepest : deepest + 1;
  return e;
}

bool QueryExpr::has_path() const {
  return op != Op::Not && op != Op::And && op != Op::Or;
}

const char* QueryExpr::variant_name(Op op) {
  static const char* const kNames[] = {"Eq", "Ne", "Not", "In", "And",      "Or",     "Gt",
                                       "Ge", "Lt", "Le",  "Bt", "StartsWi", "EndsWi", "Contains"};
  return kNames[static_cast<int>(op)];
}

PathStep path_step(std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {interner().find(path), std::nullopt};
  return {interner().find(path.substr(0, dot)), path.substr(dot + 1)};
}

int evaluation_rank(Op op) {
  switch (op) {
    case Op::Eq:
      return 0;
    case Op::Ne:
      return 1;
    case Op::Not:
      return 2;
    case Op::In:
      return 3;
    case Op::StartsWi:
      return 4;
    case Op::EndsWi:
      return 5;
    case Op::Contains:
      return 6;
    case Op::And:
      return 7;
    case Op::Or:
      return 8;
    case Op::Lt:
      return 9;
    case Op::Le:
      return 10;
    case Op::Gt:
      return 11;
    case Op::Ge:
      return 12;
    case Op::Bt:
      return 13;
  }
  return 14;
}

namespace {

bool order_satisfies(Op op, int order) {
  switch (op) {
    case Op::Eq:
      return order == 0;
    case Op::Gt:
      return order > 0;
    case Op::Ge:
      return order >= 0;
    case Op::Lt:
      return order < 0;
    default:
      return order <= 0;
  }
}

using Wide = unsigned __int128;
constexpr Wide kKeyLimit = Wide{1} << kNumKeyBits;  // above every key

NumKey narrow_key(Wide w) {
  return NumKey{static_cast<uint16_t>(w >> 64), static_cast<uint64_t>(w)};
}

// The union of the postings of the keys in `r`, within `budget` of
// posting_cost (declared below); nullopt once over it.
std::optional<Bitmap> postings_in(const NumberPostings& postings, const KeyInterval& r,
                                  uint64_t budget);

// The holders, within `base`, of keys in `r`: the column's filter, or the
// postings of the keys in range.
void keys_in(const NumericalBitmap& column, const NumberIndex& numbers, const KeyInterval& r,
             const Bitmap& base, Bitmap& out) {
  if (numbers.by_column()) {
    column.range_into(r, base, out);
    return;
  }
  Bitmap found = *postings_in(numbers.postings(), r, UINT64_MAX);
  found.and_inplace(base);
  out.or_inplace(found);
}

// Lets writers in at the safe points of a pass over the key column
// (ScanPause), by the read guard `numeric` holds: a reader outside the GIL
// steps aside when an assignment claims the column, so that the assignment,
// which keeps the GIL, never waits for the whole pass (sync/rw_lock.h). Only
// for a comparison answered by one pass: each identifier is then read once,
// in one state.
class StepAsideAtSafePoints {
 public:
  explicit StepAsideAtSafePoints(RwLock<NumericalBitmap>::ReadGuard& numeric)
      : pause_(&step, &numeric) {}

 private:
  static bool step(void* guard) {
    return static_cast<RwLock<NumericalBitmap>::ReadGuard*>(guard)->step_aside();
  }
  ScanPause pause_;
};

// The numbers of `qm` that compare with `v` as `op` (Eq, Gt, Ge, Lt, Le), in
// exact Python order: keys decide, except among the numbers sharing the key of
// `v`, where an int lying between two keys is compared exactly. Ranges are
// confined to `base`; equality (base null) is not. A NaN operand matches
// nothing (stored NaNs are not in `numeric`).
Bitmap numeric_compare(const QueryMap& qm, Op op, const PyValue& v, const Bitmap* base) {
  Bitmap out;
  if (!v.is_number() || v.is_nan()) return out;
  const NumKey key = numeric_key(v);
  const BigIntValue* operand_big = v.is_inexact_number() ? &v.as_big() : nullptr;
  const Wide w = KeyInterval::wide(key);
  auto numeric = qm.numeric().read();
  auto numbers = qm.numbers().read();
  auto inexact = qm.inexact_numbers().read();
  const bool column = numbers->by_column();
  // Keys above or below `key` (not at it), within `base`.
  auto above = [&] {
    if (column) {
      gt_range_fn()(*numeric, key, out, *base);
    } else {
      keys_in(*numeric, *numbers, KeyInterval{w + 1, kKeyLimit}, *base, out);
    }
  };
  auto below = [&] {
    if (column) {
      lt_range_fn()(*numeric, key, out, *base);
    } else if (w != 0) {
      keys_in(*numeric, *numbers, KeyInterval{0, w - 1}, *base, out);
    }
  };
  // The holders of `key` itself, within `base` when given.
  auto at_key = [&] {
    if (!base) return numbers->eq(*numeric, key, nullptr);
    Bitmap ties;
    keys_in(*numeric, *numbers, KeyInterval{w, w}, *base, ties);
    return ties;
  };
  if (!v.is_inexact_number() && inexact->empty()) {
    if (op == Op::Eq) return numbers->eq(*numeric, key, nullptr);
    // A pass over the column reads the column alone: the other parts go
    // first, so that a writer the pass steps aside for finds none of them held.
    if (column) {
      inexact.unlock();
      numbers.unlock();
    }
    StepAsideAtSafePoints pauses(numeric);
    switch (op) {
      case Op::Eq:
        break;
      case Op::Gt:
        above();
        break;
      case Op::Ge:
        if (column) {
          gte_range_fn()(*numeric, key, out, *base);
        } else {
          keys_in(*numeric, *numbers, KeyInterval{w, kKeyLimit}, *base, out);
        }
        break;
      case Op::Lt:
        below();
        break;
      default:
        if (column) {
          lte_range_fn()(*numeric, key, out, *base);
        } else {
          keys_in(*numeric, *numbers, KeyInterval{0, w}, *base, out);
        }
        break;
    }
    return out;
  }
  if (op == Op::Gt || op == Op::Ge) above();
  if (op == Op::Lt || op == Op::Le) below();
  Bitmap ties = at_key();
  if (inexact->empty()) {
    if (order_satisfies(op, tie_order(nullptr, operand_big))) out.or_inplace(ties);
    return out;
  }
  ties.for_each([&](uint32_t id) {
    auto it = inexact->find(id);
    if (order_satisfies(op, tie_order(it == inexact->end() ? nullptr : &it->second, operand_big)))
      out.add(id);
  });
  return out;
}

// Whether numbers compared with `v` in `qm` need the exact comparison: `v` or
// a stored number is a big int lying between two keys.
bool needs_exact(const QueryMap& qm, const PyValue& v) {
  return v.is_inexact_number() || !qm.inexact_numbers().read()->empty();
}

// Cost model of the posting visit, in rough nanoseconds on one core (the unit
// of NumericalBitmap::range_cost): a step per distinct key, a step per
// identifier of a posting appended for the batch insertion, and one bitmap
// union per posting merged whole (Posting::merges_whole).
uint64_t posting_cost(const Posting& p) {
  return p.merges_whole() ? 300 + p.cardinality() / 16 : 15 + 6 * p.cardinality();
}

Bitmap union_of(const std::vector<const Posting*>& postings) {
  std::vector<const Bitmap*> whole;
  std::vector<uint32_t> pending;
  size_t appended = 0;
  for (const Posting* p : postings)
    if (!p->merges_whole()) appended += p->cardinality();
  pending.reserve(appended);
  for (const Posting* p : postings) p->collect_into(whole, pending);
  Bitmap out = Bitmap::or_many(whole);
  out.add_unsorted(pending);
  return out;
}

// The union of the postings that `visit` offers (it calls its argument with
// each posting, in key order, until that returns false), when their cost stays
// within `budget`; nullopt, after at most `budget` of work, otherwise.
template <typename Visit>
std::optional<Bitmap> union_within(uint64_t budget, Visit&& visit) {
  std::vector<const Posting*> found;
  uint64_t cost = 0;
  bool over = false;
  visit([&](const Posting& p) {
    cost += posting_cost(p);
    if (cost > budget) {
      over = true;
      return false;
    }
    found.push_back(&p);
    return true;
  });
  if (over) return std::nullopt;
  return union_of(found);
}

// ------------------------------------------------------ container elements
//
// Elements are held under their holders (ContainerElements), so every answer
// here names holders: a holder matches when one of its elements does. Each
// element is compared as a whole with both bounds of a range, so a between
// query finds a holder only through an element lying between the bounds.

// The order of a stored int lying between two keys against operand `v`.
int big_order(const BigIntValue& stored, const PyValue& v) {
  const NumKey mine{stored.key_hi, stored.key_lo};
  const NumKey theirs = numeric_key(v);
  if (mine != theirs) return mine < theirs ? -1 : 1;
  return tie_order(&stored, v.is_inexact_number() ? &v.as_big() : nullptr);
}

// The holders of a numeric element within the bounds (a null bound is open;
// `lo` and `hi` are non-NaN numbers): the keys in range (an operand between
// two keys excludes or includes the key below it as a stored number of that
// key compares with it) and, one by one, the ints kept exactly.
Bitmap element_numbers_between(const QueryMap& qm, const PyValue* lo, bool lo_inclusive,
                               const PyValue* hi, bool hi_inclusive) {
  std::optional<NumKey> lo_key, hi_key;
  bool lo_key_inclusive = true, hi_key_inclusive = true;
  if (lo) {
    lo_key = numeric_key(*lo);
    lo_key_inclusive = lo_inclusive && !lo->is_inexact_number();
  }
  if (hi) {
    hi_key = numeric_key(*hi);
    hi_key_inclusive = hi_inclusive || hi->is_inexact_number();
  }
  auto elements = qm.elements().read();
  Bitmap out;
  if (!elements->numbers.is_empty()) {
    std::vector<const Posting*> postings;
    std::vector<uint32_t> paired;
    elements->numbers.visit_range(
        lo_key ? &*lo_key : nullptr, lo_key_inclusive, hi_key ? &*hi_key : nullptr,
        hi_key_inclusive, [&](const Posting& p) { postings.push_back(&p); },
        [&](uint32_t id) { paired.push_back(id); });
    out = union_of(postings);
    out.add_unsorted(paired);
  }
  for (const auto& [holder, bigs] : elements->inexact) {
    for (const BigIntValue& big : bigs) {
      if (lo && !order_satisfies(lo_inclusive ? Op::Ge : Op::Gt, big_order(big, *lo))) continue;
      if (hi && !order_satisfies(hi_inclusive ? Op::Le : Op::Lt, big_order(big, *hi))) continue;
      out.add(holder);
      break;
    }
  }
  return out;
}

// The holders of a string element between the bounds (a null bound is open).
Bitmap element_strings_between(const QueryMap& qm, const SmallString* lo, bool lo_inclusive,
                               const SmallString* hi, bool hi_inclusive) {
  auto elements = qm.elements().read();
  if (elements->strings.is_empty()) return Bitmap();
  return *union_within(UINT64_MAX, [&](auto&& take) {
    elements->strings.visit_range(lo, lo_inclusive, hi, hi_inclusive,
                                  [&](const StringPostings::Entry& e) { return take(e.ids); });
  });
}

// The holders of a string element starting with, ending with or containing
// `pattern` (as `op` says): the distinct element strings are visited, those
// starting with it only from the pattern's own place in the order on.
Bitmap element_strings_matching(const QueryMap& qm, Op op, const SmallString& pattern) {
  auto elements = qm.elements().read();
  if (elements->strings.is_empty()) return Bitmap();
  const std::string_view p = pattern.view();
  return *union_within(UINT64_MAX, [&](auto&& take) {
    if (op == Op::StartsWi) {
      elements->strings.visit_range(&pattern, true, nullptr, false,
                                    [&](const StringPostings::Entry& e) {
                                      return e.key.view().starts_with(p) && take(e.ids);
                                    });
      return;
    }
    elements->strings.visit_range(
        nullptr, true, nullptr, false, [&](const StringPostings::Entry& e) {
          const std::string_view k = e.key.view();
          const bool hit = op == Op::EndsWi ? k.ends_with(p) : k.find(p) != std::string_view::npos;
          return !hit || take(e.ids);
        });
  });
}

// The holders of an element equal to `v`, within `within`.
Bitmap element_eq(const QueryMap& qm, const PyValue& v, const Bitmap& within) {
  auto from = [&](const Posting* p) { return p ? p->and_of(within) : Bitmap(); };
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      if (v.is_nan()) return Bitmap();
      {
        auto elements = qm.elements().read();
        if (elements->inexact.empty()) {
          // Only an exact operand can equal an element whose key is its value.
          if (v.is_inexact_number() || elements->numbers.is_empty()) return Bitmap();
        }
      }
      Bitmap r = element_numbers_between(qm, &v, true, &v, true);
      r.and_inplace(within);
      return r;
    }
    case ValueKind::Str:
      return from(qm.elements().read()->strings.find(v.as_str()));
    case ValueKind::Bool: {
      auto elements = qm.elements().read();
      return Bitmap::and_of(v.as_bool() ? elements->with_true : elements->with_false, within);
    }
    default:
      // Keyed elements share `keyed`, objects the relation.
      return Bitmap();
  }
}

// The number of holders of an element equal to `v` (exact for postings; an
// int kept exactly counts as a guess of one holder each).
uint64_t element_eq_size(const QueryMap& qm, const PyValue& v) {
  auto elements = qm.elements().read();
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      if (v.is_nan()) return 0;
      return elements->numbers.cardinality(numeric_key(v)) + elements->inexact.size();
    }
    case ValueKind::Str: {
      const Posting* p = elements->strings.find(v.as_str());
      return p ? p->cardinality() : 0;
    }
    case ValueKind::Bool:
      return (v.as_bool() ? elements->with_true : elements->with_false).cardinality();
    default:
      return 0;
  }
}

// Equality of one value inside one value index: direct holders and holders
// of a container element, within `within`.
Bitmap eq_in(const QueryMap& qm, const PyValue& v, const Bitmap& within) {
  auto from = [&](const Posting* p) { return p ? p->and_of(within) : Bitmap(); };
  Bitmap direct;
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt:
      // A NaN equals nothing, itself included.
      if (v.is_nan()) return Bitmap();
      if (needs_exact(qm, v)) {
        direct = numeric_compare(qm, Op::Eq, v, nullptr);
        direct.and_inplace(within);
      } else {
        auto column = qm.numeric().read();
        direct = qm.numbers().read()->eq(*column, numeric_key(v), &within);
      }
      break;
    case ValueKind::Str:
      direct = from(qm.strings().read()->find(v.as_str()));
      break;
    case ValueKind::Bool: {
      auto b = qm.boolean().read();
      direct = Bitmap::and_of(v.as_bool() ? b->true_ids() : b->false_ids(), within);
      break;
    }
    case ValueKind::Ind: {
      Bitmap holders = qm.holders_of(Bitmap{v.as_ind().id()});
      holders.and_inplace(within);
      return holders;
    }
    case ValueKind::Keyed:
      return from(qm.keyed().read()->find(v.as_keyed().key));
    case ValueKind::Iterable:
    case ValueKind::Unknown:
      // A container equals only the very value it came from and an unknown
      // value equals nothing: no stored value can match a query operand.
      return Bitmap();
  }
  Bitmap elements = element_eq(qm, v, within);
  if (elements.is_empty()) return direct;
  if (direct.is_empty()) return elements;
  direct.or_inplace(elements);
  return direct;
}

// Number of identifiers holding a value equal to `v` directly.
uint64_t direct_eq_size(const QueryMap& qm, const PyValue& v) {
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      if (v.is_nan()) return 0;
      auto column = qm.numeric().read();
      return qm.numbers().read()->eq_count(*column, numeric_key(v));
    }
    case ValueKind::Str: {
      auto strings = qm.strings().read();
      const Posting* p = strings->find(v.as_str());
      return p ? p->cardinality() : 0;
    }
    case ValueKind::Bool: {
      auto b = qm.boolean().read();
      return (v.as_bool() ? b->true_ids() : b->false_ids()).cardinality();
    }
    case ValueKind::Ind:
      return qm.relation().read()->holder_count(v.as_ind().id());
    case ValueKind::Keyed: {
      auto keyed = qm.keyed().read();
      const Posting* p = keyed->find(v.as_keyed().key);
      return p ? p->cardinality() : 0;
    }
    default:
      return 0;
  }
}

// Number of holders of a value equal to `v`, directly or in a container
// (an int kept exactly between two keys counts as one holder of any number).
uint64_t eq_size(const QueryMap& qm, const PyValue& v) {
  return direct_eq_size(qm, v) + element_eq_size(qm, v);
}

// The union of the postings of the keys in `r`, when it costs less than
// `budget`; nullopt otherwise. The keys in range are counted first (a step
// per chunk of keys): where their number alone costs more than `budget`,
// nothing is visited; otherwise the visit gives up after at most `budget` of
// work.
std::optional<Bitmap> postings_in(const NumberPostings& postings, const KeyInterval& r,
                                  uint64_t budget) {
  constexpr uint64_t kPerKey = 15;  // posting_cost's least
  const bool open_hi = r.hi >= kKeyLimit;
  if (!open_hi && r.lo > r.hi) return Bitmap();
  const NumKey lo_key = narrow_key(r.lo);
  const NumKey hi_key = narrow_key(open_hi ? 0 : r.hi);
  const NumKey* lo = r.lo == 0 ? nullptr : &lo_key;
  const NumKey* hi = open_hi ? nullptr : &hi_key;
  const size_t keys = postings.count_range_upto(lo, true, hi, true, budget / kPerKey + 1);
  if (keys > budget / kPerKey) return std::nullopt;
  return union_within(budget, [&](auto&& take) {
    postings.visit_range(lo, true, hi, true,
                         [&](const NumberPostings::Entry& e) { return take(e.ids); });
  });
}

// The holders of the keys in `r` from the key order, when appending them
// (about kPerId each) costs less than `budget`; nullopt otherwise, after two
// searches and a step per chunk.
std::optional<Bitmap> order_in(const NumericalBitmap& column, const KeyOrder& order,
                               const KeyInterval& r, uint64_t budget) {
  constexpr uint64_t kPerId = 6;
  const Wide hi = std::min(r.hi, kKeyLimit - 1);
  if (r.lo > hi) return Bitmap();
  const size_t n = order.count_upto(column, r.lo, hi, budget / kPerId + 1);
  if (n > budget / kPerId) return std::nullopt;
  std::vector<uint32_t> ids;
  ids.reserve(n);
  order.visit_runs(column, r.lo, hi,
                   [&](const uint32_t* run, size_t k) { ids.insert(ids.end(), run, run + k); });
  Bitmap out;
  out.add_unsorted(ids);
  return out;
}

// A range comparison on the numbers held directly: the keys in range are visited when that costs
// less than filtering the candidates by the keys they hold (or always, where the numbers are held
// as postings of few keys, without a column), else the candidates are filtered. The candidates are
// only counted (not formed) unless they are filtered.
Bitmap range_in(const QueryMap& qm, const KeyRange& r, const Bitmap& base) {
  const uint64_t candidates = base.cardinality();
  auto column = qm.numeric().read();
  auto numbers = qm.numbers().read();
  const KeyInterval keys = interval_of(r);
  if (!numbers->by_column()) return *postings_in(numbers->postings(), keys, UINT64_MAX);
  if (std::optional<Bitmap> by_keys =
          order_in(*column, numbers->order(), keys, column->range_cost(candidates)))
    return std::move(*by_keys);
  Bitmap out;
  // The pass reads the column alone: the numbers' part goes first, so that a
  // writer the pass steps aside for finds nothing else of it held.
  numbers.unlock();
  StepAsideAtSafePoints pauses(column);
  column->range_into(keys, base, out);
  return out;
}

std::optional<KeyRange> key_range(Op op, const std::vector<PyValue>& values) {
  KeyRange r;
  if (op == Op::Bt) {
    const PyValue& lo = values[0];
    const PyValue& hi = values[1];
    if (!lo.is_number() || !hi.is_number()) fatal("not yet implemented");
    r.lo = numeric_key(lo);
    r.hi = numeric_key(hi);
    if (*r.hi < *r.lo) return std::nullopt;
    return r;
  }
  const PyValue& v = values[0];
  if (!v.is_number()) return std::nullopt;
  const NumKey k = numeric_key(v);
  switch (op) {
    case Op::Gt:
      r.lo = k;
      r.lo_inclusive = false;
      break;
    case Op::Ge:
      r.lo = k;
      break;
    case Op::Lt:
      r.hi = k;
      r.hi_inclusive = false;
      break;
    case Op::Le:
      r.hi = k;
      break;
    default:
      fatal("not a range query");
  }
  return r;
}

// The union of the postings of the strings starting with `prefix`, when
// visiting them costs less than the positional scan would; nullopt otherwise.
// The scan forms, per start position of the frame's first half, one
// intersection per prefix byte and a boundary mark, over bitmaps that grow
// with the strings held (sized here by the distinct strings).
std::optional<Bitmap> prefix_by_postings(const QueryMap& qm, const SmallString& prefix) {
  auto positional = qm.positional().read();
  const uint64_t starts = positional->size() / 2 + 1;
  auto strings = qm.strings().read();
  // Strings not laid into positions have no scan to fall back on.
  const uint64_t budget =
      !qm.strings_laid() ? UINT64_MAX
                         : starts * (prefix.view().size() + 1) * (60 + strings->distinct() / 64);
  const std::string_view p = prefix.view();
  return union_within(budget, [&](auto&& take) {
    strings->visit_range(&prefix, true, nullptr, false, [&](const StringPostings::Entry& e) {
      return e.key.view().starts_with(p) && take(e.ids);
    });
  });
}

// The holders of keys of `lo`'s family (or `hi`'s) between the bounds, a null
// bound open up to the family's end; nothing for an unordered family or bounds
// of two families. Every key of the family in range is visited.
Bitmap keyed_range(const QueryMap& qm, const PyValue* lo, bool lo_inclusive, const PyValue* hi,
                   bool hi_inclusive) {
  const KeyedValue& any = (lo ? lo : hi)->as_keyed();
  if (!any.ordered()) return Bitmap();
  if (lo && hi && lo->as_keyed().family() != hi->as_keyed().family()) return Bitmap();
  // The family's keys all lie between its one-byte prefix and the next one's.
  const char family = any.key.view()[0];
  const SmallString first(std::string_view(&family, 1));
  const char next_family = static_cast<char>(family + 1);
  const SmallString past(std::string_view(&next_family, 1));
  const SmallString& from = lo ? lo->as_keyed().key : first;
  const SmallString& to = hi ? hi->as_keyed().key : past;
  auto keyed = qm.keyed().read();
  return *union_within(UINT64_MAX, [&](auto&& take) {
    keyed->visit_range(&from, lo ? lo_inclusive : true, &to, hi ? hi_inclusive : false,
                       [&](const StringPostings::Entry& e) { return take(e.ids); });
  });
}

// The holders of bytes starting with the bytes of `prefix` (a Bytes key): the
// keys from the prefix's own on, while they start with it.
Bitmap bytes_with_prefix(const QueryMap& qm, const SmallString& prefix) {
  const std::string_view p = prefix.view();
  auto keyed = qm.keyed().read();
  return *union_within(UINT64_MAX, [&](auto&& take) {
    keyed->visit_range(&prefix, true, nullptr, false, [&](const StringPostings::Entry& e) {
      return e.key.view().starts_with(p) && take(e.ids);
    });
  });
}

// The holders of the strings between `lo` and `hi` (a null bound is open), in
// Python's order of str (bytewise: UTF-8 code point order), restricted to
// `base`; numbers and other kinds never match a string bound.
Bitmap string_range(const QueryMap& qm, const SmallString* lo, bool lo_inclusive,
                    const SmallString* hi, bool hi_inclusive, const Bitmap& base) {
  if (lo && hi) {
    // Crossed bounds would put the start after the end.
    if (hi->view() < lo->view()) return Bitmap();
    if (lo->view() == hi->view() && !(lo_inclusive && hi_inclusive)) return Bitmap();
  }
  auto strings = qm.strings().read();
  Bitmap out = *union_within(UINT64_MAX, [&](auto&& take) {
    strings->visit_range(lo, lo_inclusive, hi, hi_inclusive,
                         [&](const StringPostings::Entry& e) { return take(e.ids); });
  });
  out.and_inplace(base);
  return out;
}

// A range leaf on the values held directly. Strings are ranged over their
// postings; numbers by their keys (postings or the candidates' keys,
// whichever costs less), except where a big int lies between two keys, where
// the exact comparison decides. A NaN bound matches nothing.
Bitmap direct_range_leaf(const QueryMap& qm, const QueryExpr& e, const Bitmap& base) {
  if (e.op == Op::Bt) {
    const PyValue& lo = e.values[0];
    const PyValue& hi = e.values[1];
    if (lo.kind() == ValueKind::Str && hi.kind() == ValueKind::Str) {
      return string_range(qm, &lo.as_str(), true, &hi.as_str(), true, base);
    }
    if (lo.kind() == ValueKind::Keyed && hi.kind() == ValueKind::Keyed)
      return keyed_range(qm, &lo, true, &hi, true);
    if (!lo.is_number() || !hi.is_number() || lo.is_nan() || hi.is_nan()) return Bitmap();
    if (needs_exact(qm, lo) || needs_exact(qm, hi)) {
      Bitmap out = numeric_compare(qm, Op::Le, hi, &base);
      if (!out.is_empty()) out.and_inplace(numeric_compare(qm, Op::Ge, lo, &out));
      return out;
    }
  } else {
    const PyValue& v = e.values[0];
    if (v.kind() == ValueKind::Str) {
      const bool lower = e.op == Op::Gt || e.op == Op::Ge;
      const bool inclusive = e.op == Op::Ge || e.op == Op::Le;
      return string_range(qm, lower ? &v.as_str() : nullptr, inclusive,
                          lower ? nullptr : &v.as_str(), inclusive, base);
    }
    if (v.kind() == ValueKind::Keyed) {
      const bool above = e.op == Op::Gt || e.op == Op::Ge;
      const bool inclusive = e.op == Op::Ge || e.op == Op::Le;
      return above ? keyed_range(qm, &v, inclusive, nullptr, false)
                   : keyed_range(qm, nullptr, false, &v, inclusive);
    }
    if (!v.is_number() || v.is_nan()) return Bitmap();
    if (needs_exact(qm, v)) {
      return numeric_compare(qm, e.op, v, &base);
    }
  }
  std::optional<KeyRange> r = key_range(e.op, e.values);
  if (!r) return Bitmap();
  return range_in(qm, *r, base);
}

// A range leaf on container elements: each element against both bounds, as
// direct_range_leaf compares a direct value (keyed elements are answered
// there, in the shared postings).
Bitmap element_range_leaf(const QueryMap& qm, const QueryExpr& e) {
  const bool bounded_below = e.op == Op::Gt || e.op == Op::Ge;
  const bool inclusive = e.op == Op::Ge || e.op == Op::Le;
  if (e.op == Op::Bt) {
    const PyValue& lo = e.values[0];
    const PyValue& hi = e.values[1];
    if (lo.kind() == ValueKind::Str && hi.kind() == ValueKind::Str)
      return element_strings_between(qm, &lo.as_str(), true, &hi.as_str(), true);
    if (!lo.is_number() || !hi.is_number() || lo.is_nan() || hi.is_nan()) return Bitmap();
    return element_numbers_between(qm, &lo, true, &hi, true);
  }
  const PyValue& v = e.values[0];
  if (v.kind() == ValueKind::Str) {
    return bounded_below ? element_strings_between(qm, &v.as_str(), inclusive, nullptr, false)
                         : element_strings_between(qm, nullptr, false, &v.as_str(), inclusive);
  }
  if (!v.is_number() || v.is_nan()) return Bitmap();
  return bounded_below ? element_numbers_between(qm, &v, inclusive, nullptr, false)
                       : element_numbers_between(qm, nullptr, false, &v, inclusive);
}

Bitmap range_leaf(const QueryMap& qm, const QueryExpr& e, const Bitmap& base) {
  Bitmap out = direct_range_leaf(qm, e, base);
  if (qm.elements().read()->is_empty()) return out;
  out.or_inplace(element_range_leaf(qm, e));
  return out;
}

// Membership in `values`, all strings or all plain numbers, answered as the
// union of their postings (direct and element ones) taken within `base` once;
// nullopt where that would cost more than taking each posting within `base`
// (a base smaller than the postings), or for other values. Uniting large
// postings first merges whole containers word by word, where taking each
// within `base` first would extract every result as a list and merge those
// lists.
template <typename Postings, typename Key>
std::optional<Bitmap> union_then_within(std::initializer_list<const Postings*> lists,
                                        const std::vector<PyValue>& values, const Bitmap& base,
                                        Key&& key) {
  std::vector<const Posting*> found;
  found.reserve(values.size());
  uint64_t total = 0;
  for (const PyValue& v : values) {
    for (const Postings* postings : lists) {
      if (const Posting* p = postings->find(key(v))) {
        found.push_back(p);
        total += p->cardinality();
      }
    }
  }
  if (base.cardinality() * 4 < total) return std::nullopt;
  Bitmap out = union_of(found);
  if (!base.spans(out)) out.and_inplace(base);
  return out;
}

std::optional<Bitmap> membership_by_union(const QueryMap& qm, const std::vector<PyValue>& values,
                                          const Bitmap& base) {
  if (values.size() < 2) return std::nullopt;
  const bool strings = std::all_of(values.begin(), values.end(),
                                   [](const PyValue& v) { return v.kind() == ValueKind::Str; });
  if (strings) {
    auto direct = qm.strings().read();
    auto elements = qm.elements().read();
    return union_then_within({&*direct, &elements->strings}, values, base,
                             [](const PyValue& v) -> const SmallString& { return v.as_str(); });
  }
  const bool numbers = std::all_of(values.begin(), values.end(), [&](const PyValue& v) {
    return (v.kind() == ValueKind::Int || v.kind() == ValueKind::Float) && !v.is_nan();
  });
  if (!numbers || !qm.inexact_numbers().read()->empty()) return std::nullopt;
  // Element numbers are answered value by value (their pairs are no postings).
  if (!qm.elements().read()->numbers.is_empty()) return std::nullopt;
  auto column = qm.numeric().read();
  auto held = qm.numbers().read();
  if (!held->by_column())
    return union_then_within({&held->postings()}, values, base,
                             [](const PyValue& v) { return numeric_key(v); });
  // Each value's holders are one run of the key order.
  std::vector<uint32_t> ids;
  for (const PyValue& v : values) {
    const Wide w = KeyInterval::wide(numeric_key(v));
    if (base.cardinality() * 4 < ids.size()) return std::nullopt;
    held->order().visit_key(
        *column, w, [&](const uint32_t* run, size_t k) { ids.insert(ids.end(), run, run + k); });
  }
  if (base.cardinality() * 4 < ids.size()) return std::nullopt;
  Bitmap out;
  out.add_unsorted(ids);
  if (!base.spans(out)) out.and_inplace(base);
  return out;
}

// A leaf evaluated on the value index of its head attribute.
Bitmap evaluate_leaf(const QueryMap& qm, const Bitmap& base, const QueryExpr& e) {
  Bitmap out;
  switch (e.op) {
    case Op::Eq:
      return eq_in(qm, e.values[0], base);
    case Op::In: {
      if (std::optional<Bitmap> united = membership_by_union(qm, e.values, base))
        return std::move(*united);
      std::vector<Bitmap> terms;
      terms.reserve(e.values.size());
      for (const PyValue& v : e.values) terms.push_back(eq_in(qm, v, base));
      return Bitmap::or_many(std::move(terms));
    }
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Bt:
      return range_leaf(qm, e, base);
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains: {
      const PyValue& v = e.values[0];
      if (e.op == Op::StartsWi && v.kind() == ValueKind::Keyed &&
          v.as_keyed().family() == KeyFamily::Bytes) {
        return bytes_with_prefix(qm, v.as_keyed().key);
      }
      if (v.kind() != ValueKind::Str) return out;
      std::optional<Bitmap> by_keys;
      if (e.op == Op::StartsWi && !v.as_str().view().empty())
        by_keys = prefix_by_postings(qm, v.as_str());
      if (by_keys) {
        out = std::move(*by_keys);
      } else {
        auto positional = qm.positional().read();
        std::string_view s = v.as_str().view();
        if (qm.strings_laid()) {
          out = e.op == Op::StartsWi ? positional->starts_with(s)
                : e.op == Op::EndsWi ? positional->ends_with(s)
                                     : positional->contains(s);
        } else {
          // Few strings: each is tested.
          auto strings = qm.strings().read();
          out = *union_within(UINT64_MAX, [&](auto&& take) {
            strings->for_each([&](const StringPostings::Entry& entry) {
              const std::string_view k = entry.key.view();
              const bool match = e.op == Op::StartsWi ? k.starts_with(s)
                                 : e.op == Op::EndsWi ? k.ends_with(s)
                                                      : k.find(s) != std::string_view::npos;
              if (match) take(entry.ids);
            });
          });
        }
      }
      out.or_inplace(element_strings_matching(qm, e.op, v.as_str()));
      return out;
    }
    default:
      fatal("not a leaf query");
  }
}

// The value index of a path's first attribute, or null when no object of the
// engine ever had it.
const QueryMap* head_map(const QueryMaps& query_maps, const PathStep& step) {
  const std::optional<uint32_t> id = step.attribute;
  if (!id || *id >= query_maps.size() || !query_maps[*id]) return nullptr;
  return query_maps[*id].get();
}

// Estimated number of identifiers a term leaves of `base` (of `n` members);
// only the order of the estimates matters. Equalities and memberships on a
// plain attribute are sized exactly by their postings; the rest is guessed
// from the operator. Looks `depth` levels into nested conjunctions and
// disjunctions, so that planning a deep tree costs a constant per level.
uint64_t estimate(const QueryMaps& query_maps, const QueryExpr& e, uint64_t n, int depth = 2) {
  switch (e.op) {
    case Op::And: {
      if (depth == 0) return n;
      uint64_t best = n;
      for (const QueryExpr* c : e.children)
        best = std::min(best, estimate(query_maps, *c, n, depth - 1));
      return best;
    }
    case Op::Or: {
      if (depth == 0) return n;
      uint64_t sum = 0;
      for (const QueryExpr* c : e.children) sum += estimate(query_maps, *c, n, depth - 1);
      return std::min(sum, n);
    }
    case Op::Not:
    case Op::Ne:
      return n;
    default:
      break;
  }
  const PathStep step = path_step(e.path.view());
  const QueryMap* qm = head_map(query_maps, step);
  if (!qm) return 0;
  if (step.rest) return n / 2 + 1;  // answered through a relation: a guess
  switch (e.op) {
    case Op::Eq:
      return std::min(n, eq_size(*qm, e.values[0]));
    case Op::In: {
      uint64_t sum = 0;
      for (const PyValue& v : e.values) sum += eq_size(*qm, v);
      return std::min(sum, n);
    }
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains:
      return n / 4 + 1;
    default:
      return n / 2 + 2;  // ranges: after the string matches, they cost most
  }
}

// What an evaluation may cost, in rough nanoseconds (measured on one core of a
// 2-core virtual machine), counted up to a budget of about what the GIL costs
// to change hands twice between two querying threads. A quick evaluation keeps
// the caller's thread (and the GIL) for its whole length, so the bound errs
// high. Two sizes matter: the candidates a term is evaluated within (`n`: an
// equality costs at most that many steps, a range filters them) and the
// engine's population (`population`: string scans and visits of string or
// keyed ranges read the whole value index, whatever the candidates). Container
// elements add a visit of their distinct values to scans and ranges, and
// numbers kept exactly make no query quick. Dotted paths (answered over every object
// the engine holds), trees of many nodes and numbers needing the exact big-int
// comparison are never quick.
struct QuickCost {
  static constexpr uint64_t kBudget = 5'000;
  static constexpr int kMaxNodes = 32;
  const QueryMaps& query_maps;
  uint64_t n;
  const uint64_t population;
  uint64_t cost = 0;
  int nodes = 0;

  bool add(uint64_t c) {
    cost += c;
    return cost <= kBudget;
  }

  bool leaf(const QueryExpr& e) {
    const PathStep step = path_step(e.path.view());
    const QueryMap* qm = head_map(query_maps, step);
    if (!qm) return add(20);  // no object ever had the attribute: nothing matches
    if (step.rest) return false;
    uint64_t element_numbers = 0, element_strings = 0;
    {
      auto elements = qm->elements().read();
      if (!elements->inexact.empty()) return false;
      element_numbers = elements->numbers.size();
      element_strings = elements->strings.distinct();
    }
    const uint64_t whole = population + element_strings;
    switch (e.op) {
      case Op::Eq:
      case Op::Ne:
      case Op::In:
        for (const PyValue& v : e.values) {
          if (v.is_number() && !v.is_nan() && needs_exact(*qm, v)) return false;
          // A posting (direct and element ones) intersected with the candidates.
          const uint64_t k = eq_size(*qm, v);
          if (!add(60 + 2 * std::min(k, n))) return false;
        }
        return e.op != Op::Ne || add(n / 128);
      case Op::StartsWi:
      case Op::EndsWi:
      case Op::Contains: {
        // The positional scan: per start position, an intersection per
        // pattern byte and a boundary mark (bytes prefixes visit their keys).
        const PyValue& v = e.values[0];
        if (v.kind() == ValueKind::Keyed) return add(20 * whole);
        if (v.kind() != ValueKind::Str) return add(20);
        auto positional = qm->positional().read();
        if (!qm->strings_laid()) {
          // Few strings: a test of each and the union of those matching.
          auto strings = qm->strings().read();
          return add(60 + 20 * strings->distinct() + population / 16 + 20 * element_strings);
        }
        const uint64_t positions = positional->size() + 1;
        return add(positions * (v.as_str().view().size() + 2) * (20 + population / 8) +
                   20 * element_strings);
      }
      default: {
        // String and keyed bounds visit every key in range.
        const PyValue& v = e.values[0];
        if (v.kind() == ValueKind::Str || v.kind() == ValueKind::Keyed) return add(20 * whole);
        // Numbers: the candidates filtered by their keys, after a visit of
        // the keys in range that gives up once it costs what the filter
        // would; both at most the filter's cost. Without a column (few
        // keys), a union of the postings in range, at most all of them.
        auto column = qm->numeric().read();
        auto numbers = qm->numbers().read();
        if (!numbers->by_column())
          return add(2 * (200 + 20 * numbers->distinct() + numbers->held() / 16) +
                     20 * element_numbers);
        return add(2 * column->range_cost(n) + 20 * element_numbers);
      }
    }
  }

  bool node(const QueryExpr& e) {
    if (++nodes > kMaxNodes) return false;
    if (e.children.empty()) return leaf(e);
    // Combining results costs what they hold (the terms are charged for
    // those); a negation copies its candidates. A conjunction's later terms
    // run within what the first left, yet are charged over all candidates:
    // each term's fixed costs (bitmaps made and intersected) outweigh what
    // the smaller candidate set saves in a conjunction short enough to matter.
    if (!add(e.op == Op::Not ? 60 + n / 128 : 100)) return false;
    for (const QueryExpr* c : e.children)
      if (!node(*c)) return false;
    return true;
  }
};

// True when `e` may hold a between-query, whose malformed bounds are an error
// even where an empty candidate set makes the answer known. Below `depth`
// levels a node with children is assumed to (evaluating it on nothing is
// cheap and checks it), so the check costs a constant per level.
bool may_hold_between(const QueryExpr& e, int depth = 3) {
  if (e.op == Op::Bt) return true;
  if (e.children.empty()) return false;
  if (depth == 0) return true;
  for (const QueryExpr* c : e.children)
    if (may_hold_between(*c, depth - 1)) return true;
  return false;
}

}  // namespace

namespace {

// Whether `e` is a disjunction of two or more equalities of one attribute
// (no dotted path), which a membership answers alike.
bool is_membership(const QueryExpr& e) {
  if (e.op != Op::Or || e.children.size() < 2) return false;
  const SmallString& path = e.children[0]->path;
  for (const QueryExpr* c : e.children)
    if (c->op != Op::Eq || c->path.view() != path.view()) return false;
  return path.view().find('.') == std::string_view::npos;
}

// One evaluation of a tree. Trees share operands, so a tree is a DAG whose
// expansion can be exponentially larger than its distinct nodes (`and_(e, e)`
// nested k times). A node reached more than once is answered once, over the
// evaluation's whole candidate set, and each use takes that answer within its
// own base. This is sound because every answer, restricted to its base, depends
// only on the objects of that base: eval(n, b) & b == eval(n, top) & b for
// every b within top.
struct Evaluation {
  const QueryMaps& query_maps;
  const RwLock<Bitmap>& held_lock;
  const Bitmap& top;
  // Nodes with more than one parent; their answer over `top` once computed.
  std::unordered_map<const QueryExpr*, std::optional<Bitmap>> shared;
  // Taken at the first dotted path and kept to the end, so that every step
  // sees one set.
  std::optional<RwLock<Bitmap>::ReadGuard> held;

  Evaluation(const QueryMaps& maps, const RwLock<Bitmap>& held_set, const Bitmap& all)
      : query_maps(maps), held_lock(held_set), top(all) {}

  // The objects a dotted path's `head` step leads to from those matching
  // `expr` (a path variant).
  Bitmap through_path(const QueryExpr& expr);

  // Finds the nodes of `roots` reached more than once, without native
  // recursion and visiting each distinct node once.
  void find_shared(const std::vector<const QueryExpr*>& roots) {
    std::unordered_map<const QueryExpr*, bool> seen;  // node -> reached twice
    std::vector<const QueryExpr*> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
      const QueryExpr* e = pending.back();
      pending.pop_back();
      if (e->children.empty()) continue;  // a leaf costs no more than a lookup
      auto [it, fresh] = seen.try_emplace(e, false);
      if (!fresh) {
        it->second = true;
        continue;
      }
      for (const QueryExpr* c : e->children) pending.push_back(c);
    }
    for (const auto& [node, twice] : seen)
      if (twice) shared.emplace(node, std::nullopt);
  }

  Bitmap evaluate(const Bitmap& base, const QueryExpr& expr);
  Bitmap evaluate_once(const Bitmap& base, const QueryExpr& expr);
  Bitmap and_terms(const Bitmap& base, std::vector<const QueryExpr*>& order);
};

// The conjunction of `order`, which it reorders. The plan: the terms expected
// to leave the fewest candidates first, each evaluated within the result of
// those before it; ties keep the operator rank, then the list order. Once the
// result is empty nothing can match; the remaining terms that may hold a
// between-query are still evaluated (on nothing) so that malformed bounds
// raise as they would.
Bitmap Evaluation::and_terms(const Bitmap& base, std::vector<const QueryExpr*>& order) {
  if (order.empty()) return base;
  const uint64_t n = base.cardinality();
  std::vector<std::pair<uint64_t, const QueryExpr*>> planned;
  planned.reserve(order.size());
  for (const QueryExpr* t : order) planned.emplace_back(estimate(query_maps, *t, n), t);
  std::stable_sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return evaluation_rank(a.second->op) < evaluation_rank(b.second->op);
  });
  for (size_t i = 0; i < planned.size(); ++i) order[i] = planned[i].second;
  // The first term's result is taken within `base` (an intersection costing
  // what that result holds, none where `base` has no gap around it) rather
  // than `base` copied whole: for an index's own identifiers that copy can
  // cost more than a selective term.
  Bitmap result;
  size_t i = 0;
  if (!base.is_empty()) {
    result = evaluate(base, *order[0]);
    if (!base.spans(result)) result.and_inplace(base);
    i = 1;
  }
  for (; i < order.size(); ++i) {
    if (result.is_empty()) {
      for (size_t j = i; j < order.size(); ++j)
        if (may_hold_between(*order[j])) evaluate(result, *order[j]);
      break;
    }
    Bitmap t = evaluate(result, *order[i]);
    result.and_inplace(t);
  }
  return result;
}

Bitmap Evaluation::evaluate(const Bitmap& base, const QueryExpr& expr) {
  if (!shared.empty()) {
    auto it = shared.find(&expr);
    if (it != shared.end()) {
      if (!it->second) it->second = evaluate_once(top, expr);
      return Bitmap::and_of(*it->second, base);
    }
  }
  return evaluate_once(base, expr);
}

Bitmap Evaluation::evaluate_once(const Bitmap& base, const QueryExpr& expr) {
  // One level of native recursion per level of the tree and per dot of a path;
  // deep levels go on on a fresh stack segment, so any depth the caller let
  // through is answered on any thread.
  if (stack_nearly_exhausted()) {
    Bitmap out;
    with_stack_room([&] { out = evaluate_once(base, expr); });
    return out;
  }
  switch (expr.op) {
    case Op::Ne: {
      QueryExpr eq = QueryExpr::leaf(Op::Eq, expr.path, expr.values);
      return Bitmap::andnot_of(base, evaluate_once(base, eq));
    }
    case Op::Not:
      return Bitmap::andnot_of(base, evaluate(base, *expr.children.at(0)));
    case Op::And: {
      std::vector<const QueryExpr*> order = expr.children;
      return and_terms(base, order);
    }
    case Op::Or: {
      // Equalities of one attribute, as a membership: their postings can be
      // united before they are taken within the base.
      if (is_membership(expr)) {
        std::vector<PyValue> values;
        values.reserve(expr.children.size());
        for (const QueryExpr* c : expr.children) values.push_back(c->values[0]);
        return evaluate_once(base, QueryExpr::leaf(Op::In, expr.children[0]->path, values));
      }
      std::vector<Bitmap> terms;
      terms.reserve(expr.children.size());
      for (const QueryExpr* term : expr.children) terms.push_back(evaluate(base, *term));
      return Bitmap::or_many(std::move(terms));
    }
    default:
      break;
  }

  const PathStep step = path_step(expr.path.view());
  const QueryMap* qm = head_map(query_maps, step);
  if (!qm) return Bitmap();
  if (step.rest) return through_path(expr);
  return evaluate_leaf(*qm, base, expr);
}

Bitmap Evaluation::through_path(const QueryExpr& expr) {
  // From the inside out: the objects whose last step matches, over every
  // object the engine holds, then their holders one step up at a time. Only
  // objects reachable from a member hold links to what a member reaches, so
  // objects left unreachable never lead to a member.
  if (!held) held.emplace(held_lock.read());
  const Bitmap& all = **held;
  std::vector<std::string_view> names;
  std::string_view path = expr.path.view();
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1))
    names.push_back(path.substr(0, dot));
  Bitmap found = evaluate_once(all, QueryExpr::leaf(expr.op, SmallString(path), expr.values));
  for (auto name = names.rbegin(); name != names.rend() && !found.is_empty(); ++name) {
    const QueryMap* qm = head_map(query_maps, path_step(*name));
    if (!qm) return Bitmap();
    found = qm->holders_of(found);
  }
  return found;
}

}  // namespace

bool is_quick_query(const QueryMaps& query_maps, const QueryExpr& expr, uint64_t n,
                    uint64_t population) {
  QuickCost c{query_maps, n, population};
  return c.node(expr);
}

bool is_quick_query(const QueryMaps& query_maps, const std::vector<QueryExpr>& terms, uint64_t n,
                    uint64_t population) {
  QuickCost c{query_maps, n, population};
  if (!c.add(100)) return false;
  for (const QueryExpr& t : terms)
    if (!c.node(t)) return false;
  return true;
}

Bitmap evaluate_query(const QueryMaps& query_maps, const RwLock<Bitmap>& held, const Bitmap& base,
                      const QueryExpr& expr) {
  Evaluation ev(query_maps, held, base);
  ev.find_shared({&expr});
  return ev.evaluate(base, expr);
}

Bitmap evaluate_and_queries_vec(const QueryMaps& query_maps, const RwLock<Bitmap>& held,
                                const Bitmap& base, const std::vector<QueryExpr>& terms) {
  std::vector<const QueryExpr*> order;
  order.reserve(terms.size());
  for (const QueryExpr& t : terms) order.push_back(&t);
  Evaluation ev(query_maps, held, base);
  return ev.and_terms(base, order);
}

}  // namespace kavrel
