// Per-thread transactions: the record of one open transaction, its MVCC status, and a
// scope guard that rolls back a transaction its user did not commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/delta/delta_state.h"
#include "mvcc/tx_manager.h"
#include "replication/primary.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class SingleFileDb;

// Status of a transaction in the MVCC transaction manager, and its name.
using mvcc::tx_status_name;
using mvcc::TxStatus;

// A bulk transaction's edge batch, staged where its AddEdgesBatch record lies in the
// record buffer: `count` packed entries from byte `at` on (an offset, as the buffer may
// move when it grows).
struct StagedEdges {
  size_t at = 0;
  size_t count = 0;
};

// The staged batches as views into `records`, which holds them.
inline std::vector<PackedEdges> packed_edges(std::span<const StagedEdges> staged, std::span<const uint8_t> records) {
  std::vector<PackedEdges> parts;
  parts.reserve(staged.size());
  for (const StagedEdges& s : staged) parts.push_back(PackedEdges{records.data() + s.at, s.count});
  return parts;
}

// Adds staged edge batches to the pending delta they are newer than, in order, and
// empties them.
inline void fold_staged_edges(DeltaState& pending, std::vector<StagedEdges>& staged, std::span<const uint8_t> records) {
  if (staged.empty()) return;
  pending.add_packed_edges(packed_edges(staged, records));
  staged.clear();
}

// What a writer's stage step may change in its transaction (log_and_stage.h): the fields of
// TxState that `mu` guards, handed over while it is held, so the step needs no lock of its own.
struct StagedTx {
  DeltaState& pending;
  std::vector<StagedEdges>& staged_edges;
  const std::vector<uint8_t>& record_buffer;
  std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>>& pending_vector_lengths;
  const bool bulk;

  void fold_staged_edges() { zentoq::fold_staged_edges(pending, staged_edges, record_buffer); }
};

// One open transaction. Shared between the transaction map and the operation working on
// it; every field below `mu` that can change is guarded by it.
struct TxState {
  TxState(uint64_t id, bool ro, bool is_bulk, uint64_t start)
      : tx_id(id), read_only(ro), bulk(is_bulk), start_ts(start) {}

  mutable RankedMutex mu{LockRank::TxState};
  const uint64_t tx_id;
  const bool read_only;
  const bool bulk;
  // MVCC start timestamp; 0 without MVCC.
  const uint64_t start_ts;
  // The transaction's own changes, merged into the engine's delta at commit.
  DeltaState pending GUARDED_BY(mu);
  // Every WAL frame of the transaction in the order written, each padded to 8 bytes: the
  // only copy for a bulk transaction until commit writes it to the WAL, a copy of what is
  // already in the WAL otherwise (the batch handed to replication).
  std::vector<uint8_t> record_buffer GUARDED_BY(mu);
  // A bulk transaction's edge batches, newer than everything in `pending`: read where
  // their records lie in `record_buffer` (no second copy), so that commit adds them to
  // the engine's delta in one pass instead of building them into `pending` first and
  // merging that. Folded into `pending` before anything else reads or changes it (every
  // write logs first and every read opens a ReadScope, and both fold), so the
  // transaction still reads its own writes in order.
  std::vector<StagedEdges> staged_edges GUARDED_BY(mu);

  void fold_staged_edges() REQUIRES(mu) { zentoq::fold_staged_edges(pending, staged_edges, record_buffer); }

  // Per property key with pending vector sets: their common length and how many pending
  // entries hold a vector (so set_node_vector checks a length in O(1)).
  std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>> pending_vector_lengths GUARDED_BY(mu);

  // A write transaction's Begin record is logged with its first record, so one that
  // writes nothing leaves nothing in the WAL (neither Begin nor Commit nor Rollback).
  // Set under `mu`; read by commit and rollback without it.
  std::atomic<bool> begin_logged{false};

  StagedTx staged() REQUIRES(mu) {
    return StagedTx{pending, staged_edges, record_buffer, pending_vector_lengths, bulk};
  }
};

// What require_write_tx hands a writer: the transaction id and the shared handle, which
// the writer holds until it returns.
struct WriteTx {
  uint64_t tx_id = 0;
  std::shared_ptr<TxState> tx;
};

// Rolls back the guarded transaction at end of scope unless commit() was called. Made
// right after a successful begin. Only the guarded transaction is touched: when the
// thread's current transaction has another id, the guard does nothing.
class TxGuard {
 public:
  TxGuard(SingleFileDb& db, uint64_t tx_id) : db_(&db), tx_id_(tx_id) {}
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  ~TxGuard();

  // Disarms first, so that a failed commit is not followed by a rollback.
  Result<std::optional<CommitToken>> commit();
  uint64_t tx_id() const { return tx_id_; }
  bool armed() const { return armed_; }

 private:
  SingleFileDb* db_;
  uint64_t tx_id_;
  bool armed_ = true;
};

}  // namespace zentoq
