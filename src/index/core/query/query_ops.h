// QueryExpr: the immutable query tree, and its evaluation against an engine.
//
// Evaluation is bitmap algebra over the value indexes; no object is visited and
// the interpreter is never needed. Results are confined to `base` only where
// stated (In, Not/Ne, the conjunction); elsewhere a result may hold identifiers
// outside `base`, and only its part within `base` is the answer. Every
// consumer intersects once: a conjunction with its running result, a negation
// by subtracting from its base, the caller with its own candidate set. So a
// range over a whole engine is intersected with the engine's identifiers once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/index.h"
#include "index/core/objects/value.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/small_string.h"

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
  SmallString path;             // path variants
  std::vector<PyValue> values;  // one value; Bt: lower, upper; In: the list
  // Not: one; And/Or: the terms. Borrowed: trees are immutable and share their
  // operands, so building a node costs only the node; whoever builds one keeps
  // its operands alive at least as long (a PyQueryExpr holds its operand
  // objects, a caller its local terms).
  std::vector<const QueryExpr*> children;
  // Levels of native recursion an evaluation of this tree takes: 1 plus the
  // dots of the path (each a step through a relation) for a leaf, 1 plus
  // the deepest operand for a node. Lets callers refuse a tree too deep to
  // evaluate before they give up the interpreter.
  uint32_t depth = 1;

  static QueryExpr leaf(Op op, SmallString path, std::vector<PyValue> values);
  static QueryExpr node(Op op, std::vector<const QueryExpr*> children);
  bool has_path() const;
  static const char* variant_name(Op op);
};

// One step along a dotted path: the attribute its first name is interned as
// (absent when no object ever had an attribute of that name, so that none
// holds it) and the path after the first dot ("b.c" for "a.b.c"; absent at the
// last name).
struct PathStep {
  std::optional<uint32_t> attribute;
  std::optional<std::string_view> rest;
};
PathStep path_step(std::string_view path);

// Evaluation rank of a conjunction term (lower first).
int evaluation_rank(QueryExpr::Op op);

// Whether evaluating `expr` (or the conjunction of `terms`) over `n`
// candidates, in an engine of `population` objects (n <= population; they
// differ for a view), is estimated to take no more than about five
// microseconds: less than handing the GIL to another thread and taking it
// back. Reads the sizes of the postings the tree's equalities name; costs a
// constant per node (a tree of more than a few dozen nodes is never quick).
// The caller holds `query_maps` for reading. Throws FatalError.
bool is_quick_query(const QueryMaps& query_maps, const QueryExpr& expr, uint64_t n,
                    uint64_t population);
bool is_quick_query(const QueryMaps& query_maps, const std::vector<QueryExpr>& terms, uint64_t n,
                    uint64_t population);

// The caller holds `query_maps` (and whatever guards `base`) for reading;
// `held` is the engine's set of every object it indexes, read-locked by the
// evaluation itself when a dotted path needs it (the inner steps of a path are
// answered over all of them). Native recursion follows the tree's depth and
// goes on on fresh stack segments where the thread's stack runs low
// (runtime/stack_limit.h): callers bound the depth (QueryExpr::depth), not the
// stack.
Bitmap evaluate_query(const QueryMaps& query_maps, const RwLock<Bitmap>& held, const Bitmap& base,
                      const QueryExpr& expr);
Bitmap evaluate_and_queries_vec(const QueryMaps& query_maps, const RwLock<Bitmap>& held,
                                const Bitmap& base, const std::vector<QueryExpr>& terms);

}  // namespace kavrel
