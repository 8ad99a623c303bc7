// Node label methods of `Database`: define a label name, add (also by name) and remove
// a node's label, test one label and list them. No method checks that the node exists
// or that the label has a name.
#include <string>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;

constexpr const char* kName[] = {"name"};
constexpr const char* kNodeId[] = {"node_id"};
constexpr const char* kNodeLabel[] = {"node_id", "label_id"};
constexpr const char* kNodeLabelName[] = {"node_id", "label_name"};

struct NodeLabel {
  uint64_t node = 0;
  uint32_t label = 0;
};

bool parse_node_label(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, NodeLabel& out) {
  const py::Signature sig{callable, kNodeLabel, 2};
  int64_t node_id = 0;
  if (!py::parse_args(sig, args, nargs, kwnames, node_id, out.label)) return false;
  out.node = engine_id(node_id);
  return true;
}

// Needs the write transaction even for a known name; a new name is committed on its own
// and outlives the caller's rollback.
PyObject* define_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.define_label()", kName, 1};
    std::string_view name;
    if (!py::parse_args(sig, args, nargs, kwnames, name)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) { return db.define_label(name); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("define label", r->error());
    return py::to_python(**r);
  });
}

PyObject* add_node_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    NodeLabel nl;
    if (!parse_node_label("Database.add_node_label()", args, nargs, kwnames, nl)) return nullptr;
    return graph::write(self, "add label", [&](SingleFileDb& db) { return db.add_node_label(nl.node, nl.label); });
  });
}

PyObject* add_node_label_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.add_node_label_by_name()", kNodeLabelName, 2};
    int64_t node_id = 0;
    std::string_view label_name;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, label_name)) return nullptr;
    // The name stays defined when the add fails (no transaction, for instance).
    return graph::write(self, "add label", [&](SingleFileDb& db) -> Status {
      ZQ_TRY_ASSIGN(const uint32_t label, db.get_or_create_label(label_name));
      return db.add_node_label(engine_id(node_id), label);
    });
  });
}

PyObject* remove_node_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    NodeLabel nl;
    if (!parse_node_label("Database.remove_node_label()", args, nargs, kwnames, nl)) return nullptr;
    return graph::write(self, "remove label", [&](SingleFileDb& db) { return db.remove_node_label(nl.node, nl.label); });
  });
}

PyObject* node_has_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    NodeLabel nl;
    if (!parse_node_label("Database.node_has_label()", args, nargs, kwnames, nl)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.node_has_label(nl.node, nl.label); },
        [](bool has) { return py::to_python(has); });
  });
}

PyObject* get_node_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_node_labels()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_node_labels(engine_id(node_id)); },
        [](const std::vector<uint32_t>& labels) { return py::to_python(labels); });
  });
}

const PyMethodDef kMethods[] = {
    {"define_label", fast(&define_label), kFast, "define_label($self, name)\n--\n\n"},
    {"add_node_label", fast(&add_node_label), kFast, "add_node_label($self, node_id, label_id)\n--\n\n"},
    {"add_node_label_by_name", fast(&add_node_label_by_name), kFast,
     "add_node_label_by_name($self, node_id, label_name)\n--\n\n"},
    {"remove_node_label", fast(&remove_node_label), kFast, "remove_node_label($self, node_id, label_id)\n--\n\n"},
    {"node_has_label", fast(&node_has_label), kFast, "node_has_label($self, node_id, label_id)\n--\n\n"},
    {"get_node_labels", fast(&get_node_labels), kFast, "get_node_labels($self, node_id)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> label_methods() { return kMethods; }

}  // namespace zentoq::bindings
