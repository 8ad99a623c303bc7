// The pager: the only code that reads, writes, grows, maps and syncs the database file.
//
// The file is a sequence of pages of one size (a power of two, 4096..65536); page n
// occupies bytes n*page_size .. (n+1)*page_size. Page numbers are u32, so every byte
// position is below 2^48 and always fits a signed 64-bit file offset.
//
// Lock-byte range: the 512 bytes at 0x40000000..0x400001FF are never written, so that
// byte-range locks taken there by other tools never collide with data. The pages that
// overlap them (exactly one for every valid page size) are refused by write_page and
// skipped by allocate_pages, which leaves a hole in a file that grows past 1 GiB.
//
// The pager has no lock of its own: callers hold the engine's file lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"
#include "platform/mapping.h"

namespace zentoq {

namespace pager {

inline constexpr uint64_t kLockByteOffset = 0x40000000;
inline constexpr uint64_t kLockByteSize = 512;

// The Internal message of a request for zero pages: allocate_pages, and open given a
// WAL size of 0 (which would allocate a WAL area of no pages).
inline constexpr const char* kZeroPagesMessage = "Must allocate at least 1 page";

// First page of the lock-byte range, and the first page after it.
constexpr uint64_t lock_byte_first_page(uint32_t page_size) { return kLockByteOffset / page_size; }
constexpr uint64_t lock_byte_end_page(uint32_t page_size) {
  return (kLockByteOffset + kLockByteSize + page_size - 1) / page_size;
}
constexpr bool is_lock_byte_page(uint64_t page, uint32_t page_size) {
  return page >= lock_byte_first_page(page_size) && page < lock_byte_end_page(page_size);
}

// fsync of the file.
Status fsync_file(platform::File& file);
// A read-only shared mapping of the whole file as it is now; an empty file is
// Io "cannot mmap an empty file".
Result<std::shared_ptr<const platform::Mapping>> mmap_file(const platform::File& file);

}  // namespace pager

class Pager {
 public:
  // `file_length` is the file's current size in bytes. A page size of 0 is a Panic.
  Pager(platform::File file, uint32_t page_size, uint64_t file_length);
  // Takes the length from the open file.
  static Result<Pager> from_file(platform::File file, uint32_t page_size);

  Pager(Pager&&) = default;
  Pager& operator=(Pager&&) = default;

  uint32_t page_size() const { return page_size_; }
  uint64_t file_length() const { return file_length_; }
  // ceil(file length / page size).
  uint64_t page_count() const;
  const std::string& path() const { return path_; }
  platform::File& file() { return file_; }
  const platform::File& file() const { return file_; }

  // A page of page_size bytes: zeros when the page starts at or past the end of the
  // file (the file is not touched), else the file's bytes, read on until the page is
  // full or the file ends (a short read is continued); the tail past the end stays zero.
  Result<std::vector<uint8_t>> read_page(uint32_t page) const;
  // The same into a caller's buffer of exactly page_size bytes (else Panic).
  Status read_page_into(uint32_t page, std::span<uint8_t> out) const;
  // The bytes at `offset`, as page reads would give them (zeros past the file's end),
  // with one read request for the part inside the file.
  Status read_run_into(uint64_t offset, std::span<uint8_t> out) const;

  // Writes one whole page, first growing the file to cover it. Refuses data that is
  // not one page long and pages of the lock-byte range (Internal). Does not sync.
  Status write_page(uint32_t page, std::span<const uint8_t> data);
  // Writes `data` over consecutive pages from `start` (the last one zero-padded),
  // allocating missing pages first, then syncs the file. Stops at the first failure.
  Status write_pages(uint32_t start, std::span<const uint8_t> data);
  // Writes whole pages (`data` a multiple of the page size) from `start` in one request,
  // first growing the file to cover them. Refuses a run that touches the lock-byte range
  // (Internal). Does not sync.
  Status write_run(uint32_t start, std::span<const uint8_t> data);
  // The same for a run given as pieces written back to back (one gathered request).
  Status write_run(uint32_t start, std::span<const std::span<const uint8_t>> pieces);
  // Makes `count` whole pages from `start` read as zeros (File::zero_range), first
  // growing the file to cover them. Refuses a run that touches the lock-byte range
  // (Internal). Does not sync.
  Status zero_run(uint32_t start, uint64_t count);
  // Checks and covers a run as write_run does, writing nothing, and returns its byte
  // offset: a caller that owns those pages may then fill them through file() (positional
  // writes), beside this pager's own writes elsewhere in the file.
  Result<uint64_t> reserve_run(uint32_t start, uint64_t count);
  // Grows the file by `count` zero pages and returns the first new page; new pages
  // that would overlap the lock-byte range start after it instead.
  Result<uint32_t> allocate_pages(uint32_t count);

  // fsync and fdatasync of the file.
  Status sync();
  Status sync_data();

  // The optional read-only mapping kept for bulk reads; every write or growth drops it
  // (holders of the shared pointer keep their own view alive).
  const std::shared_ptr<const platform::Mapping>& mapping() const { return mapping_; }
  void install_mapping(std::shared_ptr<const platform::Mapping> m) { mapping_ = std::move(m); }

 private:
  Status grow_to(uint64_t length);
  // Checks a run of `count` pages from `start` against the page-number limit and the
  // lock-byte range, grows the file to cover it, and returns its byte offset.
  Result<uint64_t> cover_run(uint32_t start, uint64_t count);

  platform::File file_;
  std::string path_;
  uint32_t page_size_;
  uint64_t file_length_;
  std::shared_ptr<const platform::Mapping> mapping_;
};

}  // namespace zentoq
