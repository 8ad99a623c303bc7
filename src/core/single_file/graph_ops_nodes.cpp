// Node deletion. Like every engine writer: the calling thread's write transaction, the
// WAL record (at once, or buffered in a bulk load), the pending delta, then the caches.
//
// There is no existence check: deleting an id that never existed, or one already
// deleted, is logged and recorded like any other deletion. No DeleteEdge records are
// written for the node's edges; reads leave out every edge with a deleted end.
#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

Status SingleFileDb::delete_node(uint64_t node_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  graph_ops::PayloadScratch scratch;
  record::encode_delete_node(scratch.bytes(), node_id);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::DeleteNode, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.delete_node(node_id);
  }
  if (!w.tx->bulk) cache_invalidate_node(node_id);
  return {};
}

}  // namespace zentoq
