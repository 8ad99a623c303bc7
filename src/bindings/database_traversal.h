// The traversal and path methods of `Database` (database_traversal.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace zentoq::bindings {

// traverse_out ... reachable_nodes, in the order of the class's method table.
std::span<const PyMethodDef> traversal_methods();

}  // namespace zentoq::bindings
