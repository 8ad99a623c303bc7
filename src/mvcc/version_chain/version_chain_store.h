// VersionChainStore: for the nodes, edges, node properties, edge properties and node
// labels that committed transactions changed, a chain of versions, newest first, each
// stamped with the writing transaction's id and its commit timestamp. A reader whose
// snapshot began before a commit walks the chain to the state committed before its start;
// a key without a chain is read from the current state (pending changes, delta,
// snapshot). It lives in a Guarded (its own mutex, lock rank 2).
//
// Chains are keyed by the full ids: node id; (source, edge type, destination); (node,
// property key); (edge, property key); (node, label). Property and label chains are
// grouped under their node or edge, sorted by property key or label id, so a reader
// overlays all of an owner's chains without scanning the store.
//
// Payloads: a node version holds the node's key and a deleted flag; an edge version an
// exists flag; a property version the value, or none when the property does not exist;
// a label version whether the node has the label. A base version (transaction id 0,
// timestamp 0) holds the state committed before the first published change of its key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value/property_value.h"
#include "core/delta/delta_types.h"
#include "mvcc/version_chain/version_arena.h"
#include "util/lock_rank.h"

namespace zentoq::mvcc {

struct NodePayload {
  std::optional<std::string> key;
  bool deleted = false;
  bool operator==(const NodePayload&) const = default;
};

// What a node or edge chain says to one reader.
enum class ChainVerdict : uint8_t {
  NoChain,  // no chain: the current state decides
  Present,  // the newest visible version says the node (edge) exists
  Gone,     // it says deleted (removed), or no version is visible
};

// What a property chain says to one reader.
struct PropView {
  enum class Kind : uint8_t {
    NoVersion,  // no chain, or none of its versions is visible: the chain is ignored
    Value,      // the property has `value`
    Deleted,    // the property does not exist for this reader
  };
  Kind kind = Kind::NoVersion;
  SharedValue value;
};

enum class LabelView : uint8_t { NoVersion, Present, Absent };

// One visible property version of an owner: a null value means "does not exist".
struct VisibleProp {
  uint32_t key_id = 0;
  SharedValue value;
};

struct VisibleLabel {
  uint32_t label = 0;
  bool present = false;
};

namespace detail {

// (property key or label id, head slot), sorted by id.
using OwnedHeads = std::vector<std::pair<uint32_t, uint32_t>>;

template <typename K, typename H, typename P>
struct ChainSet {
  std::unordered_map<K, uint32_t, H> heads;
  VersionArena<P> arena;
};

template <typename K, typename H, typename P>
struct OwnedChainSet {
  std::unordered_map<K, OwnedHeads, H> owners;
  VersionArena<P> arena;
  size_t chains = 0;
};

struct NodeIdHash {
  size_t operator()(uint64_t id) const { return static_cast<size_t>(hash_mix(id)); }
};

}  // namespace detail

class VersionChainStore {
 public:
  static constexpr LockRank kLockRank = LockRank::MvccChains;

  // Appends: each makes a new version, placed by its commit timestamp (normally the head).
  void append_node_version(uint64_t node, std::optional<std::string> key, uint64_t tx_id, uint64_t commit_ts);
  void append_node_delete(uint64_t node, uint64_t tx_id, uint64_t commit_ts);
  void append_edge_version(const EdgeKey& edge, bool exists, uint64_t tx_id, uint64_t commit_ts);
  void append_node_prop_version(uint64_t node, uint32_t key_id, SharedValue value, uint64_t tx_id, uint64_t commit_ts);
  void append_edge_prop_version(const EdgeKey& edge, uint32_t key_id, SharedValue value, uint64_t tx_id,
                                uint64_t commit_ts);
  void append_node_label_version(uint64_t node, uint32_t label, bool present, uint64_t tx_id, uint64_t commit_ts);

  bool has_node_chain(uint64_t node) const;
  bool has_edge_chain(const EdgeKey& edge) const;
  bool has_node_prop_chain(uint64_t node, uint32_t key_id) const;
  bool has_edge_prop_chain(const EdgeKey& edge, uint32_t key_id) const;
  bool has_node_label_chain(uint64_t node, uint32_t label) const;

  // Visibility for one reader.
  ChainVerdict node_state(uint64_t node, const ReadView& view) const;
  ChainVerdict edge_state(const EdgeKey& edge, const ReadView& view) const;
  PropView visible_node_prop(uint64_t node, uint32_t key_id, const ReadView& view) const;
  PropView visible_edge_prop(const EdgeKey& edge, uint32_t key_id, const ReadView& view) const;
  LabelView visible_node_label(uint64_t node, uint32_t label, const ReadView& view) const;
  // Every chain of the owner with a visible version, ascending by key (label); `out` is
  // cleared first so a caller can reuse one buffer.
  void visible_node_props(uint64_t node, const ReadView& view, std::vector<VisibleProp>& out) const;
  void visible_edge_props(const EdgeKey& edge, const ReadView& view, std::vector<VisibleProp>& out) const;
  void visible_node_labels(uint64_t node, const ReadView& view, std::vector<VisibleLabel>& out) const;

  // Copies of whole chains, newest first (empty when there is no chain).
  std::vector<Version<NodePayload>> node_chain(uint64_t node) const;
  std::vector<Version<uint8_t>> edge_chain(const EdgeKey& edge) const;
  std::vector<Version<SharedValue>> node_prop_chain(uint64_t node, uint32_t key_id) const;

  // One collector pass over every chain set. `max_depth` D: node and edge chains keep
  // their newest max(D, 1) versions before the depth cut looks at the rest; property and
  // label chains keep their newest D, and are not depth-cut at all when D is 0. Out of
  // memory it throws before it changes anything.
  PruneCounts prune(uint64_t horizon, std::span<const uint64_t> readers, uint64_t max_depth);

  size_t chain_count() const;
  size_t version_count() const;

 private:
  // Label payload: the state byte 1 (present) or 2 (absent); edge payload: 1 exists, 0 not.
  static constexpr uint8_t kLabelPresent = 1;
  static constexpr uint8_t kLabelAbsent = 2;

  detail::ChainSet<uint64_t, detail::NodeIdHash, NodePayload> nodes_;
  detail::ChainSet<EdgeKey, EdgeKeyHash, uint8_t> edges_;
  detail::OwnedChainSet<uint64_t, detail::NodeIdHash, SharedValue> node_props_;
  detail::OwnedChainSet<EdgeKey, EdgeKeyHash, SharedValue> edge_props_;
  detail::OwnedChainSet<uint64_t, detail::NodeIdHash, uint8_t> node_labels_;
};

}  // namespace zentoq::mvcc
