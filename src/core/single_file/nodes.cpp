// Nodes: creation (one at a time, under a given id, or in a batch), deletion, and the
// reads of which nodes exist.
//
// The node-id counter holds the next id to hand out. Writers that draw ids take whole
// ranges by compare-and-swap; create_node_with_id only ever raises it, also by
// compare-and-swap, so neither path takes a lock and a drawn range never overlaps a
// raised id.
//
// Exhaustion: the largest id (2^64 - 1) is never drawn, since the counter would have to
// move past it; it can only be given by create_node_with_id, which then leaves the
// counter standing at that value. From there every draw fails (Internal "node ids
// exhausted") and the counter stays where it is, so no id is handed out twice and the
// counter never wraps to 0.
//
// Deletion has no existence check: deleting an id that never existed, or one already
// deleted, is logged and recorded like any other deletion. No DeleteEdge records are
// written for the node's edges; reads leave out every edge with a deleted end.
//
// A batch of nodes logs one CreateNodesBatch record, u32 n, n x (u64 node, u32 key
// length, key bytes) (log_and_stage.h). Visibility rules of the reads are LayeredView's
// (layered_view.h).
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/log_and_stage.h"
#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

constexpr uint64_t kLargestId = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNodeEntryHead = 12;  // u64 node, u32 key length

uint64_t nodes_payload_size(std::span<const std::optional<std::string>> keys) {
  uint64_t n = 4;
  for (const auto& k : keys) n += kNodeEntryHead + (k ? k->size() : 0);
  return n;
}

}  // namespace

// ---- Writes ----

Result<uint64_t> SingleFileDb::draw_node_ids(uint64_t count) {
  uint64_t cur = next_node_id_.load(std::memory_order_acquire);
  do {
    if (kLargestId - cur < count) return fail(DbError::internal("node ids exhausted"));
  } while (
      !next_node_id_.compare_exchange_weak(cur, cur + count, std::memory_order_acq_rel, std::memory_order_acquire));
  return cur;
}

Result<uint64_t> SingleFileDb::do_create_node(std::optional<std::string_view> key) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  // Drawn before logging and never given back, also when the write fails.
  ZQ_TRY_ASSIGN(const uint64_t id, draw_node_id());
  ZQ_TRY(log_created_node(w, id, key));
  return id;
}

Result<uint64_t> SingleFileDb::do_create_node_with_id(uint64_t id, std::optional<std::string_view> key) {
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
  const std::string_view logged = key.value_or(std::string_view{});
  return log_and_stage(
      *w.tx, WalRecordType::CreateNode, write_step::encoded<record::encode_create_node>(id, logged),
      [&](StagedTx& tx) { tx.pending.create_node(id, key ? std::optional<std::string>(*key) : std::nullopt); },
      [&](auto&& write_key) {
        write_key(mvcc::ConflictKey::node(id));
        if (given) write_key(mvcc::ConflictKey::key(*given));
      },
      write_step::kNoInvalidation);
}

Status SingleFileDb::delete_node(uint64_t node_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  std::optional<std::string> key;
  if (mvcc_ && !w.tx->bulk) key = key_for_write_set(*w.tx, node_id);
  return log_and_stage(
      *w.tx, WalRecordType::DeleteNode, write_step::encoded<record::encode_delete_node>(node_id),
      [&](StagedTx& tx) { tx.pending.delete_node(node_id); },
      [&](auto&& write_key) {
        write_key(mvcc::ConflictKey::node(node_id));
        write_key(mvcc::ConflictKey::neighbors_out(node_id, std::nullopt));
        write_key(mvcc::ConflictKey::neighbors_in(node_id, std::nullopt));
        write_key(mvcc::ConflictKey::node_labels(node_id));
        if (key) write_key(mvcc::ConflictKey::key(*key));
      },
      write_step::invalidate_node(node_id));
}

Result<std::vector<uint64_t>> SingleFileDb::create_nodes_batch(std::span<std::optional<std::string>> keys) {
  std::vector<uint64_t> ids;
  if (keys.empty()) return ids;
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  const uint64_t payload_len = nodes_payload_size(keys);
  if (payload_len > WalRecord::kMaxPayload) return fail(oversized_record(payload_len));
  if (w.tx->bulk) reserve_bulk(*w.tx, WalRecord::frame_size(payload_len));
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
  ZQ_TRY(log_and_stage(
      *w.tx, WalRecordType::CreateNodesBatch,
      write_step::InPlace{payload_len,
                          [&](std::vector<uint8_t>& out) {
                            write_step::put_count(out, keys.size());
                            for (size_t i = 0; i < keys.size(); ++i) {
                              record::encode_create_node(out, ids[i],
                                                         keys[i] ? std::string_view(*keys[i]) : std::string_view());
                            }
                          }},
      [&](StagedTx& tx) {
        tx.fold_staged_edges();
        tx.pending.reserve_created_nodes(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) tx.pending.create_node(ids[i], std::move(keys[i]));
      },
      [&](auto&& write_key) {
        for (mvcc::ConflictKey& key : write_keys) write_key(std::move(key));
      },
      write_step::kNoInvalidation));
  return ids;
}

// ---- Reads ----

bool SingleFileDb::node_exists(uint64_t node_id) const {
  ReadScope scope(*this);
  return node_exists_in(scope, node_id);
}

bool SingleFileDb::node_exists_in(ReadScope& scope, uint64_t node_id) {
  if (const DeltaState* pending = scope.view.pending()) {
    if (pending->node_deleted(node_id)) return false;
    if (pending->node_created(node_id)) return true;
  }
  scope.record_read(mvcc::ConflictKey::node(node_id));
  return scope.view.node_exists(node_id);
}

std::vector<uint64_t> SingleFileDb::node_ids() const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  std::vector<uint64_t> ids;
  ids.reserve(v.delta().created_nodes().size() + (pending ? pending->created_nodes().size() : 0));

  if (const Snapshot* snap = v.snapshot()) {
    for (uint64_t phys = 0; phys < snap->node_count(); ++phys) {
      auto id = snap->node_id_at(phys);
      if (!id) break;
      if (!v.snapshot_node_hidden(*id)) ids.push_back(*id);
    }
  }
  for (const auto& [id, rec] : v.delta().created_nodes()) {
    if (!v.delta_node_hidden(id)) ids.push_back(id);
  }
  if (pending) {
    for (const auto& [id, rec] : pending->created_nodes()) ids.push_back(id);
  }
  if (const MvccGhosts* ghosts = v.ghosts()) {
    for (uint64_t id : ghosts->nodes) {
      if (v.ghost_node_visible(id)) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace zentoq
