/*
 * Drives a planned sequence of transactions against an engine while a model tracks what the
 * database should contain. For each transaction, run() first fires the events due at that index,
 * then plans from the model, executes, and advances the model once the engine reports a commit.
 * Two counts bound what a reopen may find: model_.applied is the upper limit and confirmed_ the
 * lower. Successful commits (unless the sync mode is Off), checkpoints, compactions and closes
 * raise confirmed_; open() checks the file against both and can set the model back. Call open()
 * before run().
 */
#include "reliability/runner.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/header/header.h"

namespace zentoq::reliability {

namespace {
// Retries of one transaction after failures that left it out of the engine.
constexpr int kMaxAttempts = 4;
}  // namespace

SingleFileOpenOptions options_for(const Profile& p) {
  SingleFileOpenOptions o;
  o.page_size = 4096;
  o.wal_size = p.wal_size;
  o.sync_mode = p.mode;
  o.group_commit_enabled = p.group_commit;
  o.group_commit_window_ms = p.group_window_ms;
  o.auto_checkpoint = p.auto_checkpoint;
  o.background_checkpoint = p.background;
  o.checkpoint_threshold = 0.5;
  o.mvcc = p.mvcc;
  return o;
}

SingleFileOpenOptions options_for(const Profile& p, const std::string& path) {
  SingleFileOpenOptions o = options_for(p);
  std::vector<uint8_t> page(header::kMinHeaderPage);
  std::ifstream in(path, std::ios::binary);
  // A missing file or one shorter than a header page keeps the profile's WAL size, which is how a
  // new database starts.
  if (!in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()))) return o;
  if (auto h = header::parse_header(page); h && h->page_size == o.page_size)
    o.wal_size = h->wal_page_count * h->page_size;
  return o;
}

uint64_t vacuum_target_bytes(const SingleFileDb& db, const Profile& p) {
  const uint64_t pages = db.header().wal_page_count;
  // The guard keeps the unsigned subtraction from wrapping. With 32 pages of 4096 bytes the target
  // is 30 pages, 122880 bytes; with 13 pages and a minimum of 12 it is 12 pages.
  return std::max(p.min_wal_pages, pages > 2 ? pages - 2 : pages) * db.page_size();
}

Status vacuum_event(SingleFileDb& db, const Profile& p, uint64_t i) {
  // Counts which vacuum this is: with vacuum_every 11, transactions 10, 21 and 32 give 0, 1 and 2,
  // so the first and third shrink. The max avoids dividing by zero.
  const bool shrink = (i / std::max<uint64_t>(1, p.vacuum_every)) % 2 == 0;
  if (!shrink) return db.vacuum(false, std::nullopt);
  // An empty WAL, so that the area can shrink.
  ZQ_TRY(db.checkpoint());
  return db.vacuum(true, vacuum_target_bytes(db, p));
}

Status optimize_event(SingleFileDb& db, uint64_t i) {
  CompressionSettings c;
  // Alternates only when optimize_every is odd: 19 gives transactions 18, 37, 56, but an even
  // period would make every index odd and leave compression off.
  c.enabled = i % 2 == 0;
  c.type = CompressionType::Zstd;
  return db.optimize(c);
}

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

// The starting model counts as fully confirmed, so the first open must find exactly its
// transactions. confirmed_ reads the member model_, as the parameter has been moved from by then.
Runner::Runner(std::string path, Profile profile, Model model, RunnerEvents events, bool tolerate_errors)
    : path_(std::move(path)),
      profile_(std::move(profile)),
      model_(std::move(model)),
      events_(std::move(events)),
      tolerate_(tolerate_errors),
      confirmed_(model_.applied) {}

Runner::~Runner() = default;

void Runner::note_error(const std::string& what, const DbError& e) {
  if (events_.error) events_.error(fmt::format("{} (transaction {}): {}", what, model_.applied, e.to_string()));
}

Status Runner::open() {
  auto db = SingleFileDb::open(path_, options_for(profile_, path_));
  if (!db) {
    note_error("open", db.error());
    return fail(std::move(db).error());
  }
  db_ = std::move(*db);
  const auto last = last_applied(*db_, model_.ns);
  const uint64_t found = last ? *last + 1 : 0;
  // With 5 confirmed and 8 applied, a tolerant runner accepts 5 to 8 found transactions; a strict
  // one accepts only 8.
  if (found < confirmed_ || found > model_.applied || (found != model_.applied && !tolerate_)) {
    auto e = DbError::internal(
        fmt::format("open found {} transactions; {} were confirmed and {} applied", found, confirmed_, model_.applied));
    note_error("open", e);
    return fail(std::move(e));
  }
  if (found != model_.applied) {
    // Transactions that no success confirmed were lost with a failed close: go on from
    // what the file holds.
    ModelCache cache(model_.seed, model_.ns);
    model_ = cache.at(found);
  }
  confirmed_ = found;
  return {};
}

Status Runner::close() {
  if (!db_) return {};
  Status st = SingleFileDb::close(std::move(db_));
  if (!st) {
    // A failed close leaves confirmed_ alone, so the next open can still accept a shorter prefix.
    note_error("close", st.error());
    return st;
  }
  confirmed_ = model_.applied;
  if (events_.durable) events_.durable(model_.applied);
  return {};
}

Status Runner::checkpoint_now(bool background) {
  Status st = background ? db_->background_checkpoint() : db_->checkpoint();
  if (!st) {
    note_error(background ? "background checkpoint" : "checkpoint", st.error());
    return st;
  }
  confirmed_ = model_.applied;
  if (events_.durable) events_.durable(model_.applied);
  return {};
}

Status Runner::compact_now(const std::function<Status()>& op, const char* what) {
  Status st = op();
  if (!st) {
    note_error(what, st.error());
    return st;
  }
  confirmed_ = model_.applied;
  if (events_.durable) events_.durable(model_.applied);
  return {};
}

Status Runner::event(const std::function<Status()>& f) {
  Status st = f();
  if (!st && !tolerate_) return st;
  return {};
}

Status Runner::events_before(uint64_t i) {
  // Fires on the last index of each period: every 7 gives 6, 13, 20. The zero test comes first
  // because a modulo by zero is undefined.
  auto due = [i](uint64_t every) { return every != 0 && i % every == every - 1; };
  if (due(profile_.ghost_every)) {
    ZQ_TRY(event([&]() -> Status {
      Status st = run_ghost_tx(*db_, plan_ghost_tx(model_));
      // No room for it in the WAL: make room, as for a transaction, and skip it.
      if (!st && st.error().kind() == DbErrorKind::WalBufferFull) return checkpoint_now(false);
      if (!st) note_error("rolled-back transaction", st.error());
      return st;
    }));
  }
  if (profile_.explicit_checkpoints) {
    if (due(profile_.checkpoint_every)) ZQ_TRY(event([&] { return checkpoint_now(false); }));
    if (due(profile_.background_every)) ZQ_TRY(event([&] { return checkpoint_now(true); }));
    if (due(profile_.vacuum_every)) {
      ZQ_TRY(event([&] { return compact_now([&] { return vacuum_event(*db_, profile_, i); }, "vacuum"); }));
    }
    if (due(profile_.optimize_every)) {
      ZQ_TRY(event([&] { return compact_now([&] { return optimize_event(*db_, i); }, "optimize"); }));
    }
  }
  if (due(profile_.reopen_every)) {
    ZQ_TRY(event([&] { return close(); }));
    // Drops any handle still held after a tolerated close failure, so that open() starts without
    // one.
    db_.reset();
    // Without an engine nothing else can run: a failed reopen ends the run.
    ZQ_TRY(open());
  }
  return {};
}

Status Runner::run(uint64_t count) {
  for (uint64_t n = 0; n < count; ++n) {
    if (!db_) return fail(DbError::closed());
    const uint64_t i = model_.applied;
    ZQ_TRY(events_before(i));
    // Planned after the events, because a reopen may have set the model back.
    const TxPlan plan = plan_tx(model_);
    for (int attempt = 1;; ++attempt) {
      TxOutcome out = run_tx(*db_, plan);
      // Tested before the status: a commit can take effect and still return an error. The model
      // must then advance, but confirmed_ stays, since a reopen may not find the transaction.
      if (out.committed) {
        model_.apply(plan);
        if (out.status) {
          if (profile_.mode != SyncMode::Off) confirmed_ = model_.applied;
          if (events_.acknowledged) events_.acknowledged(i);
        } else {
          note_error("commit", out.status.error());
          if (!tolerate_) return out.status;
        }
        break;
      }
      const DbError& e = out.status.error();
      // Only the first attempt gets this checkpoint; a WAL that is still full afterwards is
      // handled like any other failure. A strict runner therefore also retries once here.
      if (e.kind() == DbErrorKind::WalBufferFull && attempt == 1) {
        // The WAL is full: make room the way an application would, then retry.
        if (!checkpoint_now(false) && !tolerate_) return out.status;
        continue;
      }
      note_error("transaction", e);
      if (!tolerate_ || attempt >= kMaxAttempts) return out.status;
    }
  }
  return {};
}

}  // namespace zentoq::reliability
