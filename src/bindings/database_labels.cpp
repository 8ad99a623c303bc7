// Node label methods of `Database`: define a label name, add (also by name) and remove
// a node's label, test one label and list them. No method checks that the node exists
// or that the label has a name.
#include <string>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;

// Needs the write transaction even for a known name; a new name is committed on its own
// and outlives the caller's rollback.
constexpr py::Method kDefineLabel{
    .name = "define_label",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.define_label(name); },
    .action = "define label",
};
constexpr py::Method kAddNodeLabel{
    .name = "add_node_label",
    .params = "node_id, label_id",
    .call = [](Engine& db, int64_t node_id,
               uint32_t label_id) { return db.add_node_label(engine_id(node_id), label_id); },
    .action = "add label",
};
constexpr py::Method kAddNodeLabelByName{
    .name = "add_node_label_by_name",
    .params = "node_id, label_name",
    // The name stays defined when the add fails (no transaction, for instance).
    .call = [](Engine& db, int64_t node_id, std::string_view label_name) -> Status {
      ZQ_TRY_ASSIGN(const uint32_t label, db.get_or_create_label(label_name));
      return db.add_node_label(engine_id(node_id), label);
    },
    .action = "add label",
};
constexpr py::Method kRemoveNodeLabel{
    .name = "remove_node_label",
    .params = "node_id, label_id",
    .call = [](Engine& db, int64_t node_id,
               uint32_t label_id) { return db.remove_node_label(engine_id(node_id), label_id); },
    .action = "remove label",
};
constexpr py::Method kNodeHasLabel{
    .name = "node_has_label",
    .params = "node_id, label_id",
    .call = [](Engine& db, int64_t node_id,
               uint32_t label_id) { return db.node_has_label(engine_id(node_id), label_id); },
};
constexpr py::Method kGetNodeLabels{
    .name = "get_node_labels",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.get_node_labels(engine_id(node_id)); },
};

const PyMethodDef kMethods[] = {
    db_def<kDefineLabel>(),     db_def<kAddNodeLabel>(), db_def<kAddNodeLabelByName>(),
    db_def<kRemoveNodeLabel>(), db_def<kNodeHasLabel>(), db_def<kGetNodeLabels>(),
};

}  // namespace

std::span<const PyMethodDef> label_methods() { return kMethods; }

}  // namespace zentoq::bindings
