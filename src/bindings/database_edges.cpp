// Edge methods of `Database`: add (also by edge-type name), delete, upsert, existence,
// adjacency, degrees, listing and counting.
#include <optional>
#include <string>
#include <tuple>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/database_steps.h"
#include "bindings/types/records.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::python_id;

using steps::PropChange;

// Exposes the engine's edge operations to Python and shapes their answers into edge records. Node
// ids go through engine_id on the way in and python_id on the way out, while the edge type is
// passed as it is. Most methods are one engine call run by the common frame; upsert_edge enters
// with_engine itself, because it prepares its changes first and then makes several calls under one
// hold of the lock. No method here begins or commits a transaction.
PyObject* edge_ends_to_list(const std::vector<EdgeEnd>& ends) {
  std::vector<Edge> records;
  records.reserve(ends.size());
  for (const EdgeEnd& e : ends) records.push_back(Edge{e.etype, python_id(e.node)});
  return edges_to_list(std::move(records));
}

constexpr py::Method kAddEdge{
    .name = "add_edge",
    .params = "src, etype, dst",
    .call = [](Engine& db, int64_t src, uint32_t etype,
               int64_t dst) { return db.add_edge(engine_id(src), etype, engine_id(dst)); },
    .action = "add edge",
};
constexpr py::Method kAddEdgeByName{
    .name = "add_edge_by_name",
    .params = "src, etype_name, dst",
    // The name stays defined when the write fails (no transaction, for instance).
    .call = [](Engine& db, int64_t src, const std::string& etype_name, int64_t dst) -> Status {
      // The name must be resolved first, as add_edge takes only the numeric type. A failure here
      // returns at once, before any edge is written, and is reported under the same "add edge"
      // action.
      ZQ_TRY_ASSIGN(const uint32_t etype, db.get_or_create_etype(etype_name));
      return db.add_edge(engine_id(src), etype, engine_id(dst));
    },
    .action = "add edge",
};
constexpr py::Method kDeleteEdge{
    .name = "delete_edge",
    .params = "src, etype, dst",
    .call = [](Engine& db, int64_t src, uint32_t etype,
               int64_t dst) { return db.delete_edge(engine_id(src), etype, engine_id(dst)); },
    .action = "delete edge",
};
// Adds the edge when the caller does not see it, then applies the property changes in
// order. The first failure ends the call; the writes made before it stay pending. The
// changes are turned into engine values before the handle is locked.
constexpr py::Method kUpsertEdge{
    .name = "upsert_edge",
    .params = "src, etype, dst, props",
    .call = [](PyObject* self, int64_t src, uint32_t etype, int64_t dst, std::vector<PropChange> props) -> PyObject* {
      std::vector<steps::EngineChange> changes = steps::to_engine(std::move(props));
      const uint64_t s = engine_id(src);
      const uint64_t d = engine_id(dst);
      // The answer has two layers: the outer optional is empty when the frame refused the call or
      // caught an exception, the inner Result carries an engine error.
      auto r = with_engine(self, HandleAccess::Read, [&](Engine& db) -> Result<bool> {
        bool created = false;
        // An edge that is already visible is left as it is and only its properties change, so
        // calling this again with the same arguments does not fail on the existing edge.
        if (!db.edge_exists(s, etype, d)) {
          ZQ_TRY(db.add_edge(s, etype, d));
          created = true;
        }
        for (auto& [key, value] : changes) {
          // A change with a value sets the key, one without deletes it. When two changes name the
          // same key, the later one decides.
          if (value) {
            // Moving the value out is fine because `changes` belongs to this call and the lambda
            // runs at most once.
            ZQ_TRY(db.set_edge_prop(s, etype, d, key, std::move(*value)));
          } else {
            ZQ_TRY(db.delete_edge_prop(s, etype, d, key));
          }
        }
        // True only when this call added the edge; changing properties of an existing edge gives
        // False.
        return created;
      });
      // Here a Python exception is already set, so nothing may be raised over it; the engine error
      // on the next line still has to be turned into one.
      if (!r) return nullptr;
      if (!*r) return py::raise_failed("upsert edge", r->error());
      return py::to_python(**r);
    },
};
constexpr py::Method kEdgeExists{
    .name = "edge_exists",
    .params = "src, etype, dst",
    .call = [](Engine& db, int64_t src, uint32_t etype,
               int64_t dst) { return db.edge_exists(engine_id(src), etype, engine_id(dst)); },
};
// Each record holds the edge type and the node at the other end, not the node asked about. For an
// edge 1 -> 2 of type 5, get_out_edges(1) lists (5, 2) and get_in_edges(2) lists (5, 1).
constexpr py::Method kGetOutEdges{
    .name = "get_out_edges",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.get_out_edges(engine_id(node_id)); },
    .out = edge_ends_to_list,
};
constexpr py::Method kGetInEdges{
    .name = "get_in_edges",
    .params = "node_id",
    .call = [](Engine& db, int64_t node_id) { return db.get_in_edges(engine_id(node_id)); },
    .out = edge_ends_to_list,
};
// Fetches the whole adjacency list and takes its size, so the cost grows with the node's degree;
// get_in_degree does likewise.
constexpr py::Method kGetOutDegree{
    .name = "get_out_degree",
    .params = "node_id",
    .call = [](Engine& db,
               int64_t node_id) { return static_cast<uint64_t>(db.get_out_edges(engine_id(node_id)).size()); },
};
constexpr py::Method kGetInDegree{
    .name = "get_in_degree",
    .params = "node_id",
    .call = [](Engine& db,
               int64_t node_id) { return static_cast<uint64_t>(db.get_in_edges(engine_id(node_id)).size()); },
};
// Builds the full edge list just to count it, so on a large graph this costs about as much as the
// engine's part of list_edges.
constexpr py::Method kCountEdges{
    .name = "count_edges",
    .call = [](Engine& db) { return static_cast<uint64_t>(db.list_edges().size()); },
};
constexpr py::Method kCountEdgesByType{
    .name = "count_edges_by_type",
    .params = "etype",
    .call = [](Engine& db, uint32_t etype) { return static_cast<uint64_t>(db.list_edges(etype).size()); },
};
// None leaves the filter empty, which differs from 0: that is an ordinary edge type to filter by.
constexpr py::Method kListEdges{
    .name = "list_edges",
    .params = "etype=None",
    .call = [](Engine& db, std::optional<uint32_t> etype) { return db.list_edges(etype); },
    .out =
        [](const std::vector<EdgeKey>& edges) {
          // Works on the vector the engine returned, after the handle lock is released.
          std::vector<FullEdge> records;
          records.reserve(edges.size());
          for (const EdgeKey& e : edges) records.push_back(FullEdge{python_id(e.src), e.etype, python_id(e.dst)});
          return full_edges_to_list(std::move(records));
        },
};

const PyMethodDef kMethods[] = {
    db_def<kAddEdge>(),     db_def<kAddEdgeByName>(), db_def<kDeleteEdge>(),       db_def<kUpsertEdge>(),
    db_def<kEdgeExists>(),  db_def<kGetOutEdges>(),   db_def<kGetInEdges>(),       db_def<kGetOutDegree>(),
    db_def<kGetInDegree>(), db_def<kCountEdges>(),    db_def<kCountEdgesByType>(), db_def<kListEdges>(),
};

}  // namespace

std::span<const PyMethodDef> edge_methods() { return kMethods; }

}  // namespace zentoq::bindings
