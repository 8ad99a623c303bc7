// Batch writes: many nodes or edges under one WAL record.
//
// A batch does what the single writes it stands for would do (create_node, add_edge,
// set_edge_prop: the same pending delta, the same MVCC write keys in the same order,
// the same cache invalidations), but logs one record:
//
//   CreateNodesBatch    u32 n, n x (u64 node, u32 key length, key bytes)
//   AddEdgesBatch       u32 n, n x (u64 src, u32 etype, u64 dst)
//   AddEdgesPropsBatch  u32 n, n x (u64 src, u32 etype, u64 dst, u32 m, m x (u32 key, V))
//
// The payload's exact size is computed first, so a record the frame's u32 length field
// cannot describe is refused (WalBufferFull) before anything is written or drawn, and
// the payload is encoded once, in place, into the transaction's record buffer, from
// where an ordinary transaction appends it to the WAL (a bulk one keeps it there until
// commit). A failed append leaves the transaction as it was.
//
// In a bulk transaction the edges of add_edges_batch are not built into the pending
// delta: they are kept flat (TxState::staged_edges) and commit adds them to the engine's
// delta in one pass; any read or other write of the transaction folds them in first.
//
// Locks, one after another: the transaction's mutex once (record buffer, WAL append with
// the file and WAL locks inside, and every delta update), the MVCC manager's lock once
// for all write keys, the cache lock once for all invalidations.
#include <memory>
#include <utility>

#include "core/single_file/single_file_db.h"
#include "util/binary.h"

namespace zentoq {

namespace {

constexpr uint64_t kNodeEntryHead = 12;  // u64 node, u32 key length
constexpr uint64_t kEdgePropsHead = record::kEdgeTripleSize + 4;
constexpr uint64_t kPropHead = 4;  // u32 key id

uint64_t nodes_payload_size(std::span<const std::optional<std::string>> keys) {
  uint64_t n = 4;
  for (const auto& k : keys) n += kNodeEntryHead + (k ? k->size() : 0);
  return n;
}

uint64_t edges_props_payload_size(std::span<const record::EdgeProps> edges) {
  uint64_t n = 4;
  for (const record::EdgeProps& ep : edges) {
    n += kEdgePropsHead;
    for (const auto& [key, value] : ep.props) n += kPropHead + record::prop_value_size(value);
  }
  return n;
}

void put_count(std::vector<uint8_t>& out, size_t n) { binary::put_u32(out, static_cast<uint32_t>(n)); }

}  // namespace

template <typename Put, typename Apply>
Status SingleFileDb::log_and_apply(TxState& tx, WalRecordType type, uint64_t payload_len, Put&& put, Apply&& apply) {
  if (payload_len > WalRecord::kMaxPayload) return fail(DbError::wal_buffer_full());
  std::lock_guard tl(tx.mu);
  const size_t mark = tx.record_buffer.size();
  WalRecord::open_frame(type, tx.tx_id, payload_len, tx.record_buffer);
  std::forward<Put>(put)(tx.record_buffer);
  WalRecord::close_frame(tx.record_buffer, mark);
  ZQ_TRY(append_tx_frames(tx, mark));
  std::forward<Apply>(apply)(tx);
  return {};
}

Result<std::vector<uint64_t>> SingleFileDb::create_nodes_batch(std::vector<std::optional<std::string>> keys) {
  std::vector<uint64_t> ids;
  if (keys.empty()) return ids;
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  const uint64_t payload_len = nodes_payload_size(keys);
  if (payload_len > WalRecord::kMaxPayload) return fail(DbError::wal_buffer_full());
  // The whole range at once, before logging; never given back, also when the write fails.
  ZQ_TRY_ASSIGN(const uint64_t first, draw_node_ids(keys.size()));
  ids.reserve(keys.size());
  for (uint64_t i = 0; i < keys.size(); ++i) ids.push_back(first + i);

  // The write keys name the keys as given (an empty key too, as create_node does); they
  // are built before the keys move into the delta.
  std::vector<mvcc::ConflictKey> write_keys;
  if (mvcc_ && !w.tx->bulk) {
    write_keys.reserve(keys.size() * 2);
    for (size_t i = 0; i < keys.size(); ++i) {
      write_keys.push_back(mvcc::ConflictKey::node(ids[i]));
      if (keys[i]) write_keys.push_back(mvcc::ConflictKey::key(*keys[i]));
    }
  }
  ZQ_TRY(log_and_apply(
      *w.tx, WalRecordType::CreateNodesBatch, payload_len,
      [&](std::vector<uint8_t>& out) {
        put_count(out, keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          record::encode_create_node(out, ids[i], keys[i] ? std::string_view(*keys[i]) : std::string_view());
        }
      },
      [&](TxState& tx) {
        tx.fold_staged_edges();
        for (size_t i = 0; i < keys.size(); ++i) tx.pending.create_node(ids[i], std::move(keys[i]));
      }));
  if (!write_keys.empty()) {
    auto tm = mvcc_->tx_manager().lock();
    for (mvcc::ConflictKey& key : write_keys) tm->record_write(w.tx_id, std::move(key));
  }
  return ids;
}

namespace {

// The five write keys of one added edge, in add_edge's order.
template <typename Emit>
void edge_write_keys(const record::EdgeTriple& e, Emit&& emit) {
  emit(mvcc::ConflictKey::edge(e.src, e.etype, e.dst));
  emit(mvcc::ConflictKey::neighbors_out(e.src, std::nullopt));
  emit(mvcc::ConflictKey::neighbors_in(e.dst, std::nullopt));
  emit(mvcc::ConflictKey::neighbors_out(e.src, e.etype));
  emit(mvcc::ConflictKey::neighbors_in(e.dst, e.etype));
}

}  // namespace

Status SingleFileDb::add_edges_batch(std::span<const record::EdgeTriple> edges) {
  if (edges.empty()) return {};
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  const uint64_t payload_len = 4 + uint64_t{record::kEdgeTripleSize} * edges.size();
  ZQ_TRY(log_and_apply(
      *w.tx, WalRecordType::AddEdgesBatch, payload_len,
      [&](std::vector<uint8_t>& out) {
        put_count(out, edges.size());
        for (const record::EdgeTriple& e : edges) record::encode_edge(out, e);
      },
      [&](TxState& tx) {
        if (tx.bulk) {
          // Staged flat; commit adds them to the engine's delta in one pass.
          tx.staged_edges.reserve(tx.staged_edges.size() + edges.size());
          for (const record::EdgeTriple& e : edges) tx.staged_edges.push_back(EdgeKey{e.src, e.etype, e.dst});
        } else {
          for (const record::EdgeTriple& e : edges) tx.pending.add_edge(e.src, e.etype, e.dst);
        }
      }));
  if (w.tx->bulk) return {};
  if (mvcc_) {
    auto tm = mvcc_->tx_manager().lock();
    for (const record::EdgeTriple& e : edges) {
      edge_write_keys(e, [&](mvcc::ConflictKey k) { tm->record_write(w.tx_id, std::move(k)); });
    }
  }
  std::unique_lock cl(cache_mu_);
  if (cache_ && cache_->is_enabled()) {
    for (const record::EdgeTriple& e : edges) cache_->invalidate_edge(e.src, e.etype, e.dst);
  }
  return {};
}

Status SingleFileDb::add_edges_with_props_batch(std::vector<record::EdgeProps> edges) {
  if (edges.empty()) return {};
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  ZQ_TRY(log_and_apply(
      *w.tx, WalRecordType::AddEdgesPropsBatch, edges_props_payload_size(edges),
      [&](std::vector<uint8_t>& out) {
        put_count(out, edges.size());
        for (const record::EdgeProps& ep : edges) record::encode_edge_props(out, ep.edge, ep.props);
      },
      [&](TxState& tx) {
        tx.fold_staged_edges();
        for (record::EdgeProps& ep : edges) {
          const record::EdgeTriple& e = ep.edge;
          tx.pending.add_edge(e.src, e.etype, e.dst);
          for (auto& [key, value] : ep.props) {
            tx.pending.set_edge_prop(e.src, e.etype, e.dst, key,
                                     std::make_shared<const PropertyValue>(std::move(value)));
          }
        }
      }));
  if (w.tx->bulk) return {};
  if (mvcc_) {
    auto tm = mvcc_->tx_manager().lock();
    for (const record::EdgeProps& ep : edges) {
      const record::EdgeTriple& e = ep.edge;
      edge_write_keys(e, [&](mvcc::ConflictKey k) { tm->record_write(w.tx_id, std::move(k)); });
      for (const auto& [key, value] : ep.props) {
        tm->record_write(w.tx_id, mvcc::ConflictKey::edge_prop(e.src, e.etype, e.dst, key));
      }
    }
  }
  std::unique_lock cl(cache_mu_);
  if (cache_ && cache_->is_enabled()) {
    for (const record::EdgeProps& ep : edges) cache_->invalidate_edge(ep.edge.src, ep.edge.etype, ep.edge.dst);
  }
  return {};
}

}  // namespace zentoq
