// Edges: adding one or a batch, deleting one, and the reads of which edges exist
// (adjacency is in adjacency.cpp).
//
// Deletion is the twin of add_edge: the same payload under the DeleteEdge record, the
// same write keys and cache invalidation. No check that the edge or its end nodes exist.
// The edge's properties go with it: each property the transaction sees on it is
// deleted first (a DelEdgeProp record each, appended with the DeleteEdge record in one
// go, so that a deletion the WAL has no room for logs none of them), so an edge added
// again later starts without properties in every layer - the transaction, the committed
// delta, a replay of the WAL and the next image alike.
//
// The batches log one record for all their edges (log_and_stage.h):
//
//   AddEdgesBatch       u32 n, n x (u64 src, u32 etype, u64 dst)
//   AddEdgesPropsBatch  u32 n, n x (u64 src, u32 etype, u64 dst, u32 m, m x (u32 key, V))
//
// In a bulk transaction the edges of add_edges_batch are not built into the pending
// delta: they are kept flat (TxState::staged_edges) and commit adds them to the engine's
// delta in one pass; any read or other write of the transaction folds them in first.
//
// Visibility rules of the reads are LayeredView's (layered_view.h).
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/single_file/log_and_stage.h"
#include "core/single_file/log_file.h"
#include "core/single_file/read_scope.h"
#include "util/growth.h"

namespace zentoq {

namespace {

constexpr uint64_t kEdgePropsHead = record::kEdgeTripleSize + 4;
constexpr uint64_t kPropHead = 4;  // u32 key id

uint64_t edges_props_payload_size(std::span<const record::EdgeProps> edges) {
  uint64_t n = 4;
  for (const record::EdgeProps& ep : edges) {
    n += kEdgePropsHead;
    for (const auto& [key, value] : ep.props) n += kPropHead + record::prop_value_size(value);
  }
  return n;
}

}  // namespace

// ---- Writes ----

Status SingleFileDb::add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::AddEdge, write_step::encoded<record::encode_edge>(record::EdgeTriple{src, etype, dst}),
      [&](StagedTx& tx) { tx.pending.add_edge(src, etype, dst); }, write_step::edge_keys(src, etype, dst),
      write_step::invalidate_edge(src, etype, dst));
}

Status SingleFileDb::delete_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  std::vector<uint32_t> keys;
  if (auto props = get_edge_props(src, etype, dst)) {
    keys.reserve(props->size());
    for (const auto& [key_id, value] : *props) keys.push_back(key_id);
    std::sort(keys.begin(), keys.end());
  }
  // The DelEdgeProp records and the DeleteEdge record go into the WAL in one append: when
  // the region has no room for all of them, none is logged or staged, so a failed
  // deletion leaves the transaction as it was (a later commit must not carry the edge
  // without some of its properties).
  const record::EdgeTriple edge{src, etype, dst};
  auto frames = [&](uint64_t tx_id, std::vector<uint8_t>& out) {
    write_step::PayloadScratch scratch;
    std::vector<uint8_t>& payload = scratch.bytes();
    for (uint32_t key_id : keys) {
      payload.clear();
      record::encode_del_edge_prop(payload, edge, key_id);
      WalRecord::encode_frame_into(WalRecordType::DelEdgeProp, tx_id, payload, out);
    }
    payload.clear();
    record::encode_edge(payload, edge);
    WalRecord::encode_frame_into(WalRecordType::DeleteEdge, tx_id, payload, out);
  };
  return log_and_stage(
      *w.tx, write_step::Records{frames},
      [&](StagedTx& tx) {
        for (uint32_t key_id : keys) tx.pending.delete_edge_prop(src, etype, dst, key_id);
        tx.pending.delete_edge(src, etype, dst);
      },
      [&](auto&& write_key) {
        for (uint32_t key_id : keys) write_key(mvcc::ConflictKey::edge_prop(src, etype, dst, key_id));
        write_step::edge_keys(src, etype, dst)(write_key);
      },
      write_step::invalidate_edge(src, etype, dst));
}

void SingleFileDb::reserve_bulk(TxState& tx, uint64_t bytes) {
  uint64_t region = 0;
  {
    MutexLock wl(log_->wal_mu);
    region = std::max(log_->wal().primary_size(), log_->wal().secondary_size());
  }
  MutexLock tl(tx.mu);
  // The buffer's first room is for eight calls like this one, as each later growth is:
  // from 8 MiB up its pages are then advised for huge pages from the start, where a
  // first buffer of the call's size would be faulted in small pages and copied on the
  // next call. Room never written costs address space only.
  if (tx.record_buffer.capacity() == 0) {
    platform::reserve_huge(tx.record_buffer, std::max(bytes, std::min(region, bytes * 8)));
  }
  reserve_more_bounded(tx.record_buffer, bytes, region);
}

Status SingleFileDb::add_edges_batch(std::span<const record::EdgeTriple> edges) {
  if (edges.empty()) return {};
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  const uint64_t payload_len = 4 + uint64_t{record::kEdgeTripleSize} * edges.size();
  if (w.tx->bulk && payload_len <= WalRecord::kMaxPayload) {
    reserve_bulk(*w.tx, WalRecord::frame_size(payload_len));
  }
  return log_and_stage(
      *w.tx, WalRecordType::AddEdgesBatch,
      write_step::InPlace{payload_len,
                          [&](std::vector<uint8_t>& out) {
                            write_step::put_count(out, edges.size());
                            for (const record::EdgeTriple& e : edges) record::encode_edge(out, e);
                          }},
      [&](StagedTx& tx) {
        if (tx.bulk) {
          // Staged where the record just framed, the buffer's last, holds them; commit
          // adds them to the engine's delta in one pass.
          const size_t frame_at = tx.record_buffer.size() - WalRecord::frame_size(payload_len);
          tx.staged_edges.push_back(StagedEdges{frame_at + WalRecord::kPayloadAt + 4, edges.size()});
        } else {
          for (const record::EdgeTriple& e : edges) tx.pending.add_edge(e.src, e.etype, e.dst);
        }
      },
      [&](auto&& write_key) {
        for (const record::EdgeTriple& e : edges) write_step::edge_keys(e.src, e.etype, e.dst)(write_key);
      },
      [&](CacheManager& cache) {
        for (const record::EdgeTriple& e : edges) cache.invalidate_edge(e.src, e.etype, e.dst);
      });
}

Status SingleFileDb::add_edges_with_props_batch(std::vector<record::EdgeProps> edges) {
  if (edges.empty()) return {};
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::AddEdgesPropsBatch,
      write_step::InPlace{edges_props_payload_size(edges),
                          [&](std::vector<uint8_t>& out) {
                            write_step::put_count(out, edges.size());
                            for (const record::EdgeProps& ep : edges) record::encode_edge_props(out, ep.edge, ep.props);
                          }},
      [&](StagedTx& tx) {
        tx.fold_staged_edges();
        for (record::EdgeProps& ep : edges) {
          const record::EdgeTriple& e = ep.edge;
          tx.pending.add_edge(e.src, e.etype, e.dst);
          for (auto& [key, value] : ep.props) {
            tx.pending.set_edge_prop(e.src, e.etype, e.dst, key,
                                     std::make_shared<const PropertyValue>(std::move(value)));
          }
        }
      },
      [&](auto&& write_key) {
        for (const record::EdgeProps& ep : edges) {
          const record::EdgeTriple& e = ep.edge;
          write_step::edge_keys(e.src, e.etype, e.dst)(write_key);
          for (const auto& [key, value] : ep.props) write_key(mvcc::ConflictKey::edge_prop(e.src, e.etype, e.dst, key));
        }
      },
      [&](CacheManager& cache) {
        for (const record::EdgeProps& ep : edges) cache.invalidate_edge(ep.edge.src, ep.edge.etype, ep.edge.dst);
      });
}

// ---- Reads ----

bool SingleFileDb::edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const {
  ReadScope scope(*this);
  return edge_exists_in(scope, src, etype, dst);
}

bool SingleFileDb::edge_exists_in(ReadScope& scope, uint64_t src, uint32_t etype, uint64_t dst) {
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(src) || pending->node_deleted(dst) || pending->has_deleted_edge(src, etype, dst)) {
      return false;
    }
    if (pending->has_added_edge(src, etype, dst) && v.pending_edge_visible(src, etype, dst)) return true;
  }
  scope.record_read(mvcc::ConflictKey::edge(src, etype, dst));
  return v.edge_layer(src, etype, dst) != LayeredView::EdgeLayer::None;
}

std::vector<EdgeKey> SingleFileDb::do_list_edges(std::optional<uint32_t> etype) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  auto wanted = [&](uint32_t t) { return !etype || *etype == t; };
  std::vector<EdgeKey> edges;

  if (const Snapshot* snap = v.snapshot()) {
    for (uint64_t phys = 0; phys < snap->node_count(); ++phys) {
      auto src = snap->node_id_at(phys);
      if (!src) break;
      if (v.snapshot_node_hidden(*src)) continue;
      scope.record_read(mvcc::ConflictKey::neighbors_out(*src, etype));
      SnapshotEdgeIter it = snap->out_edges(phys);
      while (auto e = it.next()) {
        if (!wanted(e->etype)) continue;
        auto dst = snap->node_id_at(e->phys);
        if (!dst || !v.snapshot_edge_visible(*src, e->etype, *dst)) continue;
        edges.push_back(EdgeKey{*src, e->etype, *dst});
      }
    }
  }
  // Edges added since the last checkpoint follow in (source, edge type, destination)
  // order, as the image's edges are; pages and streams find cursors by that order.
  const size_t delta_begin = edges.size();
  for (const auto& [src, set] : v.delta().out_edges_added()) {
    if (v.delta_node_hidden(src)) continue;
    scope.record_read(mvcc::ConflictKey::neighbors_out(src, etype));
    for (const EdgeEnd& e : set) {
      if (!wanted(e.etype) || !v.delta_edge_visible(src, e.etype, e.node)) continue;
      if (v.delta_edge_reported_below(src, e.etype, e.node)) continue;
      edges.push_back(EdgeKey{src, e.etype, e.node});
    }
  }
  if (const MvccGhosts* ghosts = v.ghosts()) {
    for (const auto& [src, set] : ghosts->out) {
      for (const EdgeEnd& e : set) {
        if (!wanted(e.etype) || !v.chain_edge_visible(src, e.etype, e.node)) continue;
        scope.record_read(mvcc::ConflictKey::neighbors_out(src, etype));
        edges.push_back(EdgeKey{src, e.etype, e.node});
      }
    }
  }
  std::sort(edges.begin() + static_cast<std::ptrdiff_t>(delta_begin), edges.end());
  const size_t pending_begin = edges.size();
  if (pending) {
    for (const auto& [src, set] : pending->out_edges_added()) {
      for (const EdgeEnd& e : set) {
        if (!wanted(e.etype) || !v.pending_edge_visible(src, e.etype, e.node)) continue;
        if (v.pending_edge_reported_below(src, e.etype, e.node)) continue;
        edges.push_back(EdgeKey{src, e.etype, e.node});
      }
    }
  }
  std::sort(edges.begin() + static_cast<std::ptrdiff_t>(pending_begin), edges.end());
  return edges;
}

}  // namespace zentoq
