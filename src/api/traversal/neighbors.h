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

}  // namespace zentoq::traversal
