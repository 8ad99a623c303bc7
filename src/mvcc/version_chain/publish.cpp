/*
 * Turns the changes of a commit into entries of the version chains, so that readers with older
 * snapshots still find what was there before. publish_versions() passes each change to a
 * Publisher, which compares it with the committed state, decides whether a version is needed, and
 * starts a new chain with the old value at timestamp 0. The committed state must therefore not yet
 * contain this commit's changes. rebuild_chains() instead replays whole transactions into the
 * chains, with no comparison and no base versions.
 */
#include "mvcc/version_chain/publish.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zentoq::mvcc {

namespace {

// Same type and equal value, and for floats the same bits too: -0.0 over 0.0 (in a
// float or a vector element) compares equal but is a change, which a reader whose
// snapshot predates it must not see. A NaN equals nothing, so it always gets a version.
bool same_value(const SharedValue& a, const SharedValue& b) {
  // Null stands for no value: two nulls are the same, and a null beside a value is a change.
  if (!a || !b) return !a && !b;
  if (!(*a == *b)) return false;
  if (const double* x = a->as_float()) return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b->as_float());
  if (const std::vector<float>* x = a->as_vector()) {
    const std::vector<float>& y = *b->as_vector();
    // The vectors compared equal above, so one size serves both; the empty case avoids handing
    // memcmp a null pointer.
    return x->empty() || std::memcmp(x->data(), y.data(), x->size() * sizeof(float)) == 0;
  }
  return true;
}

// Holds references only, so it must not outlive the arguments of publish_versions().
class Publisher {
 public:
  Publisher(VersionChainStore& chains, const CommittedState& committed, const PublishStamp& stamp)
      : chains_(chains), committed_(committed), stamp_(stamp) {}

  void node(uint64_t node, const std::optional<std::string>* created_key) {
    const bool chained = chains_.has_node_chain(node);
    // With no other active transaction and no chain, nobody needs the old state and nothing is
    // recorded. An existing chain is extended even then, or its newest version would be out of
    // date.
    if (!stamp_.others_active && !chained) return;
    // Base version for older snapshots. If node 7 exists unchained and is deleted at commit 12,
    // its chain becomes the version at 0, then the delete at 12. A node that did not exist gets no
    // base.
    if (!chained && committed_.node_exists(node)) chains_.append_node_version(node, committed_.node_key(node), 0, 0);
    if (created_key != nullptr) {
      chains_.append_node_version(node, *created_key, stamp_.tx_id, stamp_.commit_ts);
    } else {
      chains_.append_node_delete(node, stamp_.tx_id, stamp_.commit_ts);
    }
  }

  void edge(const EdgeKey& edge, bool exists) {
    const bool chained = chains_.has_edge_chain(edge);
    if (!stamp_.others_active && !chained) return;
    if (!chained && committed_.edge_exists(edge)) chains_.append_edge_version(edge, true, 0, 0);
    chains_.append_edge_version(edge, exists, stamp_.tx_id, stamp_.commit_ts);
  }

  void node_prop(uint64_t node, uint32_t key_id, const SharedValue& value, bool always) {
    // Fetched before anything is appended, as it serves both the comparison and the base version.
    SharedValue before = committed_.node_prop(node, key_id);
    // With always set, a version is written even when the value is unchanged.
    if (!always && same_value(before, value)) return;
    const bool chained = chains_.has_node_prop_chain(node, key_id);
    if (!stamp_.others_active && !chained) return;
    // The base is written even when before is null, which records that the property was unset;
    // nodes and edges get a base only if they existed.
    if (!chained) chains_.append_node_prop_version(node, key_id, std::move(before), 0, 0);
    chains_.append_node_prop_version(node, key_id, value, stamp_.tx_id, stamp_.commit_ts);
  }

  void edge_prop(const EdgeKey& edge, uint32_t key_id, const SharedValue& value, bool always) {
    SharedValue before = committed_.edge_prop(edge, key_id);
    if (!always && same_value(before, value)) return;
    const bool chained = chains_.has_edge_prop_chain(edge, key_id);
    if (!stamp_.others_active && !chained) return;
    if (!chained) chains_.append_edge_prop_version(edge, key_id, std::move(before), 0, 0);
    chains_.append_edge_prop_version(edge, key_id, value, stamp_.tx_id, stamp_.commit_ts);
  }

  void node_label(uint64_t node, uint32_t label, bool added, bool always) {
    const bool before = committed_.node_has_label(node, label);
    // Adding a label that is present, or removing one that is absent, is no change unless always
    // is set.
    if (!always && before == added) return;
    const bool chained = chains_.has_node_label_chain(node, label);
    if (!stamp_.others_active && !chained) return;
    if (!chained) chains_.append_node_label_version(node, label, before, 0, 0);
    chains_.append_node_label_version(node, label, added, stamp_.tx_id, stamp_.commit_ts);
  }

 private:
  VersionChainStore& chains_;
  const CommittedState& committed_;
  const PublishStamp& stamp_;
};

}  // namespace

void publish_versions(VersionChainStore& chains, const TxChanges& changes, const CommittedState& committed,
                      const PublishStamp& stamp) {
  Publisher p(chains, committed, stamp);
  // Creations come before deletions, and added edges before removed ones, so an item in both lists
  // ends its chain as deleted.
  for (const auto& c : changes.created_nodes) p.node(c.node, &c.key);
  for (uint64_t n : changes.deleted_nodes) p.node(n, nullptr);
  for (const EdgeKey& e : changes.added_edges) p.edge(e, true);
  for (const EdgeKey& e : changes.removed_edges) p.edge(e, false);

  // A sorted copy, because changes is const and the binary search needs order.
  std::vector<uint64_t> deleted(changes.deleted_nodes);
  std::sort(deleted.begin(), deleted.end());
  auto is_deleted = [&](uint64_t n) { return std::binary_search(deleted.begin(), deleted.end(), n); };
  for (const auto& c : changes.node_props) {
    // Property and label changes of a node deleted by the same commit are skipped; the node's
    // delete version covers them. Edge properties below are not filtered.
    if (!is_deleted(c.node)) p.node_prop(c.node, c.key_id, c.value, c.always);
  }
  for (const auto& c : changes.node_labels) {
    if (!is_deleted(c.node)) p.node_label(c.node, c.label, c.added, c.always);
  }
  for (const auto& c : changes.edge_props) p.edge_prop(c.edge, c.key_id, c.value, c.always);
}

uint64_t rebuild_chains(VersionChainStore& chains, std::span<const ReplayedTx> committed) {
  uint64_t appended = 0;
  uint64_t ts = 0;
  for (const ReplayedTx& tx : committed) {
    // Advances even for a transaction without changes, so timestamps follow position: three
    // replayed transactions get 1, 2 and 3, and new commits must start at 4 or above.
    ++ts;
    for (const ReplayedChange& rc : tx.changes) {
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ReplayedChange::NodeCreated>) {
              chains.append_node_version(c.node, c.key, tx.tx_id, ts);
            } else if constexpr (std::is_same_v<C, ReplayedChange::NodeDeleted>) {
              chains.append_node_delete(c.node, tx.tx_id, ts);
            } else if constexpr (std::is_same_v<C, ReplayedChange::Edge>) {
              chains.append_edge_version(c.edge, c.exists, tx.tx_id, ts);
            } else if constexpr (std::is_same_v<C, ReplayedChange::NodeProp>) {
              chains.append_node_prop_version(c.node, c.key_id, c.value, tx.tx_id, ts);
            } else if constexpr (std::is_same_v<C, ReplayedChange::EdgeProp>) {
              chains.append_edge_prop_version(c.edge, c.key_id, c.value, tx.tx_id, ts);
            } else {
              // The alternative left over is the label change.
              chains.append_node_label_version(c.node, c.label, c.present, tx.tx_id, ts);
            }
          },
          rc.change);
      ++appended;
    }
  }
  return appended;
}

}  // namespace zentoq::mvcc
