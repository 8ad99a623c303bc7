// Traversal and path methods of `Database`: one-hop listings (with keys, counted),
// frontier walks, the breadth-first walk, reachability and the three path methods.
//
// None can fail once its arguments are converted: the walks run under the handle's read
// lock (and the interpreter lock) from the first adjacency fetch to the last, and their
// results are turned into Python objects after the lock is released.
#include "bindings/database_traversal.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/traversal/path_search.h"
#include "api/traversal/traversal.h"
#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "bindings/types/pages.h"
#include "bindings/types/path_result.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::fast;
using graph::kFast;
using graph::python_id;
using traversal::TraversalDirection;

constexpr const char* kOneHop[] = {"node_id", "etype"};
constexpr const char* kMulti[] = {"start_ids", "steps"};
constexpr const char* kTraverse[] = {"node_id", "max_depth", "etype", "min_depth", "direction", "unique"};
constexpr const char* kPath[] = {"source", "target", "etype", "max_depth", "direction"};
constexpr const char* kReachable[] = {"source", "max_depth", "etype"};

using Keyed = std::vector<std::tuple<int64_t, std::optional<std::string>>>;
using Step = std::tuple<std::string, std::optional<uint32_t>>;

// Pairs every id with its key, read under the same lock as the walk.
Keyed with_keys(const SingleFileDb& db, const std::vector<uint64_t>& ids) {
  Keyed out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.emplace_back(python_id(id), db.get_node_key(id));
  return out;
}

enum class Form { List, Keys, Count };

template <bool Out, Form Kind>
constexpr const char* one_hop_name() {
  if constexpr (Kind == Form::List) return Out ? "Database.traverse_out()" : "Database.traverse_in()";
  if constexpr (Kind == Form::Keys) return Out ? "Database.traverse_out_with_keys()" : "Database.traverse_in_with_keys()";
  return Out ? "Database.traverse_out_count()" : "Database.traverse_in_count()";
}

template <bool Out, Form Kind>
PyObject* one_hop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{one_hop_name<Out, Kind>(), kOneHop, 1};
    int64_t node_id = 0;
    std::optional<uint32_t> etype;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, etype)) return nullptr;
    constexpr TraversalDirection dir = Out ? TraversalDirection::Out : TraversalDirection::In;
    const uint64_t n = engine_id(node_id);
    if constexpr (Kind == Form::Count) {
      return graph::read(
          self, [&](SingleFileDb& db) { return traversal::one_hop_count(db, n, dir, etype); },
          [](uint64_t count) { return py::to_python(count); });
    } else if constexpr (Kind == Form::Keys) {
      return graph::read(
          self, [&](SingleFileDb& db) { return with_keys(db, traversal::one_hop(db, n, dir, etype)); },
          [](const Keyed& keyed) { return py::to_python(keyed); });
    } else {
      return graph::read(
          self, [&](SingleFileDb& db) { return traversal::one_hop(db, n, dir, etype); },
          [](const std::vector<uint64_t>& ids) { return graph::ids_to_list(ids); });
    }
  });
}

template <bool Count>
PyObject* traverse_multi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Count ? "Database.traverse_multi_count()" : "Database.traverse_multi()",
                                       kMulti, 2};
    std::vector<int64_t> start_ids;
    std::vector<Step> steps;
    if (!py::parse_args(sig, args, nargs, kwnames, start_ids, steps)) return nullptr;
    std::vector<uint64_t> start;
    start.reserve(start_ids.size());
    for (int64_t id : start_ids) start.push_back(engine_id(id));
    std::vector<traversal::FrontierStep> hops;
    hops.reserve(steps.size());
    for (auto& [direction, etype] : steps) hops.push_back(traversal::FrontierStep{std::move(direction), etype});
    if constexpr (Count) {
      return graph::read(
          self,
          [&](SingleFileDb& db) { return static_cast<uint64_t>(traversal::frontier_walk(db, std::move(start), hops).size()); },
          [](uint64_t count) { return py::to_python(count); });
    } else {
      return graph::read(
          self, [&](SingleFileDb& db) { return with_keys(db, traversal::frontier_walk(db, std::move(start), hops)); },
          [](const Keyed& keyed) { return py::to_python(keyed); });
    }
  });
}

PyObject* traverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.traverse()", kTraverse, 2};
    int64_t node_id = 0;
    uint32_t max_depth = 0;
    std::optional<uint32_t> etype;
    std::optional<uint32_t> min_depth;
    std::optional<std::string> direction;
    std::optional<bool> unique;
    if (!py::parse_args(sig, args, nargs, kwnames, node_id, max_depth, etype, min_depth, direction, unique)) {
      return nullptr;
    }
    return graph::read(
        self,
        [&](SingleFileDb& db) {
          return traversal::traverse(db, engine_id(node_id), max_depth, etype, min_depth,
                                     direction ? std::optional<std::string_view>(*direction) : std::nullopt, unique);
        },
        [](const std::vector<traversal::TraversalHit>& hits) {
          std::vector<TraversalResult> records;
          records.reserve(hits.size());
          for (const traversal::TraversalHit& h : hits) {
            TraversalResult r{python_id(h.node_id), h.depth, std::nullopt, std::nullopt, std::nullopt};
            if (h.edge) {
              r.edge_src = python_id(h.edge->src);
              r.edge_dst = python_id(h.edge->dst);
              r.edge_type = h.edge->etype;
            }
            records.push_back(r);
          }
          return traversal_results_to_list(std::move(records));
        });
  });
}

PyObject* reachable_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.reachable_nodes()", kReachable, 2};
    int64_t source = 0;
    uint32_t max_depth = 0;
    std::optional<uint32_t> etype;
    if (!py::parse_args(sig, args, nargs, kwnames, source, max_depth, etype)) return nullptr;
    return graph::read(
        self,
        [&](SingleFileDb& db) {
          std::vector<traversal::TraversalHit> hits =
              traversal::traverse(db, engine_id(source), max_depth, etype, 1, "out", true);
          std::vector<uint64_t> ids;
          ids.reserve(hits.size());
          for (const traversal::TraversalHit& h : hits) ids.push_back(h.node_id);
          return ids;
        },
        [](const std::vector<uint64_t>& ids) { return graph::ids_to_list(ids); });
  });
}

enum class PathForm { Bfs, Dijkstra, Exists };

template <PathForm Kind>
PyObject* path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Kind == PathForm::Bfs        ? "Database.find_path_bfs()"
                                       : Kind == PathForm::Dijkstra ? "Database.find_path_dijkstra()"
                                                                    : "Database.has_path()",
                                       kPath, 2};
    int64_t source = 0;
    int64_t target = 0;
    std::optional<uint32_t> etype;
    std::optional<uint32_t> max_depth;
    std::optional<std::string> direction;
    if (!py::parse_args(sig, args, nargs, kwnames, source, target, etype, max_depth, direction)) return nullptr;
    auto search = [&](SingleFileDb& db) {
      return traversal::shortest_path_search(db, engine_id(source), engine_id(target), etype, max_depth,
                                             direction ? std::optional<std::string_view>(*direction) : std::nullopt);
    };
    if constexpr (Kind == PathForm::Exists) {
      return graph::read(
          self, [&](SingleFileDb& db) { return search(db).found; }, [](bool found) { return py::to_python(found); });
    } else {
      return graph::read(self, search, [](const traversal::PathOutcome& o) {
        PathResult r;
        r.path.reserve(o.nodes.size());
        for (uint64_t n : o.nodes) r.path.push_back(python_id(n));
        r.edges.reserve(o.edges.size());
        for (const traversal::EdgeRecord& e : o.edges) r.edges.push_back(PathEdge{python_id(e.src), e.etype, python_id(e.dst)});
        r.total_weight = o.total_weight;
        r.found = o.found;
        return PathResult::create_object(std::move(r));
      });
    }
  });
}

const PyMethodDef kMethods[] = {
    {"traverse_out", fast(&one_hop<true, Form::List>), kFast, "traverse_out($self, node_id, etype=None)\n--\n\n"},
    {"traverse_out_with_keys", fast(&one_hop<true, Form::Keys>), kFast,
     "traverse_out_with_keys($self, node_id, etype=None)\n--\n\n"},
    {"traverse_out_count", fast(&one_hop<true, Form::Count>), kFast,
     "traverse_out_count($self, node_id, etype=None)\n--\n\n"},
    {"traverse_in", fast(&one_hop<false, Form::List>), kFast, "traverse_in($self, node_id, etype=None)\n--\n\n"},
    {"traverse_in_with_keys", fast(&one_hop<false, Form::Keys>), kFast,
     "traverse_in_with_keys($self, node_id, etype=None)\n--\n\n"},
    {"traverse_in_count", fast(&one_hop<false, Form::Count>), kFast,
     "traverse_in_count($self, node_id, etype=None)\n--\n\n"},
    {"traverse_multi", fast(&traverse_multi<false>), kFast, "traverse_multi($self, start_ids, steps)\n--\n\n"},
    {"traverse_multi_count", fast(&traverse_multi<true>), kFast,
     "traverse_multi_count($self, start_ids, steps)\n--\n\n"},
    {"traverse", fast(&traverse), kFast,
     "traverse($self, node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None)\n--\n\n"},
    {"find_path_bfs", fast(&path<PathForm::Bfs>), kFast,
     "find_path_bfs($self, source, target, etype=None, max_depth=None, direction=None)\n--\n\n"},
    {"find_path_dijkstra", fast(&path<PathForm::Dijkstra>), kFast,
     "find_path_dijkstra($self, source, target, etype=None, max_depth=None, direction=None)\n--\n\n"},
    {"has_path", fast(&path<PathForm::Exists>), kFast,
     "has_path($self, source, target, etype=None, max_depth=None, direction=None)\n--\n\n"},
    {"reachable_nodes", fast(&reachable_nodes), kFast, "reachable_nodes($self, source, max_depth, etype=None)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> traversal_methods() { return kMethods; }

}  // namespace zentoq::bindings
