// MvccGhosts: what the committed layers stop recording while a reader may still see it
// through the version chains: nodes a commit deleted (with their keys) and edges a commit
// removed. The merge drops what the delta recorded of them, a checkpoint what the
// snapshot held, so listing reads (adjacency, node and edge lists, key lookups) look here
// too and keep an entry only when its chain shows it to the reader and no layer still
// reports it.
//
// The chains decide everything; an entry whose chain the collector removed is just
// stale. Commit adds entries and drops stale ones now and then. Guarded by the delta lock
// (written by commit's apply step, read under the shared lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/delta/delta_state.h"
#include "mvcc/version_chain/version_chain_store.h"

namespace zentoq {

struct MvccGhosts {
  std::unordered_set<uint64_t> nodes;
  // The deleted nodes that held each key, oldest first: a key can be taken again after a
  // deletion and its new holder deleted in turn, and a reader may still see either.
  std::unordered_map<std::string, std::vector<uint64_t>, StringHash, std::equal_to<>> keys;
  DeltaState::AdjacencyMap out;
  DeltaState::AdjacencyMap in;
  size_t entries = 0;
  // Entries left by the last pruning; the next one runs when the count doubles.
  size_t pruned_to = 0;

  bool empty() const { return entries == 0; }

  void add_node(uint64_t node, const std::optional<std::string>& key) {
    if (nodes.insert(node).second) ++entries;
    if (!key) return;
    std::vector<uint64_t>& holders = keys[*key];
    if (std::find(holders.begin(), holders.end(), node) == holders.end()) {
      holders.push_back(node);
      ++entries;
    }
  }
  void add_edge(const EdgeKey& e) {
    if (out[e.src].insert({e.etype, e.dst}).second) ++entries;
    in[e.dst].insert({e.etype, e.src});
  }
  // The deleted nodes that held the key, oldest first; null when none did.
  const std::vector<uint64_t>* nodes_for_key(std::string_view key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }

  // Drops the entries whose chain is gone, when enough have gathered since the last time.
  void prune_if_due(const mvcc::VersionChainStore& chains) {
    if (entries < 2 * pruned_to + 64) return;
    std::erase_if(nodes, [&](uint64_t n) { return !chains.has_node_chain(n); });
    size_t key_entries = 0;
    for (auto it = keys.begin(); it != keys.end();) {
      std::erase_if(it->second, [&](uint64_t n) { return !chains.has_node_chain(n); });
      key_entries += it->second.size();
      it = it->second.empty() ? keys.erase(it) : std::next(it);
    }
    size_t edges = 0;
    for (auto it = out.begin(); it != out.end();) {
      it->second.erase_if([&](const EdgeEnd& e) {
        if (chains.has_edge_chain(EdgeKey{it->first, e.etype, e.node})) return false;
        erase_in(EdgeKey{it->first, e.etype, e.node});
        return true;
      });
      edges += it->second.size();
      it = it->second.empty() ? out.erase(it) : std::next(it);
    }
    entries = pruned_to = nodes.size() + key_entries + edges;
  }

 private:
  void erase_in(const EdgeKey& e) {
    auto it = in.find(e.dst);
    if (it == in.end()) return;
    it->second.erase({e.etype, e.src});
    if (it->second.empty()) in.erase(it);
  }
};

}  // namespace zentoq
