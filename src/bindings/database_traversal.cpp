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
#include "bindings/database_method.h"
#include "bindings/types/pages.h"
#include "bindings/types/path_result.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using graph::python_id;
using traversal::TraversalDirection;

using Keyed = std::vector<std::tuple<int64_t, std::optional<std::string>>>;
using Step = std::tuple<std::string, std::optional<uint32_t>>;

// Pairs every id with its key, read under the same lock as the walk.
Keyed with_keys(const Engine& db, const std::vector<uint64_t>& ids) {
  Keyed out;
  out.reserve(ids.size());
  // One pair per id in the order of the walk, so an id listed twice gives two pairs. The key slot
  // is optional, which lets a node without a key keep its place in the list.
  for (uint64_t id : ids) out.emplace_back(python_id(id), db.get_node_key(id));
  return out;
}

// The direction is a template argument, so one_hop<kOut> and one_hop<kIn> are ordinary functions
// whose parameters after the engine are just what Python passes, and can be named directly as a
// method's .call. The result still holds engine ids.
template <TraversalDirection Dir>
std::vector<uint64_t> one_hop(Engine& db, int64_t node_id, std::optional<uint32_t> etype) {
  return traversal::one_hop(db, engine_id(node_id), Dir, etype);
}
// Goes through one_hop<Dir>, so the ids and their order are those of the unkeyed listing;
// with_keys then turns them into Python ids.
template <TraversalDirection Dir>
Keyed one_hop_keyed(Engine& db, int64_t node_id, std::optional<uint32_t> etype) {
  return with_keys(db, one_hop<Dir>(db, node_id, etype));
}
// Uses the traversal layer's own counting function and builds no id vector here. A change to which
// edges one_hop lists has to be matched there, or the count and the length of the listing drift
// apart.
template <TraversalDirection Dir>
uint64_t one_hop_count(Engine& db, int64_t node_id, std::optional<uint32_t> etype) {
  return traversal::one_hop_count(db, engine_id(node_id), Dir, etype);
}

// Converts both arguments to the engine's types and walks the steps in the order given. It empties
// the direction strings of steps while doing so, so a caller must own the vector and not read it
// again; this is why both methods that use it take steps by value.
std::vector<uint64_t> frontier(Engine& db, const std::vector<int64_t>& start_ids, std::vector<Step>& steps) {
  std::vector<uint64_t> start;
  start.reserve(start_ids.size());
  for (int64_t id : start_ids) start.push_back(engine_id(id));
  std::vector<traversal::FrontierStep> hops;
  hops.reserve(steps.size());
  // The direction text is moved on unchecked and the edge type copied. Steps (a, 3) and (b, None)
  // become two hops, the second with no edge type; an empty list gives no hops.
  for (auto& [direction, etype] : steps) hops.push_back(traversal::FrontierStep{std::move(direction), etype});
  return traversal::frontier_walk(db, std::move(start), hops);
}

// The one search behind all three path methods, so for equal arguments has_path agrees with the
// found flag of the other two. An omitted edge type, depth or direction is passed on as nullopt,
// which leaves the choice of default to shortest_path_search.
traversal::PathOutcome search(Engine& db, int64_t source, int64_t target, std::optional<uint32_t> etype,
                              std::optional<uint32_t> max_depth, const std::optional<std::string>& direction) {
  // The view borrows the caller's string, which lives until this call returns; the outcome must
  // not hold on to it.
  return traversal::shortest_path_search(db, engine_id(source), engine_id(target), etype, max_depth,
                                         direction ? std::optional<std::string_view>(*direction) : std::nullopt);
}

// Runs as the .out step, after the engine call, so it may read only what the outcome itself owns.
// An unsuccessful search also gives a PathResult, with found false, and not None.
PyObject* path_to_python(const traversal::PathOutcome& o) {
  PathResult r;
  r.path.reserve(o.nodes.size());
  for (uint64_t n : o.nodes) r.path.push_back(python_id(n));
  r.edges.reserve(o.edges.size());
  // Both ends of an edge are node ids and need python_id; the edge type is not a node id and is
  // copied as it is.
  for (const traversal::EdgeRecord& e : o.edges)
    r.edges.push_back(PathEdge{python_id(e.src), e.etype, python_id(e.dst)});
  r.total_weight = o.total_weight;
  r.found = o.found;
  return PathResult::create_object(std::move(r));
}

constexpr auto kOut = TraversalDirection::Out;
constexpr auto kIn = TraversalDirection::In;

// The call returns engine ids, so .out names the function that makes the Python list from them.
// The keyed methods leave .out unset because with_keys has already converted the ids and the
// default conversion of the pairs is enough.
constexpr py::Method kTraverseOut{
    .name = "traverse_out", .params = "node_id, etype=None", .call = one_hop<kOut>, .out = graph::ids_to_list};
constexpr py::Method kTraverseOutWithKeys{
    .name = "traverse_out_with_keys", .params = "node_id, etype=None", .call = one_hop_keyed<kOut>};
constexpr py::Method kTraverseOutCount{
    .name = "traverse_out_count", .params = "node_id, etype=None", .call = one_hop_count<kOut>};
constexpr py::Method kTraverseIn{
    .name = "traverse_in", .params = "node_id, etype=None", .call = one_hop<kIn>, .out = graph::ids_to_list};
constexpr py::Method kTraverseInWithKeys{
    .name = "traverse_in_with_keys", .params = "node_id, etype=None", .call = one_hop_keyed<kIn>};
constexpr py::Method kTraverseInCount{
    .name = "traverse_in_count", .params = "node_id, etype=None", .call = one_hop_count<kIn>};
// The key lookups are part of .call and not of .out, since they need the engine and so have to
// happen before the lock is given up.
constexpr py::Method kTraverseMulti{
    .name = "traverse_multi",
    .params = "start_ids, steps",
    .call = [](Engine& db, const std::vector<int64_t>& start_ids,
               std::vector<Step> steps) { return with_keys(db, frontier(db, start_ids, steps)); },
};
// Does the whole walk and takes the size of the final frontier, which equals the length of the
// traverse_multi list for the same arguments. Only the key lookups are saved, unlike
// traverse_out_count, which has a counting function of its own.
constexpr py::Method kTraverseMultiCount{
    .name = "traverse_multi_count",
    .params = "start_ids, steps",
    .call = [](Engine& db, const std::vector<int64_t>& start_ids,
               std::vector<Step> steps) { return static_cast<uint64_t>(frontier(db, start_ids, steps).size()); },
};
// The hits are collected in the thread's kept vector and copied from there into the
// result objects once the lock is released.
constexpr py::Method kTraverse{
    .name = "traverse",
    .params = "node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None",
    .call = [](PyObject* self, int64_t node_id, uint32_t max_depth, std::optional<uint32_t> etype,
               std::optional<uint32_t> min_depth, const std::optional<std::string>& direction,
               std::optional<bool> unique) -> PyObject* {
      // Declared outside the lambda so that the hits outlive the locked section. This is also why
      // the method takes self and calls with_engine itself: the list is built after that call has
      // returned but before hits goes out of scope.
      traversal::ScratchVector<traversal::TraversalHit> hits;
      auto r = with_engine(self, HandleAccess::Read, [&](Engine& db) {
        traversal::traverse_into(db, engine_id(node_id), max_depth, etype, min_depth,
                                 direction ? std::optional<std::string_view>(*direction) : std::nullopt, unique, *hits);
      });
      // An empty result means the walk did not run and a Python error is pending, so the hits must
      // not be turned into a list.
      if (!r) return nullptr;
      return traversal_results_to_list(*hits);
    },
};
constexpr py::Method kFindPathBfs{
    .name = "find_path_bfs",
    .params = "source, target, etype=None, max_depth=None, direction=None",
    .call = search,
    .out = path_to_python,
};
constexpr py::Method kFindPathDijkstra{
    .name = "find_path_dijkstra",
    .params = "source, target, etype=None, max_depth=None, direction=None",
    .call = search,
    .out = path_to_python,
};
// Runs the full search and drops the path, so it costs as much in the engine as find_path_bfs;
// only the creation of the result object is saved.
constexpr py::Method kHasPath{
    .name = "has_path",
    .params = "source, target, etype=None, max_depth=None, direction=None",
    .call =
        [](Engine& db, int64_t source, int64_t target, std::optional<uint32_t> etype, std::optional<uint32_t> max_depth,
           const std::optional<std::string>& direction) {
          return search(db, source, target, etype, max_depth, direction).found;
        },
};
// max_depth has no default here, so the caller has to bound the walk, whereas the path methods
// accept None.
constexpr py::Method kReachableNodes{
    .name = "reachable_nodes",
    .params = "source, max_depth, etype=None",
    .call = [](Engine& db, int64_t source, uint32_t max_depth,
               std::optional<uint32_t> etype) { return traversal::reachable(db, engine_id(source), max_depth, etype); },
    .out = graph::ids_to_list,
};

// There is no null entry at the end, as CPython would need in a table it reads itself: the span
// returned below carries the length, and the code that joins the tables has to add the end marker.
const PyMethodDef kMethods[] = {
    db_def<kTraverseOut>(),    db_def<kTraverseOutWithKeys>(), db_def<kTraverseOutCount>(),
    db_def<kTraverseIn>(),     db_def<kTraverseInWithKeys>(),  db_def<kTraverseInCount>(),
    db_def<kTraverseMulti>(),  db_def<kTraverseMultiCount>(),  db_def<kTraverse>(),
    db_def<kFindPathBfs>(),    db_def<kFindPathDijkstra>(),    db_def<kHasPath>(),
    db_def<kReachableNodes>(),
};

}  // namespace

std::span<const PyMethodDef> traversal_methods() { return kMethods; }

}  // namespace zentoq::bindings
