// Node deletion. Like every engine writer: the calling thread's write transaction, the
// WAL record (at once, or buffered in a bulk load), the pending delta, the MVCC write
// set, then the caches.
//
// There is no existence check: deleting an id that never existed, or one already
// deleted, is logged and recorded like any other deletion. No DeleteEdge records are
// written for the node's edges; reads leave out every edge with a deleted end.
#include <optional>
#include <string>

#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

// The key the node carries now, for the write set only: a creation in this transaction,
// else a creation since the last checkpoint (which decides even when keyless), else the
// snapshot. Whether the node still exists is not asked.
std::optional<std::string> SingleFileDb::key_for_write_set(TxState& tx, uint64_t node_id) const {
  {
    std::lock_guard tl(tx.mu);
    auto it = tx.pending.created_nodes().find(node_id);
    if (it != tx.pending.created_nodes().end() && it->second.key) return it->second.key;
  }
  std::shared_lock dl(delta_mu_);
  auto it = delta_.created_nodes().find(node_id);
  if (it != delta_.created_nodes().end()) return it->second.key;
  std::shared_lock sl(snapshot_mu_);
  if (!snapshot_) return std::nullopt;
  auto phys = snapshot_->phys_of_node(node_id);
  if (!phys) return std::nullopt;
  auto key = snapshot_->node_key(*phys);
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

Status SingleFileDb::delete_node(uint64_t node_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  std::optional<std::string> key;
  if (mvcc_ && !w.tx->bulk) key = key_for_write_set(*w.tx, node_id);
  graph_ops::PayloadScratch scratch;
  record::encode_delete_node(scratch.bytes(), node_id);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::DeleteNode, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.delete_node(node_id);
  }
  mvcc_record_writes(*w.tx,
                     {mvcc::ConflictKey::node(node_id), mvcc::ConflictKey::neighbors_out(node_id, std::nullopt),
                      mvcc::ConflictKey::neighbors_in(node_id, std::nullopt), mvcc::ConflictKey::node_labels(node_id)});
  if (key) mvcc_record_writes(*w.tx, {mvcc::ConflictKey::key(*key)});
  if (!w.tx->bulk) cache_invalidate_node(node_id);
  return {};
}

}  // namespace zentoq
