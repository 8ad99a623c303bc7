// Shortest-path search: Dijkstra over unit weights on MinHeap (min_heap.h), bounded by a
// maximum depth (default 100), optionally restricted to one edge type, walking Out, In or
// Both ways by the words of walk_direction. The path found has the fewest hops; which of
// several such paths is returned follows from the adjacency order, the rule that a node
// keeps the first record that reached it at its final cost, and the heap's tie order.
//
// A source equal to the target is found at once (one node, no edges, weight 0), whatever
// the other arguments and whether any node has that id.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "api/traversal/traversal.h"

namespace zentoq::traversal {

inline constexpr uint32_t kDefaultPathDepth = 100;

struct PathOutcome {
  std::vector<uint64_t> nodes;    // source first, target last
  std::vector<EdgeRecord> edges;  // one per hop, in stored orientation
  double total_weight = std::numeric_limits<double>::infinity();
  bool found = false;
};

PathOutcome shortest_path_search(const Engine& db, uint64_t source, uint64_t target,
                                 std::optional<uint32_t> etype = std::nullopt,
                                 std::optional<uint32_t> max_depth = std::nullopt,
                                 std::optional<std::string_view> direction = std::nullopt);

}  // namespace zentoq::traversal
