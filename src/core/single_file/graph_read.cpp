// Structural reads: node and edge existence, and the node and edge lists (adjacency is
// in adjacency.cpp).
// Visibility rules are LayeredView's (layered_view.h).
#include <algorithm>

#include "core/single_file/read_scope.h"

namespace zentoq {

bool SingleFileDb::node_exists(uint64_t node_id) const {
  ReadScope scope(*this);
  return node_exists_in(scope, node_id);
}

bool SingleFileDb::edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const {
  ReadScope scope(*this);
  return edge_exists_in(scope, src, etype, dst);
}

bool SingleFileDb::node_exists_in(ReadScope& scope, uint64_t node_id) {
  if (const DeltaState* pending = scope.view.pending()) {
    if (pending->node_deleted(node_id)) return false;
    // Both pending answers return before a read is recorded, as they come from this transaction's
    // own changes. Deletion is asked first, so it wins if both hold.
    if (pending->node_created(node_id)) return true;
  }
  // Recorded before the lookup, so that a "no" is noted as a read just like a "yes".
  scope.record_read(mvcc::ConflictKey::node(node_id));
  return scope.view.node_exists(node_id);
}

bool SingleFileDb::edge_exists_in(ReadScope& scope, uint64_t src, uint32_t etype, uint64_t dst) {
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(src) || pending->node_deleted(dst) || pending->has_deleted_edge(src, etype, dst)) {
      return false;
    }
    // An added edge counts only while pending_edge_visible agrees; otherwise the question goes on
    // to edge_layer below.
    if (pending->has_added_edge(src, etype, dst) && v.pending_edge_visible(src, etype, dst)) return true;
  }
  scope.record_read(mvcc::ConflictKey::edge(src, etype, dst));
  return v.edge_layer(src, etype, dst) != LayeredView::EdgeLayer::None;
}

std::vector<uint64_t> SingleFileDb::node_ids() const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  std::vector<uint64_t> ids;
  ids.reserve(v.delta().created_nodes().size() + (pending ? pending->created_nodes().size() : 0));

  if (const Snapshot* snap = v.snapshot()) {
    for (uint64_t phys = 0; phys < snap->node_count(); ++phys) {
      auto id = snap->node_id_at(phys);
      // The first position without an id ends the whole walk; it is not skipped.
      if (!id) break;
      if (!v.snapshot_node_hidden(*id)) ids.push_back(*id);
    }
  }
  for (const auto& [id, rec] : v.delta().created_nodes()) {
    if (!v.delta_node_hidden(id)) ids.push_back(id);
  }
  if (pending) {
    for (const auto& [id, rec] : pending->created_nodes()) ids.push_back(id);
  }
  if (const MvccGhosts* ghosts = v.ghosts()) {
    for (uint64_t id : ghosts->nodes) {
      if (v.ghost_node_visible(id)) ids.push_back(id);
    }
  }
  // unique drops only neighbouring equals, so the sort has to come first. Should two layers name
  // the same id, 1, 5 from one and 5, 9 from another end as 1, 5, 9.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<EdgeKey> SingleFileDb::list_edges(std::optional<uint32_t> etype) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  // Tests whether a filter is present, not its value, so edge type 0 can be asked for like the
  // others.
  auto wanted = [&](uint32_t t) { return !etype || *etype == t; };
  std::vector<EdgeKey> edges;

  if (const Snapshot* snap = v.snapshot()) {
    for (uint64_t phys = 0; phys < snap->node_count(); ++phys) {
      auto src = snap->node_id_at(phys);
      if (!src) break;
      if (v.snapshot_node_hidden(*src)) continue;
      // Recorded once per source before its edges are read, so a source with no matching edge is
      // recorded too. The key carries the filter as given: one type, or nullopt for all.
      scope.record_read(mvcc::ConflictKey::neighbors_out(*src, etype));
      SnapshotEdgeIter it = snap->out_edges(phys);
      while (auto e = it.next()) {
        if (!wanted(e->etype)) continue;
        auto dst = snap->node_id_at(e->phys);
        if (!dst || !v.snapshot_edge_visible(*src, e->etype, *dst)) continue;
        edges.push_back(EdgeKey{*src, e->etype, *dst});
      }
    }
  }
  // Edges added since the last checkpoint follow in (source, edge type, destination)
  // order, as the image's edges are; pages and streams find cursors by that order.
  const size_t delta_begin = edges.size();
  for (const auto& [src, set] : v.delta().out_edges_added()) {
    if (v.delta_node_hidden(src)) continue;
    scope.record_read(mvcc::ConflictKey::neighbors_out(src, etype));
    for (const EdgeEnd& e : set) {
      if (!wanted(e.etype) || !v.delta_edge_visible(src, e.etype, e.node)) continue;
      // No step at the end removes duplicates, as node_ids does, so an edge already reported by a
      // lower layer has to be left out now.
      if (v.delta_edge_reported_below(src, e.etype, e.node)) continue;
      edges.push_back(EdgeKey{src, e.etype, e.node});
    }
  }
  if (const MvccGhosts* ghosts = v.ghosts()) {
    for (const auto& [src, set] : ghosts->out) {
      for (const EdgeEnd& e : set) {
        if (!wanted(e.etype) || !v.chain_edge_visible(src, e.etype, e.node)) continue;
        scope.record_read(mvcc::ConflictKey::neighbors_out(src, etype));
        edges.push_back(EdgeKey{src, e.etype, e.node});
      }
    }
  }
  // Sorts the delta and ghost edges into one run; the image's run ahead of it stays as it was.
  // With image edges 1:7:2 and 9:7:1 and delta edges 3:7:4 and 2:7:5, the list is 1:7:2, 9:7:1,
  // 2:7:5, 3:7:4.
  std::sort(edges.begin() + static_cast<std::ptrdiff_t>(delta_begin), edges.end());
  const size_t pending_begin = edges.size();
  if (pending) {
    for (const auto& [src, set] : pending->out_edges_added()) {
      for (const EdgeEnd& e : set) {
        if (!wanted(e.etype) || !v.pending_edge_visible(src, e.etype, e.node)) continue;
        if (v.pending_edge_reported_below(src, e.etype, e.node)) continue;
        edges.push_back(EdgeKey{src, e.etype, e.node});
      }
    }
  }
  // The pending edges form a run of their own, so the result as a whole need not be in order and
  // callers must not binary-search it.
  std::sort(edges.begin() + static_cast<std::ptrdiff_t>(pending_begin), edges.end());
  return edges;
}

}  // namespace zentoq
