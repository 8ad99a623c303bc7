// Node upserts of `Database`: find the node by key (upsert_node) or make sure the id
// exists (upsert_node_by_id), then apply the property changes in order, a None value
// deleting the property. A node found with nothing to write needs no transaction. The
// first failing step ends the call under its own template; the writes before it stay
// pending in the transaction.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/database_steps.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::python_id;

using steps::EngineChange;
using steps::PropChange;
using steps::to_engine;

steps::Outcome<uint64_t> apply_changes(Engine& db, uint64_t id, std::vector<EngineChange>& changes) {
  for (auto& [key, value] : changes) {
    if (value) {
      if (auto st = db.set_node_prop(id, key, std::move(*value)); !st)
        return steps::failed("set prop", std::move(st).error());
    } else {
      if (auto st = db.delete_node_prop(id, key); !st) return steps::failed("delete prop", std::move(st).error());
    }
  }
  return id;
}

PyObject* id_result(const std::optional<steps::Outcome<uint64_t>>& r) {
  if (!r) return nullptr;
  if (!*r) return steps::raise(r->error());
  return PyLong_FromLongLong(python_id(**r));
}

// The changes are turned into engine values before the handle is locked.
constexpr py::Method kUpsertNode{
    .name = "upsert_node",
    .params = "key, props",
    .call = [](PyObject* self, const std::string& key, std::vector<PropChange> props) -> PyObject* {
      std::vector<EngineChange> changes = to_engine(std::move(props));
      return id_result(with_engine(self, HandleAccess::Read, [&](Engine& db) -> steps::Outcome<uint64_t> {
        std::optional<uint64_t> id = db.get_node_by_key(key);
        if (!id) {
          auto created = db.create_node(key);
          if (!created) return steps::failed("create node", std::move(created).error());
          id = *created;
        }
        return apply_changes(db, *id, changes);
      }));
    },
};
constexpr py::Method kUpsertNodeById{
    .name = "upsert_node_by_id",
    .params = "node_id, props",
    .call = [](PyObject* self, int64_t node_id, std::vector<PropChange> props) -> PyObject* {
      std::vector<EngineChange> changes = to_engine(std::move(props));
      const uint64_t id = engine_id(node_id);
      return id_result(with_engine(self, HandleAccess::Read, [&](Engine& db) -> steps::Outcome<uint64_t> {
        if (!db.node_exists(id)) {
          if (auto created = db.create_node_with_id(id); !created) {
            return steps::failed("create node", std::move(created).error());
          }
        }
        return apply_changes(db, id, changes);
      }));
    },
};

const PyMethodDef kMethods[] = {db_def<kUpsertNode>(), db_def<kUpsertNodeById>()};

}  // namespace

std::span<const PyMethodDef> upsert_methods() { return kMethods; }

}  // namespace zentoq::bindings
