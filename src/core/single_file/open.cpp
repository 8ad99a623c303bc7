// SingleFileDb::open: check the options, create or check the file, then the steps of
// recovery.cpp (snapshot, WAL replay, the fold of an interrupted background checkpoint).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/placement.h"
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/engine_cache.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/page_index_cache.h"
#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/transaction_table.h"
#include "core/single_file/vector_store_set.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "replication/replica.h"

namespace zentoq {

namespace {

constexpr uint64_t kMinPageSize = 4096;
constexpr uint64_t kMaxPageSize = 65536;

bool valid_page_size(uint64_t ps) { return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0; }

uint64_t pages_for(uint64_t bytes, uint64_t page_size) { return bytes / page_size + (bytes % page_size != 0 ? 1 : 0); }

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// The WAL area of a new file runs from page 1 and must end before the lock-byte page:
// the pager refuses to write that page, so a WAL reaching it could never be flushed.
Result<uint64_t> new_file_wal_pages(uint64_t wal_size, uint32_t page_size) {
  if (wal_size == 0) return fail(DbError::internal(pager::kZeroPagesMessage));
  const uint64_t pages = pages_for(wal_size, page_size);
  const uint64_t limit = pager::lock_byte_first_page(page_size) - 1;
  if (pages > limit) {
    return fail(DbError::internal(
        fmt::format("WAL size {} needs {} pages of {} bytes, which would reach the reserved lock-byte page at 1 GiB; "
                    "at most {} pages ({} bytes) are allowed",
                    wal_size, pages, page_size, limit, limit * page_size)));
  }
  return pages;
}

// What open checks of an existing file's header beyond its CRC: a CRC-valid header
// from a foreign writer must not make the engine divide by zero or address pages it
// cannot write.
// `wal_size` absent: the caller left it to the file.
Status check_existing_header(const DbHeader& h, std::optional<uint64_t> wal_size) {
  if (!valid_page_size(h.page_size)) {
    return fail(DbError::invalid_snapshot(
        fmt::format("Header page size {} is not a power of 2 between 4KB and 64KB", h.page_size)));
  }
  const uint64_t required = wal_size ? pages_for(*wal_size, h.page_size) : h.wal_page_count;
  if (required != h.wal_page_count) {
    return fail(DbError::invalid_snapshot(
        fmt::format("WAL size mismatch: header has {} pages, options require {} pages", h.wal_page_count, required)));
  }
  const uint64_t lock_page = pager::lock_byte_first_page(h.page_size);
  if (h.wal_start_page == 0 || h.wal_start_page >= lock_page || h.wal_page_count > lock_page - h.wal_start_page) {
    return fail(DbError::invalid_wal(fmt::format("WAL area of {} pages at page {} does not fit before page {}",
                                                 h.wal_page_count, h.wal_start_page, lock_page)));
  }
  // With the primary region active and no background checkpoint interrupted, the replay
  // reads up to wal_head, while a writer appends, and zeroes stale bytes at open, from
  // the primary head (0 stands for wal_head): two different heads would lose frames.
  if (h.active_wal_region == 0 && h.checkpoint_in_progress == 0 && h.wal_primary_head != 0 &&
      h.wal_primary_head != h.wal_head) {
    return fail(DbError::invalid_wal(
        fmt::format("WAL primary head {} differs from the WAL head {}", h.wal_primary_head, h.wal_head)));
  }
  // Positions no writer of this format leaves (a tail past the primary head, a head
  // outside its region, a frame off the 8-byte grid) would have the scans and the
  // appends disagree on where frames are.
  const WalBuffer positions = WalBuffer::from_header(h);
  ZQ_TRY(recovery::primary_stretch(positions, h));  // the scan's own checks come first
  if (const char* broken = positions.broken_invariant()) {
    return fail(DbError::invalid_wal(fmt::format("WAL positions are inconsistent: {}", broken)));
  }
  // A writer zeroes WAL bytes past the heads at open and appends there: a WAL area that
  // runs into the image page 0 names would overwrite it.
  const PageRun wal_area{h.wal_start_page, h.wal_page_count};
  const PageRun image{h.snapshot_start_page, h.snapshot_page_count};
  if (wal_area.overlaps(image)) {
    return fail(DbError::invalid_wal(
        fmt::format("WAL area of {} pages at page {} overlaps the snapshot image of {} pages at page {}",
                    h.wal_page_count, h.wal_start_page, h.snapshot_page_count, h.snapshot_start_page)));
  }
  return {};
}

// The fields of page 0 that a checkpoint (of either kind) changes. A read-only open
// that finds them as they were before it loaded anything has read one state of the
// file: a writer moves an image or reuses WAL bytes only through a checkpoint.
bool same_layout(const DbHeader& a, const DbHeader& b) {
  return a.snapshot_generation == b.snapshot_generation && a.snapshot_start_page == b.snapshot_start_page &&
         a.snapshot_page_count == b.snapshot_page_count && a.wal_tail == b.wal_tail &&
         a.active_wal_region == b.active_wal_region && a.checkpoint_in_progress == b.checkpoint_in_progress &&
         a.wal_start_page == b.wal_start_page && a.wal_page_count == b.wal_page_count;
}

// How often a read-only open starts again when a writer's checkpoint ran meanwhile, and a
// writable one when the name was given to another file before it took the lock.
constexpr int kReadOnlyOpenAttempts = 64;
// How often a read-only open reads a page 0 that fails its checks before reporting it.
constexpr int kTornHeaderAttempts = 4;

// Between two attempts a little longer each time (up to 10 ms), so that a reader beside
// a writer that checkpoints in a loop finds a quiet moment.
void pause_before_retry(int attempt) {
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(attempt * 200, 10'000)));
}

// The file changed under the open: the error after the last attempt, else the pause
// before the next one.
Status next_attempt_after_change(const std::string& path, int attempt) {
  if (attempt == kReadOnlyOpenAttempts) {
    return fail(DbError::io(fmt::format("{} changed on every one of {} attempts to read it", path, attempt)));
  }
  pause_before_retry(attempt);
  return {};
}

}  // namespace

std::string_view replication_role_name(ReplicationRole r) {
  switch (r) {
    case ReplicationRole::Disabled:
      return "disabled";
    case ReplicationRole::Primary:
      return "primary";
    case ReplicationRole::Replica:
      return "replica";
  }
  return "unknown";
}

struct SingleFileDb::OpenParts {
  Pager pager;
  platform::WriterLock writer_lock;
  DbHeader header;
  std::vector<uint8_t> page0;  // page 0 as the open read or wrote it
  std::string path;
  std::string located;
  SingleFileOpenOptions options;
  std::optional<CacheManager> cache;
};

SingleFileDb::SingleFileDb(OpenParts&& p)
    : settings_(std::make_unique<const EngineSettings>(EngineSettings{
          .path = std::move(p.path),
          .located = std::move(p.located),
          .page_size = p.header.page_size,
          .read_only = p.options.read_only,
          .sync_mode = p.options.sync_mode,
          .checkpoint_threshold = p.options.checkpoint_threshold,
          .auto_checkpoint = p.options.auto_checkpoint,
          .background_checkpoint = p.options.background_checkpoint,
          .checkpoint_compression = p.options.checkpoint_compression,
          .group_commit_enabled = p.options.group_commit_enabled,
          .group_commit_window_ms = p.options.group_commit_window_ms,
          .mvcc_enabled = p.options.mvcc,
          .mvcc = {p.options.mvcc_gc_interval_ms, p.options.mvcc_retention_ms, p.options.mvcc_max_chain_depth},
          .primary = primary_options_for(p.options)})),
      log_(std::make_unique<LogFile>(std::move(p.pager), std::move(p.writer_lock), p.header, std::move(p.page0))),
      page_indexes_(std::make_unique<PageIndexCache>()),
      next_node_id_(p.header.max_node_id != 0 ? saturating_inc(p.header.max_node_id) : 1),
      transactions_(std::make_unique<TransactionTable>(p.header.next_tx_id)),
      names_(std::make_unique<NameRegistry>()),
      cache_(std::make_unique<EngineCache>(std::move(p.cache))),
      checkpoint_(std::make_unique<CheckpointControl>()),
      vector_stores_(
          std::make_unique<VectorStoreSet>([this](uint32_t key_id, const vector::VectorStoreIndexEntry& entry) {
            return read_vector_store(key_id, entry);
          })),
      commits_(std::make_unique<CommitPipeline>()) {}

// Dropping without close: the members release the file, the mapping and the
// transactions; nothing is written.
SingleFileDb::~SingleFileDb() {
  // The automatic checkpoint thread uses the whole engine: it ends before anything goes.
  checkpoint_->stop_thread();
  forget_thread_exit_sink();
  drop_replication();
}

Result<std::unique_ptr<SingleFileDb>> SingleFileDb::open(std::string path, SingleFileOpenOptions options) {
  if (!valid_page_size(options.page_size)) {
    return fail(DbError::internal(
        fmt::format("Invalid page size: {}. Must be power of 2 between 4KB and 64KB", options.page_size)));
  }
  // The engine comes back to its paths long after the open (the sidecar's files at every
  // commit or catch-up, the file itself for a backup): each is made absolute now, so that
  // a later change of the working directory leads none of them elsewhere.
  const std::string located = platform::absolute_form(path);
  for (std::optional<std::string>* p : {&options.replication_sidecar_path, &options.replication_source_db_path,
                                        &options.replication_source_sidecar_path}) {
    if (*p) **p = platform::absolute_form(**p);
  }
  // The replica's paths are checked before the file is touched too.
  std::shared_ptr<replication::ReplicaReplication> replica;
  if (options.replication_role == ReplicationRole::Replica) {
    ZQ_TRY_ASSIGN(replica, replication::ReplicaReplication::open(located, options.replication_sidecar_path,
                                                                 options.replication_source_db_path,
                                                                 options.replication_source_sidecar_path));
  }
  // Only "no such file" counts as missing: any other failure to examine the path is
  // reported, so an existing file is never mistaken for a missing one and recreated.
  // Anything but a regular file there (a directory, a FIFO, a device) is refused before
  // it is opened: opening one could wait forever or act on the device.
  ZQ_TRY_ASSIGN(const bool existed, platform::regular_file_exists(path));
  if (!existed) {
    if (!options.create_if_missing)
      return fail(DbError::invalid_path(fmt::format("Database does not exist at {}", path)));
    if (options.read_only) return fail(DbError::read_only());
  }
  // Every option is checked before a new file is created: a refused open leaves none.
  std::optional<CacheManager> cache;
  if (options.cache) {
    ZQ_TRY_ASSIGN(CacheManager built, CacheManager::create(*options.cache));
    cache.emplace(std::move(built));
  }

  std::unique_ptr<SingleFileDb> db;
  if (!existed) {
    ZQ_TRY_ASSIGN(db, create_new(path, located, options, cache, replica));
  }
  if (!db) {
    ZQ_TRY_ASSIGN(db,
                  open_existing(std::move(path), located, std::move(options), std::move(cache), std::move(replica)));
  }
  // A replica's cursor file follows what its database has committed (a read-only open
  // writes nothing; its catch-up, which cannot apply anyway, checks it first).
  if (!db->settings_->read_only) ZQ_TRY(db->reconcile_replica_cursor());
  return db;
}

Result<std::unique_ptr<SingleFileDb>> SingleFileDb::create_new(
    const std::string& path, const std::string& located, SingleFileOpenOptions& options,
    std::optional<CacheManager>& cache, std::shared_ptr<replication::ReplicaReplication>& replica) {
  const auto page_size = static_cast<uint32_t>(options.page_size);
  const SnapshotParseMode parse_mode = options.snapshot_parse_mode;
  ZQ_TRY_ASSIGN(uint64_t wal_pages, new_file_wal_pages(options.wal_size, page_size));
  // The new file is written and synced without a name, locked, and only then linked
  // under `path`, which never replaces an entry: a process killed meanwhile leaves no
  // file or a complete one. A file that appeared meanwhile was made the same way by
  // another opener, complete before it had a name; that file is the database, and this
  // one is dropped unnamed.
  ZQ_TRY_ASSIGN(platform::File file, platform::create_unnamed_for(path));
  ZQ_TRY_ASSIGN(platform::WriterLock lock, platform::WriterLock::acquire(file, path));
  Pager pager(std::move(file), page_size, 0);
  DbHeader h = DbHeader::for_new_file(page_size, wal_pages);
  std::vector<uint8_t> page0 = header::serialize_header(h);
  ZQ_TRY(pager.write_page(0, page0));
  ZQ_TRY(pager.allocate_pages(static_cast<uint32_t>(wal_pages)));
  ZQ_TRY(pager.sync());
  if (Status linked = platform::publish_unnamed(pager.file(), path); !linked) {
    if (linked.error().os_error() == EEXIST) return std::unique_ptr<SingleFileDb>();
    return fail(std::move(linked).error());
  }
  ZQ_TRY(platform::sync_directory(platform::parent_directory(path)));
  auto db = std::make_unique<SingleFileDb>(OpenParts{std::move(pager), std::move(lock), h, std::move(page0), path,
                                                     located, std::move(options), std::move(cache)});
  db->replica_ = std::move(replica);
  ZQ_TRY(db->finish_open(false, parse_mode));
  return db;
}

Result<std::unique_ptr<SingleFileDb>> SingleFileDb::open_existing(
    std::string path, const std::string& located, SingleFileOpenOptions options, std::optional<CacheManager> cache,
    std::shared_ptr<replication::ReplicaReplication> replica) {
  const auto page_size = static_cast<uint32_t>(options.page_size);
  const SnapshotParseMode parse_mode = options.snapshot_parse_mode;
  std::unique_ptr<SingleFileDb> db;
  // A read-only engine never writes its file, so it does not open it for writing, and
  // takes no lock: it keeps what it loaded in its own memory (the image copied, the WAL
  // replayed), so a writer may checkpoint and cut the file back meanwhile. A writer's
  // checkpoint during the open itself is noticed on page 0 and the open starts again.
  for (int attempt = 1;; ++attempt) {
    ZQ_TRY_ASSIGN(platform::File file, platform::open_regular(path, !options.read_only));
    platform::WriterLock lock;
    if (!options.read_only) {
      platform::crash_point(open_crash_points::kBeforeWriterLock);
      ZQ_TRY_ASSIGN(lock, platform::WriterLock::acquire(file, path));
      // A backup, restore or export that replaces the file holds its lock only until
      // its rename: one that ran between the open and the lock gave the name to another
      // file, and commits into this one would reach no file under that name. The file
      // the name leads to now is opened instead.
      ZQ_TRY_ASSIGN(const bool named, platform::names_file(path, file));
      if (!named) {
        ZQ_TRY(next_attempt_after_change(path, attempt));
        continue;
      }
    }
    ZQ_TRY_ASSIGN(const uint64_t length, file.size());
    if (length == 0) return fail(DbError::invalid_path(fmt::format("Database file is empty: {}", path)));
    ZQ_TRY_ASSIGN(Pager probe, Pager::from_file(std::move(file), page_size));
    ZQ_TRY_ASSIGN(auto page0, probe.read_page(0));
    auto parsed_header = header::parse_header(page0);
    if (!parsed_header && options.read_only && attempt < kTornHeaderAttempts) {
      // A read beside a writer can see page 0 half rewritten (it fails its CRC): read
      // it again, a few times, rather than report damage that is not there.
      pause_before_retry(attempt);
      continue;
    }
    ZQ_TRY_ASSIGN(DbHeader h, std::move(parsed_header));
    ZQ_TRY(check_existing_header(h, options.wal_size_from_file ? std::nullopt : std::optional(options.wal_size)));
    // The file's page size governs every page address; the options' one only had to be
    // valid and to read page 0.
    Pager pager =
        h.page_size == page_size ? std::move(probe) : Pager(std::move(probe.file()), h.page_size, probe.file_length());
    const bool read_only = options.read_only;
    std::optional<CacheManager> attempt_cache;
    if (attempt == 1) {
      attempt_cache = std::move(cache);
    } else if (options.cache) {
      ZQ_TRY_ASSIGN(CacheManager built, CacheManager::create(*options.cache));
      attempt_cache.emplace(std::move(built));
    }
    db = std::make_unique<SingleFileDb>(OpenParts{std::move(pager), std::move(lock), h, std::move(page0), path, located,
                                                  read_only ? options : std::move(options), std::move(attempt_cache)});
    db->replica_ = replica;
    // From here the object exists but no other thread can reach it: open runs the rest
    // of its steps on the fields directly, and an error drops the object without writing.
    Status opened = db->finish_open(true, parse_mode);
    if (!read_only) {
      ZQ_TRY(std::move(opened));
      return db;
    }
    auto again = db->log_->pager().read_page(0);
    std::optional<DbHeader> now;
    if (again) {
      if (auto parsed = header::parse_header(*again)) now = *parsed;
    }
    // A failure counts only when the file did not change under the open either: a
    // writer may have grown it and pointed page 0 at a new image between our reads.
    auto now_length = db->log_->pager().file().size();
    const bool unchanged = now && same_layout(h, *now) && (opened || (now_length && *now_length == length));
    if (unchanged) {
      ZQ_TRY(std::move(opened));
      return db;
    }
    db.reset();
    ZQ_TRY(next_attempt_after_change(path, attempt));
  }
}

}  // namespace zentoq
