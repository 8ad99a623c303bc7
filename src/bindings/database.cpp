// The `Database` class: construction (the three open doors share one path), the
// borrow of a Database argument, the three properties, and the class's tables.
#include "bindings/database.h"

#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_open.h"
#include "bindings/database_replication.h"
#include "bindings/database_traversal.h"
#include "bindings/database_vectors.h"
#include "bindings/py/args.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {

Database::Database() : owner_pid(platform::current_process_id()) {}
Database::Database(std::unique_ptr<Engine> e) : engine(std::move(e)), owner_pid(platform::current_process_id()) {}
// A handle is moved only into its Python object, before any lock exists on it.
Database::Database(Database&& o) noexcept : engine(std::move(o.engine)), owner_pid(o.owner_pid) {}
// In a forked child the engine is the parent's: its threads do not exist here and its
// descriptor and lock are the parent's. It is left alone (the child's memory goes with
// the child) rather than dropped.
Database::~Database() {
  if (owner_pid != platform::current_process_id()) (void)engine.release();
}

DatabaseBorrow::DatabaseBorrow(PyObject* obj, Kind kind, const char* argument) : kind_(kind) {
  PyTypeObject* type = database_type();
  if (!type) return;
  if (!PyObject_TypeCheck(obj, type)) {
    py::set_cannot_convert(obj, "Database");
    if (argument) py::wrap_argument_error(argument);
    return;
  }
  py::BorrowFlag& flag = py::borrow_flag<Database>(obj);
  if (kind == Kind::Shared ? !flag.try_shared() : !flag.try_exclusive()) {
    py::raise_runtime_error(kind == Kind::Shared ? "Already mutably borrowed" : "Already borrowed");
    return;
  }
  obj_ = py::Ref::borrow(obj);
}

DatabaseBorrow::~DatabaseBorrow() {
  if (!obj_) return;
  py::BorrowFlag& flag = py::borrow_flag<Database>(obj_.get());
  if (kind_ == Kind::Shared) {
    flag.release_shared();
  } else {
    flag.release_exclusive();
  }
}

PyObject* Database::create_object(std::unique_ptr<Engine> engine) {
  // On failure the handle, and with it the engine, is dropped without closing.
  return py::make_instance(database_type(), Database(std::move(engine)));
}

namespace {

// Reads the handle under its read lock: `read` sees the engine or nullptr when closed.
template <typename Read>
PyObject* read_property(PyObject* self, Read&& read) {
  return py::guard([&]() -> PyObject* {
    DatabaseBorrow db = extract_database_arg(self);
    if (!db.ok()) return nullptr;
    Database& h = db.handle();
    if (refuse_in_child(h)) return nullptr;
    bool poisoned = false;
    decltype(read(static_cast<const Engine*>(nullptr))) value;
    {
      std::shared_lock lock(h.lock.mutex());
      poisoned = h.lock.poisoned();
      if (!poisoned) value = read(h.engine.get());
    }
    if (poisoned) return py::raise_runtime_error(py::kPoisonedLock);
    if (!value) return py::raise_runtime_error(kDatabaseClosed);
    return py::to_python(*value);
  });
}

PyObject* get_is_open(PyObject* self, void*) {
  return read_property(self, [](const Engine* e) { return std::optional<bool>(e != nullptr); });
}

PyObject* get_path(PyObject* self, void*) {
  return read_property(self, [](const Engine* e) { return e ? std::optional<std::string>(e->path()) : std::nullopt; });
}

PyObject* get_read_only(PyObject* self, void*) {
  return read_property(self, [](const Engine* e) { return e ? std::optional<bool>(e->is_read_only()) : std::nullopt; });
}

PyGetSetDef kGetSet[] = {
    {"is_open", get_is_open, nullptr, nullptr, nullptr},
    {"path", get_path, nullptr, nullptr, nullptr},
    {"read_only", get_read_only, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDatabaseDoc[] =
    "Single-file database handle.\n"
    "\n"
    "Thread Safety and Concurrent Access\n"
    "-----------------------------------\n"
    "A Database may be shared between Python threads. Every call holds the interpreter\n"
    "lock from entry to return - also while it syncs files - so calls on any handle run\n"
    "one at a time. Two kinds of call let other threads run while they wait:\n"
    "wait_for_token() between its polls, and the metrics push functions during their\n"
    "network exchanges and back-off sleeps.\n"
    "\n"
    "Each handle guards its engine with a reader/writer lock: close(),\n"
    "close_with_checkpoint_if_wal_over() and __exit__() take it for writing; open()\n"
    "and __enter__() do not take it; every other method and\n"
    "property takes it for reading, writes included (the engine orders concurrent\n"
    "writers itself).\n"
    "\n"
    "Transactions belong to the calling OS thread: begin() on one thread is invisible\n"
    "to calls made from another thread. After close() every method except close(),\n"
    "__enter__(), __exit__(), close_with_checkpoint_if_wal_over() and is_open raises\n"
    "RuntimeError \"Database is closed\".\n"
    "\n"
    "Sharing one file\n"
    "----------------\n"
    "A file has at most one writable handle at a time, in all processes together: a\n"
    "second one is refused with \"Database is locked by another writer: <path>\".\n"
    "Read-only handles are never refused; each keeps the state it opened (reopen to\n"
    "see newer commits). A handle inherited by a forked child raises RuntimeError\n"
    "\"Database handle cannot be used in a child process\"; the child may open the\n"
    "file itself.";

struct Tables {
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
};

Tables& tables() {
  static Tables t;
  if (t.methods.empty()) {
    // In the order of the class's method table: lifecycle and transactions, then
    // replication, graph operations, vectors, traversal, maintenance, export/import.
    for (auto family :
         {lifecycle_methods(), transaction_methods(), replication_methods(), node_methods(), batch_methods(),
          upsert_methods(), edge_methods(), prop_methods(), name_methods(), label_methods(), vector_methods(),
          traversal_methods(), checkpoint_methods(), compact_methods()}) {
      t.methods.insert(t.methods.end(), family.begin(), family.end());
    }
    // After maintenance: statistics and check, cache control, streams and pages.
    for (auto family : {stats_methods(), cache_methods(), page_methods(), export_methods()}) {
      t.methods.insert(t.methods.end(), family.begin(), family.end());
    }
    t.methods.push_back({nullptr, nullptr, 0, nullptr});
    t.slots = {
        {Py_tp_new, database_new_slot()},
        {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Database>)},
        {Py_tp_methods, t.methods.data()},
        {Py_tp_getset, kGetSet},
    };
  }
  return t;
}

}  // namespace

PyTypeObject* database_type() {
  static py::TypeCell cell;
  if (PyTypeObject* t = cell.peek()) return t;
  const py::ClassDecl decl{"Database", database_constructor_signature(), kDatabaseDoc, sizeof(DatabaseObject),
                           tables().slots};
  return cell.get(decl);
}

}  // namespace zentoq::bindings
