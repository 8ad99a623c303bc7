#include "backup/backup.h"

#include <limits>
#include <vector>

#include "backup/place_file.h"
#include "core/header/header.h"
#include "core/single_file/engine.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "platform/system.h"

namespace zentoq::backup {

namespace {

constexpr const char* kBackupExists = "Backup already exists at path (use overwrite: true)";
constexpr const char* kBackupMissing = "Backup not found at path";
constexpr const char* kRestoreExists = "Database already exists at restore path (use overwrite: true)";
constexpr const char* kNotABackup = "Backup path must be a single-file .zentoq backup";
constexpr const char* kDatabaseMissing = "Database not found at path";
constexpr const char* kNotADatabase = "Database path must be a single-file .zentoq database";
constexpr const char* kBackupIsSource = "Backup path must not be the database file or a directory that holds it";
constexpr const char* kRestoreIsSource = "Restore path must not be the backup file or a directory that holds it";
constexpr const char* kSourceChanged =
    "Database file changed during every attempt to copy it (a writer of another handle or process); no backup was made";
// Copies of a file that a writer of another handle or process keeps changing.
constexpr int kCopyAttempts = 5;

BackupResult make_result(std::string path, uint64_t size, int64_t timestamp) {
  BackupResult r;
  r.path = std::move(path);
  r.size = static_cast<int64_t>(size);
  r.timestamp = timestamp;
  return r;
}

int64_t now_ms() { return static_cast<int64_t>(platform::unix_time_ms()); }

// True when `target` is `source` itself or one of the directories above its real path:
// removing the target would then remove the source. Both paths exist when this is asked.
Result<bool> target_holds_source(const std::string& target, const std::string& source) {
  ZQ_TRY_ASSIGN(platform::FileInfo t, platform::file_info(target));
  ZQ_TRY_ASSIGN(std::string real, platform::canonical_path(source));
  for (std::string p = real;;) {
    ZQ_TRY_ASSIGN(platform::FileInfo s, platform::file_info(p));
    if (s.device == t.device && s.inode == t.inode) return true;
    auto pos = p.find_last_of('/');
    if (pos == std::string::npos || p == "/") return false;
    p = pos == 0 ? std::string("/") : p.substr(0, pos);
  }
}

Status refuse_source_as_target(const std::string& target, const std::string& source, const char* message) {
  ZQ_TRY_ASSIGN(bool holds, target_holds_source(target, source));
  if (holds) return fail(DbError::internal(message));
  return {};
}

// The copy at `target` (place_file.h) that `copy` writes into the new file, made in the
// target's directory, which is created when missing; with `replace_old`, an old file
// there is replaced and a directory there removed first. `check`, run once the bytes are
// copied, can refuse the copy before it is placed.
Status place_copy(
    const std::string& target, bool replace_old, FunctionRef<Status(platform::File&)> copy,
    FunctionRef<Status()> check = [] { return Status{}; }) {
  // Each directory made is synced into its parent (make_directories).
  ZQ_TRY(platform::ensure_parent_dir(target));
  // The copy is this user's alone until copy_file_into gives it the source's mode bits:
  // where it is written under a hidden name, no other user opens it meanwhile and reads
  // a database they may not read.
  const Placement how{.replace_old = replace_old, .remove_directory = true, .mode = 0600};
  return place_file(target, how, [&](platform::File& made) -> Status {
    ZQ_TRY(copy(made));
    return check();
  });
}

// The copy of the file at `source`, as above.
Status place_copy(const std::string& source, const std::string& target, bool replace_old) {
  return place_copy(target, replace_old,
                    [&](platform::File& made) -> Status { return platform::copy_file_into(source, made); });
}

// The first page of the database file `f` as it is now (header::kMinHeaderPage bytes,
// or the whole of a shorter file). A writer rewrites it at every commit and checkpoint:
// the WAL head, the transaction counter or the image it names changes.
Result<std::vector<uint8_t>> first_page(const platform::File& f) {
  std::vector<uint8_t> page(header::kMinHeaderPage);
  ZQ_TRY_ASSIGN(size_t got, f.read_full_at(0, page));
  page.resize(got);
  return page;
}

}  // namespace

std::string completed_path(std::string_view p) {
  if (p.ends_with(kExtension)) return std::string(p);
  std::string out(p);
  out += kExtension;
  return out;
}

std::optional<int64_t> timestamp_ms(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t frac = nsec / 1'000'000;
  if (sec > (kMax - frac) / 1000) return std::nullopt;
  return sec * 1000 + frac;
}

Result<BackupResult> create_backup(Engine& db, std::string_view backup_path, BackupSettings settings) {
  const std::string target = completed_path(backup_path);
  const bool exists = platform::path_exists(target);
  if (exists && !settings.overwrite) return fail(DbError::internal(kBackupExists));
  if (exists) ZQ_TRY(refuse_source_as_target(target, db.located_path(), kBackupIsSource));
  if (!db.is_read_only()) {
    if (settings.checkpoint) {
      ZQ_TRY(db.checkpoint());
    } else {
      // Commits in sync mode off (or awaiting a group flush) may still sit in memory.
      ZQ_TRY(db.write_out());
    }
  }
  // Copied while nothing of the engine writes the file: a checkpoint or a commit of
  // another thread would otherwise change the file under the copy. A read-only handle
  // holds nothing that a writer of another handle or process waits for, so a copy is
  // kept only when the file's first page, which every commit and checkpoint rewrites,
  // reads the same after it as before it: no write of the file was named by page 0 in
  // between, and what a write not yet named leaves in the copy is what a crash before
  // that commit leaves. A changed file is copied again, a few times at most.
  const bool replace_old = settings.overwrite && exists;
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    // Read through the engine's own descriptor: the name it opened may lead elsewhere.
    Status copied = db.with_file_still([&](const platform::File& file) -> Status {
      ZQ_TRY_ASSIGN(std::vector<uint8_t> before, first_page(file));
      return place_copy(
          target, replace_old, [&](platform::File& made) { return platform::copy_file_into(file, made); },
          [&]() -> Status {
            ZQ_TRY_ASSIGN(std::vector<uint8_t> after, first_page(file));
            if (after == before) return {};
            changed = true;
            return fail(DbError::internal(kSourceChanged));
          });
    });
    if (copied || !changed || attempt == kCopyAttempts) {
      ZQ_TRY(copied);
      break;
    }
  }
  ZQ_TRY_ASSIGN(platform::FileInfo info, platform::file_info(target));
  return make_result(target, info.size, now_ms());
}

Result<std::string> restore_backup(std::string_view backup_path, std::string_view restore_path, bool overwrite) {
  const std::string source(backup_path);
  const std::string target = completed_path(restore_path);
  if (!platform::path_exists(source)) return fail(DbError::internal(kBackupMissing));
  const bool exists = platform::path_exists(target);
  if (exists && !overwrite) return fail(DbError::internal(kRestoreExists));
  if (exists) ZQ_TRY(refuse_source_as_target(target, source, kRestoreIsSource));
  ZQ_TRY_ASSIGN(platform::FileInfo info, platform::file_info(source));
  if (info.kind != platform::PathKind::File) return fail(DbError::internal(kNotABackup));
  ZQ_TRY(place_copy(source, target, overwrite && exists));
  ZQ_TRY(platform::file_info(target));
  return target;
}

Result<BackupResult> backup_info(std::string_view backup_path) {
  const std::string path(backup_path);
  if (!platform::path_exists(path)) return fail(DbError::internal(kBackupMissing));
  ZQ_TRY_ASSIGN(platform::FileInfo info, platform::file_info(path));
  const int64_t when = timestamp_ms(info.mtime_sec, info.mtime_nsec).value_or(now_ms());
  if (info.kind != platform::PathKind::File) return fail(DbError::internal(kNotABackup));
  return make_result(path, info.size, when);
}

Result<BackupResult> create_offline_backup(std::string_view db_path, std::string_view backup_path, bool overwrite) {
  const std::string source(db_path);
  const std::string target(backup_path);
  if (!platform::path_exists(source)) return fail(DbError::internal(kDatabaseMissing));
  const bool exists = platform::path_exists(target);
  if (exists && !overwrite) return fail(DbError::internal(kBackupExists));
  if (exists) ZQ_TRY(refuse_source_as_target(target, source, kBackupIsSource));
  ZQ_TRY_ASSIGN(platform::FileInfo info, platform::file_info(source));
  if (info.kind != platform::PathKind::File) return fail(DbError::internal(kNotADatabase));
  ZQ_TRY(place_copy(source, target, overwrite && exists));
  ZQ_TRY_ASSIGN(platform::FileInfo copied, platform::file_info(target));
  return make_result(target, copied.size, now_ms());
}

}  // namespace zentoq::backup
