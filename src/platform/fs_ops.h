// Whole-file and directory-tree operations on paths: metadata, copying a file, creating
// missing parent directories and removing a file, a link or a directory tree.
//
// The file copy never reads the file into the process when the kernel can do better:
//   1. ioctl(FICLONE): a copy-on-write clone (btrfs, XFS): constant time, shared blocks;
//   2. copy_file_range: the kernel copies (or reflinks) inside the file system;
//   3. read/write through a bounded buffer, the last resort.
// Steps 2 and 3 copy only the data ranges of a sparse source (SEEK_DATA / SEEK_HOLE), as
// `cp` does: its holes stay holes in the target, which then gets the source's length.
// A step that the file system does not support (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY,
// ENOSYS) falls through to the next; any other error is returned. The fault seam is
// asked before steps 1 and 2 (IoOp::Clone, IoOp::CopyRange: a Fail decision acts as that
// errno) and before every write of step 3 (IoOp::Write), so tests can force each path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace zentoq::platform {

struct FileInfo {
  PathKind kind = PathKind::Missing;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits (07777)
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_sec = 0;   // modification time since the Unix epoch (may be negative)
  int64_t mtime_nsec = 0;  // 0..999999999
};

// Metadata of `path`, following symbolic links (stat) or not (lstat). A missing path is
// an Io error like any other failure.
Result<FileInfo> file_info(const std::string& path, bool follow_links = true);

// Whether `path` (links followed) names the file `file` has open: false when it names
// another file or nothing at all.
Result<bool> names_file(const std::string& path, const File& file);

// True when the metadata of `path` can be read following links; any failure (missing,
// no permission, a dangling link) counts as absent.
bool path_exists(const std::string& path);

// The path with every link and "."/".." resolved (realpath); an Io error when it fails.
Result<std::string> canonical_path(const std::string& path);

// Copies the regular file `source` to `target` (created or truncated), then gives the
// target the source's permission bits and, best effort, its extended attributes.
// A failure may leave a partial target. Nothing is synced.
Status copy_file(const std::string& source, const std::string& target);
// The same into `target`, an empty file open for writing (create_unnamed_for makes one).
Status copy_file_into(const std::string& source, File& target);
// The same from a file already open for reading (its descriptor is only read, never
// moved, locked or closed).
Status copy_file_into(const File& source, File& target);

// The end of the last non-zero byte of `file` in [from, to), or `from` when every byte
// there reads as zero (the file may end before `to`). Only the extents the file system
// holds data in are read: holes, and the unwritten extents a range zeroing leaves, are
// passed over unread (FIEMAP; SEEK_DATA / SEEK_HOLE where it is not offered). Writes the
// pages of the file not yet written back to disk first.
Result<uint64_t> nonzero_end(const File& file, uint64_t from, uint64_t to);
// Whether every byte of the file from `from` to its end is zero, as nonzero_end finds:
// a file of any declared length that holds little data is answered at once.
Result<bool> zeros_from(const std::string& path, uint64_t from);

// Creates the parent directory of `path` and its missing ancestors (mode 0777 before the
// umask, each synced into its parent: make_directories) when the parent's metadata
// cannot be read. A root path or a bare file name has
// nothing to create; a parent that exists in any form is left alone.
Status ensure_parent_dir(const std::string& path);

// The names in a directory, "." and ".." left out, in no particular order.
Result<std::vector<std::string>> list_directory(const std::string& dir);

// Removes whatever is at `path`: a symbolic link is unlinked (even one to a directory,
// whose target is untouched), a directory is removed with everything below it, any
// other entry is unlinked. Nothing there is no error.
Status remove_existing_path(const std::string& path);

}  // namespace zentoq::platform
