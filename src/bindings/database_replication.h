// Replication methods of `Database`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace zentoq::bindings {

// The status methods, promotion, progress reports, retention and the transport exports.
std::span<const PyMethodDef> replication_methods();
// The replica's status, catch-up, bootstrap and reseed (database_replica.cpp).
std::span<const PyMethodDef> replica_methods();

}  // namespace zentoq::bindings
