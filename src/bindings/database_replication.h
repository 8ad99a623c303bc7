// Replication methods of `Database`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace zentoq::bindings {

// The two status methods, the primary's promotion, progress reports, retention and
// transport exports, and the replica's bootstrap, catch-up and reseed, in table order.
std::span<const PyMethodDef> replication_methods();

// The module functions of the transport documents: the methods' work on the `db` given.
PyMethodDef collect_replication_snapshot_def();
PyMethodDef collect_replication_log_def();

}  // namespace zentoq::bindings
