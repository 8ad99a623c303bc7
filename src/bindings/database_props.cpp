// Property methods of `Database`: set (also by key name), get, delete and list the
// properties of nodes and edges, and the typed node-property getters.
//
// A PropValue argument is checked when it is converted, before the handle is locked, so
// a value of the wrong type creates no key name; a name the by-name setters create stays
// defined when the write fails.
#include <optional>
#include <string>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/props_records.h"
#include "bindings/types/records.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;

// Binds the property reads and writes of nodes and edges to Python through constant py::Method
// descriptors. In each one, call does the engine work with C++ arguments, and where out is given
// it turns the result into a Python object. Single reads go through prop_to_python, whole-map
// reads through props_to_python, and the typed getters through typed. The by-name setters first
// resolve the name to a key id and then do the same write as the setters by id. The descriptors
// become table entries in kMethods, which prop_methods hands out.
PyObject* prop_to_python(std::optional<PropertyValue> value) {
  if (!value) Py_RETURN_NONE;
  return PropValue::create_object(PropValue::from_property_value(std::move(*value)));
}

// Serves nodes and edges alike, though the record type is NodeProp. None comes back only when
// props_to_records yields no vector; an empty vector still goes on to node_props_to_list.
PyObject* props_to_python(std::optional<PropertyValueMap> props) {
  std::optional<std::vector<NodeProp>> records = props_to_records(std::move(props));
  if (!records) Py_RETURN_NONE;
  return node_props_to_list(std::move(*records));
}

// The typed getters answer only for a value of their kind; anything else, a stored
// null included, is None.
template <auto As>
PyObject* typed(std::optional<PropertyValue> value) {
  // A missing property gives the same None as a value of another kind, so callers who must tell
  // them apart need get_node_prop, which wraps whatever value is present.
  if (!value) Py_RETURN_NONE;
  // As is a member pointer such as &PropertyValue::as_int, and its null result means another kind.
  // Nothing is parsed: a stored string "7" read by get_node_prop_int gives None, not 7. The
  // pointer may lead into value, which this function owns, so it must be used before returning.
  const auto* v = ((*value).*As)();
  if (!v) Py_RETURN_NONE;
  return py::to_python(*v);
}

// Shared by get_node_prop and the four typed getters: they make the same engine read and differ
// only in their out step.
constexpr auto node_prop = [](Engine& db, int64_t node_id, uint32_t key_id) {
  return db.get_node_prop(engine_id(node_id), key_id);
};

// The names in params follow the order of the lambda's parameters after db; keep the two in step
// when changing either.
constexpr py::Method kSetNodeProp{
    .name = "set_node_prop",
    .params = "node_id, key_id, value",
    .call =
        [](Engine& db, int64_t node_id, uint32_t key_id, PropValue value) {
          return db.set_node_prop(engine_id(node_id), key_id, std::move(value).to_property_value());
        },
    .action = "set property",
};
constexpr py::Method kSetNodePropByName{
    .name = "set_node_prop_by_name",
    .params = "node_id, key_name, value",
    .call = [](Engine& db, int64_t node_id, const std::string& key_name, PropValue value) -> Status {
      // The value is turned into its engine form before the key is touched, so only the two engine
      // calls are left once a key may have been created.
      PropertyValue v = std::move(value).to_property_value();
      // An error here returns at once, before the property write is tried.
      ZQ_TRY_ASSIGN(const uint32_t key_id, db.get_or_create_propkey(key_name));
      return db.set_node_prop(engine_id(node_id), key_id, std::move(v));
    },
    .action = "set property",
};
constexpr py::Method kGetNodeProp{
    .name = "get_node_prop",
    .params = "node_id, key_id",
    .call = node_prop,
    .out = prop_to_python,
};
constexpr py::Method kDeleteNodeProp{
    .name = "delete_node_prop",
    .params = "node_id, key_id",
    .call = [](Engine& db, int64_t node_id,
               uint32_t key_id) { return db.delete_node_prop(engine_id(node_id), key_id); },
    .action = "delete property",
};
constexpr py::Method kGetNodeProps{
    .name = "get_node_props",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.get_node_props(engine_id(node_id)); },
    .out = props_to_python,
};
// An edge has no id of its own here: src, etype and dst together name it. Only the two node ids
// pass through engine_id; etype and key_id go to the engine unchanged.
constexpr py::Method kSetEdgeProp{
    .name = "set_edge_prop",
    .params = "src, etype, dst, key_id, value",
    .call =
        [](Engine& db, int64_t src, uint32_t etype, int64_t dst, uint32_t key_id, PropValue value) {
          return db.set_edge_prop(engine_id(src), etype, engine_id(dst), key_id, std::move(value).to_property_value());
        },
    .action = "set edge property",
};
constexpr py::Method kSetEdgePropByName{
    .name = "set_edge_prop_by_name",
    .params = "src, etype, dst, key_name, value",
    .call = [](Engine& db, int64_t src, uint32_t etype, int64_t dst, const std::string& key_name,
               PropValue value) -> Status {
      PropertyValue v = std::move(value).to_property_value();
      // Same order as for nodes: a failed key lookup or creation leaves the edge write untried.
      ZQ_TRY_ASSIGN(const uint32_t key_id, db.get_or_create_propkey(key_name));
      return db.set_edge_prop(engine_id(src), etype, engine_id(dst), key_id, std::move(v));
    },
    .action = "set edge property",
};
constexpr py::Method kGetEdgeProp{
    .name = "get_edge_prop",
    .params = "src, etype, dst, key_id",
    .call = [](Engine& db, int64_t src, uint32_t etype, int64_t dst,
               uint32_t key_id) { return db.get_edge_prop(engine_id(src), etype, engine_id(dst), key_id); },
    .out = prop_to_python,
};
constexpr py::Method kDeleteEdgeProp{
    .name = "delete_edge_prop",
    .params = "src, etype, dst, key_id",
    .call = [](Engine& db, int64_t src, uint32_t etype, int64_t dst,
               uint32_t key_id) { return db.delete_edge_prop(engine_id(src), etype, engine_id(dst), key_id); },
    .action = "delete edge property",
};
constexpr py::Method kGetEdgeProps{
    .name = "get_edge_props",
    .params = "src, etype, dst",
    .call = [](Engine& db, int64_t src, uint32_t etype,
               int64_t dst) { return db.get_edge_props(engine_id(src), etype, engine_id(dst)); },
    .out = props_to_python,
};
// The template argument alone picks the kind; the engine call still fetches the property whatever
// its kind, and the check comes afterwards.
constexpr py::Method kGetNodePropString{
    .name = "get_node_prop_string",
    .params = "node_id, key_id",
    .call = node_prop,
    .out = typed<&PropertyValue::as_string>,
};
constexpr py::Method kGetNodePropInt{
    .name = "get_node_prop_int",
    .params = "node_id, key_id",
    .call = node_prop,
    .out = typed<&PropertyValue::as_int>,
};
constexpr py::Method kGetNodePropFloat{
    .name = "get_node_prop_float",
    .params = "node_id, key_id",
    .call = node_prop,
    .out = typed<&PropertyValue::as_float>,
};
constexpr py::Method kGetNodePropBool{
    .name = "get_node_prop_bool",
    .params = "node_id, key_id",
    .call = node_prop,
    .out = typed<&PropertyValue::as_bool>,
};

// No null entry closes this table, so a reader must go by its length and not look for a
// terminator.
const PyMethodDef kMethods[] = {
    db_def<kSetNodeProp>(),      db_def<kSetNodePropByName>(), db_def<kGetNodeProp>(),       db_def<kDeleteNodeProp>(),
    db_def<kGetNodeProps>(),     db_def<kSetEdgeProp>(),       db_def<kSetEdgePropByName>(), db_def<kGetEdgeProp>(),
    db_def<kDeleteEdgeProp>(),   db_def<kGetEdgeProps>(),      db_def<kGetNodePropString>(), db_def<kGetNodePropInt>(),
    db_def<kGetNodePropFloat>(), db_def<kGetNodePropBool>(),
};

}  // namespace

// The span views an array of static storage, so it stays valid after the call.
std::span<const PyMethodDef> prop_methods() { return kMethods; }

}  // namespace zentoq::bindings
