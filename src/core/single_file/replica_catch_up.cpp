// The replica's catch-up: read the primary's manifest and segments, apply the frames
// after the cursor (one local transaction per frame), move the cursor once per
// successful attempt, and retry a failed attempt a few times within the call.
//
// Retry rule: an attempt that failed is tried again after 10, 20, 40 and 80 ms, unless
// the replica now needs a reseed or the error itself says "reseed" (the retained floor
// passed it, an eighth miss, a stale epoch); after the fifth failure the error is
// recorded as the replica's last error.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "platform/fault.h"
#include "replication/paths.h"
#include "replication/replica.h"
#include "replication/replica_log.h"

namespace zentoq {

namespace {

using replication::ReplicaReplication;

constexpr std::chrono::milliseconds kFirstRetryDelay{10};
constexpr std::chrono::milliseconds kMaxRetryDelay{160};

uint64_t next_index(uint64_t i) { return i == UINT64_MAX ? i : i + 1; }

bool says_reseed_text(std::string lower) {
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return lower.find("reseed") != std::string::npos;
}

bool says_reseed(const DbError& e) {
  return e.kind() == DbErrorKind::InvalidReplicationState && says_reseed_text(e.text());
}

// What the replica database holds of the primary's log, for the cursor check: the
// position it recorded; in a file that has never committed a transaction (created anew
// beside an old cursor, or a copy from before anything was applied), none of the log's
// frames, whichever build wrote the cursor; nothing to check against in a file of a
// build that recorded no positions.
std::optional<record::ReplicaPosition> held_position(const SingleFileDb& db) {
  if (auto recorded = db.replica_applied_position()) return recorded;
  if (db.next_tx_id() == 1) return record::ReplicaPosition{};
  return std::nullopt;
}

// One frame: its records decoded first, then applied in one local transaction that
// also records the frame's position (so a frame with an empty batch has a transaction of
// that record alone).
Status apply_frame(SingleFileDb& db, const replication::ReplicationFrame& frame, const std::string& log_id) {
  ZQ_TRY_ASSIGN(std::vector<WalRecord> records, replication::decode_commit_payload(frame.payload));
  ZQ_TRY_ASSIGN(uint64_t tx_id, db.begin(false, false));
  TxGuard guard(db, tx_id);
  for (const WalRecord& rec : records) ZQ_TRY(db.apply_replicated_record(rec));
  ZQ_TRY(db.record_replica_position(record::ReplicaPosition{frame.epoch, frame.log_index, log_id}));
  ZQ_TRY(guard.commit());
  platform::crash_point("replica.catch_up.after_local_commit");
  return {};
}

// The cursor counts only frames the file holds: in sync mode off the local commits wrote
// nothing yet, and a close that cannot write them either would leave the cursor ahead of
// the file.
Status persist_cursor(SingleFileDb& db, ReplicaReplication& replica, uint64_t epoch, uint64_t log_index,
                      std::string_view log_id) {
  Status moved = db.write_out();
  if (moved) moved = replica.advance_cursor(epoch, log_index, log_id);
  if (!moved) {
    return fail(DbError::invalid_replication_state(
        fmt::format("replica cursor persist failed at {}:{}: {}", epoch, log_index, moved.error().to_string())));
  }
  return {};
}

// One attempt of at most `limit` frames; `applied` counts the frames it commits, also
// when it fails after them.
Result<uint64_t> catch_up_attempt(SingleFileDb& db, ReplicaReplication& replica, uint64_t limit, uint64_t& applied) {
  const auto& sidecar = replica.source_sidecar_path();
  if (!sidecar) return fail(DbError::invalid_replication_state("replica source sidecar path is not configured"));
  // The database's position may name frames whose local commits failed after their
  // Commit records entered the WAL buffer: applied in memory, their WAL pages not in
  // the file (a full disk). The cursor is moved up to it only once the file holds them;
  // a close that cannot write them either would otherwise leave the cursor ahead of the
  // file, which the next open takes for lost frames and answers with a reseed demand.
  const std::optional<record::ReplicaPosition> held = held_position(db);
  const replication::ReplicaCursorState before = replica.cursor();
  if (held && std::pair(held->epoch, held->log_index) > std::pair(before.applied_epoch, before.applied_log_index)) {
    ZQ_TRY(db.write_out());
  }
  ZQ_TRY(replica.match_database(held));
  const replication::ReplicaCursorState at = replica.cursor();
  // Frames applied on top of a graph that needs a reseed would leave one the primary
  // never had, and a clean status over it: nothing is applied until the reseed.
  if (at.needs_reseed) {
    std::string why = at.last_error.value_or("replica needs reseed");
    if (!says_reseed_text(why)) why = fmt::format("replica needs reseed (last error: {})", why);
    return fail(DbError::invalid_replication_state(std::move(why)));
  }
  // The call's earlier attempts applied all it may apply and failed after it: what is
  // left is the cursor's own bookkeeping (its file, the progress report, the error state).
  if (limit == 0) {
    ZQ_TRY(persist_cursor(db, replica, at.applied_epoch, at.applied_log_index, at.log_id));
    ZQ_TRY(replica.clear_error_state());
    return uint64_t{0};
  }
  ZQ_TRY_ASSIGN(replication::ReplicationManifest manifest,
                replication::ReplicationManifest::load_log(replication::join(*sidecar, replication::kManifestFile)));
  if (auto outside = replication::cursor_outside_log(at, manifest, *sidecar)) {
    ZQ_TRY(replica.record_error(*outside, true));
    return fail(DbError::invalid_replication_state(std::move(*outside)));
  }
  if (next_index(at.applied_log_index) < manifest.retained_floor) {
    std::string message = fmt::format("replica needs reseed: applied log {} is below retained floor {}",
                                      at.applied_log_index, manifest.retained_floor);
    ZQ_TRY(replica.record_error(message, true));
    return fail(DbError::invalid_replication_state(std::move(message)));
  }
  ZQ_TRY_ASSIGN(
      replication::CollectedFrames collected,
      replication::collect_frames(replica, *sidecar, manifest, at.applied_epoch, at.applied_log_index, limit));
  if (collected.frames.empty()) {
    if (collected.stop) return fail(replication::report_break(replica, *collected.stop));
    ZQ_TRY(replica.clear_error_state());
    return uint64_t{0};
  }

  const replication::ReplicaCursorState now = replica.cursor();
  uint64_t ce = now.applied_epoch;
  uint64_t ci = now.applied_log_index;
  for (const replication::ReplicationFrame& frame : collected.frames) {
    if (std::pair(frame.epoch, frame.log_index) <= std::pair(ce, ci)) continue;
    if (auto done = apply_frame(db, frame, manifest.log_id); !done) {
      // The frames before it stay committed; the cursor follows them once the file
      // holds them (its own failure is left for the next attempt to meet).
      if (applied > 0) (void)persist_cursor(db, replica, ce, ci, manifest.log_id);
      return fail(DbError::invalid_replication_state(
          fmt::format("replica apply failed at {}:{}: {}", frame.epoch, frame.log_index, done.error().to_string())));
    }
    ce = frame.epoch;
    ci = frame.log_index;
    applied = applied == UINT64_MAX ? applied : applied + 1;
  }
  if (applied > 0) ZQ_TRY(persist_cursor(db, replica, ce, ci, manifest.log_id));
  // The log breaks after the frames applied: counted (or a reseed demanded) from the
  // position they reached, exactly as a break before the first frame would be.
  if (collected.stop) return fail(replication::report_break(replica, *collected.stop));
  ZQ_TRY(replica.clear_error_state());
  return applied;
}

}  // namespace

Status SingleFileDb::reconcile_replica_cursor() {
  if (!replica_) return {};
  return replica_->match_database(held_position(*this));
}

std::optional<replication::ReplicaReplicationStatus> SingleFileDb::replica_replication_status() const {
  if (!replica_) return std::nullopt;
  return replica_->status();
}

Result<uint64_t> SingleFileDb::replica_catch_up_once(uint64_t max_frames) {
  if (!replica_) return fail(DbError::invalid_replication_state("database is not opened in replica role"));
  const uint64_t limit = std::max<uint64_t>(max_frames, 1);
  // Frames committed by attempts that failed after them: the call applied them, so they
  // count in its result and take their share of its limit (a retry starts past them,
  // from the position the database records).
  uint64_t committed = 0;
  auto delay = kFirstRetryDelay;
  for (uint32_t attempt = 0;; ++attempt) {
    uint64_t applied = 0;
    Result<uint64_t> result = catch_up_attempt(*this, *replica_, limit - committed, applied);
    if (result) return committed + *result;
    committed += applied;
    if (replica_->cursor().needs_reseed || says_reseed(result.error())) return result;
    if (attempt + 1 >= replication::kCatchUpMaxAttempts) {
      (void)replica_->record_error(result.error().to_string(), false);
      return result;
    }
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

}  // namespace zentoq
