// The Python class PyQueryExpr: an immutable query tree built by fourteen
// static constructors, and the conversion of keyword arguments into equality
// terms.
#pragma once

#include <Python.h>

#include <vector>

#include "index/core/query/query_ops.h"

namespace kavrel {

PyTypeObject* query_expr_type();

// Copies the tree out of `obj`; TypeError "argument '<arg>': '<T>' object cannot
// be converted to 'PyQueryExpr'" when it is not a PyQueryExpr.
QueryExpr query_expr_from(PyObject* obj, const char* arg);

// One Eq term per keyword (null kwargs: none). Requires the GIL.
std::vector<QueryExpr> kwargs_to_query(PyObject* kwargs);

}  // namespace kavrel
