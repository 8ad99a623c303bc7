// Node keys: the node that holds a key, the key a node holds, the key-prefix scan, and
// the key a deletion adds to the MVCC write set. Reads go over the same layers as the
// other reads (layered_view.h).
//
// The key-prefix scan: node keys are not kept in key order, so the scan visits every
// visible node and keeps those whose key starts with the prefix.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

// Reused by the key reads of one thread.
std::vector<uint64_t>& holder_scratch() {
  thread_local std::vector<uint64_t> scratch;
  return scratch;
}

// The key of the node the reader sees under the id through its chain (one that shows the
// reader a node): the key the node had then.
std::optional<std::string> chain_key(const LayeredView& v, uint64_t n) {
  for (const auto& version : v.chains()->node_chain(n)) {
    if (v.reader().sees(version.tx_id, version.commit_ts)) return version.payload.key;
  }
  return std::nullopt;
}

}  // namespace

// The key the node carries now, for the write set only: a creation in this transaction,
// else a creation since the last checkpoint (which decides even when keyless), else the
// snapshot. Whether the node still exists is not asked.
std::optional<std::string> SingleFileDb::key_for_write_set(TxState& tx, uint64_t node_id) const {
  {
    MutexLock tl(tx.mu);
    auto it = tx.pending.created_nodes().find(node_id);
    if (it != tx.pending.created_nodes().end() && it->second.key) return it->second.key.text();
  }
  ReaderLock dl(delta_mu_);
  auto it = delta_.created_nodes().find(node_id);
  if (it != delta_.created_nodes().end()) return it->second.key.text();
  ReaderLock sl(snapshot_mu_);
  if (!snapshot_) return std::nullopt;
  auto phys = snapshot_->phys_of_node(node_id);
  if (!phys) return std::nullopt;
  auto key = snapshot_->node_key(*phys);
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

std::optional<uint64_t> SingleFileDb::get_node_by_key(std::string_view key) const {
  ReadScope scope(*this);
  if (scope.records_reads()) scope.record_read(mvcc::ConflictKey::key(key));
  // An empty key is no key (the WAL cannot tell them apart).
  if (key.empty()) return std::nullopt;
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();

  if (pending) {
    if (pending->key_deleted(key)) return std::nullopt;
    if (auto c = pending->node_for_key(key)) {
      if (pending->node_deleted(*c)) return std::nullopt;
      return c;
    }
  }
  const DeltaState& delta = v.delta();
  if (delta.key_deleted(key)) return std::nullopt;
  // A holder whose chain shows the reader a node under its id holds the key only if that
  // node did: the id may have been reused, by a node with this key, after the reader began.
  auto chain_holds_key = [&](uint64_t c) {
    return v.node_chain(c) != mvcc::ChainVerdict::Present || chain_key(v, c) == key;
  };
  // The delta's carriers, newest first: the mapped one, then the waiting ones. One hidden
  // from this reader (deleted by its transaction, or created after it began) leaves the
  // key to the next.
  auto delta_holder_visible = [&](uint64_t c) {
    return !(pending && pending->hides_lower_node(c)) && v.alive_below(c) && chain_holds_key(c);
  };
  // The deleted holders the reader still sees (the ghosts) compete with the holders the
  // layers still record: a key passes only to a node made after the one that held it, so
  // of the holders this reader sees, the one with the highest id held the key when the
  // reader began. (Two makers of one key cannot both commit under MVCC: each writes the
  // key's conflict key.)
  std::optional<uint64_t> ghost;
  if (const MvccGhosts* ghosts = v.ghosts()) {
    if (const std::vector<uint64_t>* held = ghosts->nodes_for_key(key)) {
      for (uint64_t g : *held) {
        if ((!ghost || g > *ghost) && v.ghost_node_visible(g) && chain_holds_key(g)) ghost = g;
      }
    }
  }
  auto newest = [&](uint64_t c) { return ghost && *ghost > c ? *ghost : c; };
  if (auto c = delta.node_for_key(key)) {
    if (delta_holder_visible(*c)) return newest(*c);
    if (const std::set<uint64_t>* waiting = delta.key_carriers(key)) {
      for (auto it = waiting->rbegin(); it != waiting->rend(); ++it) {
        if (delta_holder_visible(*it)) return newest(*it);
      }
    }
  }
  const Snapshot* snap = v.snapshot();
  if (!snap) return ghost;
  std::vector<uint64_t>& holders = holder_scratch();
  snap->key_holders(key, holders);
  for (uint64_t c : holders) {
    if (!v.snapshot_node_hidden(c) && chain_holds_key(c)) return newest(c);
  }
  return ghost;
}

std::optional<std::string> SingleFileDb::get_node_key(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return std::nullopt;
    if (pending->node_created(n)) return pending->created_nodes().at(n).key.text();
    if (pending->hides_lower_node(n)) return std::nullopt;
  }
  switch (v.node_chain(n)) {
    case mvcc::ChainVerdict::Gone:
      return std::nullopt;
    // The version the reader sees carries the key the node had then; the delta may no
    // longer hold the node at all.
    case mvcc::ChainVerdict::Present:
      return chain_key(v, n);
    case mvcc::ChainVerdict::NoChain:
      break;
  }
  const DeltaState& delta = v.delta();
  if (delta.node_deleted(n)) return std::nullopt;
  if (delta.node_created(n)) return delta.created_nodes().at(n).key.text();
  auto phys = v.visible_snapshot_phys(n);
  if (!phys) return std::nullopt;
  auto key = v.snapshot()->node_key(*phys);
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

std::vector<uint64_t> SingleFileDb::nodes_with_key_prefix(std::string_view prefix) const {
  std::vector<uint64_t> out;
  for (uint64_t id : list_nodes()) {
    std::optional<std::string> key = get_node_key(id);
    if (key && key->starts_with(prefix)) out.push_back(id);
  }
  return out;
}

}  // namespace zentoq
