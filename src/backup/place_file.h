// Writing a file under a name that another file may hold, for backups, restores and
// exports: the new file is written without a name (or under a hidden temporary one) in
// the target's directory, synced, then given the target's name (replacing an old file in
// one step), and the directory is synced last. A power cut at any point leaves the old
// target or the whole new file, never a part of it, and a file reported as written
// survives one; a failure on the way (a full disk) leaves no new file behind and the
// target as it was.
//
// An old file at the target is replaced only while no handle, in any process, holds it
// open for writing: its commits would go on into a file no longer under that name, and
// an open writer is refused with LockFailed "Database is locked by another writer:
// <target>". The old file is locked against new writers until it is replaced. Anything
// at the target but a regular file, a dangling link or (when asked) a directory is
// refused unopened, naming the target; errors of every step name the target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zentoq::backup {

// Where a replacement has opened the old file at the target and not yet taken its writer
// lock; tests hold it there.
namespace place_crash_points {
inline constexpr std::string_view kBeforeTargetLock = "place.before_target_lock";
}  // namespace place_crash_points

struct Placement {
  // An old file (or link) at the target is replaced; otherwise a name found there when
  // the new file is published is an error (EEXIST), except a dangling link.
  bool replace_old = false;
  // With replace_old: a directory at the target is removed first (else it is refused).
  bool remove_directory = false;
  // The new file's permission bits, before the umask.
  uint32_t mode = 0644;
};

// Writes the new file through `fill` and places it at `target` as described above.
zentoq::Status place_file(const std::string& target, Placement how,
                          const std::function<zentoq::Status(platform::File&)>& fill);

}  // namespace zentoq::backup
