// A committed state for publishing tests: plain maps standing in for delta and snapshot.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "mvcc/version_chain/publish.h"

namespace zentoq::test {

inline SharedValue int_value(int64_t v) { return std::make_shared<const PropertyValue>(PropertyValue::of_int(v)); }
inline SharedValue float_value(double v) { return std::make_shared<const PropertyValue>(PropertyValue::of_float(v)); }

// Answers the lookups that publishing makes about the state before a commit. Tests fill the maps
// directly, then call apply after publish_versions, because publishing needs the old values.
struct FakeCommittedState : mvcc::CommittedState {
  // An entry means the node exists; a nullopt value is a node without a key.
  std::map<uint64_t, std::optional<std::string>> nodes;
  std::set<EdgeKey> edges;
  std::map<std::pair<uint64_t, uint32_t>, SharedValue> node_props;
  std::map<std::pair<EdgeKey, uint32_t>, SharedValue> edge_props;
  std::set<std::pair<uint64_t, uint32_t>> labels;

  bool node_exists(uint64_t n) const override { return nodes.contains(n); }
  // Returns nullopt both for a missing node and for one without a key, so only node_exists tells
  // the two apart.
  std::optional<std::string> node_key(uint64_t n) const override {
    auto it = nodes.find(n);
    return it == nodes.end() ? std::nullopt : it->second;
  }
  bool edge_exists(const EdgeKey& e) const override { return edges.contains(e); }
  // A null result means the property is absent, whether there is no entry or apply stored a null.
  SharedValue node_prop(uint64_t n, uint32_t k) const override {
    auto it = node_props.find({n, k});
    return it == node_props.end() ? nullptr : it->second;
  }
  SharedValue edge_prop(const EdgeKey& e, uint32_t k) const override {
    auto it = edge_props.find({e, k});
    return it == edge_props.end() ? nullptr : it->second;
  }
  bool node_has_label(uint64_t n, uint32_t l) const override { return labels.contains({n, l}); }

  // What the engine's merge does after publishing.
  void apply(const mvcc::TxChanges& c) {
    // Creations run before deletions, so a node or edge listed in both ends up absent.
    for (const auto& n : c.created_nodes) nodes[n.node] = n.key;
    for (uint64_t n : c.deleted_nodes) nodes.erase(n);
    for (const auto& e : c.added_edges) edges.insert(e);
    for (const auto& e : c.removed_edges) edges.erase(e);
    // A deletion arrives as a null value and is stored as such; node_prop then reads it like a
    // missing entry.
    for (const auto& p : c.node_props) node_props[{p.node, p.key_id}] = p.value;
    for (const auto& l : c.node_labels) {
      if (l.added) {
        labels.insert({l.node, l.label});
      } else {
        labels.erase({l.node, l.label});
      }
    }
    for (const auto& p : c.edge_props) edge_props[{p.edge, p.key_id}] = p.value;
  }
};

}  // namespace zentoq::test
