// Publishing a committed transaction's versions, and rebuilding chains from the
// transactions the WAL replay found committed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mvcc/version_chain/version_chain_store.h"

namespace zentoq::mvcc {

// The changes of one committing transaction, taken from its pending delta.
struct TxChanges {
  struct CreatedNode {
    uint64_t node = 0;
    std::optional<std::string> key = {};
  };
  // A null value is a deletion. `always`: published even when the committed state
  // already is so (see publish_versions).
  struct NodeProp {
    uint64_t node = 0;
    uint32_t key_id = 0;
    SharedValue value = {};
    bool always = false;
  };
  struct NodeLabel {
    uint64_t node = 0;
    uint32_t label = 0;
    bool added = false;
    bool always = false;
  };
  struct EdgeProp {
    EdgeKey edge = {};
    uint32_t key_id = 0;
    SharedValue value = {};
    bool always = false;
  };

  std::vector<CreatedNode> created_nodes = {};
  std::vector<uint64_t> deleted_nodes = {};
  std::vector<EdgeKey> added_edges = {};
  std::vector<EdgeKey> removed_edges = {};
  // Property and label changes of created and modified nodes; changes of a node that is
  // also in deleted_nodes are skipped.
  std::vector<NodeProp> node_props = {};
  std::vector<NodeLabel> node_labels = {};
  std::vector<EdgeProp> edge_props = {};
};

// The committed state before the transaction is merged (the shared delta over the
// snapshot), as the engine sees it while it holds the delta lock.
class CommittedState {
 public:
  virtual ~CommittedState() = default;
  virtual bool node_exists(uint64_t node) const = 0;
  virtual std::optional<std::string> node_key(uint64_t node) const = 0;
  virtual bool edge_exists(const EdgeKey& edge) const = 0;
  // Null when the property does not exist (or the node is deleted).
  virtual SharedValue node_prop(uint64_t node, uint32_t key_id) const = 0;
  virtual SharedValue edge_prop(const EdgeKey& edge, uint32_t key_id) const = 0;
  virtual bool node_has_label(uint64_t node, uint32_t label) const = 0;
};

struct PublishStamp {
  uint64_t tx_id = 0;
  uint64_t commit_ts = 0;
  // From the commit in the transaction manager (CommitTicket::others_active).
  bool others_active = false;
};

// Publishes the versions of one committed transaction, in this order: created nodes,
// deleted nodes, added edges, removed edges, node property and label changes, edge
// property changes. A key gets a version when other transactions were active at the
// commit, and always when it already has a chain (so that no chain ever falls behind the
// current state). Property and label changes that leave the committed state as it was
// publish nothing, unless marked `always`: a deleted node's removals over the snapshot,
// which the deletion's merge drops from the delta, so that readers still seeing the node
// keep them. A key without a chain first gets a base version holding its committed
// state, so a reader that began earlier keeps seeing that state; for nodes and edges the
// base is only needed (and only made) when the node or edge exists.
void publish_versions(VersionChainStore& chains, const TxChanges& changes, const CommittedState& committed,
                      const PublishStamp& stamp);

// Replayed at open: the chain-relevant changes of one committed transaction, in record
// order (the engine decodes its WAL records into these).
struct ReplayedChange {
  struct NodeCreated {
    uint64_t node = 0;
    std::optional<std::string> key = {};
  };
  struct NodeDeleted {
    uint64_t node = 0;
  };
  struct Edge {
    EdgeKey edge = {};
    bool exists = false;
  };
  struct NodeProp {
    uint64_t node = 0;
    uint32_t key_id = 0;
    SharedValue value = {};
  };
  struct EdgeProp {
    EdgeKey edge = {};
    uint32_t key_id = 0;
    SharedValue value = {};
  };
  struct NodeLabel {
    uint64_t node = 0;
    uint32_t label = 0;
    bool present = false;
  };
  std::variant<NodeCreated, NodeDeleted, Edge, NodeProp, EdgeProp, NodeLabel> change;
};

struct ReplayedTx {
  uint64_t tx_id = 0;
  std::vector<ReplayedChange> changes;
};

// Appends one version per change, the transactions taking commit timestamps 1, 2, 3, ...
// in the order given; no base versions. Returns the number of versions appended.
uint64_t rebuild_chains(VersionChainStore& chains, std::span<const ReplayedTx> committed);

}  // namespace zentoq::mvcc
