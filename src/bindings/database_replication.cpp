// Replication methods of `Database`, in the class's table order: the two status methods
// (None for a database not opened in the matching role); the primary's promotion,
// progress reports, retention and transport exports, which a database of another role
// refuses with "database is not opened in primary role" after the argument and handle
// checks; and the replica's bootstrap, catch-up and reseed from its source. Nothing runs
// by itself: each call does its work on the calling thread, holding the interpreter
// lock and the handle's read lock. The transport exports are also module functions
// taking the database as `db`; both forms share one body.
#include "bindings/database_replication.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/database.h"
#include "bindings/database_method.h"
#include "core/single_file/engine.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/replica.h"

namespace zentoq::bindings {
namespace {

// Sets `key` to `value` (a new reference, consumed) in `dict`; false with an exception
// set when either fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  py::Ref v = py::Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// The primary's status dictionary, keys in the documented order; None without the role.
PyObject* primary_status_dict(const std::optional<replication::PrimaryReplicationStatus>& status) {
  if (!status) Py_RETURN_NONE;
  const replication::PrimaryReplicationStatus& s = *status;
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  std::optional<std::string> token;
  if (s.last_token) token = fmt::format("{}:{}", s.last_token->epoch, s.last_token->log_index);
  py::Ref lags = py::Ref::steal(PyList_New(0));
  if (!lags) return nullptr;
  for (const auto& [id, p] : s.replicas) {
    py::Ref e = py::Ref::steal(PyDict_New());
    if (!e || !put(e.get(), "replica_id", py::to_python(id)) || !put(e.get(), "epoch", py::to_python(p.epoch)) ||
        !put(e.get(), "applied_log_index", py::to_python(p.applied_log_index)) ||
        PyList_Append(lags.get(), e.get()) != 0) {
      return nullptr;
    }
  }
  if (!put(d.get(), "role", py::to_python(std::string("primary"))) || !put(d.get(), "epoch", py::to_python(s.epoch)) ||
      !put(d.get(), "head_log_index", py::to_python(s.head_log_index)) ||
      !put(d.get(), "retained_floor", py::to_python(s.retained_floor)) ||
      !put(d.get(), "sidecar_path", py::to_python(s.sidecar_path)) ||
      !put(d.get(), "last_token", py::to_python(token)) ||
      !put(d.get(), "append_attempts", py::to_python(s.append_attempts)) ||
      !put(d.get(), "append_failures", py::to_python(s.append_failures)) ||
      !put(d.get(), "append_successes", py::to_python(s.append_successes)) ||
      !put(d.get(), "replica_lags", lags.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return py::to_python(replication::utf8_lossy(*s));
}

// The replica's status dictionary, keys in the documented order; None without the role.
PyObject* replica_status_dict(const std::optional<replication::ReplicaReplicationStatus>& status) {
  if (!status) Py_RETURN_NONE;
  const replication::ReplicaReplicationStatus& s = *status;
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const bool built = put(dict.get(), "role", py::to_python(std::string("replica"))) &&
                     put(dict.get(), "source_db_path", optional_text(s.source_db_path)) &&
                     put(dict.get(), "source_sidecar_path", optional_text(s.source_sidecar_path)) &&
                     put(dict.get(), "applied_epoch", py::to_python(s.applied_epoch)) &&
                     put(dict.get(), "applied_log_index", py::to_python(s.applied_log_index)) &&
                     put(dict.get(), "last_error", optional_text(s.last_error)) &&
                     put(dict.get(), "needs_reseed", PyBool_FromLong(s.needs_reseed ? 1 : 0));
  if (!built) return nullptr;
  return dict.release();
}

PyObject* pair_to_tuple(const std::pair<uint64_t, uint64_t>& r) {
  py::Ref a = py::Ref::steal(py::to_python(r.first));
  py::Ref b = py::Ref::steal(py::to_python(r.second));
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// The copies are taken under the engine's locks; the dictionaries are built after.
constexpr py::Method kPrimaryStatus{
    .name = "primary_replication_status",
    .doc = "Primary replication status dictionary when role=primary, else None.",
    .call = [](Engine& db) { return db.primary_replication_status(); },
    .out = primary_status_dict,
};
constexpr py::Method kReplicaStatus{
    .name = "replica_replication_status",
    .doc = "Replica replication status dictionary when role=replica, else None.",
    .call = [](Engine& db) { return db.replica_replication_status(); },
    .out = replica_status_dict,
};
constexpr py::Method kPromote{
    .name = "primary_promote_to_next_epoch",
    .doc = "Promote this primary to the next replication epoch.",
    .call = [](Engine& db) { return db.primary_promote_to_next_epoch(); },
    .action = "promote primary",
};
constexpr py::Method kReport{
    .name = "primary_report_replica_progress",
    .call = [](Engine& db, std::string id, uint64_t epoch,
               uint64_t applied) { return db.primary_report_replica_progress(id, epoch, applied); },
    .action = "report replica progress",
};
// The numbers are checked before the handle, so also on a closed database.
constexpr py::Method kReportProgress{
    .name = "primary_report_replica_progress",
    .params = "replica_id, epoch, applied_log_index",
    .doc = "Report replica progress cursor to primary.",
    .call = [](PyObject* self, std::string replica_id, int64_t epoch, int64_t applied) -> PyObject* {
      if (epoch < 0 || applied < 0) return py::raise_runtime_error("epoch and applied_log_index must be non-negative");
      uint64_t e = static_cast<uint64_t>(epoch), a = static_cast<uint64_t>(applied);
      return run_on_engine<kReport>(self, replica_id, e, a);
    },
};
constexpr py::Method kRunRetention{
    .name = "primary_run_retention",
    .doc = "Run primary retention and return (pruned_segments, retained_floor).",
    .call = [](Engine& db) { return db.primary_run_retention(); },
    .out = pair_to_tuple,
    .action = "run retention",
};

// The snapshot document, for the method and the module function alike.
constexpr auto kSnapshotBody = [](Engine& db, bool include_data) {
  return db.export_replication_snapshot_transport_json(include_data);
};
constexpr py::Method kExportSnapshot{
    .name = "export_replication_snapshot_transport_json",
    .params = "include_data=False",
    .doc = "Export latest primary snapshot metadata and optional bytes as transport JSON.",
    .call = kSnapshotBody,
    .action = "export replication snapshot",
};
constexpr py::Method kCollectSnapshot{
    .name = "collect_replication_snapshot_transport_json",
    .params = "db, include_data=False",
    .call = kSnapshotBody,
    .action = "export replication snapshot",
};

// The log page, for the method and the module function alike: the limits are checked
// before the handle is looked at.
constexpr py::Method kLogPage{
    .name = "export_replication_log_transport_json",
    .call =
        [](Engine& db, std::optional<std::string> cursor, uint64_t max_frames, uint64_t max_bytes,
           bool include_payload) {
          return db.export_replication_log_transport_json(cursor, max_frames, max_bytes, include_payload);
        },
    .action = "export replication log",
};
template <typename Handle>
PyObject* log_page(const Handle& db, std::optional<std::string>& cursor, int64_t max_frames, int64_t max_bytes,
                   bool include_payload) {
  if (max_frames < 1) return py::raise_runtime_error("max_frames must be positive");
  if (max_bytes < 1) return py::raise_runtime_error("max_bytes must be positive");
  uint64_t frames = static_cast<uint64_t>(max_frames), bytes = static_cast<uint64_t>(max_bytes);
  return run_on_engine<kLogPage>(db, cursor, frames, bytes, include_payload);
}
using MaxFrames = py::Defaulted<int64_t, 128>;
using MaxBytes = py::Defaulted<int64_t, 1048576>;
using IncludePayload = py::Defaulted<bool, true>;
constexpr py::Method kExportLog{
    .name = "export_replication_log_transport_json",
    .params = "cursor=None, max_frames=128, max_bytes=1048576, include_payload=True",
    .doc = "Export primary replication log page (cursor + limits) as transport JSON.",
    .call =
        [](PyObject* self, std::optional<std::string> cursor, MaxFrames max_frames, MaxBytes max_bytes,
           IncludePayload include_payload) { return log_page(self, cursor, max_frames, max_bytes, include_payload); },
};
constexpr py::Method kCollectLog{
    .name = "collect_replication_log_transport_json",
    .params = "db, cursor=None, max_frames=128, max_bytes=1048576, include_payload=True",
    .call =
        [](PyObject*, const DbArg& db, std::optional<std::string> cursor, MaxFrames max_frames, MaxBytes max_bytes,
           IncludePayload include_payload) {
          return log_page(db.get(), cursor, max_frames, max_bytes, include_payload);
        },
};

// Bootstrap and reseed are one engine step: the replica is laid anew from its source.
constexpr py::Method kBootstrap{
    .name = "replica_bootstrap_from_snapshot",
    .doc = "Bootstrap replica state from source snapshot.",
    .call = [](Engine& db) { return db.replica_reseed_from_source(); },
    .action = "bootstrap replica",
};
// max_frames is checked before the handle, so also on a closed database. Its engine
// error reads "Failed replica catch-up: ...".
constexpr py::Method kCatchUpOnce{
    .name = "replica_catch_up_once",
    .params = "max_frames",
    .doc = "Pull and apply at most max_frames frames on replica.",
    .call = [](PyObject* self, int64_t max_frames) -> PyObject* {
      if (max_frames < 0) return py::raise_runtime_error("max_frames must be non-negative");
      auto r = with_engine(self, HandleAccess::Read,
                           [&](Engine& db) { return db.replica_catch_up_once(static_cast<uint64_t>(max_frames)); });
      if (!r) return nullptr;
      if (!*r) return py::raise_runtime_error("Failed replica catch-up: " + r->error().to_string());
      return py::to_python(**r);
    },
};
constexpr py::Method kReseed{
    .name = "replica_reseed_from_snapshot",
    .doc = "Force a replica reseed from source snapshot.",
    .call = [](Engine& db) { return db.replica_reseed_from_source(); },
    .action = "reseed replica",
};

const PyMethodDef kMethods[] = {
    db_def<kPrimaryStatus>(), db_def<kReplicaStatus>(),  db_def<kPromote>(),   db_def<kReportProgress>(),
    db_def<kRunRetention>(),  db_def<kExportSnapshot>(), db_def<kExportLog>(), db_def<kBootstrap>(),
    db_def<kCatchUpOnce>(),   db_def<kReseed>(),
};

}  // namespace

std::span<const PyMethodDef> replication_methods() { return kMethods; }

PyMethodDef collect_replication_snapshot_def() { return db_function_def<kCollectSnapshot>(); }
PyMethodDef collect_replication_log_def() { return db_function_def<kCollectLog>(); }

}  // namespace zentoq::bindings
