// Replication methods of `Database`. The engine opens only with replication disabled
// for now, so no database holds a role's state: the status methods return None and the
// primary's operations fail with "database is not opened in primary role", after the
// argument checks and handle checks every method makes.
#include "bindings/database_replication.h"

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/database.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using py::fastcall;
using py::kFastcall;

// The engine call of a primary operation on a database that is not a primary.
PyObject* not_primary(PyObject* self, std::string_view action) {
  auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb&) { return true; });
  if (!r) return nullptr;
  return py::raise_failed(action, DbError::invalid_replication_state("database is not opened in primary role"));
}

PyObject* promote(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* { return not_primary(self, "promote primary"); });
}

PyObject* run_retention(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* { return not_primary(self, "run retention"); });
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
    return not_primary(self, "report replica progress");
  });
}

PyObject* export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"include_data"};
    static constexpr py::Signature sig{"Database.export_replication_snapshot_transport_json()", names, 0};
    bool include_data = false;
    if (!py::parse_args(sig, args, nargs, kwnames, include_data)) return nullptr;
    return not_primary(self, "export replication snapshot");
  });
}

PyObject* export_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"cursor", "max_frames", "max_bytes", "include_payload"};
    static constexpr py::Signature sig{"Database.export_replication_log_transport_json()", names, 0};
    std::optional<std::string> cursor;
    int64_t max_frames = 128;
    int64_t max_bytes = 1048576;
    bool include_payload = true;
    if (!py::parse_args(sig, args, nargs, kwnames, cursor, max_frames, max_bytes, include_payload)) return nullptr;
    // Checked before the handle, so also on a closed database.
    if (max_frames < 1) return py::raise_runtime_error("max_frames must be positive");
    if (max_bytes < 1) return py::raise_runtime_error("max_bytes must be positive");
    return not_primary(self, "export replication log");
  });
}

// None for a database that holds no state of the asked role.
PyObject* no_role_status(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    auto r = with_engine(self, HandleAccess::Read, [](SingleFileDb&) { return true; });
    if (!r) return nullptr;
    Py_RETURN_NONE;
  });
}

const PyMethodDef kMethods[] = {
    {"primary_replication_status", no_role_status, METH_NOARGS,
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

}  // namespace zentoq::bindings
