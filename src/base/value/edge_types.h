// The graph's edge values as reads return them: an edge end (edge type, neighbour) and
// an edge key (source, edge type, destination). Plain values, ordered field by field.
#pragma once

#include <compare>
#include <cstdint>

namespace zentoq {

// One element of a node's ordered edge set: the other end of the edge and its type.
// Sets of these are ordered by (edge type, node id), both unsigned ascending, which is
// the order adjacency reads return. A node's set is a sorted run in blocks, so the run
// reads in order straight from contiguous memory.
struct EdgeEnd {
  uint32_t etype = 0;
  uint64_t node = 0;

  auto operator<=>(const EdgeEnd&) const = default;
  bool operator==(const EdgeEnd&) const = default;
};

// A directed edge: (source, edge type, destination).
struct EdgeKey {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;

  auto operator<=>(const EdgeKey&) const = default;
  bool operator==(const EdgeKey&) const = default;
};

}  // namespace zentoq
