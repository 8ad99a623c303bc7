#include "replication/primary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "replication/paths.h"
#include "util/checksum.h"
#include "util/saturating.h"

namespace zentoq::replication {

namespace {

bool is_truncation(const DbError& e) {
  return e.kind() == DbErrorKind::InvalidWal && e.text().starts_with("truncated replication segment");
}

// A damaged frame's error with the segment file and the frame's offset in its text, so
// that it says which file to look at (kinds whose text is fixed are kept as they are).
DbError in_segment(const DbError& e, const std::string& path, uint64_t at) {
  if (e.kind() != DbErrorKind::InvalidWal) return e;
  return DbError::invalid_wal(fmt::format("{} (replication segment {}, frame at byte {})", e.text(), path, at));
}

// Reads the active segment to its end. Returns the last whole frame (if any) and the
// end of the last whole frame; a torn last frame, or a tail of zero bytes, is reported
// in `torn`, any other damage is the error.
struct ScanResult {
  std::optional<ReplicationFrame> last;
  uint64_t good_end = 0;
  std::optional<DbError> torn;
};

// The frame header's epoch and log index lie outside the payload checksum, and the
// open-time repair raises the manifest's head to the last frame's index: so every whole
// frame must carry its predecessor's epoch and the next index, and a first frame of the
// manifest's epoch the segment's start index, else a damaged header would hand out
// indexes out of sequence from then on. Such a frame is damage, not a torn tail.
Result<ScanResult> scan_segment(const std::string& path, uint64_t segment_id, uint64_t epoch, uint64_t start,
                                uint64_t recorded) {
  ScanResult out;
  ZQ_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(path));
  for (;;) {
    const uint64_t at = reader.offset();
    auto f = ReplicationFrame::read(reader);
    if (!f) {
      // Bytes the manifest records hold whole frames (they reached the file before it
      // was stored): damage there is refused at once, however long the file is.
      if (at < recorded) return fail(in_segment(f.error(), path, at));
      // Past them, space the file system extended without the frame's bytes ever landing
      // (a crash after the size reached the disk and before the data did) is a torn
      // tail: all zero bytes. No frame starts with a zero byte, since each begins with
      // its magic, so such a tail holds no frame.
      if (!is_truncation(f.error())) {
        ZQ_TRY_ASSIGN(bool zeros, platform::zeros_from(path, at));
        if (!zeros) return fail(in_segment(f.error(), path, at));
      }
      out.torn = f.error();
      return out;
    }
    if (!*f) return out;
    const uint64_t want_epoch = out.last ? out.last->epoch : (*f)->epoch;
    const std::optional<uint64_t> want_index =
        out.last ? std::optional<uint64_t>(saturating_add(out.last->log_index, 1))
                 : ((*f)->epoch == epoch ? std::optional<uint64_t>(start) : std::nullopt);
    if ((*f)->epoch != want_epoch || (want_index && (*f)->log_index != *want_index)) {
      return fail(DbError::invalid_replication_state(
          fmt::format("replication frame out of sequence in segment {} at byte {}: epoch {} log index {}, "
                      "expected epoch {} log index {}",
                      segment_id, at, (*f)->epoch, (*f)->log_index, want_epoch, want_index.value_or((*f)->log_index))));
    }
    out.last = std::move(**f);
    out.good_end = reader.offset();
  }
}

DbError not_the_log(const std::string& manifest_path, const std::string& sidecar, std::string_view problem) {
  return DbError::invalid_replication_state(
      fmt::format("replication manifest {} {}, so it does not describe the log in {}: restore the sidecar's "
                  "manifest.json, or move the sidecar directory aside to start a new log (replicas then need a reseed)",
                  manifest_path, problem, sidecar));
}

// The lowest id of a segment file in the sidecar that holds bytes, among those above
// `after` (all of them when there is none).
Result<std::optional<uint64_t>> segment_with_frames(const std::string& sidecar, std::optional<uint64_t> after) {
  ZQ_TRY_ASSIGN(std::vector<std::string> names, platform::list_directory(sidecar));
  std::optional<uint64_t> found;
  for (const std::string& name : names) {
    const std::optional<uint64_t> id = segment_id_of_file_name(name);
    if (!id || (after && *id <= *after) || (found && *id >= *found)) continue;
    ZQ_TRY_ASSIGN(uint64_t len, platform::file_len_or_zero(join(sidecar, name)));
    if (len > 0) found = id;
  }
  return found;
}

// What a manifest must satisfy before a primary appends after it: what
// ReplicationManifest::log_fault checks, and agreement with the segment files present. A
// manifest edited, replaced by an older copy, or damaged with a valid checksum fails here
// rather than make the primary hand out an index a second time.
Status check_manifest(const ReplicationManifest& m, const std::string& mpath, const std::string& sidecar) {
  if (std::optional<std::string> problem = m.log_fault()) return fail(not_the_log(mpath, sidecar, *problem));
  // A roll creates the next segment's file before the manifest names it, so an empty
  // one may lie beyond the active segment; one holding frames means the manifest is
  // older than the log.
  ZQ_TRY_ASSIGN(std::optional<uint64_t> beyond, segment_with_frames(sidecar, m.active_segment_id));
  if (beyond) {
    return fail(not_the_log(
        mpath, sidecar,
        fmt::format("names segment {} active, but segment {} exists beyond it", m.active_segment_id, *beyond)));
  }
  return {};
}

// Lets `db` append to the log that `m` describes, recording it there; true when the
// record changed. A log belongs to the file that first opened it as primary, and that
// file is known by its device and inode (kept by a rename, a symbolic link or a relative
// path) or by its canonical path (kept by a file the engine puts in its place, such as
// a restored backup, and by a device renumbered at a remount); the record follows it.
// Any other file's commits would be frames of another graph under the same log id.
Result<bool> bind_database(ReplicationManifest& m, const DatabaseFileId& db, const std::string& sidecar) {
  if (m.database && m.database->path != db.path && (m.database->device != db.device || m.database->inode != db.inode)) {
    return fail(DbError::invalid_replication_state(fmt::format(
        "replication sidecar {} belongs to the database file {}, not to {}: open that file as primary, or give this "
        "database a replication_sidecar_path of its own",
        sidecar, m.database->path, db.path)));
  }
  if (m.database == db) return false;
  m.database = db;
  return true;
}

// The newest frame of the segments listed before the active one: the last frame of the
// newest one that holds any. Nothing when none does, or when one cannot be read (the
// replicas meet that damage themselves; it is no reason to refuse the primary).
std::optional<ReplicationFrame> newest_listed_frame(const ReplicationManifest& m, const std::string& sidecar) {
  for (auto s = m.segments.rbegin(); s != m.segments.rend(); ++s) {
    if (s->id == m.active_segment_id || s->end_log_index < s->start_log_index) continue;
    auto reader = SegmentReader::open(join(sidecar, segment_file_name(s->id)));
    if (!reader) return std::nullopt;
    std::optional<ReplicationFrame> last;
    for (;;) {
      auto f = ReplicationFrame::read(*reader);
      if (!f) return std::nullopt;
      if (!*f) break;
      last = std::move(**f);
    }
    if (last) return last;
  }
  return std::nullopt;
}

// A log whose newest frame (`active_last`, the active segment's last one, or else the
// newest of the segments before it) carries a transaction id the file has not handed
// out yet holds commits the file never made: see PrimaryOptions::next_tx_id.
Status check_file_not_behind_log(const ReplicationFrame* active_last, const ReplicationManifest& m,
                                 const std::string& sidecar, const std::string& db_path, uint64_t next_tx_id) {
  std::optional<ReplicationFrame> listed;
  if (!active_last) {
    listed = newest_listed_frame(m, sidecar);
    if (listed) active_last = &*listed;
  }
  if (!active_last || active_last->payload.size() < kCommitPayloadHeaderBytes) return {};
  const uint64_t tx_id = CommitPayloadHeader::decode(active_last->payload).tx_id;
  if (tx_id < next_tx_id) return {};
  return fail(DbError::invalid_replication_state(fmt::format(
      "replication sidecar {} logs transaction {} at log index {}:{}, but the database file {} has handed out "
      "transaction ids only below {}: the file is older than its log (restored from an older copy, or created "
      "anew), and its commits would follow frames it does not hold; open the file that wrote the log, or move the "
      "sidecar directory aside to start a new log (replicas then need a reseed)",
      sidecar, tx_id, active_last->epoch, active_last->log_index, db_path, next_tx_id)));
}

}  // namespace

Result<DatabaseFileId> database_file_id(const std::string& db_path) {
  DatabaseFileId id;
  ZQ_TRY_ASSIGN(const std::string canonical, platform::canonical_path(db_path));
  ZQ_TRY_ASSIGN(platform::FileInfo info, platform::file_info(canonical));
  // The path is recorded in the manifest, whose JSON holds UTF-8 text only: a name that
  // is not would make the manifest unreadable at the next open. It is kept as text with
  // invalid sequences replaced, the same at every open, so it still compares equal.
  id.path = utf8_lossy(canonical);
  id.device = info.device;
  id.inode = info.inode;
  return id;
}

std::string PrimaryReplication::manifest_path() const { return join(sidecar_, kManifestFile); }
std::string PrimaryReplication::segment_path(uint64_t id) const { return join(sidecar_, segment_file_name(id)); }

DbError PrimaryReplication::fenced_error() {
  failures_.fetch_add(1, std::memory_order_relaxed);
  return DbError::invalid_replication_state("stale primary is fenced for writes");
}

Result<std::unique_ptr<PrimaryReplication>> PrimaryReplication::open(const std::string& db_path,
                                                                     const PrimaryOptions& o) {
  std::unique_ptr<PrimaryReplication> p(new PrimaryReplication);
  p->sidecar_ = o.sidecar_path ? *o.sidecar_path : default_sidecar_path(db_path);
  if (o.segment_max_bytes) p->segment_max_bytes_ = std::max<uint64_t>(1, *o.segment_max_bytes);
  if (o.retention_min_entries) p->retention_min_entries_ = *o.retention_min_entries;
  if (o.retention_min_ms) p->retention_min_ = std::chrono::milliseconds(*o.retention_min_ms);
  p->sync_ = o.sync;
  p->owner_ = ::getpid();
  p->id_ = primary::next_primary_id();

  ZQ_TRY(platform::make_directories(p->sidecar_));
  ZQ_TRY_ASSIGN(p->lock_, acquire_primary_lock(p->sidecar_));

  const std::string mpath = p->manifest_path();
  ReplicationManifest m;
  bool store_again = false;
  if (!platform::file_meta(mpath)) {
    // Segment files without a manifest are a log whose description is lost: starting a
    // new one over them would hand out their indexes again to other transactions.
    ZQ_TRY_ASSIGN(std::optional<uint64_t> orphan, segment_with_frames(p->sidecar_, std::nullopt));
    if (orphan) {
      return fail(DbError::invalid_replication_state(fmt::format(
          "replication sidecar {} holds segment files but no manifest.json: restore its manifest.json, or move the "
          "sidecar directory aside to start a new log (replicas then need a reseed)",
          p->sidecar_)));
    }
    m = ReplicationManifest::fresh();
    m.database = o.database;
    ZQ_TRY(ReplicationManifest::store(mpath, m));
    p->created_ = true;
  } else {
    ZQ_TRY_ASSIGN(m, ReplicationManifest::load(mpath));
    // A sidecar written before logs had ids gets one now; replicas adopt it.
    if (m.log_id.empty()) {
      m.log_id = ReplicationManifest::new_log_id();
      store_again = true;
    }
    if (o.database) {
      ZQ_TRY_ASSIGN(bool rebound, bind_database(m, *o.database, p->sidecar_));
      store_again = store_again || rebound;
    }
  }
  // Checked before the active segment's entry is added: writers always list it, and
  // only an edit leaves a list without it (the frames of the last segment listed would
  // then be passed over).
  ZQ_TRY(check_manifest(m, mpath, p->sidecar_));
  m.ensure_active_entry();

  // Repair: a manifest that lags behind its active segment (a crash, or a close in a
  // relaxed mode) is raised to the segment's last frame; an incomplete last frame is cut
  // off unless the manifest records those bytes.
  const std::string seg = p->segment_path(m.active_segment_id);
  const bool segment_exists = platform::file_meta(seg).has_value();
  if (const SegmentMeta* listed = m.active_entry();
      listed->end_log_index >= listed->start_log_index && !segment_exists) {
    return fail(not_the_log(mpath, p->sidecar_,
                            fmt::format("lists log indexes {}..{} in segment {}, whose file is missing",
                                        listed->start_log_index, listed->end_log_index, m.active_segment_id)));
  }
  ScanResult scan;
  if (segment_exists) {
    ZQ_TRY_ASSIGN(scan, scan_segment(seg, m.active_segment_id, m.epoch, m.active_entry()->start_log_index,
                                     m.active_entry()->size_bytes));
  }
  if (o.next_tx_id) {
    ZQ_TRY(check_file_not_behind_log(scan.last ? &*scan.last : nullptr, m, p->sidecar_, db_path, *o.next_tx_id));
  }
  if (segment_exists) {
    ZQ_TRY_ASSIGN(uint64_t len, platform::file_len_or_zero(seg));
    if (scan.good_end < len) {
      const SegmentMeta* entry = m.active_entry();
      if (entry->size_bytes > scan.good_end) {
        return fail(scan.torn ? *scan.torn : frame_truncated_error(m.active_segment_id, scan.good_end));
      }
      platform::crash_point("replication.open.before_tail_cut");
      ZQ_TRY_ASSIGN(platform::File f, platform::File::open(seg, platform::OpenMode::ReadWrite));
      ZQ_TRY(f.truncate(scan.good_end));
      ZQ_TRY(f.sync_data());
      fmt::print(stderr, "zentoq: warning: removed an incomplete replication frame ({} bytes) at the end of {}\n",
                 len - scan.good_end, seg);
      std::fflush(stderr);
    }
    if (scan.last && scan.last->epoch > m.epoch) {
      return fail(not_the_log(
          mpath, p->sidecar_,
          fmt::format("is in epoch {}, but its active segment holds frames of epoch {}", m.epoch, scan.last->epoch)));
    }
    const SegmentMeta* listed = m.active_entry();
    if (listed->end_log_index >= listed->start_log_index &&
        (!scan.last || (scan.last->epoch == m.epoch && scan.last->log_index < listed->end_log_index))) {
      return fail(
          not_the_log(mpath, p->sidecar_,
                      fmt::format("lists log indexes {}..{} in segment {}, which holds {}", listed->start_log_index,
                                  listed->end_log_index, m.active_segment_id,
                                  scan.last ? fmt::format("frames only up to log index {}", scan.last->log_index)
                                            : std::string("no frame"))));
    }
    if (scan.last && scan.last->epoch == m.epoch && scan.last->log_index > m.head_log_index) {
      m.head_log_index = scan.last->log_index;
      SegmentMeta* entry = m.active_entry();
      if (entry->end_log_index < m.head_log_index) entry->end_log_index = m.head_log_index;
      if (entry->start_log_index > entry->end_log_index) entry->start_log_index = entry->end_log_index;
      ZQ_TRY_ASSIGN(entry->size_bytes, platform::file_len_or_zero(seg));
      platform::crash_point("replication.open.before_manifest_repair");
      ZQ_TRY(ReplicationManifest::store(mpath, m));
      store_again = false;
    }
  }
  if (store_again) ZQ_TRY(ReplicationManifest::store(mpath, m));
  ZQ_TRY_ASSIGN(p->active_size_, platform::file_len_or_zero(seg));
  ZQ_TRY_ASSIGN(SegmentLogStore store, p->open_store(seg));
  p->store_.emplace(std::move(store));
  ZQ_TRY_ASSIGN(FileStamp stamp, FileStamp::read(mpath));
  p->stamp_ = stamp;
  if (auto progress = ReplicaProgressEnvelope::load_advice(p->sidecar_)) {
    p->progress_ = std::move(*progress);
  } else {
    p->warn_progress(progress.error());
  }
  p->sidecar_mutex_ = primary::sidecar_lock_for(p->sidecar_);
  p->fence_ = primary::epoch_fence_for(p->sidecar_, m.epoch);
  p->seen_manifest_stores_ = p->fence_->manifest_stores.load(std::memory_order_acquire);
  p->seen_appender_ = p->fence_->last_appender.load(std::memory_order_acquire);
  p->manifest_ = std::move(m);
  return p;
}

void PrimaryReplication::warn_progress(const DbError& why) {
  if (progress_warned_) return;
  progress_warned_ = true;
  std::fputs(fmt::format("Warning: Ignoring the replica progress file {} ({}); the next replica reports start a "
                         "fresh one\n",
                         join(sidecar_, kProgressFile), why.to_string())
                 .c_str(),
             stderr);
}

PrimaryReplication::~PrimaryReplication() {
  // Queued frames go to the file (a failure is ignored); the manifest is not stored. A
  // copy inherited across fork() writes nothing: its frames are the parent's.
  if (store_ && ::getpid() != owner_) store_->abandon();
  if (sidecar_mutex_) {
    MutexLock side(*sidecar_mutex_);
    MutexLock st(state_);
    store_.reset();
  }
}

Status PrimaryReplication::precheck(uint64_t batch_len) {
  if (batch_len >= (uint64_t{1} << 32)) {
    return fail(DbError::invalid_replication_state(fmt::format("replication commit payload too large: {}", batch_len)));
  }
  const uint64_t payload_len = kCommitPayloadHeaderBytes + batch_len;
  if (payload_len > kMaxFramePayloadBytes) {
    attempts_.fetch_add(1, std::memory_order_relaxed);
    failures_.fetch_add(1, std::memory_order_relaxed);
    return fail(DbError::invalid_replication_state(fmt::format("frame payload too large: {} bytes", payload_len)));
  }
  MutexLock st(state_);
  if (fence_->epoch.load(std::memory_order_acquire) > manifest_.epoch) fenced_ = true;
  if (fenced_) {
    attempts_.fetch_add(1, std::memory_order_relaxed);
    return fail(fenced_error());
  }
  return {};
}

Status PrimaryReplication::reopen_store(uint64_t segment_id) {
  ZQ_TRY_ASSIGN(SegmentLogStore s, open_store(segment_path(segment_id)));
  store_ = std::move(s);  // the old store writes its queue to the old file
  ZQ_TRY_ASSIGN(active_size_, platform::file_len_or_zero(segment_path(segment_id)));
  return {};
}

Status PrimaryReplication::persist(const ReplicationManifest& next, bool* landed) {
  if (landed) *landed = false;
  const std::string mpath = manifest_path();
  Status stored;
  try {
    stored = ReplicationManifest::store(mpath, next);
  } catch (const std::bad_alloc&) {
    // No memory part way, also after the rename: whether the file holds `next` is read
    // back as after any other failure.
    stored = fail(DbError::internal("out of memory storing the replication manifest"));
  }
  bool in_place = bool(stored);
  if (!stored) {
    auto on_disk = ReplicationManifest::load(mpath);
    in_place = on_disk && *on_disk == next;
  }
  if (in_place) {
    seen_manifest_stores_ = fence_->manifest_stores.fetch_add(1, std::memory_order_acq_rel) + 1;
    // This primary's own store: a later manifest check must not take it for another
    // writer's.
    if (auto stamp = FileStamp::read(mpath)) stamp_ = *stamp;
  }
  if (landed) *landed = in_place;
  return stored;
}

Result<bool> PrimaryReplication::refresh_from_manifest(bool force) {
  const std::string mpath = manifest_path();
  ZQ_TRY_ASSIGN(FileStamp s, FileStamp::read(mpath));
  if (!force && stamp_ && *stamp_ == s) return false;
  const uint64_t stores = fence_->manifest_stores.load(std::memory_order_acquire);
  ZQ_TRY_ASSIGN(ReplicationManifest loaded, ReplicationManifest::load(mpath));
  loaded.ensure_active_entry();
  stamp_ = s;
  seen_manifest_stores_ = stores;
  const uint64_t prev_active = manifest_.active_segment_id;
  if (loaded.log_id != manifest_.log_id) {
    // manifest.json now describes another log (the sidecar replaced, or its manifest
    // swapped): appending on would write this log's indexes into it. Only a reopen, which
    // checks the sidecar as a whole, may continue.
    fenced_ = true;
    return true;
  }
  if (loaded.epoch != manifest_.epoch) {
    fenced_ = true;
    manifest_ = std::move(loaded);
    fence_->epoch.store(manifest_.epoch, std::memory_order_release);
    if (manifest_.active_segment_id != prev_active) ZQ_TRY(reopen_store(manifest_.active_segment_id));
    return true;
  }
  if (sync_ == LogSync::Full) {
    // Frames this primary logged but could not describe in manifest.json (a failed
    // store) keep their indexes: a manifest that lags behind them is not taken over.
    if (loaded.active_segment_id == prev_active && loaded.head_log_index < manifest_.head_log_index) {
      loaded.head_log_index = manifest_.head_log_index;
      if (SegmentMeta* e = loaded.active_entry()) *e = *manifest_.active_entry();
    } else if (loaded.head_log_index < manifest_.head_log_index) {
      // Another writer only ever stores a head at or above this one's; a manifest that
      // lags behind it in another active segment is an older copy put in place, and
      // following it would hand out this log's indexes again. Only a reopen, which checks
      // the sidecar as a whole, may continue.
      fenced_ = true;
      return true;
    }
    manifest_ = std::move(loaded);
    if (manifest_.active_segment_id != prev_active) ZQ_TRY(reopen_store(manifest_.active_segment_id));
    return false;
  }
  if (loaded.active_segment_id == prev_active) {
    if (loaded.retained_floor > manifest_.retained_floor) manifest_.retained_floor = loaded.retained_floor;
    return false;
  }
  fenced_ = true;
  manifest_ = std::move(loaded);
  fence_->epoch.store(manifest_.epoch, std::memory_order_release);
  ZQ_TRY(reopen_store(manifest_.active_segment_id));
  return false;
}

Result<SegmentLogStore> PrimaryReplication::open_store(const std::string& path) {
  ZQ_TRY_ASSIGN(SegmentLogStore s, SegmentLogStore::open_rolled(path, capacity()));
  s.set_before_write(before_write_);
  return s;
}

void PrimaryReplication::set_before_segment_write(std::function<Status()> hook) {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  before_write_ = std::move(hook);
  if (store_) store_->set_before_write(before_write_);
}

void PrimaryReplication::abandon_queue() {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  if (store_) store_->abandon();
}

Result<CommitToken> PrimaryReplication::append_commit(uint64_t tx_id, std::vector<uint8_t>&& batch, bool* queued) {
  bool in_store = false;
  try {
    auto appended = append_frame(tx_id, std::move(batch), &in_store);
    if (queued) *queued = in_store;
    return appended;
  } catch (const std::bad_alloc&) {
    // The frame keeps its index once it is in the store (the head moved past it first).
    if (queued) *queued = in_store;
    failures_.fetch_add(1, std::memory_order_relaxed);
    return fail(DbError::internal("out of memory appending to the replication log"));
  }
}

Result<CommitToken> PrimaryReplication::append_frame(uint64_t tx_id, std::vector<uint8_t>&& batch, bool* queued) {
  *queued = false;
  if (batch.size() >= (uint64_t{1} << 32)) {
    return fail(
        DbError::invalid_replication_state(fmt::format("replication commit payload too large: {}", batch.size())));
  }
  const auto head = encode_commit_payload_header(tx_id, static_cast<uint32_t>(batch.size()));
  attempts_.fetch_add(1, std::memory_order_relaxed);
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  const auto failed = [&](DbError e) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return fail(std::move(e));
  };
  // A primary inherited across fork() belongs to the parent, which may still append.
  if (::getpid() != owner_) {
    return failed(DbError::invalid_replication_state(
        "replication primary belongs to the process that opened it; reopen the database in this process"));
  }
  if (fence_->epoch.load(std::memory_order_acquire) > manifest_.epoch) fenced_ = true;
  // Relaxed modes do not reread the manifest before each append, so another primary of
  // this process appending on the sidecar would reuse our indexes: that makes us stale.
  if (sync_ == LogSync::Relaxed) {
    const uint64_t last = fence_->last_appender.load(std::memory_order_acquire);
    if (last != seen_appender_ && last != id_) fenced_ = true;
  }
  if (fenced_) return fail(fenced_error());

  const uint64_t c = since_check_;
  const bool other_stored =
      sync_ == LogSync::Full && fence_->manifest_stores.load(std::memory_order_acquire) != seen_manifest_stores_;
  if (c >= interval() - 1 || other_stored) {
    ZQ_TRY_ASSIGN(bool newer, refresh_from_manifest(other_stored));
    since_check_ = 0;
    if (newer || fenced_) return fail(fenced_error());
  }
  if (!store_ || !store_->writable()) {
    return failed(DbError::invalid_replication_state("cannot append to read-only segment log store"));
  }
  if (manifest_.head_log_index == UINT64_MAX) {
    return failed(DbError::invalid_replication_state("replication log has no log index left to hand out"));
  }
  const uint64_t epoch = manifest_.epoch;
  const uint64_t index = manifest_.head_log_index + 1;
  const uint64_t payload_len = kCommitPayloadHeaderBytes + batch.size();
  if (payload_len > kMaxFramePayloadBytes) {
    return failed(DbError::invalid_replication_state(fmt::format("frame payload too large: {} bytes", payload_len)));
  }
  ReplicationFrameHeader h;
  h.epoch = epoch;
  h.log_index = index;
  h.payload_len = static_cast<uint32_t>(payload_len);
  if (sync_ == LogSync::Full) {
    Crc32 crc;
    crc.update(head);
    crc.update(batch);
    h.flags = kFlagChecksum;
    h.payload_crc32 = crc.value();
  } else {
    h.flags = kFlagNoChecksum;
  }
  auto appended = store_->append(h.encode(), head, std::move(batch));
  *queued = true;
  // The frame is in the file or queued from here on: it owns this index even when a
  // later step fails.
  active_size_ = saturating_add(active_size_, kFrameHeaderBytes + payload_len);
  manifest_.head_log_index = index;
  manifest_.ensure_active_entry();
  SegmentMeta* entry = manifest_.active_entry();
  if (entry->end_log_index < entry->start_log_index) entry->start_log_index = index;
  entry->end_log_index = index;
  entry->size_bytes = active_size_;
  fence_->last_appender.store(id_, std::memory_order_release);
  seen_appender_ = id_;
  if (!appended) return failed(appended.error());
  platform::crash_point("replication.append.after_segment_write");
  if (sync_ == LogSync::Full) {
    if (auto s = store_->sync(); !s) return failed(s.error());
    platform::crash_point("replication.append.after_segment_sync");
  }

  const bool roll = active_size_ >= segment_max_bytes_;
  if (roll || sync_ == LogSync::Full || c >= interval() - 1) {
    ReplicationManifest next = manifest_;
    std::optional<SegmentLogStore> rolled;
    if (roll) {
      const uint64_t new_id = saturating_add(next.active_segment_id, 1);
      next.segments.push_back(SegmentMeta{new_id, saturating_add(index, 1), index, 0});
      next.active_segment_id = new_id;
      // The new segment file exists before the manifest names it.
      ZQ_TRY_ASSIGN(SegmentLogStore s, open_store(segment_path(new_id)));
      rolled.emplace(std::move(s));
    }
    if (auto f = store_->flush(); !f) return failed(f.error());
    platform::crash_point("replication.append.before_manifest_store");
    bool landed = false;
    auto persisted = persist(next, &landed);
    if (landed) {
      // manifest.json describes `next` (also when only the directory sync failed):
      // follow it, so the in-memory state never disagrees with the file about the
      // active segment.
      manifest_ = std::move(next);
      if (rolled) {
        store_ = std::move(*rolled);
        active_size_ = 0;
      }
    }
    if (!persisted) return failed(persisted.error());
    ZQ_TRY_ASSIGN(FileStamp stamp, FileStamp::read(manifest_path()));
    stamp_ = stamp;
  }
  last_token_ = CommitToken{epoch, index};
  since_check_ = saturating_add(since_check_, 1);
  successes_.fetch_add(1, std::memory_order_relaxed);
  fence_->epoch.store(epoch, std::memory_order_release);
  return CommitToken{epoch, index};
}

Result<std::optional<size_t>> PrimaryReplication::last_logged_of(std::span<const CommitRef> commits) {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  if (store_) ZQ_TRY(store_->flush());
  std::unordered_multimap<uint64_t, size_t> by_tx;
  for (size_t i = 0; i < commits.size(); ++i) by_tx.emplace(commits[i].tx_id, i);
  std::vector<uint64_t> ids;
  for (const auto& seg : manifest_.segments) ids.push_back(seg.id);
  std::sort(ids.rbegin(), ids.rend());
  // Frames follow commit order, so the last match of the newest segment holding one is
  // the newest commit the log has.
  for (uint64_t id : ids) {
    const std::string path = segment_path(id);
    if (!platform::file_meta(path)) continue;
    ZQ_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(path));
    std::optional<size_t> found;
    for (;;) {
      ZQ_TRY_ASSIGN(std::optional<ReplicationFrame> f, ReplicationFrame::read(reader));
      if (!f) break;
      const std::vector<uint8_t>& p = f->payload;
      if (p.size() < kCommitPayloadHeaderBytes) continue;
      const uint64_t tx_id = CommitPayloadHeader::decode(p).tx_id;
      const std::span<const uint8_t> batch(p.data() + kCommitPayloadHeaderBytes, p.size() - kCommitPayloadHeaderBytes);
      auto [lo, hi] = by_tx.equal_range(tx_id);
      for (auto it = lo; it != hi; ++it) {
        if (std::ranges::equal(batch, commits[it->second].batch)) found = it->second;
      }
    }
    if (found) return found;
  }
  return std::optional<size_t>{};
}

Result<bool> PrimaryReplication::check_stale() {
  const bool other_stored =
      sync_ == LogSync::Full && fence_->manifest_stores.load(std::memory_order_acquire) != seen_manifest_stores_;
  ZQ_TRY_ASSIGN(bool newer, refresh_from_manifest(other_stored));
  if (fence_->epoch.load(std::memory_order_acquire) > manifest_.epoch) fenced_ = true;
  return newer || fenced_;
}

Status PrimaryReplication::report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                                   uint64_t applied_log_index) {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  ZQ_TRY_ASSIGN(bool stale, check_stale());
  if (stale) return fail(DbError::invalid_replication_state("stale primary is fenced for writes"));
  if (epoch != manifest_.epoch) {
    return fail(DbError::invalid_replication_state(
        fmt::format("replica progress epoch mismatch: reported {}, primary epoch {}", epoch, manifest_.epoch)));
  }
  ZQ_TRY(ReplicaProgressEnvelope::record_progress(sidecar_, replica_id, epoch, applied_log_index));
  progress_[replica_id] = ReplicaProgress{epoch, applied_log_index};
  return {};
}

Result<std::pair<uint64_t, uint64_t>> PrimaryReplication::run_retention() {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  ZQ_TRY_ASSIGN(bool stale, check_stale());
  if (stale) return fail(DbError::invalid_replication_state("stale primary is fenced for writes"));
  // What the file says wins; a replica it lost (a damaged file replaced by a fresh one)
  // keeps the position this primary last knew, so its segments are not pruned under it.
  if (auto loaded = ReplicaProgressEnvelope::load_advice(sidecar_)) {
    for (const auto& [id, known] : progress_) loaded->try_emplace(id, known);
    progress_ = std::move(*loaded);
  } else {
    warn_progress(loaded.error());
  }
  ZQ_TRY(store_->flush());

  const uint64_t head = manifest_.head_log_index;
  const uint64_t a = retention_min_entries_ >= head ? 0 : head - retention_min_entries_;
  std::optional<uint64_t> b;
  for (const auto& [id, p] : progress_) {
    if (p.epoch != manifest_.epoch) continue;
    const uint64_t next = saturating_add(p.applied_log_index, 1);
    b = b ? std::min(*b, next) : next;
  }
  const uint64_t candidate = b ? std::min(a, *b) : a;
  const uint64_t floor = std::max(manifest_.retained_floor, candidate);

  std::optional<unsigned __int128> cutoff;
  if (retention_min_) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const unsigned __int128 guard = static_cast<unsigned __int128>(retention_min_->count()) * 1000000u;
    const unsigned __int128 n = now_ns > 0 ? static_cast<unsigned __int128>(now_ns) : 0;
    cutoff = n > guard ? n - guard : 0;
  }
  ReplicationManifest next = manifest_;
  next.segments.clear();
  std::vector<uint64_t> pruned;
  for (const auto& s : manifest_.segments) {
    bool prune = s.id != manifest_.active_segment_id && s.end_log_index != 0 && s.end_log_index < floor;
    if (prune && cutoff) {
      auto info = platform::file_meta(segment_path(s.id));
      if (!info) {
        if (info.error().os_error() != ENOENT) return fail(info.error());
      } else {
        prune = info->modified_ns && *info->modified_ns <= *cutoff;
      }
    }
    if (prune) {
      pruned.push_back(s.id);
    } else {
      next.segments.push_back(s);
    }
  }
  next.ensure_active_entry();
  next.retained_floor = floor;
  platform::crash_point("replication.retention.before_manifest_store");
  bool landed = false;
  auto persisted = persist(next, &landed);
  if (landed) {
    manifest_ = std::move(next);
    since_check_ = 0;
  }
  if (!persisted) return fail(persisted.error());
  ZQ_TRY_ASSIGN(FileStamp stamp, FileStamp::read(manifest_path()));
  stamp_ = stamp;
  // The files of the segments pruned now go, and so do those an earlier run took off the
  // list but did not remove (its manifest store failed after landing, a removal failed,
  // or the process ended in between): a segment file below the active one that the
  // manifest does not list holds only frames under the floor, and nothing else would
  // ever remove it.
  ZQ_TRY_ASSIGN(std::vector<std::string> names, platform::list_directory(sidecar_));
  for (const std::string& name : names) {
    const std::optional<uint64_t> id = segment_id_of_file_name(name);
    if (!id || *id >= manifest_.active_segment_id ||
        std::ranges::any_of(manifest_.segments, [&](const SegmentMeta& s) { return s.id == *id; })) {
      continue;
    }
    ZQ_TRY(platform::remove_file(join(sidecar_, name)));
  }
  return std::pair<uint64_t, uint64_t>{pruned.size(), floor};
}

Result<uint64_t> PrimaryReplication::promote_to_next_epoch() {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  ZQ_TRY_ASSIGN(bool stale, check_stale());
  if (stale) return manifest_.epoch;
  ReplicationManifest next = manifest_;
  next.epoch = saturating_add(next.epoch, 1);
  next.active_segment_id = saturating_add(next.active_segment_id, 1);
  next.segments.push_back(
      SegmentMeta{next.active_segment_id, saturating_add(next.head_log_index, 1), next.head_log_index, 0});
  // The ending epoch's queued frames reach its segment before manifest.json names the
  // next epoch: once it does, a reopen takes the head from it and never rewrites them.
  ZQ_TRY(store_->flush());
  // Named before manifest.json names the next epoch: from then on, running out of memory
  // must not keep this primary from following it.
  std::string segment = segment_path(next.active_segment_id);
  platform::crash_point("replication.promote.before_manifest_store");
  bool landed = false;
  auto persisted = persist(next, &landed);
  // Once manifest.json names the new epoch this primary is in it, even when only the
  // directory sync failed: otherwise its next manifest check would fence it.
  if (!landed) return fail(persisted.error());
  std::optional<Result<SegmentLogStore>> opened;
  try {
    opened.emplace(open_store(segment));
  } catch (const std::bad_alloc&) {
  }
  manifest_ = std::move(next);
  last_token_.reset();
  progress_.clear();
  since_check_ = 0;
  if (!opened || !*opened) {
    // Appends refuse until a reopen finds the segment file.
    store_ = SegmentLogStore::read_only(std::move(segment));
    if (!opened) return fail(DbError::internal("out of memory opening the replication segment"));
    return fail(opened->error());
  }
  store_ = std::move(**opened);
  active_size_ = 0;
  if (!persisted) return fail(persisted.error());
  ZQ_TRY_ASSIGN(FileStamp stamp, FileStamp::read(manifest_path()));
  stamp_ = stamp;
  ZQ_TRY(ReplicaProgressEnvelope::reset(sidecar_));
  fence_->epoch.store(manifest_.epoch, std::memory_order_release);
  return manifest_.epoch;
}

Status PrimaryReplication::flush_segment(bool durable) {
  MutexLock side(*sidecar_mutex_);
  MutexLock st(state_);
  if (!store_) return {};
  return durable ? store_->sync() : store_->flush();
}

PrimaryReplicationStatus PrimaryReplication::status() const {
  PrimaryReplicationStatus out;
  {
    MutexLock st(state_);
    out.epoch = manifest_.epoch;
    out.head_log_index = manifest_.head_log_index;
    out.retained_floor = manifest_.retained_floor;
    out.sidecar_path = sidecar_;
    out.last_token = last_token_;
    // std::map orders std::string keys byte-wise, a prefix first.
    out.replicas.assign(progress_.begin(), progress_.end());
  }
  out.append_attempts = append_attempts();
  out.append_failures = append_failures();
  out.append_successes = append_successes();
  return out;
}

ReplicationManifest PrimaryReplication::manifest() const {
  MutexLock st(state_);
  return manifest_;
}
std::optional<CommitToken> PrimaryReplication::last_token() const {
  MutexLock st(state_);
  return last_token_;
}
bool PrimaryReplication::fenced() const {
  MutexLock st(state_);
  return fenced_;
}
ReplicaProgressMap PrimaryReplication::replica_progress() const {
  MutexLock st(state_);
  return progress_;
}
uint64_t PrimaryReplication::appends_since_check() const {
  MutexLock st(state_);
  return since_check_;
}

}  // namespace zentoq::replication
