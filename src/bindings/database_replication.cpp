// Replication status methods of `Database`. The engine opens only with replication
// disabled for now, so neither role's state exists and both return None (after the
// handle checks every method makes).
#include "bindings/database_replication.h"

#include "bindings/database.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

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
    {"replica_replication_status", no_role_status, METH_NOARGS,
     "replica_replication_status($self)\n--\n\nReplica replication status dictionary when role=replica, else None."},
};

}  // namespace

std::span<const PyMethodDef> replication_methods() { return kMethods; }

}  // namespace zentoq::bindings
