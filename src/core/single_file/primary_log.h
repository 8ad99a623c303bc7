// The primary role's steps that append to its log under the commit, file, WAL and header
// locks (replication_hooks.cpp). Static, taking the engine, so that their lock
// annotations can name the file component's locks (log_file.h), which single_file_db.h
// only declares; the analysis checks them against the caller's engine. Internal to
// src/core/single_file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/single_file/log_file.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

struct SingleFileDb::PrimaryLog {
  // Step 12 of commit: logs the committed transaction `tx_id` (its records, without
  // Begin and Commit) on the primary, whose entry commit() queued last, before the
  // Commit record. A failure becomes the commit's error in `durable`; nothing throws.
  static std::optional<CommitToken> log_commit(SingleFileDb& db, uint64_t tx_id, std::vector<uint8_t> batch,
                                               Status& durable)
      REQUIRES(db.commits_->commit_mu(), db.log_->file_mu, db.log_->wal_mu, db.log_->header_mu);
  // Appends the unlogged commits in order, returning the last one's token; stops at the
  // first failure.
  static Result<std::optional<CommitToken>> log_unlogged(SingleFileDb& db)
      REQUIRES(db.commits_->commit_mu(), db.log_->file_mu, db.log_->wal_mu, db.log_->header_mu);
  // Before a checkpoint folds the WAL: every committed transaction in the log's files
  // (synced in the full mode).
  static Status write_log_before_fold(SingleFileDb& db)
      REQUIRES(db.commits_->commit_mu(), db.log_->file_mu, db.log_->wal_mu, db.log_->header_mu);
  // Appends the unlogged commits once the file holds them: a commit whose WAL write or
  // sync failed waits in the queue, and the log never carries a transaction the
  // primary's file may lack (a replica would apply what a reopened primary does not have).
  static Status log_unlogged_written(SingleFileDb& db)
      REQUIRES(db.commits_->commit_mu(), db.log_->file_mu, db.log_->wal_mu, db.log_->header_mu);
};

}  // namespace zentoq
