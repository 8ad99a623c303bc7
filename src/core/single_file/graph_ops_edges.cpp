// Edge deletion, the twin of add_edge: the same payload under the DeleteEdge record, the
// same write keys and cache invalidation. No check that the edge or its end nodes exist.
//
// The edge's properties go with it: each property the transaction sees on it is
// deleted first (a DelEdgeProp record each), so an edge added again later starts
// without properties in every layer - the transaction, the committed delta, a replay
// of the WAL and the next image alike.
#include <algorithm>
#include <vector>

#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

Status SingleFileDb::delete_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  if (auto props = get_edge_props(src, etype, dst)) {
    std::vector<uint32_t> keys;
    keys.reserve(props->size());
    for (const auto& [key, value] : *props) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (uint32_t key : keys) ZQ_TRY(delete_edge_prop(src, etype, dst, key));
  }
  graph_ops::PayloadScratch scratch;
  record::encode_edge(scratch.bytes(), record::EdgeTriple{src, etype, dst});
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::DeleteEdge, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.delete_edge(src, etype, dst);
  }
  mvcc_record_writes(*w.tx,
                     {mvcc::ConflictKey::edge(src, etype, dst), mvcc::ConflictKey::neighbors_out(src, std::nullopt),
                      mvcc::ConflictKey::neighbors_in(dst, std::nullopt), mvcc::ConflictKey::neighbors_out(src, etype),
                      mvcc::ConflictKey::neighbors_in(dst, etype)});
  if (!w.tx->bulk) cache_invalidate_edge(src, etype, dst);
  return {};
}

}  // namespace zentoq
