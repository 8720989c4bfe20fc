// QueryExpr: the immutable query tree, and its evaluation against an engine.
//
// Evaluation is bitmap algebra over the value indexes; no object is visited and
// the interpreter is never needed. Results are confined to `base` only where
// stated (ranges, In, Not/Ne, the conjunction); callers intersect the final
// result with their own candidate set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/core/index.h"
#include "index/core/structures/bitmap.h"
#include "index/small_string.h"
#include "index/value.h"

namespace kavrel {

struct QueryExpr {
  // Declaration order is the variant number.
  enum class Op : uint8_t {
    Eq,
    Ne,
    Not,
    In,
    And,
    Or,
    Gt,
    Ge,
    Lt,
    Le,
    Bt,
    StartsWi,
    EndsWi,
    Contains
  };

  Op op;
  SmallString path;                 // path variants
  std::vector<PyValue> values;      // one value; Bt: lower, upper; In: the list
  std::vector<QueryExpr> children;  // Not: one; And/Or: the terms

  static QueryExpr leaf(Op op, SmallString path, std::vector<PyValue> values) {
    return QueryExpr{op, std::move(path), std::move(values), {}};
  }
  static QueryExpr node(Op op, std::vector<QueryExpr> children) {
    return QueryExpr{op, SmallString(), {}, std::move(children)};
  }
  bool has_path() const;
  static const char* variant_name(Op op);
};

// Splits a path at its first '.': ("a", "b.c") for "a.b.c"; rest absent without a dot.
std::pair<SmallString, std::optional<SmallString>> attr_parts(const SmallString& path);

// Evaluation rank of a conjunction term (lower first).
int evaluation_rank(QueryExpr::Op op);

// The caller holds `query_maps` (and whatever guards `base`) for reading.
Bitmap evaluate_query(const QueryMaps& query_maps, const Bitmap& base, const QueryExpr& expr);
Bitmap evaluate_and_queries_vec(const QueryMaps& query_maps, const Bitmap& base,
                                const std::vector<QueryExpr>& terms);

}  // namespace kavrel
