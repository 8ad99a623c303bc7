// Property methods of `Database`: set (also by key name), get, delete and list the
// properties of nodes and edges, and the typed node-property getters.
//
// A PropValue argument is turned into the engine's value before the handle is locked.
// The by-name setters convert the value before they create the key name, so a value of
// the wrong type creates nothing; a name they create stays defined when the write fails.
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/props_records.h"
#include "bindings/py/args.h"
#include "bindings/types/records.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;

constexpr const char* kSetNode[] = {"node_id", "key_id", "value"};
constexpr const char* kSetNodeByName[] = {"node_id", "key_name", "value"};
constexpr const char* kNodeKey[] = {"node_id", "key_id"};
constexpr const char* kNodeId[] = {"node_id"};
constexpr const char* kSetEdge[] = {"src", "etype", "dst", "key_id", "value"};
constexpr const char* kSetEdgeByName[] = {"src", "etype", "dst", "key_name", "value"};
constexpr const char* kEdgeKey[] = {"src", "etype", "dst", "key_id"};
constexpr const char* kTriple[] = {"src", "etype", "dst"};

PyObject* prop_to_python(std::optional<PropertyValue> value) {
  if (!value) Py_RETURN_NONE;
  return PropValue::create_object(PropValue::from_property_value(std::move(*value)));
}

PyObject* props_to_python(std::optional<PropertyValueMap> props) {
  std::optional<std::vector<NodeProp>> records = props_to_records(std::move(props));
  if (!records) Py_RETURN_NONE;
  return node_props_to_list(std::move(*records));
}

PyObject* set_node_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.set_node_prop()", kSetNode, 3};
    int64_t node_id = 0;
    uint32_t key_id = 0;
    PropValue value;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, key_id, value)) return nullptr;
    PropertyValue v = std::move(value).to_property_value();
    return graph::write(self, "set property", [&](SingleFileDb& db) {
      return db.set_node_prop(engine_id(node_id), key_id, std::move(v));
    });
  });
}

PyObject* set_node_prop_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.set_node_prop_by_name()", kSetNodeByName, 3};
    int64_t node_id = 0;
    std::string key_name;
    PropValue value;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, key_name, value)) return nullptr;
    PropertyValue v = std::move(value).to_property_value();
    return graph::write(self, "set property", [&](SingleFileDb& db) -> Status {
      ZQ_TRY_ASSIGN(const uint32_t key_id, db.get_or_create_propkey(key_name));
      return db.set_node_prop(engine_id(node_id), key_id, std::move(v));
    });
  });
}

// One node property, handed to `convert` with the lock released.
template <typename Convert>
PyObject* node_prop_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const char* callable, Convert&& convert) {
  const py::Signature sig{callable, kNodeKey, 2};
  int64_t node_id = 0;
  uint32_t key_id = 0;
  if (!py::parse_args(sig, args, nargs, kwnames, node_id, key_id)) return nullptr;
  return graph::read(
      self, [&](SingleFileDb& db) { return db.get_node_prop(engine_id(node_id), key_id); },
      std::forward<Convert>(convert));
}

PyObject* get_node_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    return node_prop_read(self, args, nargs, kwnames, "Database.get_node_prop()", prop_to_python);
  });
}

// The typed getters answer only for a value of their kind; anything else, a stored
// null included, is None.
template <typename T>
PyObject* typed(std::optional<PropertyValue> value, const T* (PropertyValue::*as)() const) {
  if (!value) Py_RETURN_NONE;
  const T* v = ((*value).*as)();
  if (!v) Py_RETURN_NONE;
  return py::to_python(*v);
}

// The typed getters: one frame, named by the method and the value kind it answers for
// (any other kind, like a missing value, answers None).
template <const char* Name, auto As>
PyObject* get_node_prop_typed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    return node_prop_read(self, args, nargs, kwnames, Name,
                          [](std::optional<PropertyValue> v) { return typed(std::move(v), As); });
  });
}

constexpr char kGetString[] = "Database.get_node_prop_string()";
constexpr char kGetInt[] = "Database.get_node_prop_int()";
constexpr char kGetFloat[] = "Database.get_node_prop_float()";
constexpr char kGetBool[] = "Database.get_node_prop_bool()";
constexpr auto get_node_prop_string = &get_node_prop_typed<kGetString, &PropertyValue::as_string>;
constexpr auto get_node_prop_int = &get_node_prop_typed<kGetInt, &PropertyValue::as_int>;
constexpr auto get_node_prop_float = &get_node_prop_typed<kGetFloat, &PropertyValue::as_float>;
constexpr auto get_node_prop_bool = &get_node_prop_typed<kGetBool, &PropertyValue::as_bool>;

PyObject* delete_node_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.delete_node_prop()", kNodeKey, 2};
    int64_t node_id = 0;
    uint32_t key_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, key_id)) return nullptr;
    return graph::write(self, "delete property", [&](SingleFileDb& db) {
      return db.delete_node_prop(engine_id(node_id), key_id);
    });
  });
}

PyObject* get_node_props(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_node_props()", kNodeId, 1};
    int64_t node_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_node_props(engine_id(node_id)); }, props_to_python);
  });
}

PyObject* set_edge_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.set_edge_prop()", kSetEdge, 5};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    uint32_t key_id = 0;
    PropValue value;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst, key_id, value)) return nullptr;
    PropertyValue v = std::move(value).to_property_value();
    return graph::write(self, "set edge property", [&](SingleFileDb& db) {
      return db.set_edge_prop(engine_id(src), etype, engine_id(dst), key_id, std::move(v));
    });
  });
}

PyObject* set_edge_prop_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.set_edge_prop_by_name()", kSetEdgeByName, 5};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    std::string key_name;
    PropValue value;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst, key_name, value)) return nullptr;
    PropertyValue v = std::move(value).to_property_value();
    return graph::write(self, "set edge property", [&](SingleFileDb& db) -> Status {
      ZQ_TRY_ASSIGN(const uint32_t key_id, db.get_or_create_propkey(key_name));
      return db.set_edge_prop(engine_id(src), etype, engine_id(dst), key_id, std::move(v));
    });
  });
}

PyObject* get_edge_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_edge_prop()", kEdgeKey, 4};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    uint32_t key_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst, key_id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_edge_prop(engine_id(src), etype, engine_id(dst), key_id); },
        prop_to_python);
  });
}

PyObject* delete_edge_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.delete_edge_prop()", kEdgeKey, 4};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    uint32_t key_id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst, key_id)) return nullptr;
    return graph::write(self, "delete edge property", [&](SingleFileDb& db) {
      return db.delete_edge_prop(engine_id(src), etype, engine_id(dst), key_id);
    });
  });
}

PyObject* get_edge_props(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.get_edge_props()", kTriple, 3};
    int64_t src = 0;
    uint32_t etype = 0;
    int64_t dst = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, src, etype, dst)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.get_edge_props(engine_id(src), etype, engine_id(dst)); },
        props_to_python);
  });
}

const PyMethodDef kMethods[] = {
    {"set_node_prop", fast(&set_node_prop), kFast, "set_node_prop($self, node_id, key_id, value)\n--\n\n"},
    {"set_node_prop_by_name", fast(&set_node_prop_by_name), kFast,
     "set_node_prop_by_name($self, node_id, key_name, value)\n--\n\n"},
    {"get_node_prop", fast(&get_node_prop), kFast, "get_node_prop($self, node_id, key_id)\n--\n\n"},
    {"delete_node_prop", fast(&delete_node_prop), kFast, "delete_node_prop($self, node_id, key_id)\n--\n\n"},
    {"get_node_props", fast(&get_node_props), kFast, "get_node_props($self, node_id)\n--\n\n"},
    {"set_edge_prop", fast(&set_edge_prop), kFast, "set_edge_prop($self, src, etype, dst, key_id, value)\n--\n\n"},
    {"set_edge_prop_by_name", fast(&set_edge_prop_by_name), kFast,
     "set_edge_prop_by_name($self, src, etype, dst, key_name, value)\n--\n\n"},
    {"get_edge_prop", fast(&get_edge_prop), kFast, "get_edge_prop($self, src, etype, dst, key_id)\n--\n\n"},
    {"delete_edge_prop", fast(&delete_edge_prop), kFast, "delete_edge_prop($self, src, etype, dst, key_id)\n--\n\n"},
    {"get_edge_props", fast(&get_edge_props), kFast, "get_edge_props($self, src, etype, dst)\n--\n\n"},
    {"get_node_prop_string", fast(get_node_prop_string), kFast, "get_node_prop_string($self, node_id, key_id)\n--\n\n"},
    {"get_node_prop_int", fast(get_node_prop_int), kFast, "get_node_prop_int($self, node_id, key_id)\n--\n\n"},
    {"get_node_prop_float", fast(get_node_prop_float), kFast, "get_node_prop_float($self, node_id, key_id)\n--\n\n"},
    {"get_node_prop_bool", fast(get_node_prop_bool), kFast, "get_node_prop_bool($self, node_id, key_id)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> prop_methods() { return kMethods; }

}  // namespace zentoq::bindings
