// Replication methods of `Database`: the two status methods (None for a database not
// opened in the matching role), and the primary's promotion, progress reports,
// retention and transport exports, which a database of another role refuses with
// "database is not opened in primary role" after the argument and handle checks.
#include "bindings/database_replication.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/database.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using py::fastcall;
using py::kFastcall;

// Sets `key` to `value` (a new reference, consumed) in `dict`; false with an exception
// set when either fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  py::Ref v = py::Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// The primary's status dictionary, keys in the documented order.
PyObject* primary_status_dict(const replication::PrimaryReplicationStatus& s) {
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

// Runs `op` on the engine of `db` (self, or a borrowed handle) under the handle's read
// lock; its error is raised as "Failed to {action}: {}", its value converted by `done`.
template <typename Handle, typename Op, typename Done>
PyObject* engine_call(const Handle& db, std::string_view action, Op&& op, Done&& done) {
  auto r = with_engine(db, HandleAccess::Read, std::forward<Op>(op));
  if (!r) return nullptr;
  if (!*r) return py::raise_failed(action, r->error());
  return done(**r);
}

PyObject* to_text(const std::string& text) { return py::to_python(text); }

// The snapshot document and the log page, shared by the methods and the module
// functions. The log page's limits are checked before the handle is looked at.
template <typename Handle>
PyObject* snapshot_document(const Handle& db, bool include_data) {
  return engine_call(
      db, "export replication snapshot",
      [&](SingleFileDb& e) { return e.export_replication_snapshot_transport_json(include_data); }, to_text);
}

template <typename Handle>
PyObject* log_page(const Handle& db, const std::optional<std::string>& cursor, int64_t max_frames, int64_t max_bytes,
                   bool include_payload) {
  if (max_frames < 1) return py::raise_runtime_error("max_frames must be positive");
  if (max_bytes < 1) return py::raise_runtime_error("max_bytes must be positive");
  return engine_call(
      db, "export replication log",
      [&](SingleFileDb& e) {
        return e.export_replication_log_transport_json(cursor, static_cast<uint64_t>(max_frames),
                                                       static_cast<uint64_t>(max_bytes), include_payload);
      },
      to_text);
}

constexpr const char* kLogNames[] = {"cursor", "max_frames", "max_bytes", "include_payload"};
constexpr const char* kLogFunctionNames[] = {"db", "cursor", "max_frames", "max_bytes", "include_payload"};
constexpr const char* kSnapshotNames[] = {"include_data"};
constexpr const char* kSnapshotFunctionNames[] = {"db", "include_data"};

PyObject* promote(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return engine_call(
        self, "promote primary", [](SingleFileDb& db) { return db.primary_promote_to_next_epoch(); },
        [](uint64_t epoch) { return py::to_python(epoch); });
  });
}

PyObject* run_retention(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return engine_call(
        self, "run retention", [](SingleFileDb& db) { return db.primary_run_retention(); },
        [](std::pair<uint64_t, uint64_t> r) -> PyObject* {
          py::Ref a = py::Ref::steal(py::to_python(r.first));
          py::Ref b = py::Ref::steal(py::to_python(r.second));
          if (!a || !b) return nullptr;
          return PyTuple_Pack(2, a.get(), b.get());
        });
  });
}

PyObject* report_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"replica_id", "epoch", "applied_log_index"};
    static constexpr py::Signature sig{"Database.primary_report_replica_progress()", names, 3};
    std::string replica_id;
    int64_t epoch = 0;
    int64_t applied = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, replica_id, epoch, applied)) return nullptr;
    if (epoch < 0 || applied < 0) return py::raise_runtime_error("epoch and applied_log_index must be non-negative");
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
      return db.primary_report_replica_progress(replica_id, static_cast<uint64_t>(epoch),
                                                static_cast<uint64_t>(applied));
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("report replica progress", r->error());
    Py_RETURN_NONE;
  });
}

PyObject* export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.export_replication_snapshot_transport_json()", kSnapshotNames, 0};
    bool include_data = false;
    if (!py::parse_args(sig, args, nargs, kwnames, include_data)) return nullptr;
    return snapshot_document(self, include_data);
  });
}

PyObject* export_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.export_replication_log_transport_json()", kLogNames, 0};
    std::optional<std::string> cursor;
    int64_t max_frames = 128;
    int64_t max_bytes = 1048576;
    bool include_payload = true;
    if (!py::parse_args(sig, args, nargs, kwnames, cursor, max_frames, max_bytes, include_payload)) return nullptr;
    return log_page(self, cursor, max_frames, max_bytes, include_payload);
  });
}

PyObject* collect_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"collect_replication_snapshot_transport_json()", kSnapshotFunctionNames, 1};
    PyObject* db_obj = nullptr;
    bool include_data = false;
    if (!py::parse_args(sig, args, nargs, kwnames, db_obj, include_data)) return nullptr;
    DatabaseBorrow db = extract_database_arg(db_obj, "db");
    if (!db.ok()) return nullptr;
    return snapshot_document(db, include_data);
  });
}

PyObject* collect_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"collect_replication_log_transport_json()", kLogFunctionNames, 1};
    PyObject* db_obj = nullptr;
    std::optional<std::string> cursor;
    int64_t max_frames = 128;
    int64_t max_bytes = 1048576;
    bool include_payload = true;
    if (!py::parse_args(sig, args, nargs, kwnames, db_obj, cursor, max_frames, max_bytes, include_payload)) {
      return nullptr;
    }
    DatabaseBorrow db = extract_database_arg(db_obj, "db");
    if (!db.ok()) return nullptr;
    return log_page(db, cursor, max_frames, max_bytes, include_payload);
  });
}

PyObject* primary_status(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    // The copy is taken under the engine's locks; the dictionary is built after.
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb& db) { return db.primary_replication_status(); });
    if (!r) return nullptr;
    if (!*r) Py_RETURN_NONE;
    return primary_status_dict(**r);
  });
}

const PyMethodDef kMethods[] = {
    {"primary_replication_status", primary_status, METH_NOARGS,
     "primary_replication_status($self)\n--\n\nPrimary replication status dictionary when role=primary, else None."},
    {"primary_promote_to_next_epoch", promote, METH_NOARGS,
     "primary_promote_to_next_epoch($self)\n--\n\nPromote this primary to the next replication epoch."},
    {"primary_report_replica_progress", fastcall(&report_progress), kFastcall,
     "primary_report_replica_progress($self, replica_id, epoch, applied_log_index)\n--\n\n"
     "Report replica progress cursor to primary."},
    {"primary_run_retention", run_retention, METH_NOARGS,
     "primary_run_retention($self)\n--\n\nRun primary retention and return (pruned_segments, retained_floor)."},
    {"export_replication_snapshot_transport_json", fastcall(&export_snapshot), kFastcall,
     "export_replication_snapshot_transport_json($self, include_data=False)\n--\n\n"
     "Export latest primary snapshot metadata and optional bytes as transport JSON."},
    {"export_replication_log_transport_json", fastcall(&export_log), kFastcall,
     "export_replication_log_transport_json($self, cursor=None, max_frames=128, max_bytes=1048576, "
     "include_payload=True)\n--\n\nExport primary replication log page (cursor + limits) as transport JSON."},
};

}  // namespace

std::span<const PyMethodDef> replication_methods() { return kMethods; }

PyMethodDef collect_replication_snapshot_def() {
  return {"collect_replication_snapshot_transport_json", fastcall(&collect_snapshot), kFastcall,
          "collect_replication_snapshot_transport_json(db, include_data=False)\n--\n\n"};
}

PyMethodDef collect_replication_log_def() {
  return {"collect_replication_log_transport_json", fastcall(&collect_log), kFastcall,
          "collect_replication_log_transport_json(db, cursor=None, max_frames=128, max_bytes=1048576, "
          "include_payload=True)\n--\n\n"};
}

}  // namespace zentoq::bindings
