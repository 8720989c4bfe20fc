// The Python class Index: one shared pointer to its engine.
#pragma once

#include <Python.h>

#include <memory>

#include "index/core/index.h"

namespace kavrel {

PyTypeObject* index_type();
// A new Index object holding `engine`.
PyObject* wrap_engine(std::shared_ptr<IndexAPI> engine);

}  // namespace kavrel
