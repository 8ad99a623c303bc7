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

// The module functions of the transport documents: the methods' work on the `db` given.
PyMethodDef collect_replication_snapshot_def();
PyMethodDef collect_replication_log_def();

}  // namespace zentoq::bindings
