// Opening, closing and the context-manager pair of `Database`.
#include <memory>
#include <optional>
#include <string>

#include "bindings/database.h"
#include "bindings/database_method.h"
#include "bindings/database_open.h"
#include "bindings/py/args.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
// Shared by close, close_with_checkpoint_if_wal_over and __exit__; an empty threshold is the plain
// close. Closing a handle whose engine is already gone leaves the status unset and returns None,
// so repeated closes are harmless, for example an explicit close inside a with block.
PyObject* Database::close_handle(PyObject* self, std::optional<double> threshold) {
  DatabaseBorrow db = extract_database_arg(self);
  if (!db.ok()) return nullptr;
  Database& h = db.handle();
  // Must come before the mutex is touched: a mutex that another thread held at the time of a fork
  // stays locked forever in the child.
  if (refuse_in_child(h)) return nullptr;
  bool poisoned = false;
  std::optional<Status> status;
  std::optional<py::CapturedFailure> failure;
  {
    // The exclusive hold waits out every engine call running under the shared lock, so none can
    // see the engine vanish. Outcomes are kept in locals and turned into Python errors only after
    // this scope has released the lock.
    std::unique_lock lock(h.lock.mutex());
    poisoned = h.lock.poisoned();
    if (!poisoned && h.engine) {
      try {
        status = Engine::close(std::move(h.engine), threshold);
      } catch (...) {
        // The exception is kept for raising after the unlock, since it must not escape into the
        // interpreter's C code. Poisoning the lock makes later calls on this handle fail instead
        // of trusting a half-closed engine.
        failure = py::CapturedFailure::from_current();
        h.lock.poison();
      }
      // The handle ends up closed whatever the outcome. After a close that returned an error
      // status, a second close finds no engine and returns None, so the error is reported once and
      // the close cannot be retried.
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

// Database.open and the module's open_database: the same door. A path holding a NUL is
// refused as the path is converted (py::FilePath).
constexpr auto open_body = [](PyObject*, py::FilePath path, const std::optional<OpenOptions>& options) {
  return open_database_object(std::move(path.text), options);
};

// Being static it is called with a null self, which the shared body ignores.
constexpr py::Method kOpen{
    .name = "open",
    .params = "path, options=None",
    .call = open_body,
    .is_static = true,
};
constexpr py::Method kClose{
    .name = "close",
    .call = [](PyObject* self) { return Database::close_handle(self, std::nullopt); },
};
constexpr py::Method kCloseWithCheckpointIfWalOver{
    .name = "close_with_checkpoint_if_wal_over",
    .params = "threshold",
    .call = [](PyObject* self, double threshold) { return Database::close_handle(self, threshold); },
};
// Only checks that self can be borrowed and opens nothing, because the constructor has already
// done so. The with statement owns what it gets back, hence the new reference.
constexpr py::Method kEnter{
    .name = "__enter__",
    .call = [](PyObject* self) -> PyObject* {
      DatabaseBorrow db = extract_database_arg(self);
      if (!db.ok()) return nullptr;
      return Py_NewRef(self);
    },
};
constexpr py::Method kExit{
    .name = "__exit__",
    .params = "_exc_type=None, _exc_value=None, _traceback=None",
    .call = [](PyObject* self, PyObject*, PyObject*, PyObject*) -> PyObject* {
      // Takes ownership of the None that a successful close returns, so it is released here. A
      // null means a Python error is set, and that error then propagates out of the with
      // statement.
      py::Ref none = py::Ref::steal(Database::close_handle(self, std::nullopt));
      if (!none) return nullptr;
      // False tells the interpreter not to swallow an exception raised in the with body.
      Py_RETURN_FALSE;
    },
};

const PyMethodDef kMethods[] = {
    db_def<kOpen>(), db_def<kClose>(), db_def<kCloseWithCheckpointIfWalOver>(), db_def<kEnter>(), db_def<kExit>(),
};

}  // namespace

std::span<const PyMethodDef> lifecycle_methods() { return kMethods; }

// A null engine means the opener has already set the Python error, so it is passed on untouched.
// Otherwise ownership of the engine moves into the new object.
PyObject* open_database_object(std::string path, const std::optional<OpenOptions>& options) {
  std::unique_ptr<Engine> engine = open_single_file_db(std::move(path), options);
  if (!engine) return nullptr;
  return Database::create_object(std::move(engine));
}

namespace {

constexpr py::Method kOpenDatabase{.name = "open_database", .params = "path, options=None", .call = open_body};
// The constructor: "Database.__new__()" in its binder errors.
constexpr py::Method kNew{.name = "__new__", .params = "path, options=None", .call = open_body};

}  // namespace

PyMethodDef open_database_def() { return py::def<py::ModuleFrame, kOpenDatabase>(); }
void* database_new_slot() { return py::new_slot<DatabaseFrame, kNew>(); }
const char* database_constructor_signature() { return py::constructor_signature<DatabaseFrame, kNew>(); }

}  // namespace zentoq::bindings
