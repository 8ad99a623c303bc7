// The only code that talks to the operating system about files. Everything above uses
// these wrappers, which is also where tests inject faults (platform/fault.h).
//
// Every descriptor is opened with O_CLOEXEC, and a path that may name anything with
// O_NOCTTY. Positioned I/O (pread/pwrite) is used throughout so no call depends on a
// shared file offset.
//
// Database file locks. Open-file-description locks (fcntl F_OFD_SETLK) on single bytes
// far past any real data, so they never overlap a page of the file:
//
//   kLockBase + 0   writer byte: held exclusively by the one writable handle of the file
//                   from before its first read at open until close. A second writable
//                   open (another process, or another handle of this process: OFD locks
//                   belong to the open file description, not the process) is refused.
//   kLockBase + 1   reserved for a later reader registration (read-only handles take no
//                   lock today: they read the image into private memory, see
//                   Mapping::copy_readonly).
//   kLockBase + 2.. reserved.
//
// flock locks (the replication primary's lock file) are a separate kind and never
// conflict with these. A lock goes with the descriptor: close (or the kernel, when the
// holder is killed) releases it. A forked child shares the description, so the writer
// lock is released explicitly before the descriptor is closed, and a table of the
// writable files this process holds (by device and inode) refuses a second handle at
// once, also where the kernel would not tell. In a forked child, the copy of every
// locked descriptor is replaced at once by one on which all I/O fails, and the copy of
// every shared file mapping by zero pages (Mapping): the child keeps no reference to
// the description, so a killed writer's file is free even while its children live.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace zentoq::platform {

enum class OpenMode {
  ReadOnly,         // existing file, read only
  ReadWrite,        // existing file, read and write
  CreateExclusive,  // new file, read and write; fails when the path exists
  OpenOrCreate,     // read and write; created (0666 before the umask) when missing, never truncated
  CreateTruncate,   // read and write; created (0666 before the umask) or emptied
  WriteTruncate,    // write only, created (0666 before the umask) or truncated
  // Existing file, read only, opened without waiting (O_NONBLOCK: a FIFO or a device in
  // its place blocks neither the open nor a read); the NoFollow form also refuses a
  // symbolic link in its place (O_NOFOLLOW).
  ReadNonBlocking,
  ReadNonBlockingNoFollow,
};

enum class LockKind { Shared, Exclusive };

class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), temp_name_(std::move(o.temp_name_)) {
    o.fd_ = -1;
    o.temp_name_.clear();
  }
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
  // Makes [offset, offset + length) read as zeros, growing the file when it ends
  // before. fallocate(FALLOC_FL_ZERO_RANGE) where the file system offers it: no data is
  // written and the range becomes unwritten extents, which a copy skips like a hole;
  // elsewhere zeros are written. The fault seam sees one write of the range.
  Status zero_range(uint64_t offset, uint64_t length);
  // Full sync of data and metadata (fsync).
  Status sync();
  // Sync of data, and of metadata only where needed to read the data back (fdatasync).
  Status sync_data();
  // Starts writing [offset, offset + length) back to the device without waiting for it
  // (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a later sync finds less to do. A
  // hint only: it makes nothing durable, and where it fails the later sync does the work.
  void start_writeback(uint64_t offset, uint64_t length);
  // Waits until the writeback of [offset, offset + length) that start_writeback began
  // has reached the device, writing back what is still dirty there first
  // (SYNC_FILE_RANGE_WAIT_BEFORE | WRITE | WAIT_AFTER). A hint too, that makes nothing
  // durable: it bounds how much of a large write is in flight at once, and with it what
  // another writer's sync of the same file waits for.
  void wait_writeback(uint64_t offset, uint64_t length);
  // Sets the length (ftruncate), retrying EINTR.
  Status truncate(uint64_t length);
  Result<uint64_t> size() const;
  // Advisory whole-file lock (flock); `wait` false fails at once when another holds it.
  Status lock(LockKind kind, bool wait);
  Status unlock();
  Status close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  friend Result<File> create_unnamed_for(const std::string&, uint32_t);
  friend Result<File> open_regular(const std::string&, bool);
  friend Status publish_unnamed(File&, const std::string&);
  friend Status publish_unnamed_replacing(File&, const std::string&);
  int fd_ = -1;
  std::string path_;
  // The temporary name of a file from create_unnamed_in that has one; empty otherwise.
  std::string temp_name_;
};

// Where the lock bytes start: 2^62, beyond any offset a page of the file reaches.
inline constexpr uint64_t kLockBase = uint64_t{1} << 62;
inline constexpr uint64_t kWriterLockByte = kLockBase + 0;

// The writer lock of one open file (see the header comment). Empty when default-made.
// Released by release() or the destructor: the process table entry is removed and the
// kernel lock dropped through the descriptor, which the holder keeps open meanwhile.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(WriterLock&& o) noexcept;
  WriterLock& operator=(WriterLock&& o) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  // Takes the writer lock of `file` (open for writing) without waiting. Refused with
  // LockFailed "Database is locked by another writer: {display_path}" when another
  // handle, in this process or another, holds it.
  static Result<WriterLock> acquire(const File& file, const std::string& display_path);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// Opens the regular file at `path` (links followed), for reading or, when `writable`,
// for reading and writing, without ever waiting on anything else that stands there: the
// path is examined first and anything but a regular file is refused unopened; the open
// itself uses O_NONBLOCK and O_NOCTTY, so a FIFO or a device put there meanwhile blocks
// neither the open nor a read, and the descriptor is checked again before O_NONBLOCK is
// cleared. Errors name the path: "IO error: <path>: ...", a directory as EISDIR,
// anything else that is not a regular file as "<path>: not a regular file".
Result<File> open_regular(const std::string& path, bool writable);
// One positioned write on a descriptor the caller holds, as File::write_at makes it:
// the fault seam is asked once for `path` (a Fail writes nothing, a ShortWrite stores
// its first short_bytes and then fails with the decision's error), and the rest is
// written through interrupted and partial writes. `noted`: the bytes written are
// recorded for the seam's model of unsynced data. 0, or the errno value of the failure.
int write_all_at(int fd, const std::string& path, uint64_t offset, std::span<const uint8_t> data, bool noted);
// The same refusal for an open descriptor `fd` of `path`.
Status require_regular(int fd, const std::string& path);
// True when a regular file is at `path` (links followed), false when nothing is (a
// dangling link included); anything else is refused as open_regular refuses it.
Result<bool> regular_file_exists(const std::string& path);

// A new file in the directory of `path` that has no name yet (O_TMPFILE, where /proc
// serves to link it later), or else a uniquely named hidden file there. Read and write,
// `mode` before the umask; path() is `path` already (what fault plans match), though
// nothing is there yet. Errors name `path`.
Result<File> create_unnamed_for(const std::string& path, uint32_t mode = 0644);
// Gives `file` (made by create_unnamed_for) the name `path`, never replacing an existing
// entry (EEXIST then, and the file stays unnamed or keeps its temporary name, which is
// removed). The caller syncs the file before and the directory after. Errors name `path`.
Status publish_unnamed(File& file, const std::string& path);

// Gives `file` (made by create_unnamed_for) the name `path`, replacing in one step a
// file or link there (rename). The caller syncs the file before and the directory after.
// Errors name `path`.
Status publish_unnamed_replacing(File& file, const std::string& path);

// Directory and name operations.
enum class PathKind { Missing, File, Directory, Other };
Result<PathKind> path_kind(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
Status remove_file(const std::string& path);
Status make_directory(const std::string& path);
// Makes the entries of a directory durable (fsync of the directory). Errors name it.
Status sync_directory(const std::string& path);
std::string parent_directory(const std::string& path);

// The /proc path of descriptor `fd` of this process: opening it opens the same file
// anew (a description of its own), linking it names an unnamed file. Nothing where /proc
// does not serve (not mounted, as in some containers, or hidden by a fault plan).
std::optional<std::string> descriptor_path(int fd);

// Moves a descriptor just opened off the standard slots 0-2. A process may start with
// stdin, stdout or stderr closed; a file opened then would take such a slot, and every
// warning written to stderr (by this code or a library) would land inside it. The file
// gets a descriptor above 2 instead, and the slot it had is filled with /dev/null (any
// other standard slot found free on the way too), so that no later open takes it either.
// Returns the new descriptor, or -1 with errno set (the one given is closed then);
// `fd` itself when it is negative or above 2.
int off_standard_slots(int fd);
// open(2) of `path`, made again while it is interrupted, with the descriptor moved off
// the standard slots (off_standard_slots): how every file and directory of the engine is
// opened. -1 with errno set on failure.
int open_descriptor(const std::string& path, int flags, mode_t mode = 0);

}  // namespace zentoq::platform
