// Publishing a committed transaction's versions into the MVCC chains (commit's apply
// step), so that transactions that began before the commit keep their view.
//
// Order of events in the apply step (all under the delta lock, writing):
//   1. the commit leaves the in-flight list of the transaction manager;
//   2. it decides whether a reader may need its versions: one that was active when it
//      committed, or that began while it was in flight (such a reader got a start
//      timestamp at or below this commit's, so it must not see the commit's changes);
//   3. it publishes (versions for every changed key when a reader may need them, and
//      always for keys that already have a chain, so no chain falls behind the state);
//   4. the pending delta is merged (commit.cpp).
// Step 1 comes first because a transaction that begins after it gets a start timestamp
// above this commit's and, blocked on the delta lock, reads only the merged state; every
// transaction that began earlier is counted in step 2. Merges run in commit-timestamp
// order, so no older commit is still in flight when this one leaves.
//
// Deleting a node also drops what the layers hold of it: the merge its delta record and
// the edges the delta added at it, the next checkpoint its snapshot record and edges;
// a removed edge loses its property entries at the next checkpoint. Readers that still
// see the node or edge need those: they are published as property deletions, label
// removals and edge removals whose base versions keep the state committed before. An
// edge added again finds its old property entries in the layers once more, and its
// property chains are brought back in line with them. Throughout, the newest version of
// every chain is the current state, which the collector relies on when it drops a chain.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/single_file/layered_view.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace {

SharedValue share(const PropertyValue& v) { return std::make_shared<const PropertyValue>(v); }

SharedValue find_prop(const std::optional<Snapshot::PropertyMap>& props, uint32_t key_id) {
  if (!props) return nullptr;
  auto it = props->find(key_id);
  return it == props->end() ? nullptr : share(it->second);
}

// The committed state before the merge: the delta over the snapshot, no pending layer,
// no chains (the delta is the newest committed state).
class CommittedView final : public mvcc::CommittedState {
 public:
  CommittedView(const DeltaState& delta, const Snapshot* snap) : view_(nullptr, delta, snap), delta_(delta) {}

  bool node_exists(uint64_t node) const override { return view_.node_exists(node); }

  std::optional<std::string> node_key(uint64_t node) const override {
    if (const auto it = delta_.created_nodes().find(node); it != delta_.created_nodes().end())
      return it->second.key.text();
    const auto phys = view_.visible_snapshot_phys(node);
    if (!phys) return std::nullopt;
    auto key = view_.snapshot()->node_key(*phys);
    if (!key || key->empty()) return std::nullopt;
    return std::string(*key);
  }

  bool edge_exists(const EdgeKey& e) const override {
    return view_.edge_layer(e.src, e.etype, e.dst) != LayeredView::EdgeLayer::None;
  }

  SharedValue node_prop(uint64_t node, uint32_t key_id) const override {
    if (delta_.node_deleted(node)) return nullptr;
    if (const NodeRecord* rec = delta_.get_node(node)) {
      if (auto it = rec->props.find(key_id); it != rec->props.end()) return it->second;
    }
    if (delta_.node_created(node)) return nullptr;
    const auto phys = view_.visible_snapshot_phys(node);
    return phys ? find_prop(view_.snapshot()->node_props(*phys), key_id) : nullptr;
  }

  SharedValue edge_prop(const EdgeKey& e, uint32_t key_id) const override {
    if (!view_.delta_node_hidden(e.src) && !view_.delta_node_hidden(e.dst)) {
      if (const PropertyMap* props = delta_.edge_props_of(e.src, e.etype, e.dst)) {
        if (auto it = props->find(key_id); it != props->end()) return it->second;
      }
    }
    if (!view_.snapshot_edge_visible(e.src, e.etype, e.dst)) return nullptr;
    const auto pos = view_.snapshot_edge_position(e.src, e.etype, e.dst);
    return pos ? find_prop(view_.snapshot()->edge_props(*pos), key_id) : nullptr;
  }

  bool node_has_label(uint64_t node, uint32_t label) const override {
    if (delta_.node_deleted(node)) return false;
    if (const NodeRecord* rec = delta_.get_node(node)) {
      if (rec->labels_removed.contains(label)) return false;
      if (rec->labels_added.contains(label)) return true;
    }
    if (delta_.node_created(node)) return false;
    const auto phys = view_.visible_snapshot_phys(node);
    if (!phys) return false;
    const auto labels = view_.snapshot()->node_labels(*phys);
    return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
  }

  // What the committed state holds for a node that is about to be deleted and that the
  // merge will drop: its properties and labels, and the edges the delta added at it.
  // The property entries the layers hold for an edge, whether or not it exists now: the
  // snapshot's (when its ends are still the snapshot's nodes) under the delta's. With
  // `removed`, also the keys the delta removed of the snapshot's.
  PropertyMap stored_edge_props(const EdgeKey& e, std::vector<uint32_t>* removed = nullptr) const {
    PropertyMap props;
    if (!view_.snapshot_node_hidden(e.src) && !view_.snapshot_node_hidden(e.dst)) {
      if (const auto pos = view_.snapshot_edge_position(e.src, e.etype, e.dst)) {
        if (auto stored = view_.snapshot()->edge_props(*pos)) {
          for (const auto& [key_id, value] : *stored) props.emplace(key_id, share(value));
        }
      }
    }
    if (!view_.delta_node_hidden(e.src) && !view_.delta_node_hidden(e.dst)) {
      if (const PropertyMap* changes = delta_.edge_props_of(e.src, e.etype, e.dst)) {
        for (const auto& [key_id, value] : *changes) {
          if (removed && !value && props.contains(key_id)) removed->push_back(key_id);
          props.insert_or_assign(key_id, value);
        }
      }
    }
    return props;
  }

  // A removed edge keeps its property entries in the layers until a checkpoint drops
  // them; readers that still see the edge need them after that too. So do they need the
  // delta's removals of the snapshot's entries, which a deletion of an end drops with the
  // merge: those are published although the committed state already says so.
  void edge_prop_drops(const EdgeKey& e, const DeltaState& pending, mvcc::TxChanges& out) const {
    const PropertyMap* own = pending.edge_props_of(e.src, e.etype, e.dst);
    std::vector<uint32_t> removed;
    for (const auto& [key_id, value] : stored_edge_props(e, &removed)) {
      if (value && !(own && own->contains(key_id))) out.edge_props.push_back({e, key_id, nullptr});
    }
    for (uint32_t key_id : removed) {
      if (!(own && own->contains(key_id))) out.edge_props.push_back({e, key_id, nullptr, true});
    }
  }

  // An edge added again finds its old property entries in the layers once more: its
  // property chains (which say "deleted" since its removal) are brought back in line,
  // so that the newest version of every chain stays the current state.
  void resync_readded_edge(mvcc::VersionChainStore& chains, const EdgeKey& e, const DeltaState& pending,
                           const mvcc::PublishStamp& stamp) const {
    std::vector<mvcc::VisibleProp> heads;
    chains.visible_edge_props(e, mvcc::ReadView{0, std::numeric_limits<uint64_t>::max()}, heads);
    if (heads.empty()) return;
    const PropertyMap stored = stored_edge_props(e);
    const PropertyMap* own = pending.edge_props_of(e.src, e.etype, e.dst);
    for (const mvcc::VisibleProp& head : heads) {
      if (own && own->contains(head.key_id)) continue;
      const auto it = stored.find(head.key_id);
      const SharedValue now = it == stored.end() ? nullptr : it->second;
      const bool same = now && head.value ? *now == *head.value : !now && !head.value;
      if (!same) chains.append_edge_prop_version(e, head.key_id, now, stamp.tx_id, stamp.commit_ts);
    }
  }

  void drops_of_deleted(uint64_t node, const DeltaState& pending, mvcc::TxChanges& out) const {
    if (!view_.node_exists(node)) return;
    PropertyMap props;
    std::unordered_set<uint32_t> labels;
    if (const auto phys = view_.visible_snapshot_phys(node)) {
      if (auto stored = view_.snapshot()->node_props(*phys)) {
        for (const auto& [key_id, value] : *stored) props.emplace(key_id, share(value));
      }
      if (auto stored = view_.snapshot()->node_labels(*phys)) labels.insert(stored->begin(), stored->end());
    }
    // The delta's removals of what the snapshot holds: the merge drops them with the
    // record, and the snapshot's values would show again to readers that see the node.
    std::unordered_set<uint32_t> removed_props, removed_labels;
    if (const NodeRecord* rec = delta_.get_node(node)) {
      for (const auto& [key_id, value] : rec->props) {
        if (!value && props.contains(key_id)) removed_props.insert(key_id);
        props.insert_or_assign(key_id, value);
      }
      for (uint32_t l : rec->labels_removed) {
        if (labels.erase(l) != 0) removed_labels.insert(l);
      }
      labels.insert(rec->labels_added.begin(), rec->labels_added.end());
    }
    // A node created again by the transaction publishes its own values over these.
    const NodeRecord* again = nullptr;
    if (auto it = pending.created_nodes().find(node); it != pending.created_nodes().end()) again = &it->second;
    std::unordered_set<uint32_t> dropped_props;
    for (const auto& [key_id, value] : props) {
      if (!(value || removed_props.contains(key_id)) || (again && again->props.contains(key_id))) continue;
      out.node_props.push_back({node, key_id, nullptr, !value});
      dropped_props.insert(key_id);
    }
    for (uint32_t l : labels) {
      if (!(again && again->labels_added.contains(l))) out.node_labels.push_back({node, l, false});
    }
    for (uint32_t l : removed_labels) {
      if (!(again && again->labels_added.contains(l))) out.node_labels.push_back({node, l, false, true});
    }
    // What the transaction wrote to the node after deleting it (writes do not ask whether
    // the node exists): the merge keeps it in the delta's record of the node, where
    // readers that still see the node would find it.
    if (const NodeRecord* mine = again ? nullptr : pending.get_node(node)) {
      for (const auto& [key_id, value] : mine->props) {
        if (!dropped_props.contains(key_id)) out.node_props.push_back({node, key_id, nullptr, true});
      }
      for (uint32_t l : mine->labels_added) {
        if (!labels.contains(l) && !removed_labels.contains(l)) out.node_labels.push_back({node, l, false, true});
      }
    }

    // The node's edges: the delta's go with the merge, the snapshot's with the next
    // checkpoint.
    auto drop_edge = [&](const EdgeKey& e) {
      if (pending.has_deleted_edge(e.src, e.etype, e.dst)) return;
      out.removed_edges.push_back(e);
      edge_prop_drops(e, pending, out);
    };
    if (const EdgeSet* outs = delta_.out_added(node)) {
      for (const EdgeEnd& e : *outs) drop_edge(EdgeKey{node, e.etype, e.node});
    }
    if (const EdgeSet* ins = delta_.in_added(node)) {
      for (const EdgeEnd& e : *ins) {
        if (e.node != node) drop_edge(EdgeKey{e.node, e.etype, node});
      }
    }
    if (const auto phys = view_.visible_snapshot_phys(node)) {
      const Snapshot* snap = view_.snapshot();
      SnapshotEdgeIter outs = snap->out_edges(*phys);
      while (auto e = outs.next()) {
        auto dst = snap->node_id_at(e->phys);
        if (dst && !delta_.has_added_edge(node, e->etype, *dst) && view_.snapshot_edge_visible(node, e->etype, *dst)) {
          drop_edge(EdgeKey{node, e->etype, *dst});
        }
      }
      SnapshotEdgeIter ins = snap->in_edges(*phys);
      while (auto e = ins.next()) {
        auto src = snap->node_id_at(e->phys);
        if (src && *src != node && !delta_.has_added_edge(*src, e->etype, node) &&
            view_.snapshot_edge_visible(*src, e->etype, node)) {
          drop_edge(EdgeKey{*src, e->etype, node});
        }
      }
    }
  }

 private:
  LayeredView view_;
  const DeltaState& delta_;
};

void node_record_changes(uint64_t node, const NodeRecord& rec, mvcc::TxChanges& out) {
  for (const auto& [key_id, value] : rec.props) out.node_props.push_back({node, key_id, value});
  for (uint32_t l : rec.labels_added) out.node_labels.push_back({node, l, true});
  for (uint32_t l : rec.labels_removed) out.node_labels.push_back({node, l, false});
}

// The changes of a pending delta, as publishing takes them. A node deleted and created
// again in the transaction is published as created only (its final state).
mvcc::TxChanges pending_changes(const DeltaState& p) {
  mvcc::TxChanges out;
  for (const auto& [id, rec] : p.created_nodes()) {
    out.created_nodes.push_back({id, rec.key.text()});
    node_record_changes(id, rec, out);
  }
  for (uint64_t id : p.deleted_nodes()) {
    if (!p.node_created(id)) out.deleted_nodes.push_back(id);
  }
  for (const auto& [id, rec] : p.modified_nodes()) node_record_changes(id, rec, out);
  for (const auto& [src, ends] : p.out_edges_added()) {
    for (const EdgeEnd& e : ends) out.added_edges.push_back(EdgeKey{src, e.etype, e.node});
  }
  for (const auto& [src, ends] : p.out_edges_deleted()) {
    for (const EdgeEnd& e : ends) out.removed_edges.push_back(EdgeKey{src, e.etype, e.node});
  }
  for (const auto& [edge, props] : p.edge_props()) {
    for (const auto& [key_id, value] : props) out.edge_props.push_back({edge, key_id, value});
  }
  return out;
}

// A created node's record is the whole node: the merge drops whatever the delta held for
// its id before (entries written while no node had it), and reads of the transaction
// already leave them out. Chains that still end in such a value or label end in its
// removal now, so that the newest version of every chain stays the current state.
void end_stale_chains_of_created(mvcc::VersionChainStore& chains, const DeltaState& pending,
                                 const mvcc::PublishStamp& stamp) {
  const mvcc::ReadView newest{0, std::numeric_limits<uint64_t>::max()};
  std::vector<mvcc::VisibleProp> props;
  std::vector<mvcc::VisibleLabel> labels;
  for (const auto& [node, rec] : pending.created_nodes()) {
    chains.visible_node_props(node, newest, props);
    for (const mvcc::VisibleProp& head : props) {
      if (head.value && !rec.props.contains(head.key_id)) {
        chains.append_node_prop_version(node, head.key_id, nullptr, stamp.tx_id, stamp.commit_ts);
      }
    }
    props.clear();
    chains.visible_node_labels(node, newest, labels);
    for (const mvcc::VisibleLabel& head : labels) {
      if (head.present && !rec.labels_added.contains(head.label)) {
        chains.append_node_label_version(node, head.label, false, stamp.tx_id, stamp.commit_ts);
      }
    }
    labels.clear();
  }
}

}  // namespace

void SingleFileDb::apply_mvcc_versions(const TxState& tx, mvcc::CommitTicket& ticket) {
  ticket.finish();
  const bool readers = ticket.others_active() || mvcc_->tx_manager().lock()->active_count() > 0;

  ReaderLock sl(snapshot_mu_);
  auto chains = mvcc_->chains().lock();
  // With no reader to serve and no chain to keep current, publishing makes nothing (and
  // no ghost can be shown by a chain any more).
  if (!readers && chains->chain_count() == 0) {
    if (!mvcc_ghosts_.empty()) mvcc_ghosts_ = MvccGhosts{};
    return;
  }

  const CommittedView committed(delta_, snapshot_.get());
  const mvcc::PublishStamp stamp{tx.tx_id, ticket.commit_ts(), readers};
  // The drops go first: a node deleted and created again then gets its new values on
  // top of the deletions (versions of one commit stack newest-last).
  mvcc::TxChanges drops;
  for (uint64_t id : tx.pending.deleted_nodes()) committed.drops_of_deleted(id, tx.pending, drops);
  const mvcc::TxChanges changes = pending_changes(tx.pending);
  for (const EdgeKey& e : changes.removed_edges) committed.edge_prop_drops(e, tx.pending, drops);
  mvcc::publish_versions(*chains, drops, committed, stamp);
  end_stale_chains_of_created(*chains, tx.pending, stamp);
  mvcc::publish_versions(*chains, changes, committed, stamp);
  for (const EdgeKey& e : changes.added_edges) {
    if (!committed.edge_exists(e)) committed.resync_readded_edge(*chains, e, tx.pending, stamp);
  }

  // What the merge (or a later checkpoint) drops from the layers while a chain still
  // shows it.
  for (uint64_t id : tx.pending.deleted_nodes()) {
    if (chains->has_node_chain(id)) mvcc_ghosts_.add_node(id, committed.node_key(id));
  }
  for (const std::vector<EdgeKey>* removed : {&std::as_const(drops.removed_edges), &changes.removed_edges}) {
    for (const EdgeKey& e : *removed) {
      if (chains->has_edge_chain(e)) mvcc_ghosts_.add_edge(e);
    }
  }
  mvcc_ghosts_.prune_if_due(*chains);
}

}  // namespace zentoq
