// Property writes and reads of nodes and edges.
//
// Writes: write transaction, one WAL record, the pending delta, the MVCC write key, then
// the cache entries of the node or edge (outside bulk loads). Nothing checks that the
// node, the edge or the property key exists.
//
// A single read answers from the newest source that decides: the calling thread's
// pending changes, then (with MVCC) the property's newest version the reader sees, then
// the committed delta, then the snapshot (read_scope.h). Below the pending changes,
// whether the owner exists for the reader is settled first, by its version chain where it
// has one: a property of a node or edge that the reader sees as deleted is absent,
// whatever a version chain or an older layer still holds for it.
//
// Property maps overlay, oldest first: the snapshot, the committed delta, the versions of
// the owner's property chains the reader sees (MVCC), the reader's pending changes. Node
// and edge properties go through the same order, so a transaction never sees a value
// committed after it began, whichever layer now holds it.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "core/delta/run_arena.h"
#include "core/single_file/log_and_stage.h"
#include "core/single_file/read_scope.h"
#include "util/growth.h"

namespace zentoq {

namespace {

// What one layer's property map says about `key_id`: nothing (the layer does not decide),
// or an answer, which is absent for a deletion marker.
std::optional<std::optional<PropertyValue>> decide(const PropertyMap* props, uint32_t key_id) {
  if (!props) return std::nullopt;
  auto it = props->find(key_id);
  if (it == props->end()) return std::nullopt;
  if (!it->second) return std::optional<PropertyValue>{};
  return std::optional<PropertyValue>(*it->second);
}

// What the reader's newest visible version of a property chain says, when it says
// anything.
std::optional<std::optional<PropertyValue>> decide(const mvcc::PropView& view) {
  switch (view.kind) {
    case mvcc::PropView::Kind::NoVersion:
      return std::nullopt;
    case mvcc::PropView::Kind::Deleted:
      return std::optional<PropertyValue>{};
    case mvcc::PropView::Kind::Value:
      break;
  }
  if (!view.value) return std::optional<PropertyValue>{};
  return std::optional<PropertyValue>(*view.value);
}

const PropertyMap* props_of(const NodeRecord* rec) { return rec ? &rec->props : nullptr; }

std::optional<PropertyValue> take(const std::optional<Snapshot::PropertyMap>& props, uint32_t key_id) {
  if (!props) return std::nullopt;
  auto it = props->find(key_id);
  if (it == props->end()) return std::nullopt;
  return it->second;
}

void overlay(PropertyValueMap& out, const PropertyMap& changes) {
  for (const auto& [key_id, value] : changes) {
    if (value) {
      out.insert_or_assign(key_id, *value);
    } else {
      out.erase(key_id);
    }
  }
}

void overlay(PropertyValueMap& out, const std::vector<mvcc::VisibleProp>& versions) {
  for (const mvcc::VisibleProp& v : versions) {
    if (v.value) {
      out.insert_or_assign(v.key_id, *v.value);
    } else {
      out.erase(v.key_id);
    }
  }
}

// Reused by the property reads of one thread.
std::vector<mvcc::VisibleProp>& version_scratch() {
  thread_local std::vector<mvcc::VisibleProp> scratch;
  return scratch;
}

constexpr uint64_t kNodePropHead = 12;  // u64 node, u32 key id

// The one write key of a property set or deleted.
auto node_prop_key(uint64_t node, uint32_t key_id) {
  return [=](auto&& write_key) { write_key(mvcc::ConflictKey::node_prop(node, key_id)); };
}
auto edge_prop_key(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) {
  return [=](auto&& write_key) { write_key(mvcc::ConflictKey::edge_prop(src, etype, dst, key_id)); };
}

}  // namespace

// ---- Writes ----

Status SingleFileDb::set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue value) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::SetNodeProp, write_step::encoded<record::encode_set_node_prop>(node_id, key_id, value),
      [&](StagedTx& tx) {
        tx.pending.set_node_prop(node_id, key_id, std::make_shared<const PropertyValue>(std::move(value)));
      },
      node_prop_key(node_id, key_id), write_step::invalidate_node(node_id));
}

Status SingleFileDb::set_node_props_batch(std::span<const uint64_t> ids, std::span<const size_t> ends,
                                          std::span<record::PropEntry> props) {
  if (ids.size() != ends.size() || !std::ranges::is_sorted(ends) || (ends.empty() ? 0 : ends.back()) != props.size()) {
    panic("set_node_props_batch: one run of the property list per node");
  }
  // Node i's properties.
  auto props_of = [&](size_t i) {
    return props.subspan(i == 0 ? 0 : ends[i - 1], ends[i] - (i == 0 ? 0 : ends[i - 1]));
  };
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  TxState& tx = *w.tx;
  if (!tx.bulk) {
    for (size_t i = 0; i < ids.size(); ++i) {
      for (auto& [key_id, value] : props_of(i)) ZQ_TRY(set_node_prop(ids[i], key_id, std::move(value)));
    }
    return {};
  }
  // A bulk transaction only buffers its records and records no write keys: the records
  // set_node_prop would log, framed straight into the record buffer, and their changes,
  // all under one hold of the mutex.
  uint64_t frames = 0;
  for (const auto& [key_id, value] : props) {
    const uint64_t len = kNodePropHead + record::prop_value_size(value);
    if (len > WalRecord::kMaxPayload) break;
    frames += WalRecord::frame_size(len);
  }
  MutexLock tl(tx.mu);
  tx.fold_staged_edges();
  reserve_more_huge(tx.record_buffer, frames);
  // A large load's property lists and first values are carved, as a replay of the same
  // records carves them.
  const run_arena::BulkScope carve(ids.size() + props.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    for (auto& [key_id, value] : props_of(i)) {
      const uint64_t len = kNodePropHead + record::prop_value_size(value);
      if (len > WalRecord::kMaxPayload) return fail(DbError::wal_buffer_full());
      const size_t mark = tx.record_buffer.size();
      WalRecord::open_frame(WalRecordType::SetNodeProp, tx.tx_id, len, tx.record_buffer);
      record::encode_set_node_prop(tx.record_buffer, ids[i], key_id, value);
      WalRecord::close_frame(tx.record_buffer, mark);
      tx.pending.set_node_prop(ids[i], key_id, std::move(value));
    }
  }
  return {};
}

Status SingleFileDb::set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, PropertyValue value) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::SetEdgeProp,
      write_step::encoded<record::encode_set_edge_prop>(record::EdgeTriple{src, etype, dst}, key_id, value),
      [&](StagedTx& tx) {
        tx.pending.set_edge_prop(src, etype, dst, key_id, std::make_shared<const PropertyValue>(std::move(value)));
      },
      edge_prop_key(src, etype, dst, key_id), write_step::invalidate_edge(src, etype, dst));
}

Status SingleFileDb::delete_node_prop(uint64_t node_id, uint32_t key_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::DelNodeProp, write_step::encoded<record::encode_node_key>(node_id, key_id),
      [&](StagedTx& tx) { tx.pending.delete_node_prop(node_id, key_id); }, node_prop_key(node_id, key_id),
      write_step::invalidate_node(node_id));
}

Status SingleFileDb::delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::DelEdgeProp,
      write_step::encoded<record::encode_del_edge_prop>(record::EdgeTriple{src, etype, dst}, key_id),
      [&](StagedTx& tx) { tx.pending.delete_edge_prop(src, etype, dst, key_id); },
      edge_prop_key(src, etype, dst, key_id), write_step::invalidate_edge(src, etype, dst));
}

// ---- Reads ----

std::optional<PropertyValue> SingleFileDb::get_node_prop(uint64_t n, uint32_t key_id) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return std::nullopt;
    if (auto answer = decide(props_of(pending->get_node(n)), key_id)) return *answer;
    // A node (re)created by this transaction has only the properties it set.
    if (pending->node_created(n)) return std::nullopt;
  }
  scope.record_read(mvcc::ConflictKey::node_prop(n, key_id));
  const DeltaState& delta = v.delta();
  if (!v.alive_below(n)) return std::nullopt;
  if (v.chains()) {
    if (auto answer = decide(v.chains()->visible_node_prop(n, key_id, v.reader()))) return *answer;
  }
  if (!v.delta_node_hidden(n)) {
    if (auto answer = decide(props_of(delta.get_node(n)), key_id)) return *answer;
    if (delta.node_created(n)) return std::nullopt;
  }
  const std::optional<uint32_t> phys = v.visible_snapshot_phys(n);
  if (!phys) return std::nullopt;
  return take(v.snapshot()->node_props(*phys), key_id);
}

std::optional<PropertyValue> SingleFileDb::get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                         uint32_t key_id) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(src) || pending->node_deleted(dst)) return std::nullopt;
    if (pending->has_deleted_edge(src, etype, dst)) return std::nullopt;
    // The transaction reads what it wrote, also on a triple that is not (yet) an edge.
    if (auto answer = decide(pending->edge_props_of(src, etype, dst), key_id)) return *answer;
  }
  scope.record_read(mvcc::ConflictKey::edge_prop(src, etype, dst, key_id));
  if (v.edge_layer(src, etype, dst) == LayeredView::EdgeLayer::None) return std::nullopt;
  if (v.chains()) {
    if (auto answer = decide(v.chains()->visible_edge_prop(EdgeKey{src, etype, dst}, key_id, v.reader())))
      return *answer;
  }
  if (!v.delta_node_hidden(src) && !v.delta_node_hidden(dst)) {
    if (auto answer = decide(v.delta().edge_props_of(src, etype, dst), key_id)) return *answer;
  }
  if (!v.snapshot_edge_visible(src, etype, dst)) return std::nullopt;
  const std::optional<uint32_t> pos = v.snapshot_edge_position(src, etype, dst);
  if (!pos) return std::nullopt;
  return take(v.snapshot()->edge_props(*pos), key_id);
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
    const auto alive = v.chain_says_alive(n);
    below = alive ? *alive : !delta.node_deleted(n) && (delta_rec || phys);
  }
  if (!below && !pending_rec) return std::nullopt;

  PropertyValueMap props;
  if (below) {
    if (phys) {
      if (auto stored = v.snapshot()->node_props(*phys)) {
        props.reserve(stored->size());
        for (auto& [key_id, value] : *stored) props.emplace(key_id, std::move(value));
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
    for (const auto& [key_id, value] : props) scope.record_read(mvcc::ConflictKey::node_prop(n, key_id));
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
        for (auto& [key_id, value] : *stored) props.emplace(key_id, std::move(value));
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
    for (const auto& [key_id, value] : props) scope.record_read(mvcc::ConflictKey::edge_prop(src, etype, dst, key_id));
  }
  return props;
}

}  // namespace zentoq
