// LayeredView: the graph as one reader sees it, from three layers, newest first:
//
//   pending   the calling thread's own uncommitted changes (absent without a transaction)
//   delta     every change committed since the last checkpoint
//   snapshot  the current snapshot image (absent when the file has none)
//
// Node rules. Per layer, newest first: a node deleted in a layer (and not created again
// there) is gone; a node created in a layer exists; otherwise the next layer decides. A
// layer that deleted a node hides whatever the older layers hold for that id, also when
// the same layer created a new node with the id afterwards.
//
// Edge rules. An edge recorded in a layer (added in a delta, stored in the snapshot) is
// visible when
//   - no newer-or-same layer deleted the edge itself,
//   - none of its end nodes is hidden from that layer: deleted in the same layer, or
//     deleted (hides_lower_node) in a newer one,
//   - for pending edges, the end nodes are not deleted in the committed delta either
//     unless the pending layer created them again.
// An edge may be recorded in several layers at once (a delta may re-add an edge the
// snapshot holds); it is still one edge and is reported once.
//
// No locks here: the caller holds the transaction mutex, the delta lock and the snapshot
// lock (in that order) for as long as the view is used.
#pragma once

#include <cstdint>
#include <optional>

#include "core/delta/delta_state.h"
#include "core/snapshot/reader.h"

namespace zentoq {

class LayeredView {
 public:
  LayeredView(const DeltaState* pending, const DeltaState& delta, const Snapshot* snap)
      : pending_(pending), delta_(delta), snap_(snap) {}

  const DeltaState* pending() const { return pending_; }
  const DeltaState& delta() const { return delta_; }
  const Snapshot* snapshot() const { return snap_; }

  bool node_exists(uint64_t n) const {
    if (pending_) {
      if (pending_->node_deleted(n)) return false;
      if (pending_->node_created(n)) return true;
    }
    if (delta_.node_deleted(n)) return false;
    if (delta_.node_created(n)) return true;
    return snap_phys(n).has_value();
  }

  // The node is known to be deleted as the reader sees it.
  bool node_deleted(uint64_t n) const {
    if (pending_) {
      if (pending_->node_created(n)) return false;
      if (pending_->hides_lower_node(n)) return true;
    }
    return delta_.node_deleted(n);
  }

  // The snapshot's node of this id is hidden by a newer layer.
  bool snapshot_node_hidden(uint64_t n) const {
    return delta_.hides_lower_node(n) || (pending_ && pending_->hides_lower_node(n));
  }
  // What the delta recorded about this id is hidden (deleted there, or replaced by the
  // pending layer).
  bool delta_node_hidden(uint64_t n) const {
    return delta_.node_deleted(n) || (pending_ && pending_->hides_lower_node(n));
  }

  // The snapshot's physical index of a node whose snapshot record is visible.
  std::optional<uint32_t> visible_snapshot_phys(uint64_t n) const {
    if (snapshot_node_hidden(n)) return std::nullopt;
    return snap_phys(n);
  }

  bool snapshot_has_edge(uint64_t src, uint32_t etype, uint64_t dst) const {
    return snapshot_edge_position(src, etype, dst).has_value();
  }
  std::optional<uint32_t> snapshot_edge_position(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (!snap_) return std::nullopt;
    auto s = snap_->phys_of_node(src);
    auto d = snap_->phys_of_node(dst);
    if (!s || !d) return std::nullopt;
    return snap_->has_edge(*s, etype, *d);
  }

  // Visibility of an edge as recorded in each layer (the caller knows it is recorded).
  bool snapshot_edge_visible(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (snapshot_node_hidden(src) || snapshot_node_hidden(dst)) return false;
    if (delta_.has_deleted_edge(src, etype, dst)) return false;
    return !(pending_ && pending_->has_deleted_edge(src, etype, dst));
  }
  bool delta_edge_visible(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (delta_node_hidden(src) || delta_node_hidden(dst)) return false;
    return !(pending_ && pending_->has_deleted_edge(src, etype, dst));
  }
  bool pending_edge_visible(uint64_t src, uint32_t etype, uint64_t dst) const {
    return !node_deleted(src) && !node_deleted(dst);
  }

  // The visible copy the reader takes an edge from, newest first.
  enum class EdgeLayer { None, Pending, Delta, Snapshot };
  EdgeLayer edge_layer(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (pending_ && pending_->has_added_edge(src, etype, dst) && pending_edge_visible(src, etype, dst)) {
      return EdgeLayer::Pending;
    }
    if (delta_.has_added_edge(src, etype, dst) && delta_edge_visible(src, etype, dst)) return EdgeLayer::Delta;
    if (snapshot_has_edge(src, etype, dst) && snapshot_edge_visible(src, etype, dst)) return EdgeLayer::Snapshot;
    return EdgeLayer::None;
  }

  // An edge recorded in the delta that the snapshot already reports.
  bool delta_edge_reported_below(uint64_t src, uint32_t etype, uint64_t dst) const {
    return snapshot_has_edge(src, etype, dst) && snapshot_edge_visible(src, etype, dst);
  }
  // An edge recorded in the pending layer that the delta or the snapshot already reports.
  bool pending_edge_reported_below(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (delta_.has_added_edge(src, etype, dst) && delta_edge_visible(src, etype, dst)) return true;
    return delta_edge_reported_below(src, etype, dst);
  }

 private:
  std::optional<uint32_t> snap_phys(uint64_t n) const {
    if (!snap_) return std::nullopt;
    return snap_->phys_of_node(n);
  }

  const DeltaState* pending_;
  const DeltaState& delta_;
  const Snapshot* snap_;
};

}  // namespace zentoq
