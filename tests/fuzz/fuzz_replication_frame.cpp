// The replication frame reader on arbitrary bytes: it returns frames, the end, or an
// error, never reads outside the input, and never allocates a payload above the limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "replication/segment.h"

using namespace zentoq::replication;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = SegmentReader::over(std::span<const uint8_t>(data, size));
  for (;;) {
    auto frame = ReplicationFrame::read(reader);
    if (!frame || !*frame) break;
    if ((*frame)->payload.size() > kMaxFramePayloadBytes) __builtin_trap();
  }
  return 0;
}
