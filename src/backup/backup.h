// Backups of a single-file database: a backup is a copy of the database file.
//
//   create_backup          copies the file of an open database, after a blocking
//                          checkpoint unless told not to (a read-only database is copied
//                          as it is); without the checkpoint, pages that commits have not
//                          written yet are written out first, so the copy holds every
//                          committed transaction. The copy is made while the engine
//                          writes nothing to the file: other threads' commits and
//                          checkpoints wait for it (Engine::with_file_still). A writer
//                          of another handle or process does not wait, so a copy is
//                          kept only when the file's first page reads the same after it
//                          as before it, and made again (five times at most) otherwise.
//   create_offline_backup  copies a database file by path (the caller keeps it closed).
//   restore_backup         copies a backup to a new database file.
//   backup_info            describes a backup file without opening it.
//
// Nothing here parses a file's contents: a backup is recognised by being a regular file,
// and create_backup only compares the bytes of the source's first page.
// Paths given for create_backup's and restore_backup's targets are completed with the
// ".zentoq" extension. A copy is written without a name beside its target, synced,
// named and its directory synced (place_file.h; a directory made for it is synced into
// its parent before), so a copy reported as made survives a power cut and a failed one
// leaves no part of itself under the target's name. With
// overwrite, the new copy replaces the target in one step (a directory there is removed
// first; a FIFO or a device there is refused), but never when the target is the source
// itself (same device and inode, links followed) or a directory that holds the source,
// nor while any handle, in any process, holds the target open for writing (its commits
// would go on into a file no longer under that name). A source is opened only when it is
// a regular file, so nothing else in its place is waited on. Nothing is rolled back on
// failure: a checkpoint stays, and a directory removed for the copy stays removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentoq {
class Engine;
}

namespace zentoq::backup {

inline constexpr std::string_view kExtension = ".zentoq";

struct BackupResult {
  std::string path;
  int64_t size = 0;
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string type = "single-file";
};

// `p` when it ends with ".zentoq" (compared exactly), else `p` + ".zentoq".
std::string completed_path(std::string_view p);

// Milliseconds since the epoch of a time given as seconds and nanoseconds: 0 before the
// epoch, nullopt when it does not fit a signed 64-bit count.
std::optional<int64_t> timestamp_ms(int64_t sec, int64_t nsec);

struct BackupSettings {
  bool checkpoint = true;
  bool overwrite = false;
};

Result<BackupResult> create_backup(Engine& db, std::string_view backup_path, BackupSettings settings);
Result<BackupResult> create_offline_backup(std::string_view db_path, std::string_view backup_path, bool overwrite);
// Returns the completed restore path.
Result<std::string> restore_backup(std::string_view backup_path, std::string_view restore_path, bool overwrite);
Result<BackupResult> backup_info(std::string_view backup_path);

}  // namespace zentoq::backup
