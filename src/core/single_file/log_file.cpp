#include "core/single_file/log_file.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/saturating.h"

namespace zentoq {

LogFile::LogFile(Pager pager, platform::WriterLock writer_lock, const DbHeader& header, std::vector<uint8_t> page0)
    : page_size_(header.page_size),
      pager_(std::move(pager)),
      header_page_(page_size_),
      writer_lock_(std::move(writer_lock)),
      header_(header),
      wal_(WalBuffer::from_header(header)) {
  // A page read at another page size, or short (its zero tail the file lacks), is not
  // what the file holds.
  if (page0.size() == page_size_ && pager_.file_length() >= page_size_) page0_on_file_ = std::move(page0);
}

DbError LogFile::wal_full_error(uint64_t frame_bytes, bool open) const {
  const uint64_t markers = 2 * WalRecord::frame_size(0);
  const uint64_t needed = saturating_add(frame_bytes, markers);
  const uint64_t region = wal_.primary_size();
  if (needed <= region) return DbError::wal_buffer_full();
  const char* at_least = open ? "at least " : "";
  const uint64_t largest_area = (pager::lock_byte_first_page(page_size_) - 1) * page_size_;
  if (needed > WalBuffer::primary_size_of(largest_area)) {
    return DbError::wal_buffer_full(
        fmt::format("Transaction needs {}{} bytes of WAL but the WAL region holds {}, and no wal_size holds that "
                    "much: split the transaction",
                    at_least, needed, region));
  }
  return DbError::wal_buffer_full(fmt::format(
      "Transaction needs {}{} bytes of WAL but the WAL region holds {}: open with a larger wal_size (at least {}) or "
      "split the transaction",
      at_least, needed, region, WalBuffer::area_size_for_primary(needed, page_size_)));
}

Status LogFile::cut_to(uint64_t end) {
  ZQ_TRY(pager_.file().truncate(end));
  Pager shorter(std::move(pager_.file()), page_size_, end);
  pager_ = std::move(shorter);
  return {};
}

Status LogFile::write_header_page(const DbHeader& h) {
  header::serialize_header_into(h, header_page_);
  if (std::ranges::equal(header_page_, page0_on_file_)) return {};
  page0_on_file_.clear();
  ZQ_TRY(pager_.write_page(0, header_page_));
  page0_on_file_ = header_page_;
  return {};
}

void LogFile::note_commit(uint64_t next_node_id, uint64_t next_tx_id, uint64_t commit_ms) {
  take_positions(next_node_id, next_tx_id);
  header_.last_commit_ms = commit_ms;
  header_.change_counter += 1;
}

DbHeader LogFile::read_header() const {
  ReaderLock lk(header_mu);
  return header_;
}

void LogFile::copy_positions_to(DbHeader& h, uint64_t next_node_id, uint64_t next_tx_id) const {
  wal_.copy_positions_to(h);
  h.max_node_id = next_node_id == 0 ? 0 : next_node_id - 1;
  h.next_tx_id = next_tx_id;
}

Status LogFile::write_wal_and_header() {
  ZQ_TRY(wal_.flush(pager_));
  return write_header_page();
}

}  // namespace zentoq
