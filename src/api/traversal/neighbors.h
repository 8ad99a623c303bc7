// The allocation-free form of traversal::neighbors used inside the walks: f(edge, other)
// for each edge of `node` in `dir` whose type passes the filter, `other` being the
// neighbour (the destination of an Out edge, the source of an In edge). `f` runs under
// the engine's read locks and must not call into the engine.
#pragma once

#include "api/traversal/traversal.h"
#include "core/single_file/engine.h"

namespace zentoq::traversal {

template <typename F>
void visit_neighbors(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype, F&& f) {
  if (dir != TraversalDirection::In) {
    db.for_each_out_edge(node, [&](uint32_t t, uint64_t dst) {
      if (!etype || *etype == t) f(EdgeRecord{node, dst, t}, dst);
    });
  }
  if (dir != TraversalDirection::Out) {
    db.for_each_in_edge(node, [&](uint32_t t, uint64_t src) {
      if (!etype || *etype == t) f(EdgeRecord{src, node, t}, src);
    });
  }
}

// visit_neighbors for a walk: f(edge, other) only for the edges whose neighbour enters
// `visited` here (each such neighbour once, at its first edge), in the same order. Edges
// to neighbours the walk has reached are dropped, most of them inside the engine before
// their ids are read (Engine::walk_out_edges).
template <typename F>
void visit_new_neighbors(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype,
                         VisitedIds& visited, F&& f) {
  auto reach = [&](const EdgeRecord& e, uint64_t other, uint64_t position) {
    const bool first = visited.insert(other);
    visited.settle(position);
    if (first) f(e, other);
  };
  if (dir != TraversalDirection::In) {
    db.walk_out_edges(node, visited.settled(), [&](uint32_t t, uint64_t dst, uint64_t position) {
      if (!etype || *etype == t) reach(EdgeRecord{node, dst, t}, dst, position);
    });
  }
  if (dir != TraversalDirection::Out) {
    db.walk_in_edges(node, visited.settled(), [&](uint32_t t, uint64_t src, uint64_t position) {
      if (!etype || *etype == t) reach(EdgeRecord{src, node, t}, src, position);
    });
  }
}

}  // namespace zentoq::traversal
