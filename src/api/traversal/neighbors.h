// The allocation-free form of traversal::neighbors used inside the walks: f(edge, other)
// for each edge of `node` in `dir` whose type passes the filter, `other` being the
// neighbour (the destination of an Out edge, the source of an In edge). `f` runs under
// the engine's read locks and must not call into the engine.
#pragma once

#include <cstddef>
#include <span>

#include "api/traversal/node_set.h"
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

// How many nodes a walk expands in one read of the engine (Engine::walk_edges): enough
// for their memory reads to overlap, few enough that the read's locks are held briefly.
inline constexpr size_t kWalkBatch = 32;

// visit_neighbors for a walk, over nodes[0..] (at most kWalkBatch) in turn:
// f(from, edge, other) only for the edges whose neighbour enters `visited` here (each
// such neighbour once, at its first edge), in the order visit_neighbors gives them for
// nodes[from]. Edges to neighbours the walk has reached are dropped, most of them inside
// the engine before their ids are read.
template <typename F>
void visit_new_neighbors(const Engine& db, std::span<const uint64_t> nodes, TraversalDirection dir,
                         std::optional<uint32_t> etype, VisitedIds& visited, F&& f) {
  db.walk_edges(nodes, dir != TraversalDirection::In, dir != TraversalDirection::Out, visited.settled(),
                visited.settled_image(), [&](const WalkEdge& w) {
                  if (etype && *etype != w.etype) return;
                  const bool first = visited.insert(w.node);
                  visited.settle(w.position);
                  if (!first) return;
                  const uint64_t n = nodes[w.from];
                  f(w.from, w.out ? EdgeRecord{n, w.node, w.etype} : EdgeRecord{w.node, n, w.etype}, w.node);
                });
}

}  // namespace zentoq::traversal
