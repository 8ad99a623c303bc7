// The search of path_search.h.
//
// Working state, all for one call: one record per node reached (predecessor, arrival
// edge, cost, hops, the cost of its live queue entry if any, whether it left the queue),
// found through a NodeIndex; and the heap. A record is replaced only by a strictly
// cheaper way to its node; a queue entry whose cost no longer matches its node's open
// cost is stale and skipped.
#include "api/traversal/path_search.h"

#include <algorithm>
#include <cmath>

#include "api/traversal/min_heap.h"
#include "api/traversal/neighbors.h"
#include "api/traversal/node_set.h"

namespace zentoq::traversal {

namespace {

constexpr double kCostEpsilon = 2.220446049250313e-16;  // 2^-52

struct NodeRecord {
  uint64_t node = 0;
  std::optional<uint64_t> predecessor;
  std::optional<EdgeRecord> arrival;
  double cost = 0.0;
  uint64_t depth = 0;
  std::optional<double> open_cost;
  bool visited = false;
};

class Search {
 public:
  Search(const Engine& db, std::optional<uint32_t> etype, uint64_t max_depth, TraversalDirection dir)
      : db_(db), etype_(etype), max_depth_(max_depth), dir_(dir) {}

  PathOutcome run(uint64_t source, uint64_t target) {
    records_.push_back(NodeRecord{source, std::nullopt, std::nullopt, 0.0, 0, 0.0, false});
    index_.insert(source, 0);
    heap_.push(HeapEntry{source, 0.0});
    while (auto entry = pop_live()) {
      const uint32_t at = index_.find(entry->node);
      if (at == NodeIndex::kAbsent) continue;
      if (records_[at].visited) continue;
      records_[at].visited = true;
      if (entry->node == target) return build_path(source, target);
      if (records_[at].depth >= max_depth_) continue;
      expand(at);
    }
    return PathOutcome{};
  }

 private:
  // The cheapest entry whose cost is its node's open cost; stale entries are dropped.
  std::optional<HeapEntry> pop_live() {
    while (auto e = heap_.pop()) {
      const uint32_t at = index_.find(e->node);
      if (at == NodeIndex::kAbsent) continue;
      std::optional<double>& open = records_[at].open_cost;
      if (open && std::fabs(*open - e->cost) < kCostEpsilon) {
        open.reset();
        return e;
      }
    }
    return std::nullopt;
  }

  void expand(uint32_t at) {
    const uint64_t node = records_[at].node;
    const double cost = records_[at].cost + 1.0;
    const uint64_t depth = records_[at].depth + 1;
    // Runs under the engine's read locks; it touches only the search's own state.
    visit_neighbors(db_, node, dir_, etype_, [&](const EdgeRecord& edge, uint64_t m) {
      uint32_t slot = index_.find(m);
      if (slot != NodeIndex::kAbsent) {
        NodeRecord& r = records_[slot];
        if (r.visited || r.cost <= cost) return;
        r = NodeRecord{m, node, edge, cost, depth, cost, false};
      } else {
        slot = static_cast<uint32_t>(records_.size());
        records_.push_back(NodeRecord{m, node, edge, cost, depth, cost, false});
        index_.insert(m, slot);
      }
      heap_.push(HeapEntry{m, cost});
    });
  }

  PathOutcome build_path(uint64_t source, uint64_t target) const {
    PathOutcome out;
    uint64_t current = target;
    bool reached_source = false;
    while (true) {
      const uint32_t at = index_.find(current);
      if (at == NodeIndex::kAbsent) break;
      const NodeRecord& r = records_[at];
      out.nodes.push_back(current);
      if (r.arrival) out.edges.push_back(*r.arrival);
      if (current == source) {
        reached_source = true;
        break;
      }
      if (!r.predecessor) break;
      current = *r.predecessor;
    }
    if (!reached_source) return PathOutcome{};
    std::reverse(out.nodes.begin(), out.nodes.end());
    std::reverse(out.edges.begin(), out.edges.end());
    out.total_weight = records_[index_.find(target)].cost;
    out.found = true;
    return out;
  }

  const Engine& db_;
  std::optional<uint32_t> etype_;
  uint64_t max_depth_;
  TraversalDirection dir_;
  std::vector<NodeRecord> records_;
  NodeIndex index_;
  MinHeap heap_;
};

}  // namespace

PathOutcome shortest_path_search(const Engine& db, uint64_t source, uint64_t target, std::optional<uint32_t> etype,
                                 std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  Search search(db, etype, max_depth.value_or(kDefaultPathDepth), walk_direction(direction));
  return search.run(source, target);
}

}  // namespace zentoq::traversal
