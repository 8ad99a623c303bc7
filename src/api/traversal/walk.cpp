// Breadth-first walks, one-hop listings and frontier walks (traversal.h).
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "api/traversal/neighbors.h"
#include "api/traversal/traversal.h"

namespace zentoq::traversal {

TraversalDirection walk_direction(std::optional<std::string_view> text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "both") return TraversalDirection::Both;
  return TraversalDirection::Out;
}

std::vector<EdgeRecord> neighbors(const Engine& db, uint64_t node, TraversalDirection dir,
                                  std::optional<uint32_t> etype) {
  std::vector<EdgeRecord> out;
  visit_neighbors(db, node, dir, etype, [&](const EdgeRecord& e, uint64_t) { out.push_back(e); });
  return out;
}

namespace {

// Breadth first by levels: out[level, end) is the frontier at one depth, expanded into
// the entries appended after it, a batch at a time (their ids copied out: the expansion
// grows `out`). The start is expanded but never listed. make(edge, node, depth) is the
// entry of a node first reached over `edge`; node_of reads the id back.
template <typename T, typename Make, typename NodeOf>
void walk_levels(const Engine& db, uint64_t start, uint32_t max_depth, TraversalDirection dir,
                 std::optional<uint32_t> etype, std::vector<T>& out, Make&& make, NodeOf&& node_of) {
  out.clear();
  if (max_depth == 0) return;
  VisitedIds visited(db.next_node_id());
  visited.insert(start);
  std::array<uint64_t, kWalkBatch> batch;
  uint32_t depth = 1;  // of the nodes the expansion reaches
  auto expand = [&](size_t count) {
    visit_new_neighbors(db, std::span(batch.data(), count), dir, etype, visited,
                        [&](size_t, const EdgeRecord& e, uint64_t m) { out.push_back(make(e, m, depth)); });
  };
  batch[0] = start;
  expand(1);
  size_t level = 0;
  while (depth < max_depth && level < out.size()) {
    const size_t end = out.size();
    ++depth;
    for (size_t i = level; i < end; i += kWalkBatch) {
      const size_t count = std::min(kWalkBatch, end - i);
      for (size_t k = 0; k < count; ++k) batch[k] = node_of(out[i + k]);
      expand(count);
    }
    level = end;
  }
}

}  // namespace

void traverse_into(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                   std::vector<TraversalHit>& hits) {
  walk_levels(
      db, start, max_depth, walk_direction(direction), etype, hits,
      [](const EdgeRecord& e, uint64_t m, uint32_t depth) { return TraversalHit{m, e.src, e.dst, depth, e.etype}; },
      [](const TraversalHit& h) { return h.node_id; });
  // The hits come in depth order: those below min_depth are a prefix.
  const uint32_t lowest = min_depth.value_or(1);
  if (lowest > 1) {
    auto first = std::find_if(hits.begin(), hits.end(), [&](const TraversalHit& h) { return h.depth >= lowest; });
    hits.erase(hits.begin(), first);
  }
}

std::vector<TraversalHit> traverse(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                                   std::optional<bool>) {
  std::vector<TraversalHit> hits;
  traverse_into(db, start, max_depth, etype, min_depth, direction, hits);
  return hits;
}

std::vector<uint64_t> reachable(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype) {
  ScratchVector<uint64_t> scratch;
  std::vector<uint64_t>& ids = *scratch;
  walk_levels(
      db, start, max_depth, TraversalDirection::Out, etype, ids,
      [](const EdgeRecord&, uint64_t m, uint32_t) { return m; }, [](uint64_t id) { return id; });
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::vector<uint64_t> one_hop(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype) {
  std::vector<uint64_t> ids;
  visit_neighbors(db, node, dir, etype, [&](const EdgeRecord&, uint64_t m) { ids.push_back(m); });
  return ids;
}

uint64_t one_hop_count(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype) {
  uint64_t n = 0;
  visit_neighbors(db, node, dir, etype, [&](const EdgeRecord&, uint64_t) { ++n; });
  return n;
}

namespace {

// The direction words of a frontier step: exactly "in" and "out" are single directions;
// any other word, "both" included, walks outgoing then incoming edges.
TraversalDirection frontier_direction(std::string_view text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "out") return TraversalDirection::Out;
  return TraversalDirection::Both;
}

}  // namespace

std::vector<uint64_t> frontier_walk(const Engine& db, std::vector<uint64_t> start,
                                    std::span<const FrontierStep> steps) {
  std::vector<uint64_t> frontier = std::move(start);
  std::vector<uint64_t> next;
  for (const FrontierStep& step : steps) {
    const TraversalDirection dir = frontier_direction(step.direction);
    VisitedIds seen(db.next_node_id());
    next.clear();
    for (size_t i = 0; i < frontier.size(); i += kWalkBatch) {
      const std::span<const uint64_t> batch(frontier.data() + i, std::min(kWalkBatch, frontier.size() - i));
      visit_new_neighbors(db, batch, dir, step.etype, seen,
                          [&](size_t, const EdgeRecord&, uint64_t m) { next.push_back(m); });
    }
    std::swap(frontier, next);
  }
  return frontier;
}

}  // namespace zentoq::traversal
