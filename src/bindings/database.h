// The `Database` handle and the frame every one of its methods follows.
//
// A `Database` Python object is: object header, the handle record (a poisonable
// reader/writer lock around the optional, exclusively owned engine), the borrow flag.
// The engine is present from construction until close; once gone it never returns.
//
// Lock discipline: the handle lock is the outermost lock of the system, taken before
// any engine lock. close, close_with_checkpoint_if_wal_over, __exit__, vacuum and
// optimize take it for writing; open and __enter__ not at all; every other method and
// property, writes included, for reading. The interpreter lock is held across engine
// work (syncs included), and no Python object is created or destroyed while the handle
// lock is held: arguments are converted before, results built after. Waits that are no
// engine work (wait_for_token's polls, metrics pushes) release the interpreter lock,
// with no handle lock and no borrow held (py/allow_threads.h): a borrow held there would
// refuse another thread's vacuum or optimize with "Already borrowed".
//
// A method is one declaration (bindings/database_method.h, py/method.h): its name, its
// parameters as the text signature shows them, its docstring and its body; the method
// table entry, the text signature, the argument binder and the frame below are made
// from it:
//
//   constexpr py::Method kNodeExists{
//       .name = "node_exists",
//       .params = "node_id",
//       .call = [](Engine& db, int64_t node_id) { return db.node_exists(node_id); },
//   };
//   const PyMethodDef kMethods[] = {db_def<kNodeExists>(), ...};
//
// which runs as the hand-written frame did: py::guard, bind and convert the arguments,
// with_engine(self, HandleAccess::Read, ...), and the result built after the lock is
// released (an engine error raised with py::raise_failed("<action>", error)). Module
// functions taking a `db` argument are declared the same way (DbFunctionFrame).
//
// The bindings see the engine through Engine (core/single_file/engine.h) and never
// include its internals (scripts/check-layers refuses single_file_db.h here). A body
// calls the engine's operations on `db` and hands `db` to the functions of the other
// layers (traversal, metrics, backup, the graph pages' batches), which take the Engine
// as well.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "bindings/py/borrow.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/errors.h"
#include "bindings/py/poison_lock.h"
#include "bindings/py/ref.h"
#include "core/single_file/engine.h"
#include "platform/system.h"

namespace zentoq::bindings {

// The handle record.
struct Database {
  py::PoisonLock lock;
  std::unique_ptr<Engine> engine;
  // The process that opened the engine. A forked child inherits the object but not the
  // engine's threads, and its writes would interleave with the parent's: every frame
  // refuses it (refuse_in_child) before taking the lock, which the fork may have copied
  // held.
  int owner_pid;

  Database();
  explicit Database(std::unique_ptr<Engine> e);
  Database(Database&&) noexcept;
  ~Database();

  // Wraps an opened engine into a new `Database` object. When the object cannot be
  // allocated the engine is dropped without its close sequence and nullptr returned.
  static PyObject* create_object(std::unique_ptr<Engine> engine);

  // close() and __exit__ (threshold absent) and close_with_checkpoint_if_wal_over():
  // takes the engine out under the write lock and runs its close sequence there. The
  // handle is closed afterwards whatever the outcome; a closed handle does nothing.
  // Returns None, or nullptr with "Failed to close: ..." or the lock's error set.
  static PyObject* close_handle(PyObject* self, std::optional<double> threshold);
};

using DatabaseObject = py::Box<Database>;

// The class (registered first in the module); nullptr with an exception set.
PyTypeObject* database_type();

// The Database methods and properties of each family, in table order; database.cpp
// assembles the class's tables from them. Each span is static and unterminated.
std::span<const PyMethodDef> lifecycle_methods();
std::span<const PyMethodDef> transaction_methods();

inline constexpr const char* kDatabaseClosed = "Database is closed";
inline constexpr const char* kDatabaseInChild = "Database handle cannot be used in a child process";

// True, with RuntimeError kDatabaseInChild set, when `h` was opened by another process
// (the handle was inherited through fork).
inline bool refuse_in_child(const Database& h) {
  if (h.owner_pid == platform::current_process_id()) return false;
  py::raise_runtime_error(kDatabaseInChild);
  return true;
}

// A borrow of a `Database` object for the length of a call, made by
// extract_database_arg or borrow_database_mut below. Check ok().
class DatabaseBorrow {
 public:
  enum class Kind { Shared, Exclusive };
  explicit DatabaseBorrow(PyObject* obj, Kind kind = Kind::Shared, const char* argument = nullptr);
  DatabaseBorrow(const DatabaseBorrow&) = delete;
  DatabaseBorrow& operator=(const DatabaseBorrow&) = delete;
  // The borrow moves with its object reference; the moved-from one releases nothing.
  DatabaseBorrow(DatabaseBorrow&& o) noexcept = default;
  ~DatabaseBorrow();

  bool ok() const { return static_cast<bool>(obj_); }
  PyObject* object() const { return obj_.get(); }
  Database& handle() const { return py::unbox<Database>(obj_.get()); }

 private:
  py::Ref obj_;
  Kind kind_;
};

enum class HandleAccess { Read, Write };

struct Unit {};

template <typename Op>
using EngineResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<Op&, Engine&>>, Unit, std::invoke_result_t<Op&, Engine&>>;

// The middle of the method frame: takes the handle lock (`access`), refuses a poisoned
// lock ("poisoned lock: another task failed inside") and a closed handle ("Database is
// closed"), runs `op` on the engine and releases the lock. A C++ exception escaping
// `op` poisons a write-held lock and is raised as the internal failure once the lock
// is released. Returns op's result, or nullopt with a Python exception set.
template <typename Op>
std::optional<EngineResult<Op>> with_engine(const DatabaseBorrow& db, HandleAccess access, Op&& op) {
  Database& h = db.handle();
  if (refuse_in_child(h)) return std::nullopt;
  std::optional<EngineResult<Op>> result;
  std::optional<py::CapturedFailure> failure;
  const char* refusal = nullptr;
  auto run = [&]() {
    if (h.lock.poisoned()) {
      refusal = py::kPoisonedLock;
      return;
    }
    if (!h.engine) {
      refusal = kDatabaseClosed;
      return;
    }
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Op&, Engine&>>) {
        op(*h.engine);
        result.emplace();
      } else {
        result.emplace(op(*h.engine));
      }
    } catch (...) {
      failure = py::CapturedFailure::from_current();
      if (access == HandleAccess::Write) h.lock.poison();
    }
  };
  if (access == HandleAccess::Write) {
    std::unique_lock lock(h.lock.mutex());
    run();
  } else {
    std::shared_lock lock(h.lock.mutex());
    run();
  }
  if (refusal) {
    py::raise_runtime_error(refusal);
    return std::nullopt;
  }
  if (failure) {
    failure->raise();
    return std::nullopt;
  }
  return result;
}

// The object must be a `Database`, else TypeError "'<type>' object cannot be converted
// to 'Database'", re-raised as "argument '<argument>': ..." when `argument` is given
// (the `db` parameter of module functions). A shared borrow, refused with "Already
// mutably borrowed" while an exclusive one is held. Used for `self` by every method but
// open, vacuum and optimize.
inline DatabaseBorrow extract_database_arg(PyObject* obj, const char* argument = nullptr) {
  return DatabaseBorrow(obj, DatabaseBorrow::Kind::Shared, argument);
}

// The exclusive borrow of vacuum and optimize: refused with "Already borrowed" while any
// other borrow is held.
inline DatabaseBorrow borrow_database_mut(PyObject* obj) {
  return DatabaseBorrow(obj, DatabaseBorrow::Kind::Exclusive);
}

// The same with a shared borrow of `self` taken for the call.
template <typename Op>
std::optional<EngineResult<Op>> with_engine(PyObject* self, HandleAccess access, Op&& op) {
  DatabaseBorrow db = extract_database_arg(self);
  if (!db.ok()) return std::nullopt;
  return with_engine(db, access, std::forward<Op>(op));
}

}  // namespace zentoq::bindings
