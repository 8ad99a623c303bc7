// The traversal engine: breadth-first walks from a start node, one-hop listings, frontier
// walks over a list of hops, and the neighbours operation they and the path search
// (path_search.h) read the graph through.
//
// Everything reads the graph as the calling thread sees it, through the engine's
// adjacency visitor (Engine::for_each_out_edge / for_each_in_edge, and Engine::walk_edges
// for the walks, which expand a small batch of nodes per read): the image, the committed
// delta and the thread's own pending writes, with one read key per fetched node. The
// engine's locks are held inside each read only; the caller keeps the graph still
// between reads (the binding holds the handle's read lock and the interpreter lock).
//
// A walk allocates what it returns and nothing in proportion to the graph: its visited
// bitmap and collected ids are kept by the calling thread between walks (node_set.h),
// so walks on several threads at once share nothing.
// Nothing here writes, checks a node for existence or fails: unknown ids, edge types and
// direction words shape the result.
//
// Node ids are unsigned; every order is unsigned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/traversal/node_set.h"

namespace zentoq {
class Engine;
}

namespace zentoq::traversal {

enum class TraversalDirection : uint8_t { Out = 0, In = 1, Both = 2 };

// One edge in its stored orientation, whichever way it was walked.
struct EdgeRecord {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;

  bool operator==(const EdgeRecord&) const = default;
};

// A node reached by a walk: hops from the start, and the edge that first reached it in
// its stored orientation. 32 bytes, written once per hit and copied whole into the
// binding's result objects.
struct TraversalHit {
  uint64_t node_id = 0;
  uint64_t edge_src = 0;
  uint64_t edge_dst = 0;
  uint32_t depth = 0;
  uint32_t edge_type = 0;

  bool operator==(const TraversalHit&) const = default;
};

struct TraversalStep {
  TraversalDirection direction = TraversalDirection::Out;
  std::optional<uint32_t> etype;  // absent: every edge type
  uint64_t min_depth = 1;
  uint64_t max_depth = 0;
  bool unique = true;
};

// Runs a list of steps from one start node. The first next() runs every step (each
// consumes the whole frontier and produces the next one); later calls hand out the
// last frontier's items in order. The frontier is the caller's vector, so that a thread
// keeping one between walks (ScratchVector) grows nothing once warm; the start item is
// never in it, and every hit in it was reached over an edge.
class TraversalIterator {
 public:
  TraversalIterator(const Engine& db, uint64_t start, std::vector<TraversalStep> steps,
                    std::vector<TraversalHit>& frontier);
  std::optional<TraversalHit> next();
  // Runs every step now; before any next(), the items it would hand out are then the
  // whole frontier.
  void run_steps();

 private:
  void run_step(const TraversalStep& step);

  const Engine& db_;
  std::vector<TraversalStep> steps_;
  size_t next_step_ = 0;
  std::vector<TraversalHit>& frontier_;
  size_t position_ = 0;
  uint64_t start_;
  VisitedIds visited_;
  bool done_ = false;
};

// The direction words of traverse, reachable_nodes and the path search: exactly "in" and
// "both" are special; anything else, absence included, is Out.
TraversalDirection walk_direction(std::optional<std::string_view> text);

// The node's edges in one direction (Both: the Out list, then the In list), filtered by
// type, in adjacency order: by edge type, then by the neighbour's id.
std::vector<EdgeRecord> neighbors(const Engine& db, uint64_t node, TraversalDirection dir,
                                  std::optional<uint32_t> etype);

// The breadth-first walk of Database.traverse: every node within max_depth hops,
// reported once, with the depth and edge of its first reach, never the start node, and
// only from min_depth (default 1) on. `unique` (default true) never changes the result.
std::vector<TraversalHit> traverse(const Engine& db, uint64_t start, uint32_t max_depth,
                                   std::optional<uint32_t> etype = std::nullopt,
                                   std::optional<uint32_t> min_depth = std::nullopt,
                                   std::optional<std::string_view> direction = std::nullopt,
                                   std::optional<bool> unique = std::nullopt);

// The same walk written into `hits` (emptied first), so that a caller keeping the vector
// between walks (ScratchVector) grows nothing once warm.
void traverse_into(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype,
                   std::optional<uint32_t> min_depth, std::optional<std::string_view> direction,
                   std::optional<bool> unique, std::vector<TraversalHit>& hits);

// The ids of traverse(db, start, max_depth, etype, 1, "out", true), in the same order,
// collected without the hits: the walk's queue is the result itself.
std::vector<uint64_t> reachable(const Engine& db, uint64_t start, uint32_t max_depth, std::optional<uint32_t> etype);

// One hop over Out or In edges: the other end of every edge of the type (every type when
// absent), once per edge type; a self-loop lists the node itself.
std::vector<uint64_t> one_hop(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype);
uint64_t one_hop_count(const Engine& db, uint64_t node, TraversalDirection dir, std::optional<uint32_t> etype);

// One hop of a frontier walk: a direction word ("in", "out", anything else both ways)
// and an optional edge type.
struct FrontierStep {
  std::string direction;
  std::optional<uint32_t> etype;
};

// The frontier walk of traverse_multi: each step maps the frontier to the nodes one hop
// away, each listed once per step in the order first reached. No steps: the start ids.
std::vector<uint64_t> frontier_walk(const Engine& db, std::vector<uint64_t> start, std::span<const FrontierStep> steps);

}  // namespace zentoq::traversal
