// Query evaluation.
#include "index/core/query/query_ops.h"

#include <algorithm>

#include "index/core/query/query.h"
#include "index/core/structures/string_interner/interner.h"
#include "sync/stack_limit.h"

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

std::pair<SmallString, std::optional<SmallString>> attr_parts(const SmallString& path) {
  std::string_view v = path.view();
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return {path, std::nullopt};
  return {SmallString(v.substr(0, dot)), SmallString(v.substr(dot + 1))};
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

// Equality of one value inside one value index, before alias resolution.
Bitmap eq_in(const QueryMap& qm, const PyValue& v) {
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
      // A NaN equals nothing, itself included.
      if (v.is_nan()) return Bitmap();
      return qm.numeric.read()->eq(numeric_key(v));
    case ValueKind::Str:
      return qm.positional.read()->eq(v.as_str().view());
    case ValueKind::Bool: {
      auto b = qm.boolean.read();
      return v.as_bool() ? b->true_ids() : b->false_ids();
    }
    case ValueKind::Ind: {
      auto found = qm.exact.get(v);
      return found ? found->to_bitmap() : Bitmap();
    }
    case ValueKind::Iterable:
    case ValueKind::Unknown:
      // A container equals only the very value it came from and an unknown
      // value equals nothing: no stored value can match a query operand.
      return Bitmap();
  }
  return Bitmap();
}

void range_into(const QueryMap& qm, Op op, const PyValue& v, Bitmap& out, const Bitmap& base) {
  if (!v.is_number()) return;
  NumKey key = numeric_key(v);
  auto numeric = qm.numeric.read();
  switch (op) {
    case Op::Gt:
      GET_GT_FN()(*numeric, key, out, base);
      break;
    case Op::Ge:
      GET_GTE_FN()(*numeric, key, out, base);
      break;
    case Op::Lt:
      GET_LT_FN()(*numeric, key, out, base);
      break;
    case Op::Le:
      GET_LTE_FN()(*numeric, key, out, base);
      break;
    default:
      break;
  }
}

// The range candidates: `base` plus the aliases of container elements, whose
// owners are in `base` or not; results are brought back into `base` after
// alias resolution, so an element in range finds the object holding it.
Bitmap range_base(const QueryMap& qm, const Bitmap& base) {
  auto masked = qm.masked_ids.read();
  return masked->is_empty() ? base : Bitmap::or_of(base, *masked);
}

// A leaf evaluated on the value index of its head attribute.
Bitmap evaluate_leaf(const QueryMap& qm, const Bitmap& base_in, const QueryExpr& e) {
  const bool ranged =
      e.op == Op::Gt || e.op == Op::Ge || e.op == Op::Lt || e.op == Op::Le || e.op == Op::Bt;
  const Bitmap extended = ranged ? range_base(qm, base_in) : Bitmap();
  const Bitmap& base = ranged ? extended : base_in;
  Bitmap out;
  switch (e.op) {
    case Op::Eq:
      out = eq_in(qm, e.values[0]);
      break;
    case Op::In:
      for (const PyValue& v : e.values) {
        Bitmap r = eq_in(qm, v);
        qm.unmask_ids(r);
        r.and_inplace(base);
        out.or_inplace(r);
      }
      return out;  // terms were unmasked one by one
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
      range_into(qm, e.op, e.values[0], out, base);
      break;
    case Op::Bt: {
      const PyValue& lo = e.values[0];
      const PyValue& hi = e.values[1];
      if (!lo.is_number() || !hi.is_number()) fatal("not yet implemented");
      NumKey kl = numeric_key(lo), ku = numeric_key(hi);
      if (ku < kl) break;
      Bitmap a, b;
      {
        auto numeric = qm.numeric.read();
        GET_LTE_FN()(*numeric, ku, a, base);
      }
      {
        auto numeric = qm.numeric.read();
        GET_GTE_FN()(*numeric, kl, b, base);
      }
      out = Bitmap::and_of(a, b);
      break;
    }
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains: {
      const PyValue& v = e.values[0];
      if (v.kind() != ValueKind::Str) return out;
      auto positional = qm.positional.read();
      std::string_view s = v.as_str().view();
      out = e.op == Op::StartsWi ? positional->starts_with(s)
            : e.op == Op::EndsWi ? positional->ends_with(s)
                                 : positional->contains(s);
      break;
    }
    default:
      fatal("not a leaf query");
  }
  qm.unmask_ids(out);
  if (ranged) out.and_inplace(base_in);
  return out;
}

}  // namespace

namespace {

// The conjunction of `order`, which it reorders: terms by evaluation rank
// (stable), each evaluated against the result of the ones before.
Bitmap evaluate_and_terms(const QueryMaps& query_maps, const Bitmap& base,
                          std::vector<const QueryExpr*>& order) {
  Bitmap result = base;
  std::stable_sort(order.begin(), order.end(), [](const QueryExpr* a, const QueryExpr* b) {
    return evaluation_rank(a->op) < evaluation_rank(b->op);
  });
  for (const QueryExpr* term : order) {
    Bitmap t = evaluate_query(query_maps, result, *term);
    result.and_inplace(t);
  }
  return result;
}

}  // namespace

Bitmap evaluate_query(const QueryMaps& query_maps, const Bitmap& base, const QueryExpr& expr) {
  // One level of native recursion per level of the tree and per dot of a path;
  // deep levels go on on a fresh stack segment, so any depth the caller let
  // through is answered on any thread.
  if (stack_nearly_exhausted()) {
    Bitmap out;
    with_stack_room([&] { out = evaluate_query(query_maps, base, expr); });
    return out;
  }
  switch (expr.op) {
    case Op::Ne: {
      QueryExpr eq = QueryExpr::leaf(Op::Eq, expr.path, expr.values);
      return Bitmap::andnot_of(base, evaluate_query(query_maps, base, eq));
    }
    case Op::Not:
      return Bitmap::andnot_of(base, evaluate_query(query_maps, base, *expr.children.at(0)));
    case Op::And: {
      std::vector<const QueryExpr*> order = expr.children;
      return evaluate_and_terms(query_maps, base, order);
    }
    case Op::Or: {
      Bitmap out;
      for (const QueryExpr* term : expr.children)
        out.or_inplace(evaluate_query(query_maps, base, *term));
      return out;
    }
    default:
      break;
  }

  auto [head, rest] = attr_parts(expr.path);
  // A name never interned has no value index anywhere; looking it up adds
  // nothing.
  std::optional<uint32_t> id = INTERNER().find(head.view());
  if (!id || *id >= query_maps.size() || !query_maps[*id]) return Bitmap();
  const QueryMap& qm = *query_maps[*id];
  if (rest) {
    // The rest of the path is answered by the nested engine; its matches are
    // mapped back to the objects whose attribute holds them.
    QueryExpr sub = QueryExpr::leaf(expr.op, *rest, expr.values);
    Bitmap children = qm.nested->evaluate(sub);
    return get_parent_from_ids(*qm.nested->relations, children);
  }
  return evaluate_leaf(qm, base, expr);
}

Bitmap evaluate_and_queries_vec(const QueryMaps& query_maps, const Bitmap& base,
                                const std::vector<QueryExpr>& terms) {
  std::vector<const QueryExpr*> order;
  order.reserve(terms.size());
  for (const QueryExpr& t : terms) order.push_back(&t);
  return evaluate_and_terms(query_maps, base, order);
}

}  // namespace kavrel
