// The payload buffer of every engine writer: one per thread, reused, so a warm writer
// allocates nothing for its WAL payload. A buffer that grew for one huge value is
// released when the writer is done with it. Writers never nest, so one buffer serves all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentoq::graph_ops {

class PayloadScratch {
 public:
  PayloadScratch() : buf_(storage()) { buf_.clear(); }
  ~PayloadScratch() {
    if (buf_.capacity() > kMaxKept) std::vector<uint8_t>().swap(buf_);
  }
  PayloadScratch(const PayloadScratch&) = delete;
  PayloadScratch& operator=(const PayloadScratch&) = delete;

  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  static constexpr size_t kMaxKept = 64 * 1024;
  static std::vector<uint8_t>& storage() {
    thread_local std::vector<uint8_t> buf;
    return buf;
  }
  std::vector<uint8_t>& buf_;
};

}  // namespace zentoq::graph_ops
