// Replica methods of `Database`: catch-up, bootstrap and reseed from the source, and the
// replica's status dictionary. Nothing runs by itself: each call does its work on the
// calling thread, holding the interpreter lock and the handle's read lock.
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/database.h"
#include "bindings/database_replication.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"
#include "replication/paths.h"
#include "replication/replica.h"

namespace zentoq::bindings {
namespace {

using py::fastcall;
using py::kFastcall;

// Runs replica operations on the engine behind a Python Database object and turns their outcomes
// into Python values or exceptions. The functions reach the engine through with_engine, whose
// result has two layers: an empty outer one means an exception is already set, and the inner one
// holds the engine's own answer. The outer layer must therefore be tested first. Bootstrap and
// reseed share one helper, while the status call builds a dictionary through set_item.
PyObject* catch_up_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"max_frames"};
    static constexpr py::Signature sig{"Database.replica_catch_up_once()", names, 1};
    // Read as signed so that a negative argument can be recognised: cast to unsigned, -1 would
    // become 18446744073709551615 frames. Zero is accepted and passed on.
    int64_t max_frames = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, max_frames)) return nullptr;
    // Checked before the handle, so also on a closed database.
    if (max_frames < 0) return py::raise_runtime_error("max_frames must be non-negative");
    auto r = with_engine(self, HandleAccess::Read,
                         [&](SingleFileDb& db) { return db.replica_catch_up_once(static_cast<uint64_t>(max_frames)); });
    if (!r) return nullptr;
    // The message is written out in full because raise_failed would begin it with "Failed to".
    if (!*r) return py::raise_runtime_error("Failed replica catch-up: " + r->error().to_string());
    return py::to_python(**r);
  });
}

// Both callers run the same engine step; action only changes the wording of an engine error.
PyObject* reseed(PyObject* self, std::string_view action) {
  auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.replica_reseed_from_source(); });
  if (!r) return nullptr;
  if (!*r) return py::raise_failed(action, r->error());
  Py_RETURN_NONE;
}

PyObject* bootstrap_from_snapshot(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* { return reseed(self, "bootstrap replica"); });
}

PyObject* reseed_from_snapshot(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* { return reseed(self, "reseed replica"); });
}

// Sets dict[name] = value, stealing the value's reference; false with an exception set.
bool set_item(PyObject* dict, const char* name, PyObject* value) {
  // Ownership is taken before the null test, so the value is released on every path;
  // PyDict_SetItemString keeps a reference of its own. A null value means its maker failed, and
  // that exception is left in place.
  py::Ref owned = py::Ref::steal(value);
  return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  // A std::string may hold bytes that are not valid UTF-8, which a Python str cannot take
  // directly, hence the pass through utf8_lossy.
  return py::to_python(replication::utf8_lossy(*s));
}

PyObject* replica_status(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.replica_replication_status(); });
    if (!r) return nullptr;
    // Here the inner layer is an optional, so its being empty is an ordinary answer and no error.
    if (!*r) Py_RETURN_NONE;
    const replication::ReplicaReplicationStatus& s = **r;
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // The chain stops at the first failure, so no later value is built while an exception is
    // pending. If source_db_path fails, for instance, applied_epoch is never converted.
    const bool built = set_item(dict.get(), "role", py::to_python(std::string("replica"))) &&
                       set_item(dict.get(), "source_db_path", optional_text(s.source_db_path)) &&
                       set_item(dict.get(), "source_sidecar_path", optional_text(s.source_sidecar_path)) &&
                       set_item(dict.get(), "applied_epoch", py::to_python(s.applied_epoch)) &&
                       set_item(dict.get(), "applied_log_index", py::to_python(s.applied_log_index)) &&
                       set_item(dict.get(), "last_error", optional_text(s.last_error)) &&
                       set_item(dict.get(), "needs_reseed", PyBool_FromLong(s.needs_reseed ? 1 : 0));
    // The partly filled dictionary is freed by its Ref.
    if (!built) return nullptr;
    return dict.release();
  });
}

// The docstring part before the "--" line is what Python shows as the signature; its exact layout
// must be kept for that to work.
const PyMethodDef kMethods[] = {
    {"replica_replication_status", replica_status, METH_NOARGS,
     "replica_replication_status($self)\n--\n\nReplica replication status dictionary when role=replica, else None."},
    {"replica_catch_up_once", fastcall(&catch_up_once), kFastcall,
     "replica_catch_up_once($self, max_frames)\n--\n\nPull and apply at most max_frames frames on replica."},
    {"replica_bootstrap_from_snapshot", bootstrap_from_snapshot, METH_NOARGS,
     "replica_bootstrap_from_snapshot($self)\n--\n\nBootstrap replica state from source snapshot."},
    {"replica_reseed_from_snapshot", reseed_from_snapshot, METH_NOARGS,
     "replica_reseed_from_snapshot($self)\n--\n\nForce a replica reseed from source snapshot."},
};

}  // namespace

std::span<const PyMethodDef> replica_methods() { return kMethods; }

}  // namespace zentoq::bindings
