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
  // Page 0's frames are in the file; which of them are durable page 0 says, if it says.
  // An empty WAL has nothing to be unsure of.
  wal_written_ = header.wal_head;
  page0_wal_head_ = header.wal_head;
  wal_synced_ = header::synced_wal_end(header);
  if (wal_synced_) wal_synced_ = std::min(*wal_synced_, header.wal_head);
  if (header.wal_head == 0) wal_synced_ = 0;
  page0_synced_end_.store(header.wal_synced_end, std::memory_order_relaxed);
  page0_synced_stamp_.store(header.wal_synced_stamp, std::memory_order_relaxed);
}

DbError LogFile::wal_full_error(uint64_t frame_bytes, bool open) const {
  const uint64_t markers = 2 * WalRecord::frame_size(0);
  const uint64_t needed = saturating_add(frame_bytes, markers);
  const uint64_t region = wal_.primary_size();
  if (needed <= region) {
    if (!open || needed <= wal_.secondary_size()) return DbError::wal_buffer_full();
    // The blocking checkpoint waits for the transaction to end, and the background one
    // could not carry its records to the secondary region.
    return DbError::wal_buffer_full(
        fmt::format("Transaction needs at least {} bytes of WAL and the WAL region of {} is full: no checkpoint can "
                    "make room while it is open; commit the writes that succeeded or roll back, then checkpoint, and "
                    "split the transaction if it needs more",
                    needed, region));
  }
  const char* at_least = open ? "at least " : "";
  const uint64_t largest_area = (pager::lock_byte_first_page(page_size_) - 1) * page_size_;
  if (needed > WalBuffer::primary_size_of(largest_area)) {
    return DbError::wal_buffer_full(
        fmt::format("Transaction needs {}{} bytes of WAL but the WAL region holds {}, and no wal_size holds that "
                    "much: split the transaction",
                    at_least, needed, region));
  }
  // The WAL size of an existing file is fixed (another one is refused at open, and vacuum
  // only shrinks it): a larger one takes a new file.
  return DbError::wal_buffer_full(fmt::format(
      "Transaction needs {}{} bytes of WAL but the WAL region holds {}: split the transaction, or copy the database "
      "into a new file created with wal_size at least {} (an existing file keeps the wal_size it was created with)",
      at_least, needed, region, WalBuffer::area_size_for_primary(needed, page_size_)));
}

Status LogFile::cut_to(uint64_t end) {
  ZQ_TRY(pager_.file().truncate(end));
  forget_past(end);
  return {};
}

platform::File& LogFile::forget_past(uint64_t end) {
  Pager shorter(std::move(pager_.file()), page_size_, end);
  pager_ = std::move(shorter);
  return pager_.file();
}

Status LogFile::sync() {
  ZQ_TRY(pager_.sync());
  note_synced();
  return {};
}

Status LogFile::sync_data() {
  ZQ_TRY(pager_.sync_data());
  note_synced();
  return {};
}

Status LogFile::flush_wal() {
  ZQ_TRY(wal_.flush(pager_));
  const uint64_t head = wal_.head();
  // The head moved back (the WAL starts over): nothing of the new WAL is known durable.
  if (head < wal_written_) wal_synced_ = 0;
  wal_written_ = head;
  return {};
}

DbHeader LogFile::with_synced_position(const DbHeader& h) const {
  DbHeader out = h;
  std::optional<uint64_t> synced = wal_synced_;
  if (synced) synced = std::min(*synced, h.wal_head);
  header::set_synced_wal_end(out, synced);
  return out;
}

Status LogFile::write_synced_position() {
  header::serialize_header_into(with_synced_position(header_), header_page_);
  if (std::ranges::equal(header_page_, page0_on_file_)) return {};
  ZQ_TRY(write_header_page(header_));
  return sync();
}

Status LogFile::write_header_page(const DbHeader& h) {
  if (h.wal_head < page0_wal_head_) {
    // Page 0 moves the WAL head back: the WAL starts over there (or was cut back to
    // its intact frames at open). What stays below the new head keeps its state.
    if (wal_synced_) wal_synced_ = std::min(*wal_synced_, h.wal_head);
    if (h.wal_head == 0) wal_synced_ = 0;
    wal_written_ = std::min(wal_written_, h.wal_head);
  }
  page0_wal_head_ = h.wal_head;
  const DbHeader out = with_synced_position(h);
  header::serialize_header_into(out, header_page_);
  if (std::ranges::equal(header_page_, page0_on_file_)) return {};
  page0_on_file_.clear();
  ZQ_TRY(pager_.write_page(0, header_page_));
  page0_on_file_ = header_page_;
  page0_synced_end_.store(out.wal_synced_end, std::memory_order_relaxed);
  page0_synced_stamp_.store(out.wal_synced_stamp, std::memory_order_relaxed);
  return {};
}

void LogFile::note_commit(uint64_t next_node_id, uint64_t next_tx_id, uint64_t commit_ms) {
  take_positions(next_node_id, next_tx_id);
  header_.last_commit_ms = commit_ms;
  header_.change_counter += 1;
}

DbHeader LogFile::read_header() const {
  DbHeader h;
  {
    ReaderLock lk(header_mu);
    h = header_;
  }
  h.wal_synced_end = page0_synced_end_.load(std::memory_order_relaxed);
  h.wal_synced_stamp = page0_synced_stamp_.load(std::memory_order_relaxed);
  return h;
}

void LogFile::copy_positions_to(DbHeader& h, uint64_t next_node_id, uint64_t next_tx_id) const {
  wal_.copy_positions_to(h);
  h.max_node_id = next_node_id == 0 ? 0 : next_node_id - 1;
  h.next_tx_id = next_tx_id;
}

Status LogFile::zero_stale_wal() {
  if (!wal_.has_stale_frames()) return {};
  if (page0_on_file_.empty()) {
    DbHeader h = header_;
    wal_.copy_positions_to(h);
    ZQ_TRY(flush_wal());
    ZQ_TRY(sync());
    // The header's change counter is already past that of the write that failed.
    ZQ_TRY(write_header_page(h));
    ZQ_TRY(sync());
  }
  ZQ_TRY(wal_.zero_stale_frames(pager_));
  ZQ_TRY(flush_wal());
  ZQ_TRY(sync());
  wal_.forget_stale_frames();
  return {};
}

Status LogFile::write_wal_and_header() {
  ZQ_TRY(flush_wal());
  return write_header_page();
}

}  // namespace zentoq
