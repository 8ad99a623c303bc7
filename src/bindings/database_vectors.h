// Node vector methods of `Database` and the module function brute_force_search.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace zentoq::bindings {

// set_node_vector, get_node_vector, has_node_vector, delete_node_vector.
std::span<const PyMethodDef> vector_methods();
// The module-level function entry for brute_force_search.
PyMethodDef brute_force_search_def();

}  // namespace zentoq::bindings
