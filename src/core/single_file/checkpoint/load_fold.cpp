// Loads too large for the WAL: a bulk transaction committed by folding it into a new
// image at once, instead of writing its records into the WAL.
//
// Through the WAL, a load of many times the checkpoint threshold's worth of records costs
// one automatic checkpoint per threshold's worth, and each checkpoint rewrites the whole
// image: the load's cost grows with the square of its size. Folded, it costs one image.
//
// The fold is the blocking checkpoint's (checkpoint.cpp), run with the load merged into
// the delta. So that a failure can take the load out again, the delta holds nothing else
// at that moment: what was committed before is folded into an image of its own first
// (when there is any). Then:
//   1. the load is merged into the empty delta (no record of it reaches the WAL);
//   2. the checkpoint's durable steps run: image written and synced, page 0 naming it
//      written and synced, and so on;
//   3. a failure before page 0 names the new image empties the delta again: the
//      database is as it was before the load, in memory and in the file.
// A crash at any point leaves page 0 naming either the image without the load (with the
// WAL that goes with it) or the image with the whole load.
//
// From the moment the transaction leaves the map until the end, the commit gate is
// closed and the run, commit and file locks are held: no transaction begins, commits or
// defines a name, and no reader sees the load before it is durable except through the
// delta it is merged into, which a failure empties under the delta lock.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/delta/run_arena.h"
#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/engine_cache.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/transaction_table.h"
#include "core/single_file/tx_state.h"

namespace zentoq {

bool SingleFileDb::load_skips_wal(uint64_t record_bytes) const {
  if (settings_->read_only || !settings_->auto_checkpoint || mvcc_ || primary_ || replica_) return false;
  if (open_transaction_count() != 0) return false;
  MutexLock lk(log_->wal_mu);
  const WalBuffer& wal = log_->wal();
  const double region = static_cast<double>(wal.secondary_active() ? wal.secondary_size() : wal.primary_size());
  const double room = (settings_->checkpoint_threshold - wal_fill(wal)) * region;
  return static_cast<double>(record_bytes) >= room;
}

Status SingleFileDb::commit_into_image() {
  if (std::optional<Status> folded = Checkpointer{*this}.fold_load()) return std::move(*folded);
  auto committed = commit();
  if (!committed) return fail(std::move(committed).error());
  return {};
}

std::optional<Status> SingleFileDb::Checkpointer::fold_load() {
  std::shared_ptr<TxState> tx = db.current_tx();
  if (!tx || !tx->bulk || db.mvcc_ || db.primary_) return std::nullopt;
  {
    MutexLock tl(tx->mu);
    // Vector writes and deletions also change the loaded vector stores, which a fold
    // does not: such a load commits the ordinary way.
    if (!tx->pending.node_vectors().empty() || !tx->pending.deleted_nodes().empty()) return std::nullopt;
  }
  MutexLock run(db.checkpoint_->run_mu);
  CommitGate::Closed quiet(db.checkpoint_->gate);
  // Exact now: the calling thread's transaction is the only one.
  if (db.open_transaction_count() != 1) return std::nullopt;
  tx = db.take_tx();
  db.transactions_->writer_ended();
  DeltaState load;
  std::vector<StagedEdges> staged;
  std::vector<uint8_t> frames;
  {
    MutexLock tl(tx->mu);
    load = std::move(tx->pending);
    staged.swap(tx->staged_edges);
    frames.swap(tx->record_buffer);
  }
  tx.reset();
  MutexLock cl(db.commits_->commit_mu());
  MutexLock fl(db.log_->file_mu);
  bool committed_before = false;
  {
    ReaderLock dl(db.delta_mu_);
    committed_before = !db.delta_.empty();
  }
  if (committed_before) {
    if (Status st = fold_locked(); !st && !installed) return st;
    installed = false;
  }
  {
    WriterLock dl(db.delta_mu_);
    // Carved as a bulk commit's merge carves them (commit.cpp).
    run_arena::BulkScope carve;
    db.delta_.apply(std::move(load));
    // The staged edge batches are newer than the rest of the load and lie in its frames.
    if (!staged.empty()) db.delta_.add_packed_edges(packed_edges(staged, frames));
    db.cache_->clear();
  }
  std::vector<uint8_t>().swap(frames);
  Status st = fold_locked();
  // Once the image is installed the load is in it and durable; what failed after that
  // (zeroing the old WAL bytes) is retried by the next checkpoint.
  if (st || installed) return Status{};
  WriterLock dl(db.delta_mu_);
  db.delta_.clear();
  db.cache_->clear();
  return st;
}

}  // namespace zentoq
