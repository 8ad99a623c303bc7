#include "backup/place_file.h"

#include <fmt/format.h>

#include "platform/fault.h"
#include "platform/fs_ops.h"

namespace zentoq::backup {

// Written as zentoq::Status: the batch compiled with this file may bring a Status of its
// own into this namespace.
namespace {

// The result of a step, its error naming the target when the system's error alone does
// not.
template <typename T>
Result<T> at_target(Result<T> r, const std::string& target) {
  if (r || r.error().kind() != DbErrorKind::Io || r.error().os_error() == 0) return r;
  if (r.error().text().starts_with(target + ": ")) return r;
  return fail(DbError::io_errno(r.error().os_error(), target));
}

// The writer lock of the regular file at `target`, held while it is replaced (see the
// header comment). A file this process cannot open for writing is replaced unlocked.
struct TargetLock {
  platform::File file;
  platform::WriterLock lock;  // released before the file closes
};

// How often the target is looked at again when its name was given to another file
// between the open and the lock.
constexpr int kLockAttempts = 64;

Result<TargetLock> lock_target(const std::string& target, bool remove_directory) {
  for (int attempt = 1;; ++attempt) {
    TargetLock held;
    if (remove_directory) {
      ZQ_TRY_ASSIGN(platform::PathKind kind, at_target(platform::path_kind(target), target));
      if (kind == platform::PathKind::Directory) return held;
    }
    // Nothing there (or a dangling link) needs no lock; a FIFO or a device is refused.
    ZQ_TRY_ASSIGN(const bool regular, platform::regular_file_exists(target));
    if (!regular) return held;
    auto opened = platform::open_regular(target, true);
    if (!opened) return held;
    held.file = std::move(*opened);
    platform::crash_point(place_crash_points::kBeforeTargetLock);
    ZQ_TRY_ASSIGN(held.lock, platform::WriterLock::acquire(held.file, target));
    // Another placement holds the old file's lock only until its rename: one that ran
    // since the open gave the name to another file, which a writer may hold by now. The
    // lock that counts is that of the file the rename will replace.
    ZQ_TRY_ASSIGN(const bool named, at_target(platform::names_file(target, held.file), target));
    if (named) return held;
    if (attempt == kLockAttempts) {
      return fail(DbError::io(
          fmt::format("{}: replaced by another file on every one of {} attempts to lock it", target, attempt)));
    }
  }
}

}  // namespace

zentoq::Status place_file(const std::string& target, Placement how,
                          const std::function<zentoq::Status(platform::File&)>& fill) {
  TargetLock held;
  if (how.replace_old) {
    ZQ_TRY_ASSIGN(held, lock_target(target, how.remove_directory));
    // A directory (or a link to one) cannot be renamed over: it goes first.
    ZQ_TRY_ASSIGN(platform::PathKind kind, at_target(platform::path_kind(target), target));
    if (kind == platform::PathKind::Directory) ZQ_TRY(at_target(platform::remove_existing_path(target), target));
  }
  ZQ_TRY_ASSIGN(platform::File made, platform::create_unnamed_for(target, how.mode));
  ZQ_TRY(fill(made));
  ZQ_TRY(at_target(made.sync(), target));
  // An entry that is there without counting as existing (a dangling link: it has
  // metadata of its own, but none through it) is replaced like an old target; any other
  // name that appeared meanwhile is an error, never replaced.
  const bool dangling = platform::file_info(target, false).has_value() && !platform::path_exists(target);
  if (how.replace_old || dangling) {
    ZQ_TRY(platform::publish_unnamed_replacing(made, target));
  } else {
    ZQ_TRY(platform::publish_unnamed(made, target));
  }
  ZQ_TRY(platform::sync_directory(platform::parent_directory(target)));
  return at_target(made.close(), target);
}

}  // namespace zentoq::backup
