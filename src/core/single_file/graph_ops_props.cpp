// Single property writes and reads of nodes and edges.
//
// Writes follow set_node_prop: write transaction, one WAL record, the pending delta, then
// the cache entries of the node or edge (outside bulk loads). Nothing checks that the
// node, the edge or the property key exists.
//
// A read answers from the newest layer that decides (read_scope.h: the calling thread's
// pending changes, the committed delta, the snapshot). Within each layer the question
// "does the owner exist for this reader" is settled before any value is looked at: a
// property of a node or edge that the reader sees as deleted is absent, whatever an
// older layer still holds for it.
#include <utility>

#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

// What one layer's property map says about `key`: nothing (the layer does not decide),
// or an answer, which is absent for a deletion marker.
std::optional<std::optional<PropertyValue>> decide(const PropertyMap* props, uint32_t key) {
  if (!props) return std::nullopt;
  auto it = props->find(key);
  if (it == props->end()) return std::nullopt;
  if (!it->second) return std::optional<PropertyValue>{};
  return std::optional<PropertyValue>(*it->second);
}

const PropertyMap* props_of(const NodeRecord* rec) { return rec ? &rec->props : nullptr; }

std::optional<PropertyValue> take(const std::optional<Snapshot::PropertyMap>& props, uint32_t key) {
  if (!props) return std::nullopt;
  auto it = props->find(key);
  if (it == props->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- Writes ----

Status SingleFileDb::set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, PropertyValue value) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  graph_ops::PayloadScratch scratch;
  record::encode_set_edge_prop(scratch.bytes(), record::EdgeTriple{src, etype, dst}, key_id, value);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::SetEdgeProp, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.set_edge_prop(src, etype, dst, key_id, std::make_shared<const PropertyValue>(std::move(value)));
  }
  if (!w.tx->bulk) cache_invalidate_edge(src, etype, dst);
  return {};
}

Status SingleFileDb::delete_node_prop(uint64_t node_id, uint32_t key_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  graph_ops::PayloadScratch scratch;
  record::encode_node_key(scratch.bytes(), node_id, key_id);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::DelNodeProp, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.delete_node_prop(node_id, key_id);
  }
  if (!w.tx->bulk) cache_invalidate_node(node_id);
  return {};
}

Status SingleFileDb::delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  graph_ops::PayloadScratch scratch;
  record::encode_del_edge_prop(scratch.bytes(), record::EdgeTriple{src, etype, dst}, key_id);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::DelEdgeProp, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.delete_edge_prop(src, etype, dst, key_id);
  }
  if (!w.tx->bulk) cache_invalidate_edge(src, etype, dst);
  return {};
}

// ---- Reads ----

std::optional<PropertyValue> SingleFileDb::get_node_prop(uint64_t n, uint32_t key) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return std::nullopt;
    if (auto answer = decide(props_of(pending->get_node(n)), key)) return *answer;
    // A node (re)created by this transaction has only the properties it set.
    if (pending->node_created(n)) return std::nullopt;
  }
  const DeltaState& delta = v.delta();
  if (delta.node_deleted(n)) return std::nullopt;
  if (auto answer = decide(props_of(delta.get_node(n)), key)) return *answer;
  if (delta.node_created(n)) return std::nullopt;
  const std::optional<uint32_t> phys = v.visible_snapshot_phys(n);
  if (!phys) return std::nullopt;
  return take(v.snapshot()->node_props(*phys), key);
}

std::optional<PropertyValue> SingleFileDb::get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(src) || pending->node_deleted(dst)) return std::nullopt;
    if (pending->has_deleted_edge(src, etype, dst)) return std::nullopt;
    // The transaction reads what it wrote, also on a triple that is not (yet) an edge.
    if (auto answer = decide(pending->edge_props_of(src, etype, dst), key)) return *answer;
  }
  if (v.edge_layer(src, etype, dst) == LayeredView::EdgeLayer::None) return std::nullopt;
  if (!v.delta_node_hidden(src) && !v.delta_node_hidden(dst)) {
    if (auto answer = decide(v.delta().edge_props_of(src, etype, dst), key)) return *answer;
  }
  if (!v.snapshot_edge_visible(src, etype, dst)) return std::nullopt;
  const std::optional<uint32_t> pos = v.snapshot_edge_position(src, etype, dst);
  if (!pos) return std::nullopt;
  return take(v.snapshot()->edge_props(*pos), key);
}

}  // namespace zentoq
