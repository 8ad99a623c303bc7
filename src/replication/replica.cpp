/*
 * Keeps a replica's cursor, the position it has applied in the primary's log, together with the
 * errors and reseed demand that go with it. open() checks the paths and loads the cursor file into
 * state_, which the cursor mutex guards from then on. Changes mostly start from a default
 * ReplicaCursorState and copy over only what must survive, so whatever is not copied is cleared.
 * They all end in replace_state, which writes the file before it touches memory. Moves of the
 * cursor also report the new position to the source sidecar, after the mutex has been released.
 */
#include "replication/replica.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "replication/progress.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace zentoq::replication {

namespace {

// The index in this table is the number read_cursor_field switches on, and for the first seven
// also the slot in the array form. Reordering entries changes how existing array files are read.
constexpr std::array<std::string_view, 8> kCursorFields = {"applied_epoch",
                                                           "applied_log_index",
                                                           "last_error",
                                                           "needs_reseed",
                                                           "transient_missing_attempts",
                                                           "transient_missing_epoch",
                                                           "transient_missing_log_index",
                                                           "log_id"};
// The array form holds the first seven; "log_id" is an extension of the map form.
constexpr size_t kCursorArrayFields = 7;

// On failure `out` keeps its former value and only the error travels on.
template <typename T>
json::Result<void> assign(json::Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Serves both forms, with `i` as the index into kCursorFields. The array loop stops at 6, so the
// default case, log_id, is reached only from the map form.
json::Result<void> read_cursor_field(json::Reader& r, ReplicaCursorState& s, size_t i) {
  switch (i) {
    case 0:
      return assign(r.read_u64(), s.applied_epoch);
    case 1:
      return assign(r.read_u64(), s.applied_log_index);
    case 2: {
      // encode writes null when there is no error, so the next character decides which reader call
      // fits.
      if (r.peek_significant() == 'n') {
        s.last_error.reset();
        return r.read_null("a string");
      }
      auto text = r.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      s.last_error = std::string(*text);
      return {};
    }
    case 3:
      return assign(r.read_bool(), s.needs_reseed);
    case 4:
      return assign(r.read_u32(), s.transient_missing_attempts);
    case 5:
      return assign(r.read_u64(), s.transient_missing_epoch);
    case 6:
      return assign(r.read_u64(), s.transient_missing_log_index);
    default: {
      auto text = r.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      s.log_id = std::string(*text);
      return {};
    }
  }
}

// Both forms of the record, every field optional: a missing key, or a missing trailing
// value of the array form, keeps its default.
json::Result<void> read_cursor(json::Reader& r, ReplicaCursorState& s) {
  if (r.peek_significant() != '[') {
    // The mask is (1 << 8) - 1 = 255, one bit for each of the eight names; a ninth field needs a
    // wider one.
    static constexpr json::RecordShape shape{"ReplicaCursorState", kCursorFields, (uint64_t{1} << 8) - 1,
                                             kCursorArrayFields};
    return json::read_record(r, shape, [&](size_t i) { return read_cursor_field(r, s, i); });
  }
  if (auto e = r.enter_peeked(); !e) return e;
  bool first = true;
  // With [5,12] the first two rounds set applied_epoch to 5 and applied_log_index to 12; the third
  // finds no element and leaves the other five at their defaults.
  for (size_t i = 0; i < kCursorArrayFields; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto e = read_cursor_field(r, s, i); !e) return e;
  }
  return r.end_array();
}

DbError refuse(std::string text) { return DbError::invalid_replication_state(std::move(text)); }

}  // namespace

// ---- cursor file

std::string ReplicaCursorState::encode() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("applied_epoch");
  w.integer(applied_epoch);
  w.name("applied_log_index");
  w.integer(applied_log_index);
  w.name("last_error");
  if (last_error) {
    w.string(*last_error);
  } else {
    w.null();
  }
  w.name("needs_reseed");
  w.boolean(needs_reseed);
  w.name("transient_missing_attempts");
  w.integer(uint64_t{transient_missing_attempts});
  w.name("transient_missing_epoch");
  w.integer(transient_missing_epoch);
  w.name("transient_missing_log_index");
  w.integer(transient_missing_log_index);
  // An unknown log is left out of the file, and decode's default gives the same empty id back.
  if (!log_id.empty()) {
    w.name("log_id");
    w.string(log_id);
  }
  w.end_object();
  return out;
}

Result<ReplicaCursorState> ReplicaCursorState::decode(std::string_view text) {
  json::Reader r(text);
  ReplicaCursorState s;
  auto ok = read_cursor(r, s);
  // Runs only after a good read, so the error reported is the first one met.
  if (ok) ok = r.finish();
  if (!ok) return fail(DbError::serialization("decode replica cursor state failed: " + ok.error().text()));
  return s;
}

Status ReplicaCursorState::store(const std::string& cursor_path, const ReplicaCursorState& state) {
  // A message from the system itself is valid UTF-8; one that is not would make the
  // file unreadable at the next open.
  if (state.last_error && !text::valid_utf8(*state.last_error)) {
    return fail(DbError::serialization("encode replica cursor state failed: last_error is not valid UTF-8"));
  }
  return write_file_atomically(cursor_path, state.encode(), "replica.cursor.before_rename");
}

// ---- open

Result<std::shared_ptr<ReplicaReplication>> ReplicaReplication::open(
    const std::string& db_path, const std::optional<std::string>& sidecar_path,
    const std::optional<std::string>& source_db_path, const std::optional<std::string>& source_sidecar_path) {
  // The constructor is private, out of reach for std::make_shared, hence the plain new.
  std::shared_ptr<ReplicaReplication> r(new ReplicaReplication());
  r->local_sidecar_ = sidecar_path ? *sidecar_path : default_sidecar_path(db_path);
  ZQ_TRY(platform::make_directories(r->local_sidecar_));
  // This id names the replica in the progress reports. It is built from the absolute sidecar path,
  // so a sidecar moved elsewhere reports under a new id.
  r->replica_id_ = utf8_lossy(absolute_path(r->local_sidecar_));
  r->cursor_path_ = join(r->local_sidecar_, kCursorFile);
  // Without a cursor file the state stays at 0:0 with no log id. A file that is there but cannot
  // be read or decoded fails the open instead of silently restarting from 0:0.
  if (platform::file_meta(r->cursor_path_)) {
    ZQ_TRY_ASSIGN(std::string text, platform::read_bounded_file(r->cursor_path_, kCursorMaxBytes, false));
    ZQ_TRY_ASSIGN(r->state_, ReplicaCursorState::decode(text));
  }

  if (!source_db_path) return fail(refuse("replica source db path is not configured"));
  const std::string& source = *source_db_path;
  // The replica's own file does not exist before its first open: a source path that
  // leads to it (a link, a relative form) must be told apart from a missing source.
  if (same_location(db_path, source)) return fail(refuse("replica source db path must differ from replica db path"));
  auto kind = platform::path_kind(source);
  if (!kind || *kind == platform::PathKind::Missing) {
    return fail(refuse(fmt::format("replica source db path does not exist: {}", utf8_lossy(source))));
  }
  if (*kind != platform::PathKind::File) {  // a directory, a FIFO, a device
    return fail(refuse(fmt::format("replica source db path must be a file: {}", utf8_lossy(source))));
  }
  // Compares again with same_path now that the source is known to be an existing file; the check
  // further up had to work before that was known.
  if (same_path(db_path, source)) return fail(refuse("replica source db path must differ from replica db path"));
  r->source_db_ = source;

  std::string source_sidecar = source_sidecar_path ? *source_sidecar_path : default_sidecar_path(source);
  auto sidecar_kind = platform::path_kind(source_sidecar);
  // A sidecar that does not exist is accepted here, as is one whose kind cannot be determined;
  // only something known to be neither missing nor a directory is refused.
  if (sidecar_kind && *sidecar_kind != platform::PathKind::Missing && *sidecar_kind != platform::PathKind::Directory) {
    return fail(refuse(fmt::format("replica source sidecar path must be a directory: {}", utf8_lossy(source_sidecar))));
  }
  if (same_path(source_sidecar, r->local_sidecar_)) {
    return fail(refuse("replica source sidecar path must differ from local sidecar path"));
  }
  r->source_sidecar_ = std::move(source_sidecar);
  return r;
}

// ---- state changes

void ReplicaReplication::keep_reseed_demand(ReplicaCursorState& next) const {
  // The text is carried along with the flag because it says why the reseed is needed; `next` would
  // otherwise start with neither.
  if (!state_.needs_reseed) return;
  next.needs_reseed = true;
  next.last_error = state_.last_error;
}

// The file goes first so that memory never runs ahead of it: after a failed store, later calls
// still build on the state that was last written.
Status ReplicaReplication::replace_state(const ReplicaCursorState& next) {
  ZQ_TRY(ReplicaCursorState::store(cursor_path_, next));
  state_ = next;
  return {};
}

Status ReplicaReplication::advance_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id) {
  return move_cursor(epoch, log_index, log_id, false);
}

Status ReplicaReplication::reseat_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id) {
  return move_cursor(epoch, log_index, log_id, true);
}

// Shared body of both moves. `back` stands for a reseed: it skips the order check and lets a
// reseed demand go.
Status ReplicaReplication::move_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id, bool back) {
  {
    MutexLock lk(cursor_mu_);
    // Pairs compare the epoch first. From 3:40 a move to 4:1 is forward although its index is
    // smaller, while 3:39 is refused. Moving to 3:40 again passes, and is stored and reported
    // again.
    const auto current = std::pair(state_.applied_epoch, state_.applied_log_index);
    if (!back && current > std::pair(epoch, log_index)) {
      return fail(refuse(fmt::format("attempted to move replica cursor backwards: {}:{} -> {}:{}", current.first,
                                     current.second, epoch, log_index)));
    }
    // Starting from defaults drops the miss counters, so misses before a successful move do not
    // add to those after it.
    ReplicaCursorState next;
    next.applied_epoch = epoch;
    next.applied_log_index = log_index;
    next.log_id = log_id.empty() ? state_.log_id : std::string(log_id);
    // Only a reseed (which sets the cursor where its copy of the graph stands) ends a
    // reseed demand.
    if (!back) keep_reseed_demand(next);
    ZQ_TRY(replace_state(next));
  }
  // A stop at this point leaves the cursor stored but not yet reported; the next successful move
  // reports its own position.
  platform::crash_point("replica.cursor.after_store");
  if (!source_sidecar_) return {};
  // Reports the arguments rather than state_, which another thread may have changed since the
  // mutex was released.
  return ReplicaProgressEnvelope::record_progress(*source_sidecar_, replica_id_, epoch, log_index);
}

Status ReplicaReplication::clear_error_state() {
  MutexLock lk(cursor_mu_);
  // Under a reseed demand nothing is cleared, not even last_error, which explains the demand.
  if (state_.clean() || state_.needs_reseed) return {};
  ReplicaCursorState next;
  next.applied_epoch = state_.applied_epoch;
  next.applied_log_index = state_.applied_log_index;
  next.log_id = state_.log_id;
  return replace_state(next);
}

Status ReplicaReplication::record_error(std::string message, bool needs_reseed) {
  MutexLock lk(cursor_mu_);
  // The miss counters are not copied, so an error recorded between two misses makes the count
  // start again at one.
  ReplicaCursorState next;
  next.applied_epoch = state_.applied_epoch;
  next.applied_log_index = state_.applied_log_index;
  next.log_id = state_.log_id;
  next.last_error = std::move(message);
  next.needs_reseed = needs_reseed || state_.needs_reseed;
  return replace_state(next);
}

Status ReplicaReplication::match_database(const std::optional<record::ReplicaPosition>& held) {
  if (!held) return {};
  MutexLock lk(cursor_mu_);
  const auto cursor = std::pair(state_.applied_epoch, state_.applied_log_index);
  const auto committed = std::pair(held->epoch, held->log_index);
  // Logs count as different only when both ids are known. If either is empty, the positions alone
  // decide.
  const bool other_log = !state_.log_id.empty() && !held->log_id.empty() && state_.log_id != held->log_id;
  if (!other_log && cursor <= committed) {
    // An equal position may still need a write: a cursor at 3:40 without a log id, against a
    // database at 3:40 in a known log, takes over that id.
    if (cursor == committed && (held->log_id.empty() || state_.log_id == held->log_id)) return {};
    // Copies the whole state, unlike the other changes, so that the error, a reseed demand and the
    // miss counters survive the move up.
    ReplicaCursorState next = state_;
    next.applied_epoch = held->epoch;
    next.applied_log_index = held->log_index;
    if (!held->log_id.empty()) next.log_id = held->log_id;
    return replace_state(next);
  }
  std::string message =
      other_log
          ? fmt::format(
                "replica needs reseed: {} counts applied log {}:{} in the primary's log {}, but the replica "
                "database holds log {} up to {}:{}",
                cursor_path_, cursor.first, cursor.second, state_.log_id, held->log_id, held->epoch, held->log_index)
          : fmt::format(
                "replica needs reseed: {} says applied log {}:{}, but the replica database holds the "
                "primary's log only up to {}:{}",
                cursor_path_, cursor.first, cursor.second, held->epoch, held->log_index);
  // The message contains both positions, so equal text means the same finding. A demand recorded
  // for another reason gets this message instead.
  if (state_.needs_reseed && state_.last_error == message) return {};
  ReplicaCursorState next;
  // Keeps the cursor's own position, not the database's, so the mismatch stays visible to the next
  // comparison.
  next.applied_epoch = state_.applied_epoch;
  next.applied_log_index = state_.applied_log_index;
  next.log_id = state_.log_id;
  next.last_error = std::move(message);
  next.needs_reseed = true;
  // Returns success once the demand is stored; callers learn of the reseed from the state, not
  // from this result.
  return replace_state(next);
}

DbError ReplicaReplication::record_missing_frames(uint64_t epoch, uint64_t log_index, std::string_view detail) {
  MutexLock lk(cursor_mu_);
  // Only a miss at the very same position continues the count; a miss elsewhere starts at one.
  const bool same_position = state_.transient_missing_epoch == epoch && state_.transient_missing_log_index == log_index;
  const uint32_t count = same_position ? state_.transient_missing_attempts : 0;
  // The stored count comes from a file and can be any 32-bit value. Holding it at the maximum
  // avoids a wrap to 0, which would begin the retries anew.
  const uint32_t n = count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
  ReplicaCursorState next;
  next.applied_epoch = state_.applied_epoch;
  next.applied_log_index = state_.applied_log_index;
  next.log_id = state_.log_id;
  // With the limit at 8, misses one to seven are stored as transient. The eighth makes n = 8,
  // fails this test and demands a reseed, with the counters back at their defaults.
  if (n < kTransientMissingRetryLimit) {
    next.last_error = fmt::format("replica missing frames after {}:{} ({}); transient retry {}/{}", epoch, log_index,
                                  detail, n, kTransientMissingRetryLimit);
    next.transient_missing_attempts = n;
    next.transient_missing_epoch = epoch;
    next.transient_missing_log_index = log_index;
  } else {
    next.last_error = fmt::format("replica needs reseed: {}", detail);
    next.needs_reseed = true;
  }
  // A demand made earlier survives a miss that is itself still within the retries.
  next.needs_reseed = next.needs_reseed || state_.needs_reseed;
  // If the store fails, neither the count nor the demand was kept, so that failure is returned in
  // place of the miss.
  if (auto stored = replace_state(next); !stored) return stored.error();
  // Both branches above set last_error, so it holds a value here.
  return refuse(*next.last_error);
}

ReplicaCursorState ReplicaReplication::cursor() const {
  MutexLock lk(cursor_mu_);
  return state_;
}

ReplicaReplicationStatus ReplicaReplication::status() const {
  ReplicaReplicationStatus s;
  s.source_db_path = source_db_;
  s.source_sidecar_path = source_sidecar_;
  // The paths above are set only in open() and need no lock; the position and error fields are
  // copied under one lock so that they belong together.
  MutexLock lk(cursor_mu_);
  s.applied_epoch = state_.applied_epoch;
  s.applied_log_index = state_.applied_log_index;
  s.last_error = state_.last_error;
  s.needs_reseed = state_.needs_reseed;
  return s;
}

}  // namespace zentoq::replication
