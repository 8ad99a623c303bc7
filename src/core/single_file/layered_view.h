// LayeredView: the graph as one reader sees it, from three layers, newest first:
//
//   pending   the calling thread's own uncommitted changes (absent without a transaction)
//   delta     every change committed since the last checkpoint
//   snapshot  the current snapshot image (absent when the file has none)
//
// With MVCC a fourth source sits between pending and delta: the version chains. Where a
// node or an edge has a chain, the chain's newest version visible to the reader decides
// whether it exists, instead of the delta's deletions and additions; that is how a
// transaction keeps seeing what was committed before it began. Property and label chains
// are overlaid by the property and label reads themselves.
//
// Node rules. Per layer, newest first: a node deleted in a layer (and not created again
// there) is gone; a node created in a layer exists; otherwise the next layer decides. A
// layer that deleted a node hides whatever the older layers hold for that id, also when
// the same layer created a new node with the id afterwards. A node chain replaces the
// delta's verdict: Present keeps what the delta and the snapshot hold for the node,
// Gone hides it.
//
// Edge rules. An edge recorded in a layer (added in a delta, stored in the snapshot) is
// visible when
//   - no newer-or-same layer deleted the edge itself (an edge chain replaces the delta's
//     deletion test),
//   - none of its end nodes is hidden from that layer: deleted in the same layer, or
//     deleted (hides_lower_node) in a newer one, or hidden by its node chain,
//   - for pending edges, the end nodes are not deleted in the committed delta either
//     unless the pending layer created them again.
// An edge whose chain says it exists, but which the delta no longer records (removed
// after the reader began), is visible from the chain alone (EdgeLayer::Chain).
// An edge may be recorded in several layers at once (a delta may re-add an edge the
// snapshot holds); it is still one edge and is reported once.
//
// No locks here: the caller holds the transaction mutex, the delta lock, the snapshot
// lock and, when `chains` is given, the version-chain lock, for as long as the view is
// used.
#pragma once

#include <cstdint>
#include <optional>

#include "core/delta/delta_state.h"
#include "core/single_file/mvcc_ghosts.h"
#include "core/snapshot/reader.h"
#include "mvcc/version_chain/version_chain_store.h"

namespace zentoq {

class LayeredView {
 public:
  LayeredView(const DeltaState* pending, const DeltaState& delta, const Snapshot* snap,
              const mvcc::VersionChainStore* chains = nullptr, mvcc::ReadView reader = {},
              const MvccGhosts* ghosts = nullptr)
      : pending_(pending),
        delta_(delta),
        snap_(snap),
        chains_(chains),
        reader_(reader),
        ghosts_(chains ? ghosts : nullptr) {}

  const DeltaState* pending() const { return pending_; }
  const DeltaState& delta() const { return delta_; }
  const Snapshot* snapshot() const { return snap_; }
  // Null without MVCC, and while no chain exists at all.
  const mvcc::VersionChainStore* chains() const { return chains_; }
  const mvcc::ReadView& reader() const { return reader_; }
  // What the delta dropped that the chains may still show (mvcc_ghosts.h); null when
  // there are no chains.
  const MvccGhosts* ghosts() const { return ghosts_; }
  // A node the delta no longer records that the reader still sees through its chain.
  bool ghost_node_visible(uint64_t n) const {
    return !(pending_ && pending_->hides_lower_node(n)) && node_chain(n) == mvcc::ChainVerdict::Present;
  }

  // What the node's (edge's) chain says to this reader; NoChain without chains.
  mvcc::ChainVerdict node_chain(uint64_t n) const {
    return chains_ ? chains_->node_state(n, reader_) : mvcc::ChainVerdict::NoChain;
  }
  mvcc::ChainVerdict edge_chain(uint64_t src, uint32_t etype, uint64_t dst) const {
    return chains_ ? chains_->edge_state(EdgeKey{src, etype, dst}, reader_) : mvcc::ChainVerdict::NoChain;
  }

  // What the node's chain says of it to this reader: alive, gone, or nothing (no chain).
  std::optional<bool> chain_says_alive(uint64_t n) const {
    switch (node_chain(n)) {
      case mvcc::ChainVerdict::Present:
        return true;
      case mvcc::ChainVerdict::Gone:
        return false;
      case mvcc::ChainVerdict::NoChain:
        break;
    }
    return std::nullopt;
  }
  // The node is alive for this reader below its pending changes: its chain decides where
  // it has one, else the delta (not deleted there).
  bool alive_below(uint64_t n) const {
    if (auto alive = chain_says_alive(n)) return *alive;
    return !delta_.node_deleted(n);
  }

  bool node_exists(uint64_t n) const {
    if (pending_) {
      if (pending_->node_deleted(n)) return false;
      if (pending_->node_created(n)) return true;
    }
    if (auto alive = chain_says_alive(n)) return *alive;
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
    return !alive_below(n);
  }

  // The snapshot's node of this id is hidden by a newer layer. Under a chain that shows
  // the node, the snapshot's record still counts unless the delta deleted the image's
  // node: the node the chain shows may then be one created again under the id since
  // (the delta forgets that once the new one is deleted too), and what a reader from
  // before the deletion still sees of the image's node, the deletion published to the
  // chains and the ghosts.
  bool snapshot_node_hidden(uint64_t n) const {
    if (pending_ && pending_->hides_lower_node(n)) return true;
    if (auto alive = chain_says_alive(n)) return !*alive || delta_.hides_lower_node(n);
    return delta_.hides_lower_node(n);
  }
  // What the delta recorded about this id is hidden (deleted there, or replaced by the
  // pending layer, or hidden by the node's chain).
  bool delta_node_hidden(uint64_t n) const {
    if (pending_ && pending_->hides_lower_node(n)) return true;
    return !alive_below(n);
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
    switch (edge_chain(src, etype, dst)) {
      case mvcc::ChainVerdict::Present:
        break;
      case mvcc::ChainVerdict::Gone:
        return false;
      case mvcc::ChainVerdict::NoChain:
        if (delta_.has_deleted_edge(src, etype, dst)) return false;
        break;
    }
    return !(pending_ && pending_->has_deleted_edge(src, etype, dst));
  }
  bool delta_edge_visible(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (delta_node_hidden(src) || delta_node_hidden(dst)) return false;
    if (edge_chain(src, etype, dst) == mvcc::ChainVerdict::Gone) return false;
    return !(pending_ && pending_->has_deleted_edge(src, etype, dst));
  }
  bool pending_edge_visible(uint64_t src, uint32_t /*etype*/, uint64_t dst) const {
    return !node_deleted(src) && !node_deleted(dst);
  }
  // An edge the reader sees only through its chain: the chain says it exists, the delta
  // no longer records it and the snapshot does not hold it under ends it shows (the
  // image's record of an end the delta deleted is hidden, while a reader from before the
  // deletion still sees the old node's edges).
  bool chain_edge_visible(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (!chains_ || delta_.has_added_edge(src, etype, dst)) return false;
    if (!snapshot_node_hidden(src) && !snapshot_node_hidden(dst) && snapshot_has_edge(src, etype, dst)) return false;
    if (edge_chain(src, etype, dst) != mvcc::ChainVerdict::Present) return false;
    if (node_deleted(src) || node_deleted(dst)) return false;
    // An end the caller's transaction deleted (and may have created again) hides it.
    if (pending_ && (pending_->hides_lower_node(src) || pending_->hides_lower_node(dst))) return false;
    return !(pending_ && pending_->has_deleted_edge(src, etype, dst));
  }

  // The visible copy the reader takes an edge from, newest first.
  enum class EdgeLayer { None, Pending, Delta, Snapshot, Chain };
  EdgeLayer edge_layer(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (pending_ && pending_->has_added_edge(src, etype, dst) && pending_edge_visible(src, etype, dst)) {
      return EdgeLayer::Pending;
    }
    if (delta_.has_added_edge(src, etype, dst) && delta_edge_visible(src, etype, dst)) return EdgeLayer::Delta;
    if (snapshot_has_edge(src, etype, dst) && snapshot_edge_visible(src, etype, dst)) return EdgeLayer::Snapshot;
    if (chain_edge_visible(src, etype, dst)) return EdgeLayer::Chain;
    return EdgeLayer::None;
  }

  // An edge recorded in the delta that the snapshot already reports.
  bool delta_edge_reported_below(uint64_t src, uint32_t etype, uint64_t dst) const {
    return snapshot_has_edge(src, etype, dst) && snapshot_edge_visible(src, etype, dst);
  }
  // An edge recorded in the pending layer that the delta or the snapshot already reports.
  bool pending_edge_reported_below(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (delta_.has_added_edge(src, etype, dst) && delta_edge_visible(src, etype, dst)) return true;
    return delta_edge_reported_below(src, etype, dst) || chain_edge_visible(src, etype, dst);
  }

 private:
  std::optional<uint32_t> snap_phys(uint64_t n) const {
    if (!snap_) return std::nullopt;
    return snap_->phys_of_node(n);
  }

  const DeltaState* pending_;
  const DeltaState& delta_;
  const Snapshot* snap_;
  const mvcc::VersionChainStore* chains_;
  mvcc::ReadView reader_;
  const MvccGhosts* ghosts_;
};

// The committed delta against the image, for a reader with neither a transaction nor
// MVCC chains (LayeredView(nullptr, delta, snapshot)). Caller holds the delta and
// snapshot locks.
//
// The edges list_edges() takes from the delta: added there, visible there, and not
// already reported by the image; f(src, etype, dst) in the delta's order.
template <typename F>
void for_each_delta_listed_edge(const LayeredView& v, F&& f) {
  for (const auto& [src, ends] : v.delta().out_edges_added()) {
    if (v.delta_node_hidden(src)) continue;
    for (const EdgeEnd& e : ends) {
      if (!v.delta_edge_visible(src, e.etype, e.node) || v.delta_edge_reported_below(src, e.etype, e.node)) continue;
      f(src, e.etype, e.node);
    }
  }
}

// The image edges the delta hides from the list: those at a deleted node (its whole
// out-run, and the in-edges whose source is still there) and those it deleted itself.
inline uint64_t image_edges_hidden(const DeltaState& delta, const Snapshot* snap) {
  if (!snap) return 0;
  uint64_t hidden = 0;
  for (uint64_t d : delta.deleted_nodes()) {
    const auto p = snap->phys_of_node(d);
    if (!p) continue;
    hidden += snap->out_edges(*p).remaining();
    SnapshotEdgeIter in = snap->in_edges(*p);
    while (auto e = in.next()) {
      const auto src = snap->node_id_at(e->phys);
      if (src && !delta.hides_lower_node(*src)) ++hidden;
    }
  }
  for (const auto& [src, ends] : delta.out_edges_deleted()) {
    if (delta.hides_lower_node(src)) continue;
    const auto sp = snap->phys_of_node(src);
    if (!sp) continue;
    for (const EdgeEnd& e : ends) {
      const auto dp = snap->phys_of_node(e.node);
      if (dp && !delta.hides_lower_node(e.node) && snap->has_edge(*sp, e.etype, *dp)) ++hidden;
    }
  }
  return hidden;
}

}  // namespace zentoq
