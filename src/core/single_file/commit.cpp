// Commit and group commit.
//
// Durability by sync mode (what commit does before it returns):
//
//   step                          Full        Normal          Normal + group     Off
//   WAL pages written (flush)     yes         yes             by the leader      no
//   WAL pages synced              yes         no              no                 no
//   header page 0 written         yes, after  yes, after      by the leader,     no
//                                 the sync    the flush       after its flush
//   header page synced            yes         no              no                 no
//
// Invariant: page 0 never points past WAL bytes that are not in the file yet, and in
// Full mode never past WAL bytes that are not durable. Otherwise a crash or power cut
// could leave a header whose wal_head covers stale frames from before the last
// checkpoint, which recovery would replay.
//
// Once the Commit record is in the WAL buffer the transaction is applied in memory even
// if a later step fails (the error is still returned): a later flush writes the record,
// and memory must match what a reopen replays. For the same reason merges into the delta
// follow the order of the Commit records, also when group commit lets committers reach
// the merge in another order. With MVCC, validation (the conflict check and the commit
// timestamp) runs under the commit lock too, so timestamps follow that order as well, and
// the merge publishes the commit's versions first (mvcc_publish.cpp).
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/delta/run_arena.h"
#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/engine_cache.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/primary_log.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/transaction_table.h"
#include "core/single_file/vector_store_set.h"
#include "platform/fault.h"
#include "platform/system.h"
#include "util/function_ref.h"
#include "util/saturating.h"

namespace zentoq {

namespace crash = commit_crash_points;

namespace {

// The pending vector writes of a transaction taken out of the map, read without tx.mu:
// no thread but the committing one can write them any more, and commit must not take the
// mutex before its Commit record (the merge's turn waits on it). Not analysed for locks,
// for that reason.
const DeltaState::VectorMap& taken_vector_writes(const TxState& tx) NO_THREAD_SAFETY_ANALYSIS {
  return tx.pending.node_vectors();
}

// The bytes of the records a transaction taken out of the map logged (none for a bulk
// one, whose records travel in its frames), read without tx.mu for the reason above.
size_t taken_record_bytes(const TxState& tx) NO_THREAD_SAFETY_ANALYSIS { return tx.record_buffer.size(); }

}  // namespace

void SingleFileDb::await_commit_room() {
  auto tx = current_tx();
  if (!tx || tx->read_only) return;
  // Its Begin and Commit records, and the room kept for the Commit records of the other
  // open write transactions (commit()).
  uint64_t need = WalRecord::frame_size(0) * (1 + transactions_->active_writers());
  if (tx->bulk) {
    MutexLock tl(tx->mu);
    need += tx->record_buffer.size();
  } else if (tx->begin_logged.load(std::memory_order_acquire)) {
    return;  // its writes left room for its Commit record
  }
  for (int waits = 0; waits < kWalRoomWaits; ++waits) {
    const uint64_t seen = checkpoints_ended();
    {
      MutexLock wl(log_->wal_mu);
      if (log_->wal().room() >= need) return;
    }
    // Its records are not in the WAL yet: nothing of it to carry over.
    if (!await_wal_room(0, seen)) return;
  }
}

Result<std::optional<CommitToken>> SingleFileDb::commit() {
  // Before the pass, which a checkpoint's completion waits for.
  await_commit_room();
  // From leaving the map until the merge, a checkpoint must wait (checkpoint/commit_gate.h).
  CommitGate::Pass pass(checkpoint_->gate);
  auto tx = take_tx();
  if (!tx) return fail(DbError::no_transaction());
  const uint64_t tx_id = tx->tx_id;
  if (tx->read_only) {
    mvcc_abort(tx_id);
    return std::optional<CommitToken>{};
  }
  transactions_->writer_ended();
  // A write transaction that wrote nothing has no Begin record yet (it comes with the
  // first record); its commit still validates (with MVCC what it read) and is logged,
  // which also gives the automatic checkpoint its turn below.
  const bool begin_pending = !tx->bulk && !tx->begin_logged.load(std::memory_order_acquire);

  // The transaction's frames, taken out before the commit locks (the transaction mutex
  // comes before them in the lock order): a bulk transaction's to write them to the WAL,
  // and every transaction's on a primary, whose log carries them.
  std::vector<uint8_t> frames;
  if (tx->bulk || primary_) {
    MutexLock tl(tx->mu);
    // A primary's log takes the frames before the merge, so the staged edge batches
    // that lie in them are folded first.
    if (primary_) tx->fold_staged_edges();
    frames.swap(tx->record_buffer);
  }
  const bool use_group = uses_group_commit();
  std::optional<CommitToken> token;
  uint64_t sequence = 0;
  uint64_t apply_seq = 0;
  // With MVCC: the validated commit, in flight until its merge (tx_manager.h).
  std::optional<mvcc::CommitTicket> ticket;
  // Passed on the way out of a commit that fails before its Commit record (after its
  // locks, before what outlives them).
  struct FailurePoint {
    bool failed = true;
    ~FailurePoint() {
      if (failed) platform::crash_point(crash::kAfterFailure);
    }
  } failure_point;
  // The outcome of the steps after the Commit record entered the WAL buffer.
  Status durable;
  {
    MutexLock cl(commits_->commit_mu());
    // A transaction the primary's log could never carry is rolled back before its
    // Commit record exists (replication_hooks.cpp).
    if (auto st = refuse_unloggable(*tx, frames.size()); !st) return fail(std::move(st).error());
    // Vector writes the stores would refuse fail the commit here, before it is durable.
    std::vector<uint32_t> claimed;
    if (auto st = vector_stores_->check_writes(taken_vector_writes(*tx), claimed); !st) {
      mvcc_abort(tx_id);
      return fail(std::move(st).error());
    }
    // A commit that fails from here on gives its claims back and, once validated, leaves
    // the in-flight list before the commit lock goes: a transaction that begins after a
    // later commit's merge would otherwise start below that commit and miss it.
    struct ClaimGuard {
      VectorStoreSet& stores;
      std::vector<uint32_t>& keys;
      std::optional<mvcc::CommitTicket>& ticket;
      bool keep = false;
      ~ClaimGuard() {
        if (keep) return;
        stores.release_claims(keys);
        ticket.reset();
      }
    } claims{*vector_stores_, claimed, ticket};
    // Validation under the commit lock: commit timestamps then follow the order of the
    // Commit records, and so the order of the merges.
    if (mvcc_) {
      auto validated = mvcc::commit_transaction(mvcc_->tx_manager(), tx_id);
      if (!validated) return fail(std::move(validated).error());
      ticket.emplace(std::move(*validated));
    }
    MutexLock fl(log_->file_mu);
    MutexLock wl(log_->wal_mu);
    // Before its Commit record: when this fails, the commit fails as one whose Commit
    // record did not fit, and nothing of it is applied.
    if (auto st = log_->zero_stale_wal_before_commit(); !st) return fail(std::move(st).error());
    // The records are appended in the open rather than in a lambda, where the lock
    // analysis would not see the two locks above.
    std::optional<DbError> unlogged;
    if (tx->bulk || begin_pending) {
      // More than its Commit record: what it logs must leave the room that the writes
      // of the other open write transactions kept for their Commit records.
      const uint64_t commit_bytes = WalRecord::frame_size(0);
      const uint64_t kept = commit_bytes * transactions_->active_writers();
      if (log_->wal().room() < saturating_add(2 * commit_bytes, kept)) {
        unlogged = DbError::wal_buffer_full();
      } else if (auto st = log_->append_record(WalRecordType::Begin, tx_id, {}); !st) {
        unlogged = std::move(st).error();
      } else if (tx->bulk && !frames.empty()) {
        if (auto fr = log_->append_frames(frames, commit_bytes + kept); !fr) unlogged = std::move(fr).error();
      }
    }
    // On a primary the log's queue gets the transaction's entry before its Commit record
    // (log_commit fills it in): once the record exists the log must have the
    // transaction, and no memory to queue it then would leave it out of the log for
    // good. Without a Commit record the entry goes again.
    struct QueueEntry {
      std::deque<CommitPipeline::UnloggedCommit>* queue = nullptr;
      ~QueueEntry() {
        if (queue) queue->pop_back();
      }
    } entry;
    if (!unlogged && primary_) {
      commits_->unlogged().push_back(CommitPipeline::UnloggedCommit{tx_id, {}});
      entry.queue = &commits_->unlogged();
    }
    if (!unlogged) {
      if (auto st = log_->append_record(WalRecordType::Commit, tx_id, {}); !st) unlogged = std::move(st).error();
    }
    if (unlogged) {
      if (unlogged->kind() != DbErrorKind::WalBufferFull) return fail(std::move(*unlogged));
      return fail(log_->wal_full_error(frames.size() + taken_record_bytes(*tx), false));
    }
    // From here on the transaction is merged whatever happens (see the top of the file).
    entry.queue = nullptr;
    claims.keep = true;
    failure_point.failed = false;
    apply_seq = commits_->count_commit_record();
    durable = write_commit_locked(use_group, ticket ? ticket->commit_ts() : platform::unix_time_ms(), sequence,
                                  [&](Status& outcome) NO_THREAD_SAFETY_ANALYSIS {
                                    // Under the commit, file, WAL and header locks.
                                    if (primary_)
                                      token = PrimaryLog::log_commit(*this, tx_id, std::move(frames), outcome);
                                  });
  }
  if (use_group) durable = group_commit(sequence);

  platform::crash_point(crash::kBeforeApply);
  apply_committed(*tx, apply_seq, ticket ? &*ticket : nullptr, frames);
  if (!durable) return fail(std::move(durable).error());
  pass.release();
  checkpoint_if_due();
  pace_commit();
  return token;
}

Status SingleFileDb::write_commit_locked(bool use_group, std::optional<uint64_t> commit_ms, uint64_t& group_seq,
                                         FunctionRef<void(Status&)> in_header) {
  log_->file_mu.assert_held();
  log_->wal_mu.assert_held();
  platform::crash_point(crash::kAfterWalAppend);
  Status durable;
  const bool write_now = settings_->sync_mode != SyncMode::Off && !use_group;
  const bool full = settings_->sync_mode == SyncMode::Full;
  if (write_now) {
    durable = log_->flush_wal();
    platform::crash_point(crash::kAfterWalFlush);
    if (durable && full) {
      durable = log_->sync_data();
      platform::crash_point(crash::kAfterWalSync);
    }
  }
  {
    WriterLock hl(log_->header_mu);
    log_->note_commit(next_node_id(), next_tx_id(), commit_ms.value_or(log_->header().last_commit_ms));
    if (write_now && durable) {
      durable = log_->write_header_page();
      platform::crash_point(crash::kAfterHeaderWrite);
      if (durable && full) {
        durable = log_->sync();
        platform::crash_point(crash::kAfterHeaderSync);
      }
    }
    in_header(durable);
  }
  if (use_group) group_seq = commits_->join_group();
  return durable;
}

void SingleFileDb::apply_committed(TxState& tx, uint64_t seq, mvcc::CommitTicket* ticket,
                                   std::span<const uint8_t> frames) noexcept {
  commits_->wait_merge_turn(seq);
  // The next merge may start once this one is done.
  struct TurnDone {
    CommitPipeline& commits;
    uint64_t seq;
    ~TurnDone() { commits.end_merge_turn(seq); }
  } turn_done{*commits_, seq};

  MutexLock tl(tx.mu);
  WriterLock dl(delta_mu_);
  // A large bulk load's node runs and lists are carved, as a replay of its records
  // carves them.
  size_t bulk_entries = 0;
  if (tx.bulk) {
    bulk_entries = tx.pending.created_nodes().size() + tx.pending.out_edges_added().size();
    for (const StagedEdges& s : tx.staged_edges) bulk_entries += s.count;
  }
  const run_arena::BulkScope carve(bulk_entries);
  if (ticket) apply_mvcc_versions(tx, *ticket);
  // A node the transaction created and deleted drops its vectors too, as the replay of
  // its deletion does.
  if (tx.pending.has_unseen_deletions()) {
    vector_stores_->apply_writes(tx.pending.node_vectors(), tx.pending.all_deleted_nodes());
  } else {
    vector_stores_->apply_writes(tx.pending.node_vectors(), tx.pending.deleted_nodes());
  }
  // The transaction is over: its pending delta is not read again, and a bulk load's
  // is taken over whole when the engine's delta is empty.
  delta_.apply(std::move(tx.pending));
  // A bulk load's staged edge batches are newer than its pending delta, and lie in its
  // frames.
  if (!tx.staged_edges.empty()) delta_.add_packed_edges(packed_edges(tx.staged_edges, frames));
  std::vector<StagedEdges>().swap(tx.staged_edges);
  // A bulk transaction's writes did not invalidate cache entries one by one.
  if (tx.bulk) cache_->clear();
}

// Waits until the WAL pages holding transaction `n`'s records are in the file. The first
// committer to find no leader flushing becomes the leader: it flushes every dirty WAL
// page, then writes the header (which the committers have already updated in memory),
// and wakes the others. A committer whose records a finished flush did not cover finds
// no leader and leads the next flush itself, so nobody waits for a flush that will not
// come.
Status SingleFileDb::group_commit(uint64_t n) {
  ZQ_TRY_ASSIGN(const bool lead, commits_->await_group_flush(n));
  if (!lead) return {};

  // The window waits for the commits of other threads' write transactions. A name
  // defined inside the caller's own write transaction leads with that transaction still
  // open, and it cannot commit while its thread sleeps here: it is not counted. (A commit
  // has taken its own transaction out of the map by now.)
  const std::shared_ptr<TxState> own = current_tx();
  const uint64_t own_writers = own && !own->read_only ? 1 : 0;
  if (settings_->group_commit_window_ms > 0 && transactions_->active_writers() > own_writers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_->group_commit_window_ms));
  }
  uint64_t target = 0;
  Status st;
  {
    MutexLock fl(log_->file_mu);
    MutexLock wl(log_->wal_mu);
    target = commits_->group_flush_target();
    st = log_->flush_wal();
    platform::crash_point(crash::kGroupAfterFlush);
    if (st) {
      ReaderLock hl(log_->header_mu);
      st = log_->write_header_page();
    }
  }
  platform::crash_point(crash::kGroupBeforePublish);

  commits_->end_group_flush(target, st);
  return st;
}

}  // namespace zentoq
