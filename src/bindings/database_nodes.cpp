// Node methods of `Database`: create, delete, existence, key lookups, listing and
// counting, and the key-prefix scan.
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {

// An id with its top bit set comes out negative: 18446744073709551615 is listed as -1, and passing
// -1 back to a node method reaches the same node.
PyObject* graph::ids_to_list(const std::vector<uint64_t>& ids) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(python_id(ids[i]));
    // Returning early is fine with a half-filled list: the Ref drops it, and list deallocation
    // skips slots that are still null.
    if (!item) return nullptr;
    // Hands the item's reference over to the list, so it must not be released here. The macro does
    // not free an old entry, which suits only a freshly made list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

using graph::engine_id;
using graph::python_id;

// Tests for presence, not for zero, so an id of 0 is returned as 0 and only a missing id becomes
// None.
PyObject* id_or_none(std::optional<uint64_t> id) {
  if (!id) Py_RETURN_NONE;
  return PyLong_FromLongLong(python_id(*id));
}

constexpr py::Method kCreateNode{
    .name = "create_node",
    .params = "key=None",
    .call =
        [](Engine& db, const std::optional<std::string>& key) {
          // None creates a node without a key, while an empty string is still passed on as a key.
          // The view points into the converted argument, which outlives the engine call.
          return db.create_node(key ? std::optional<std::string_view>(*key) : std::nullopt);
        },
    .out = [](uint64_t id) { return PyLong_FromLongLong(python_id(id)); },
    .action = "create node",
};
constexpr py::Method kDeleteNode{
    .name = "delete_node",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.delete_node(engine_id(node_id)); },
    .action = "delete node",
};
constexpr py::Method kNodeExists{
    .name = "node_exists",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.node_exists(engine_id(node_id)); },
};
// The explicit converter keeps ids in the same signed form that create_node returns, so a
// looked-up id compares equal to the one first handed out.
constexpr py::Method kGetNodeByKey{
    .name = "get_node_by_key",
    .params = "key",
    .call = [](Engine& db, const std::string& key) { return db.get_node_by_key(key); },
    .out = id_or_none,
};
constexpr py::Method kGetNodeKey{
    .name = "get_node_key",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.get_node_key(engine_id(node_id)); },
};
// The Python list is built after the unlock, so it is a snapshot: nodes created or deleted by
// other threads since then are not reflected.
constexpr py::Method kListNodes{
    .name = "list_nodes",
    .call = [](Engine& db) { return db.list_nodes(); },
    .out = graph::ids_to_list,
};
constexpr py::Method kCountNodes{
    .name = "count_nodes",
    .call = [](Engine& db) { return static_cast<uint64_t>(db.node_ids().size()); },
};
constexpr py::Method kListNodesWithPrefix{
    .name = "list_nodes_with_prefix",
    .params = "prefix",
    .call = [](Engine& db, const std::string& prefix) { return db.nodes_with_key_prefix(prefix); },
    .out = graph::ids_to_list,
};
// Collects every matching id and then takes the size, so the engine does the same work as for the
// listing; only building the Python list is saved.
constexpr py::Method kCountNodesWithPrefix{
    .name = "count_nodes_with_prefix",
    .params = "prefix",
    .call = [](Engine& db,
               const std::string& prefix) { return static_cast<uint64_t>(db.nodes_with_key_prefix(prefix).size()); },
};

const PyMethodDef kMethods[] = {
    db_def<kCreateNode>(),   db_def<kDeleteNode>(),          db_def<kNodeExists>(),
    db_def<kGetNodeByKey>(), db_def<kGetNodeKey>(),          db_def<kListNodes>(),
    db_def<kCountNodes>(),   db_def<kListNodesWithPrefix>(), db_def<kCountNodesWithPrefix>(),
};

}  // namespace

std::span<const PyMethodDef> node_methods() { return kMethods; }

}  // namespace zentoq::bindings
