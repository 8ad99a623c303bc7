// Node methods of `Database`: create, delete, existence, key lookups, listing and
// counting, and the key-prefix scan.
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {

PyObject* graph::ids_to_list(const std::vector<uint64_t>& ids) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(python_id(ids[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;
using graph::python_id;

constexpr const char* kNodeId[] = {"node_id"};
constexpr const char* kKey[] = {"key"};
constexpr const char* kPrefix[] = {"prefix"};

// Every visible node whose key starts with `prefix`, byte for byte, ascending. Keyless
// nodes never match; the empty prefix matches every keyed node.
std::vector<uint64_t> nodes_with_prefix(const SingleFileDb& db, std::string_view prefix) {
  std::vector<uint64_t> out;
  for (uint64_t id : db.list_nodes()) {
    std::optional<std::string> key = db.get_node_key(id);
    if (key && key->starts_with(prefix)) out.push_back(id);
  }
  return out;
}

PyObject* create_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.create_node()", kKey, 0};
    std::optional<std::string> key;
    if (!py::parse_args(sig, args, nargs, kwnames, key)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
      return db.create_node(key ? std::optional<std::string_view>(*key) : std::nullopt);
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("create node", r->error());
    return PyLong_FromLongLong(python_id(**r));
  });
}

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.delete_node()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::write(self, "delete node", [&](SingleFileDb& db) { return db.delete_node(engine_id(node_id)); });
  });
}

PyObject* node_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.node_exists()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.node_exists(engine_id(node_id)); },
        [](bool exists) { return py::to_python(exists); });
  });
}

PyObject* get_node_by_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_node_by_key()", kKey, 1};
    std::string key;
    if (!py::parse_args(sig, args, nargs, kwnames, key)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_node_by_key(key); },
        [](std::optional<uint64_t> id) -> PyObject* {
          if (!id) Py_RETURN_NONE;
          return PyLong_FromLongLong(python_id(*id));
        });
  });
}

PyObject* get_node_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_node_key()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_node_key(engine_id(node_id)); },
        [](const std::optional<std::string>& key) { return py::to_python(key); });
  });
}

PyObject* list_nodes(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::read(
        self, [](SingleFileDb& db) { return db.list_nodes(); },
        [](const std::vector<uint64_t>& ids) { return graph::ids_to_list(ids); });
  });
}

PyObject* count_nodes(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::read(
        self, [](SingleFileDb& db) { return static_cast<uint64_t>(db.node_ids().size()); },
        [](uint64_t n) { return py::to_python(n); });
  });
}

PyObject* list_nodes_with_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.list_nodes_with_prefix()", kPrefix, 1};
    std::string prefix;
    if (!py::parse_args(sig, args, nargs, kwnames, prefix)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return nodes_with_prefix(db, prefix); },
        [](const std::vector<uint64_t>& ids) { return graph::ids_to_list(ids); });
  });
}

PyObject* count_nodes_with_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.count_nodes_with_prefix()", kPrefix, 1};
    std::string prefix;
    if (!py::parse_args(sig, args, nargs, kwnames, prefix)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return static_cast<uint64_t>(nodes_with_prefix(db, prefix).size()); },
        [](uint64_t n) { return py::to_python(n); });
  });
}

const PyMethodDef kMethods[] = {
    {"create_node", fast(&create_node), kFast, "create_node($self, key=None)\n--\n\n"},
    {"delete_node", fast(&delete_node), kFast, "delete_node($self, node_id)\n--\n\n"},
    {"node_exists", fast(&node_exists), kFast, "node_exists($self, node_id)\n--\n\n"},
    {"get_node_by_key", fast(&get_node_by_key), kFast, "get_node_by_key($self, key)\n--\n\n"},
    {"get_node_key", fast(&get_node_key), kFast, "get_node_key($self, node_id)\n--\n\n"},
    {"list_nodes", list_nodes, METH_NOARGS, "list_nodes($self)\n--\n\n"},
    {"count_nodes", count_nodes, METH_NOARGS, "count_nodes($self)\n--\n\n"},
    {"list_nodes_with_prefix", fast(&list_nodes_with_prefix), kFast, "list_nodes_with_prefix($self, prefix)\n--\n\n"},
    {"count_nodes_with_prefix", fast(&count_nodes_with_prefix), kFast,
     "count_nodes_with_prefix($self, prefix)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> node_methods() { return kMethods; }

}  // namespace zentoq::bindings
