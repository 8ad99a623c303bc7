// Replication methods of `Database`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace zentoq::bindings {

// primary_replication_status, replica_replication_status.
std::span<const PyMethodDef> replication_methods();

}  // namespace zentoq::bindings
