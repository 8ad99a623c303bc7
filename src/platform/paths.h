// Path and metadata helpers: directory trees, canonical paths, the working directory,
// file metadata and whole-file reads. Like file.h, the only code that asks the
// operating system about them.
#pragma once

#include "platform/file.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/mapping.h"

namespace zentoq::platform {

// Creates the directory and every missing ancestor (0777 before the umask), root side
// first, each synced into its parent once made; an existing directory is success.
Status make_directories(const std::string& path);

// realpath(3): the canonical form when the path exists and can be resolved.
std::optional<std::string> real_path(const std::string& path);

// getcwd(3), when it can be determined.
std::optional<std::string> current_directory();
// The path made absolute against the working directory as it is now, with nothing else
// changed (no link followed, no component dropped: the working directory's own form is
// physical, so "a/../b" leads where it did). An empty path is the working directory.
// Unchanged when it is absolute already, when the working directory cannot be found, or
// when the joined form would be longer than the system takes.
std::string absolute_form(const std::string& path);
// The target of a symbolic link as stored in it; nothing when the path is not a link.
std::optional<std::string> read_link(const std::string& path);

struct FileMeta {
  uint64_t len = 0;
  // Modification time in nanoseconds since the Unix epoch (st_mtim); absent when it
  // lies before the epoch.
  std::optional<unsigned __int128> modified_ns;
};

// stat(2) of the path; a missing file is an Io error (os_error() ENOENT).
Result<FileMeta> file_meta(const std::string& path);

// The length of a file, 0 when it does not exist; any other failure is an Io error.
Result<uint64_t> file_len_or_zero(const std::string& path);

// The content of the regular file at `path` (opened as open_regular does, so nothing
// else there is waited on), as far as its length when it was opened: a file that grows
// meanwhile is not read on, into a PageBytes (no zero fill, huge pages for a large
// file). Errors name the path. `fault_in`, when given, is shown the buffer before the
// read fills it (to fault its pages in on several threads, say).
Result<PageBytes> read_whole_file(const std::string& path, void (*fault_in)(void* data, size_t bytes) = nullptr);

// Opens an existing regular file read-only for a reader that must never wait on it:
// with O_NONBLOCK, so a FIFO or a device in place of the file can block neither the open
// nor a read, and, unless `follow_links`, O_NOFOLLOW, so a link in its place is refused;
// what the one descriptor opened is then checked to be a regular file. Errors name the
// path: "IO error: {path}: {reason}".
Result<File> open_regular_file(const std::string& path, bool follow_links);

// The whole content of a small regular file that another user may have replaced with
// anything: opened as open_regular_file does, and refused when it holds more than
// `max_bytes`, which the caller sets above any size a valid file of its kind reaches.
Result<std::string> read_bounded_file(const std::string& path, uint64_t max_bytes, bool follow_links);

}  // namespace zentoq::platform
