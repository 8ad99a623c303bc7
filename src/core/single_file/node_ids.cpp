// The node-id counter and nodes created under a given id.
//
// The counter holds the next id to hand out. Writers that draw ids take whole ranges by
// compare-and-swap; create_node_with_id only ever raises it, also by compare-and-swap,
// so neither path takes a lock and a drawn range never overlaps a raised id.
//
// Exhaustion: the largest id (2^64 - 1) is never drawn, since the counter would have to
// move past it; it can only be given by create_node_with_id, which then leaves the
// counter standing at that value. From there every draw fails (Internal "node ids
// exhausted") and the counter stays where it is, so no id is handed out twice and the
// counter never wraps to 0.
#include <limits>

#include <fmt/format.h>

#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace {
constexpr uint64_t kLargestId = std::numeric_limits<uint64_t>::max();
}  // namespace

Result<uint64_t> SingleFileDb::draw_node_ids(uint64_t count) {
  uint64_t cur = next_node_id_.load(std::memory_order_acquire);
  do {
    if (kLargestId - cur < count) return fail(DbError::internal("node ids exhausted"));
  } while (
      !next_node_id_.compare_exchange_weak(cur, cur + count, std::memory_order_acq_rel, std::memory_order_acquire));
  return cur;
}

Result<uint64_t> SingleFileDb::create_node_with_id(uint64_t id, std::optional<std::string_view> key) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  if (node_exists(id)) return fail(DbError::internal(fmt::format("Node ID already exists: {}", id)));
  raise_next_node_id(id == kLargestId ? id : id + 1);
  ZQ_TRY(log_created_node(w, id, key));
  return id;
}

Status SingleFileDb::log_created_node(const WriteTx& w, uint64_t id, std::optional<std::string_view> key) {
  const std::optional<std::string_view> given = key;
  // The WAL writes an empty key and no key alike (length 0), so they must mean the same
  // before and after a reopen.
  if (key && key->empty()) key.reset();
  graph_ops::PayloadScratch scratch;
  record::encode_create_node(scratch.bytes(), id, key.value_or(std::string_view{}));
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::CreateNode, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.create_node(id, key ? std::optional<std::string>(*key) : std::nullopt);
  }
  if (given) {
    mvcc_record_writes(*w.tx, {mvcc::ConflictKey::node(id), mvcc::ConflictKey::key(*given)});
  } else {
    mvcc_record_writes(*w.tx, {mvcc::ConflictKey::node(id)});
  }
  return {};
}

}  // namespace zentoq
