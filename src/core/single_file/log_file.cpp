#include "core/single_file/log_file.h"

#include <utility>

namespace zentoq {

LogFile::LogFile(Pager pager, platform::WriterLock writer_lock, const DbHeader& header)
    : pager_(std::move(pager)),
      header_page_(header.page_size),
      writer_lock_(std::move(writer_lock)),
      header_(header),
      wal_(WalBuffer::from_header(header)) {}

Status LogFile::cut_to(uint64_t end) {
  const uint32_t page_size = pager_.page_size();
  ZQ_TRY(pager_.file().truncate(end));
  Pager shorter(std::move(pager_.file()), page_size, end);
  pager_ = std::move(shorter);
  return {};
}

Status LogFile::write_header_page(const DbHeader& h) {
  header::serialize_header_into(h, header_page_);
  return pager_.write_page(0, header_page_);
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
