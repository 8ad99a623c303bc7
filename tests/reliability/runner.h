// Runs the workload against an open engine: transactions in order, with the events
// between them that a database lives through (rolled-back transactions, foreground and
// background checkpoints, close and reopen). Used by the crash child and in-process by
// the I/O-fault and damage campaigns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/single_file/single_file_db.h"
#include "reliability/workload.h"

namespace zentoq::reliability {

// One configuration of the engine and of the events the workload adds.
struct Profile {
  std::string name;
  SyncMode mode = SyncMode::Full;
  bool group_commit = false;
  uint64_t group_window_ms = 0;
  // Threads committing at once, each its own workload in its own namespace. With more
  // than one the workload has no reopen events and the blocking checkpoint may be
  // refused while another thread's transaction is open.
  uint32_t threads = 1;
  bool mvcc = false;  // bulk transactions then run as ordinary ones
  bool auto_checkpoint = false;
  bool background = false;  // automatic checkpoints run in the background variant
  bool explicit_checkpoints = true;
  uint64_t wal_size = 128 * 1024;
  // Every n-th transaction is preceded by the event (0 = never).
  uint64_t ghost_every = 7;
  uint64_t checkpoint_every = 13;
  uint64_t background_every = 17;
  uint64_t reopen_every = 29;
  // Vacuum (every other one after a checkpoint, shrinking the WAL area by a few pages
  // down to `min_wal_pages`; the others move the image only) and optimize (raw and zstd
  // in turn).
  uint64_t vacuum_every = 11;
  uint64_t optimize_every = 19;
  uint64_t min_wal_pages = 12;
};

SingleFileOpenOptions options_for(const Profile& p);
// The same with the WAL size that page 0 of the file at `path` names, when it has one:
// a vacuum may have shrunk the WAL area, and a file opens only with its own WAL size.
SingleFileOpenOptions options_for(const Profile& p, const std::string& path);

// The WAL size a workload's vacuum shrinks to: two pages less, down to min_wal_pages.
uint64_t vacuum_target_bytes(const SingleFileDb& db, const Profile& p);
// Runs the vacuum or optimize event of transaction `i` of a workload on `db`.
Status vacuum_event(SingleFileDb& db, const Profile& p, uint64_t i);
Status optimize_event(SingleFileDb& db, uint64_t i);
// For test names and messages.
void PrintTo(const Profile& p, std::ostream* os);

// What the runner tells its owner, in order, before it goes on.
struct RunnerEvents {
  std::function<void(uint64_t index)> acknowledged;    // commit of transaction `index` returned success
  std::function<void(uint64_t applied)> durable;       // checkpoint or close succeeded with `applied` transactions in
  std::function<void(const std::string& what)> error;  // an engine call failed
};

class Runner {
 public:
  Runner(std::string path, Profile profile, Model model, RunnerEvents events, bool tolerate_errors);
  ~Runner();

  Status open();
  // Runs up to `count` transactions with their events. Without tolerate_errors the first
  // error ends the run; with it, a failed transaction is retried a few times and a
  // failed event is skipped.
  Status run(uint64_t count);
  // Closes the engine (also after errors); the runner can open again afterwards.
  Status close();

  const Model& model() const { return model_; }
  // The open engine, or null.
  SingleFileDb* engine() const { return db_.get(); }
  // Lowest prefix length a reopen must find: every transaction before it was confirmed
  // by an acknowledged commit (unless the sync mode is Off) or a checkpoint or close.
  uint64_t confirmed() const { return confirmed_; }

 private:
  // Runs an event; with tolerate_errors its failure (already noted) does not end the run.
  Status event(const std::function<Status()>& f);
  Status events_before(uint64_t i);
  Status checkpoint_now(bool background);
  // Runs a vacuum or optimize; its success makes every applied transaction durable.
  Status compact_now(const std::function<Status()>& op, const char* what);
  void note_error(const std::string& what, const DbError& e);

  std::string path_;
  Profile profile_;
  Model model_;
  RunnerEvents events_;
  bool tolerate_;
  std::unique_ptr<SingleFileDb> db_;
  uint64_t confirmed_ = 0;
};

}  // namespace zentoq::reliability
