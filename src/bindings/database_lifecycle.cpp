// Opening, closing and the context-manager pair of `Database`.
#include <memory>
#include <optional>
#include <string>

#include "bindings/database.h"
#include "bindings/database_open.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

constexpr const char* kOpenNames[] = {"path", "options"};

}  // namespace

PyObject* Database::close_handle(PyObject* self, std::optional<double> threshold) {
  DatabaseBorrow db = extract_database_arg(self);
  if (!db.ok()) return nullptr;
  Database& h = db.handle();
  if (refuse_in_child(h)) return nullptr;
  bool poisoned = false;
  std::optional<Status> status;
  std::optional<py::CapturedFailure> failure;
  {
    std::unique_lock lock(h.lock.mutex());
    poisoned = h.lock.poisoned();
    if (!poisoned && h.engine) {
      try {
        status = SingleFileDb::close(std::move(h.engine), threshold);
      } catch (...) {
        failure = py::CapturedFailure::from_current();
        h.lock.poison();
      }
      h.engine.reset();
    }
  }
  if (poisoned) return py::raise_runtime_error(py::kPoisonedLock);
  if (failure) {
    failure->raise();
    return nullptr;
  }
  if (status && !*status) return py::raise_failed("close", status->error());
  Py_RETURN_NONE;
}

namespace {

PyObject* open_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.open()", kOpenNames, 1};
    std::string path;
    std::optional<OpenOptions> options;
    if (!py::parse_args(sig, args, nargs, kwnames, path, options)) return nullptr;
    return open_database_object(std::move(path), options);
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return py::guard([&] { return Database::close_handle(self, std::nullopt); });
}

PyObject* close_with_checkpoint_if_wal_over(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"threshold"};
    static constexpr py::Signature sig{"Database.close_with_checkpoint_if_wal_over()", names, 1};
    double threshold = 0.0;
    if (!py::parse_args(sig, args, nargs, kwnames, threshold)) return nullptr;
    return Database::close_handle(self, threshold);
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    DatabaseBorrow db = extract_database_arg(self);
    if (!db.ok()) return nullptr;
    return Py_NewRef(self);
  });
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"_exc_type", "_exc_value", "_traceback"};
    static constexpr py::Signature sig{"Database.__exit__()", names, 0};
    PyObject* ignored[3] = {};
    if (!py::parse_args(sig, args, nargs, kwnames, ignored[0], ignored[1], ignored[2])) {
      return nullptr;
    }
    py::Ref none = py::Ref::steal(Database::close_handle(self, std::nullopt));
    if (!none) return nullptr;
    Py_RETURN_FALSE;
  });
}

using py::fastcall;
using py::kFastcall;

const PyMethodDef kMethods[] = {
    {"open", fastcall(&open_static), kFastcall | METH_STATIC, "open(path, options=None)\n--\n\n"},
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"close_with_checkpoint_if_wal_over",
     fastcall(&close_with_checkpoint_if_wal_over), kFastcall, "close_with_checkpoint_if_wal_over($self, threshold)\n--\n\n"},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(&exit), kFastcall,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> lifecycle_methods() { return kMethods; }

PyObject* open_database_object(std::string path, const std::optional<OpenOptions>& options) {
  std::unique_ptr<SingleFileDb> engine = open_single_file_db(std::move(path), options);
  if (!engine) return nullptr;
  return Database::create_object(std::move(engine));
}

PyObject* py_open_database(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"open_database()", kOpenNames, 1};
    std::string path;
    std::optional<OpenOptions> options;
    if (!py::parse_args(sig, args, nargs, kwnames, path, options)) return nullptr;
    return open_database_object(std::move(path), options);
  });
}

}  // namespace zentoq::bindings
