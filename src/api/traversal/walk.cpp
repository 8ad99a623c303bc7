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

TraversalIterator::TraversalIterator(const Engine& db, uint64_t start, std::vector<TraversalStep> steps)
    : db_(db), steps_(std::move(steps)), visited_(db.next_node_id()) {
  frontier_.push_back(TraversalHit{start, 0, std::nullopt});
  visited_.insert(start);
}

void TraversalIterator::run_steps() {
  while (next_step_ < steps_.size()) {
    frontier_ = run_step(steps_[next_step_]);
    position_ = 0;
    ++next_step_;
  }
}

std::optional<TraversalHit> TraversalIterator::next() {
  if (done_) return std::nullopt;
  run_steps();
  if (position_ >= frontier_.size()) {
    done_ = true;
    frontier_ = {};
    return std::nullopt;
  }
  return frontier_[position_++];
}

std::vector<TraversalHit> TraversalIterator::take_rest() {
  if (done_) return {};
  run_steps();
  std::vector<TraversalHit> rest = std::move(frontier_);
  rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(std::min(position_, rest.size())));
  done_ = true;
  frontier_ = {};
  return rest;
}

// The step's own seen set (kept when `unique` is set) could only hold ids that are in
// the visited set already, so every edge it would skip the visited test skips too; it is
// not built. The work queue is a vector read from the front: every entry is taken once.
std::vector<TraversalHit> TraversalIterator::run_step(const TraversalStep& step) {
  struct Work {
    uint64_t node;
    uint64_t depth;
  };
  ScratchVector<Work> scratch;
  std::vector<Work>& queue = *scratch;
  queue.reserve(frontier_.size());
  for (size_t i = position_; i < frontier_.size(); ++i) queue.push_back(Work{frontier_[i].node_id, 0});
  frontier_ = {};
  std::vector<TraversalHit> out;
  // Entries are taken a batch at a time; what their expansion appends comes after them,
  // so the queue is read in the same order as one entry at a time.
  std::array<uint64_t, kWalkBatch> nodes;
  std::array<uint64_t, kWalkBatch> depths;
  for (size_t head = 0; head < queue.size();) {
    size_t count = 0;
    for (; head < queue.size() && count < kWalkBatch; ++head) {
      if (queue[head].depth >= step.max_depth) continue;
      nodes[count] = queue[head].node;
      depths[count] = queue[head].depth;
      ++count;
    }
    visit_new_neighbors(db_, std::span(nodes.data(), count), step.direction, step.etype, visited_,
                        [&](size_t from, const EdgeRecord& e, uint64_t m) {
                          const uint64_t d = depths[from] + 1;
                          if (d >= step.min_depth) out.push_back(TraversalHit{m, static_cast<uint32_t>(d), e});
                          if (d < step.max_depth) queue.push_back(Work{m, d});
                        });
  }
  return out;
}

std::vector<TraversalHit> traverse(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                                   std::optional<bool> unique) {
  TraversalStep step;
  step.direction = walk_direction(direction);
  step.etype = etype;
  step.min_depth = min_depth.value_or(1);
  step.max_depth = max_depth;
  step.unique = unique.value_or(true);
  TraversalIterator it(db, start, {step});
  return it.take_rest();
}

// Breadth first by levels: ids[level, end) is the frontier at one depth, expanded into
// the ids appended after it, a batch at a time (copied out: the expansion grows `ids`).
std::vector<uint64_t> reachable(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype) {
  if (max_depth == 0) return {};
  ScratchVector<uint64_t> scratch;
  std::vector<uint64_t>& ids = *scratch;
  VisitedIds visited(db.next_node_id());
  visited.insert(start);
  std::array<uint64_t, kWalkBatch> batch;
  auto expand = [&](size_t count) {
    visit_new_neighbors(db, std::span(batch.data(), count), TraversalDirection::Out, etype, visited,
                        [&](size_t, const EdgeRecord&, uint64_t m) { ids.push_back(m); });
  };
  batch[0] = start;
  expand(1);
  size_t level = 0;
  for (uint32_t depth = 1; depth < max_depth && level < ids.size(); ++depth) {
    const size_t end = ids.size();
    for (size_t i = level; i < end; i += kWalkBatch) {
      const size_t count = std::min(kWalkBatch, end - i);
      std::copy_n(ids.begin() + static_cast<ptrdiff_t>(i), count, batch.begin());
      expand(count);
    }
    level = end;
  }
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
