// The `IvfPqIndex` Python class: an IVF index with product-quantised codes owned by
// Python code, guarded by its own poisonable reader/writer lock. It belongs to no
// database; searches receive the vector store as JSON text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zentoq::bindings {

// The class (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* ivf_pq_index_type();

}  // namespace zentoq::bindings
