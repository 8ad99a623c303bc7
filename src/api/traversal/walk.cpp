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

// Breadth first by levels from `seeds` (already in `visited`): out[level, end) is the
// frontier at one depth, expanded into the entries appended after it, a batch at a time
// (their ids copied out: the expansion grows `out`). The seeds are expanded but never
// listed. make(edge, node, depth) is the entry of a node first reached over `edge`;
// node_of reads the id back.
template <typename T, typename Make, typename NodeOf>
void walk_levels(const Engine& db, std::span<const uint64_t> seeds, uint64_t max_depth, TraversalDirection dir,
                 std::optional<uint32_t> etype, VisitedIds& visited, std::vector<T>& out, Make&& make,
                 NodeOf&& node_of) {
  out.clear();
  if (max_depth == 0) return;
  std::array<uint64_t, kWalkBatch> batch;
  uint32_t depth = 1;  // of the nodes the expansion reaches
  auto expand = [&](size_t count) {
    visit_new_neighbors(db, std::span(batch.data(), count), dir, etype, visited,
                        [&](size_t, const EdgeRecord& e, uint64_t m) { out.push_back(make(e, m, depth)); });
  };
  for (size_t i = 0; i < seeds.size(); i += kWalkBatch) {
    const size_t count = std::min(kWalkBatch, seeds.size() - i);
    std::copy_n(seeds.begin() + static_cast<ptrdiff_t>(i), count, batch.begin());
    expand(count);
  }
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

TraversalIterator::TraversalIterator(const Engine& db, uint64_t start, std::vector<TraversalStep> steps,
                                     std::vector<TraversalHit>& frontier)
    : db_(db), steps_(std::move(steps)), frontier_(frontier), start_(start), visited_(db.next_node_id()) {
  frontier_.clear();
  visited_.insert(start);
}

void TraversalIterator::run_steps() {
  while (next_step_ < steps_.size()) {
    run_step(steps_[next_step_]);
    position_ = 0;
    ++next_step_;
  }
}

std::optional<TraversalHit> TraversalIterator::next() {
  if (done_) return std::nullopt;
  run_steps();
  if (position_ >= frontier_.size()) {
    done_ = true;
    return std::nullopt;
  }
  return frontier_[position_++];
}

// The step's own seen set (kept when `unique` is set) could only hold ids that are in
// the visited set already, so every edge it would skip the visited test skips too; it is
// not built.
void TraversalIterator::run_step(const TraversalStep& step) {
  // The first step expands the start item; a later one every item the last one left.
  std::vector<uint64_t> later;
  if (next_step_ != 0) {
    for (size_t i = position_; i < frontier_.size(); ++i) later.push_back(frontier_[i].node_id);
  }
  const std::span<const uint64_t> seeds = next_step_ == 0 ? std::span<const uint64_t>(&start_, 1) : later;
  walk_levels(
      db_, seeds, step.max_depth, step.direction, step.etype, visited_, frontier_,
      [](const EdgeRecord& e, uint64_t m, uint32_t depth) { return TraversalHit{m, e.src, e.dst, depth, e.etype}; },
      [](const TraversalHit& h) { return h.node_id; });
  // The hits come in depth order: those below min_depth are a prefix.
  if (step.min_depth > 1) {
    auto first = std::find_if(frontier_.begin(), frontier_.end(),
                              [&](const TraversalHit& h) { return h.depth >= step.min_depth; });
    frontier_.erase(frontier_.begin(), first);
  }
}

void traverse_into(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                   std::optional<bool> unique, std::vector<TraversalHit>& hits) {
  TraversalStep step;
  step.direction = walk_direction(direction);
  step.etype = etype;
  step.min_depth = min_depth.value_or(1);
  step.max_depth = max_depth;
  step.unique = unique.value_or(true);
  TraversalIterator it(db, start, {step}, hits);
  it.run_steps();
}

std::vector<TraversalHit> traverse(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                                   std::optional<bool> unique) {
  std::vector<TraversalHit> hits;
  traverse_into(db, start, max_depth, etype, min_depth, direction, unique, hits);
  return hits;
}

std::vector<uint64_t> reachable(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype) {
  ScratchVector<uint64_t> scratch;
  std::vector<uint64_t>& ids = *scratch;
  VisitedIds visited(db.next_node_id());
  visited.insert(start);
  walk_levels(
      db, std::span<const uint64_t>(&start, 1), max_depth, TraversalDirection::Out, etype, visited, ids,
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
