// Reads by node key and of property maps, over the same layers as the structural reads.
//
// Property maps overlay, oldest first: the snapshot, the committed delta, the versions of
// the owner's property chains the reader sees (MVCC), the reader's pending changes. Node
// and edge properties go through the same order, so a transaction never sees a value
// committed after it began, whichever layer now holds it.
#include <set>
#include <utility>
#include <vector>

#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

void overlay(PropertyValueMap& out, const PropertyMap& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      out.insert_or_assign(key, *value);
    } else {
      out.erase(key);
    }
  }
}

void overlay(PropertyValueMap& out, const std::vector<mvcc::VisibleProp>& versions) {
  for (const mvcc::VisibleProp& v : versions) {
    if (v.value) {
      out.insert_or_assign(v.key, *v.value);
    } else {
      out.erase(v.key);
    }
  }
}

// Reused by the property reads of one thread.
std::vector<mvcc::VisibleProp>& version_scratch() {
  thread_local std::vector<mvcc::VisibleProp> scratch;
  return scratch;
}

// Reused by the key reads of one thread.
std::vector<uint64_t>& holder_scratch() {
  thread_local std::vector<uint64_t> scratch;
  return scratch;
}

}  // namespace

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
  // The delta's carriers, newest first: the mapped one, then the waiting ones. One hidden
  // from this reader (deleted by its transaction, or created after it began) leaves the
  // key to the next.
  auto delta_holder_visible = [&](uint64_t c) {
    if (pending && pending->hides_lower_node(c)) return false;
    switch (v.node_chain(c)) {
      case mvcc::ChainVerdict::Present:
        return true;
      case mvcc::ChainVerdict::Gone:
        return false;
      case mvcc::ChainVerdict::NoChain:
        break;
    }
    return !delta.node_deleted(c);
  };
  if (auto c = delta.node_for_key(key)) {
    if (delta_holder_visible(*c)) return c;
    if (const std::set<uint64_t>* waiting = delta.key_carriers(key)) {
      for (auto it = waiting->rbegin(); it != waiting->rend(); ++it) {
        if (delta_holder_visible(*it)) return *it;
      }
    }
  }
  if (const MvccGhosts* ghosts = v.ghosts()) {
    if (auto c = ghosts->node_for_key(key); c && v.ghost_node_visible(*c)) return c;
  }
  const Snapshot* snap = v.snapshot();
  if (!snap) return std::nullopt;
  std::vector<uint64_t>& holders = holder_scratch();
  snap->key_holders(key, holders);
  for (uint64_t c : holders) {
    if (!v.snapshot_node_hidden(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> SingleFileDb::get_node_key(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return std::nullopt;
    if (pending->node_created(n)) return pending->created_nodes().at(n).key;
    if (pending->hides_lower_node(n)) return std::nullopt;
  }
  switch (v.node_chain(n)) {
    case mvcc::ChainVerdict::Gone:
      return std::nullopt;
    // The version the reader sees carries the key the node had then; the delta may no
    // longer hold the node at all.
    case mvcc::ChainVerdict::Present:
      for (const auto& version : v.chains()->node_chain(n)) {
        if (v.reader().sees(version.tx_id, version.commit_ts)) return version.payload.key;
      }
      return std::nullopt;
    case mvcc::ChainVerdict::NoChain:
      break;
  }
  const DeltaState& delta = v.delta();
  if (delta.node_deleted(n)) return std::nullopt;
  if (delta.node_created(n)) return delta.created_nodes().at(n).key;
  auto phys = v.visible_snapshot_phys(n);
  if (!phys) return std::nullopt;
  auto key = v.snapshot()->node_key(*phys);
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

std::optional<PropertyValueMap> SingleFileDb::get_node_props(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  if (pending && pending->node_deleted(n)) return std::nullopt;
  const NodeRecord* pending_rec = pending ? pending->get_node(n) : nullptr;

  const DeltaState& delta = v.delta();
  const std::optional<uint32_t> phys = v.visible_snapshot_phys(n);
  const NodeRecord* delta_rec = v.delta_node_hidden(n) ? nullptr : delta.get_node(n);

  // Whether the layers below the pending one hold the node for this reader: by its
  // chain, else by the delta and the snapshot. Not for a node this transaction created
  // (its created record is the whole node, as the commit will leave it), nor for one
  // deleted below: then only the transaction's own record counts, and without one the
  // node is absent.
  bool below = false;
  if (!(pending && pending->node_created(n))) {
    switch (v.node_chain(n)) {
      case mvcc::ChainVerdict::Present:
        below = true;
        break;
      case mvcc::ChainVerdict::Gone:
        break;
      case mvcc::ChainVerdict::NoChain:
        below = !delta.node_deleted(n) && (delta_rec || phys);
        break;
    }
  }
  if (!below && !pending_rec) return std::nullopt;

  PropertyValueMap props;
  if (below) {
    if (phys) {
      if (auto stored = v.snapshot()->node_props(*phys)) {
        props.reserve(stored->size());
        for (auto& [key, value] : *stored) props.emplace(key, std::move(value));
      }
    }
    if (delta_rec) overlay(props, delta_rec->props);
    if (v.chains()) {
      std::vector<mvcc::VisibleProp>& versions = version_scratch();
      v.chains()->visible_node_props(n, v.reader(), versions);
      overlay(props, versions);
      versions.clear();
    }
  }
  if (pending_rec) overlay(props, pending_rec->props);
  if (scope.records_reads()) {
    for (const auto& [key, value] : props) scope.record_read(mvcc::ConflictKey::node_prop(n, key));
  }
  return props;
}

std::optional<PropertyValueMap> SingleFileDb::get_edge_props(uint64_t src, uint32_t etype, uint64_t dst) const {
  ReadScope scope(*this);
  return edge_props_in(scope, src, etype, dst);
}

std::optional<PropertyValueMap> SingleFileDb::edge_props_in(ReadScope& scope, uint64_t src, uint32_t etype,
                                                            uint64_t dst) {
  const LayeredView& v = scope.view;
  if (v.edge_layer(src, etype, dst) == LayeredView::EdgeLayer::None) return std::nullopt;

  PropertyValueMap props;
  if (v.snapshot_edge_visible(src, etype, dst)) {
    if (auto pos = v.snapshot_edge_position(src, etype, dst)) {
      if (auto stored = v.snapshot()->edge_props(*pos)) {
        for (auto& [key, value] : *stored) props.emplace(key, std::move(value));
      }
    }
  }
  if (!v.delta_node_hidden(src) && !v.delta_node_hidden(dst)) {
    if (const PropertyMap* changes = v.delta().edge_props_of(src, etype, dst)) overlay(props, *changes);
  }
  if (v.chains()) {
    std::vector<mvcc::VisibleProp>& versions = version_scratch();
    v.chains()->visible_edge_props(EdgeKey{src, etype, dst}, v.reader(), versions);
    overlay(props, versions);
    versions.clear();
  }
  if (const DeltaState* pending = v.pending()) {
    if (const PropertyMap* changes = pending->edge_props_of(src, etype, dst)) overlay(props, *changes);
  }
  if (scope.records_reads()) {
    for (const auto& [key, value] : props) scope.record_read(mvcc::ConflictKey::edge_prop(src, etype, dst, key));
  }
  return props;
}

}  // namespace zentoq
