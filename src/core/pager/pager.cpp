/*
 * Reads and writes the database file by page number, keeping the file's length in memory to decide
 * what lies inside it. Reads past that length give zeros, while writes first grow the file and
 * then put the data in place. Runs share one routine for limit checks and growth; write_pages
 * instead goes page by page through write_page. Apart from write_pages, which ends with a sync,
 * durability is left to the caller.
 */
#include "core/pager/pager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"

namespace zentoq {

namespace pager {

Status fsync_file(platform::File& file) { return file.sync(); }

// The pager does not keep this mapping until it is passed to install_mapping.
Result<std::shared_ptr<const platform::Mapping>> mmap_file(const platform::File& file) {
  return platform::Mapping::map_readonly(file);
}

}  // namespace pager

namespace {

// The highest usable page number itself, not a count, so the limit checks below compare the last
// page of a run with it.
constexpr uint64_t kMaxPageNumber = std::numeric_limits<uint32_t>::max();

}  // namespace

// The path is taken from file_, as the parameter has already been moved from; this relies on file_
// being declared before path_.
Pager::Pager(platform::File file, uint32_t page_size, uint64_t file_length)
    : file_(std::move(file)), path_(file_.path()), page_size_(page_size), file_length_(file_length) {
  if (page_size_ == 0) panic("pager page size must not be 0");
}

Result<Pager> Pager::from_file(platform::File file, uint32_t page_size) {
  // The length must be read before the file is moved into the pager.
  ZQ_TRY_ASSIGN(uint64_t length, file.size());
  return Pager(std::move(file), page_size, length);
}

// A partial last page counts as a page: 4097 bytes in pages of 4096 make 2.
uint64_t Pager::page_count() const { return (file_length_ + page_size_ - 1) / page_size_; }

Result<std::vector<uint8_t>> Pager::read_page(uint32_t page) const {
  std::vector<uint8_t> out(page_size_);
  ZQ_TRY(read_page_into(page, out));
  return out;
}

Status Pager::read_page_into(uint32_t page, std::span<uint8_t> out) const {
  if (out.size() != page_size_) {
    panic(fmt::format("page buffer of {} bytes for a page size of {}", out.size(), page_size_));
  }
  // The read may fill only part of the buffer, and the rest must be zeros.
  std::fill(out.begin(), out.end(), uint8_t{0});
  const uint64_t offset = uint64_t{page} * page_size_;
  if (offset >= file_length_) return {};
  // A read may deliver fewer bytes than asked before the file's end (a network or FUSE
  // file system may): read on until the page is full or the file ends.
  ZQ_TRY(file_.read_full_at(offset, out));
  return {};
}

Status Pager::read_run_into(uint64_t offset, std::span<uint8_t> out) const {
  // Clips the request to the file: with a length of 10000, 4096 bytes at offset 8192 leave 1808 to
  // read and 2288 to zero.
  const uint64_t in_file = offset >= file_length_ ? 0 : std::min<uint64_t>(out.size(), file_length_ - offset);
  size_t got = 0;
  if (in_file != 0) {
    ZQ_TRY_ASSIGN(got, file_.read_full_at(offset, out.first(static_cast<size_t>(in_file))));
  }
  // Starts at what was actually read, so a read that ends early is zero-filled too.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), uint8_t{0});
  return {};
}

// Callers pass only a length above the current one, since truncate would cut the file otherwise.
// The stored length changes only after truncate succeeds.
Status Pager::grow_to(uint64_t length) {
  ZQ_TRY(file_.truncate(length));
  file_length_ = length;
  mapping_.reset();
  return {};
}

Status Pager::write_page(uint32_t page, std::span<const uint8_t> data) {
  if (data.size() != page_size_) {
    return fail(DbError::internal(fmt::format("Page data must be exactly {} bytes, got {}", page_size_, data.size())));
  }
  if (pager::is_lock_byte_page(page, page_size_)) {
    return fail(DbError::internal(fmt::format("Cannot write to lock byte page range (page {})", page)));
  }
  const uint64_t offset = uint64_t{page} * page_size_;
  if (file_length_ < offset + page_size_) ZQ_TRY(grow_to(offset + page_size_));
  ZQ_TRY(file_.write_at(offset, data));
  mapping_.reset();
  return {};
}

Status Pager::write_run(uint32_t start, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[] = {data};
  return write_run(start, one);
}

Status Pager::write_run(uint32_t start, std::span<const std::span<const uint8_t>> pieces) {
  uint64_t size = 0;
  for (const auto& p : pieces) size += p.size();
  // Only the total must be whole pages; pieces of 100 and 3996 bytes together fill one page of
  // 4096.
  if (size % page_size_ != 0) {
    return fail(DbError::internal(fmt::format("Page run must be whole pages of {} bytes, got {}", page_size_, size)));
  }
  const uint64_t count = size / page_size_;
  if (count == 0) return {};
  ZQ_TRY_ASSIGN(const uint64_t offset, cover_run(start, count));
  ZQ_TRY(file_.write_chunks_at(offset, pieces));
  mapping_.reset();
  return {};
}

Result<uint64_t> Pager::reserve_run(uint32_t start, uint64_t count) {
  if (count == 0) return uint64_t{start} * page_size_;
  ZQ_TRY_ASSIGN(const uint64_t offset, cover_run(start, count));
  // The caller's later writes through file() cannot reset mapping_, so it is dropped here.
  mapping_.reset();
  return offset;
}

Status Pager::zero_run(uint32_t start, uint64_t count) {
  if (count == 0) return {};
  ZQ_TRY_ASSIGN(const uint64_t offset, cover_run(start, count));
  ZQ_TRY(file_.zero_range(offset, count * page_size_));
  mapping_.reset();
  return {};
}

// Needs a count of at least 1, because count - 1 would wrap at 0; callers return early for empty
// runs.
Result<uint64_t> Pager::cover_run(uint32_t start, uint64_t count) {
  // Subtracting keeps a huge count from overflowing the sum. From page 4294967295 a count of 1
  // passes and 2 fails.
  if (count - 1 > kMaxPageNumber - start) return fail(DbError::io_errno(EFBIG));
  // Overlap test on half-open ranges. With 4096-byte pages the lock page is 262144: from 262140 a
  // run of 4 passes and one of 5 is refused.
  if (start < pager::lock_byte_end_page(page_size_) && start + count > pager::lock_byte_first_page(page_size_)) {
    return fail(
        DbError::internal(fmt::format("Cannot write to lock byte page range (pages {}..{})", start, start + count)));
  }
  const uint64_t offset = uint64_t{start} * page_size_;
  const uint64_t end = offset + count * page_size_;
  if (file_length_ < end) ZQ_TRY(grow_to(end));
  return offset;
}

Status Pager::write_pages(uint32_t start, std::span<const uint8_t> data) {
  const uint64_t needed = (uint64_t{data.size()} + page_size_ - 1) / page_size_;
  if (needed > 0 && start + needed - 1 > kMaxPageNumber) return fail(DbError::io_errno(EFBIG));
  const uint64_t have = page_count();
  if (have < start + needed) {
    const uint64_t missing = start + needed - have;
    // An empty file and a run ending at the last page number give 2^32 missing pages, which the
    // cast would turn into 0.
    if (missing > kMaxPageNumber) return fail(DbError::io_errno(EFBIG));
    ZQ_TRY(allocate_pages(static_cast<uint32_t>(missing)));
  }
  const size_t full_pages = data.size() / page_size_;
  for (size_t i = 0; i < full_pages; ++i) {
    ZQ_TRY(write_page(static_cast<uint32_t>(start + i), data.subspan(i * page_size_, page_size_)));
  }
  // write_page takes only whole pages, so the remainder is copied into a zeroed one: 10000 bytes
  // are two full pages and 1808 bytes.
  if (const size_t rest = data.size() % page_size_; rest != 0) {
    std::vector<uint8_t> last(page_size_);
    std::memcpy(last.data(), data.data() + full_pages * page_size_, rest);
    ZQ_TRY(write_page(static_cast<uint32_t>(start + full_pages), last));
  }
  return sync();
}

Result<uint32_t> Pager::allocate_pages(uint32_t count) {
  if (count == 0) return fail(DbError::internal(pager::kZeroPagesMessage));
  uint64_t first = page_count();
  const uint64_t lock_first = pager::lock_byte_first_page(page_size_);
  const uint64_t lock_end = pager::lock_byte_end_page(page_size_);
  // With 4096-byte pages, 10 new pages after 262140 would cross page 262144, so they start at
  // 262145 and the skipped pages stay as a hole.
  if (first < lock_end && first + count > lock_first) first = lock_end;
  // Checked after the skip, which may have raised the first page.
  if (first + count - 1 > kMaxPageNumber) return fail(DbError::io_errno(EFBIG));
  ZQ_TRY(grow_to((first + count) * page_size_));
  return static_cast<uint32_t>(first);
}

Status Pager::sync() { return file_.sync(); }

Status Pager::sync_data() { return file_.sync_data(); }

}  // namespace zentoq
