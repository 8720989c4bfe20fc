// The Python class PyQueryExpr: an immutable query tree built by fourteen
// static constructors, and the conversion of keyword arguments into equality
// terms.
#pragma once

#include <Python.h>

#include <vector>

#include "index/core/query/query_ops.h"

namespace kavrel {

PyTypeObject* query_expr_type();

// The tree of `obj`, borrowed: valid while the caller holds a reference to
// `obj` (trees are immutable, so it may be evaluated without the GIL).
// TypeError "argument '<arg>': '<T>' object cannot be converted to
// 'PyQueryExpr'" when it is not a PyQueryExpr; RecursionError when the tree is
// deeper than the interpreter's recursion limit allows to evaluate.
const QueryExpr& query_expr_from(PyObject* obj, const char* arg);

// One Eq term per keyword (null kwargs: none). Requires the GIL.
std::vector<QueryExpr> kwargs_to_query(PyObject* kwargs);

}  // namespace kavrel
