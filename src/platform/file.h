// The only code that talks to the operating system about files. Everything above uses
// these wrappers, which is also where tests inject faults (platform/fault.h).
//
// Every descriptor is opened with O_CLOEXEC. Positioned I/O (pread/pwrite) is used
// throughout so no call depends on a shared file offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace zentoq::platform {

enum class OpenMode {
  ReadOnly,         // existing file, read only
  ReadWrite,        // existing file, read and write
  CreateExclusive,  // new file, read and write; fails when the path exists
  OpenOrCreate,     // read and write; created (0666 before the umask) when missing, never truncated
  CreateTruncate,   // read and write; created (0666 before the umask) or emptied
};

enum class LockKind { Shared, Exclusive };

class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> open(const std::string& path, OpenMode mode);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // One positioned read request; returns the bytes delivered (fewer at end of file).
  // EINTR is retried.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Reads until `out` is full or end of file; returns the bytes delivered.
  Result<size_t> read_full_at(uint64_t offset, std::span<uint8_t> out) const;
  // Writes every byte (partial and interrupted writes are continued).
  Status write_at(uint64_t offset, std::span<const uint8_t> data);
  // Writes the chunks back to back from `offset` with gathered writes (pwritev),
  // continuing partial ones. On failure `*written` (when given) holds the bytes known
  // to have reached the file.
  Status write_chunks_at(uint64_t offset, std::span<const std::span<const uint8_t>> chunks,
                         uint64_t* written = nullptr);
  // Full sync of data and metadata (fsync).
  Status sync();
  // Sync of data, and of metadata only where needed to read the data back (fdatasync).
  Status sync_data();
  // Sets the length (ftruncate), retrying EINTR.
  Status truncate(uint64_t length);
  Result<uint64_t> size() const;
  // Advisory whole-file lock (flock); `wait` false fails at once when another holds it.
  Status lock(LockKind kind, bool wait);
  Status unlock();
  Status close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Directory and name operations.
enum class PathKind { Missing, File, Directory, Other };
Result<PathKind> path_kind(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
Status remove_file(const std::string& path);
Status make_directory(const std::string& path);
// Makes the entries of a directory durable (fsync of the directory).
Status sync_directory(const std::string& path);
std::string parent_directory(const std::string& path);

}  // namespace zentoq::platform
