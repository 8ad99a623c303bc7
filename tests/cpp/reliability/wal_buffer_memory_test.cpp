// A WAL flush that runs out of memory at any allocation leaves the buffer whole: the
// pages it cached read back as written, and the next flush puts them in the file.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "core/wal/buffer.h"
#include "reliability/alloc_guard.h"
#include "wal/wal_fixture.h"

namespace zentoq::test {
namespace {

TEST(WalBufferOutOfMemory, FlushRefusedAnywhereKeepsThePages) {
  ScratchDir dir;
  NewDb db = create_db(dir.file("db"), 4096, 8);
  // Five whole pages with bytes of their own: more than one spare buffer to keep.
  std::vector<uint8_t> bytes(5 * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 4096 * 37 + i % 251);
  bool refused = true;
  for (size_t nth = 1; refused && nth < 64; ++nth) {
    WalBuffer b = WalBuffer::from_header(db.header);
    {
      ASSERT_TRUE(b.write_bytes(b.area_offset(), bytes, db.pager).has_value());
    }
    {
      reliability::AllocationCountdown countdown(nth);
      try {
        (void)b.flush(db.pager);
      } catch (const std::bad_alloc&) {
      }
      refused = countdown.refused();
    }
    auto cached = b.read_bytes(b.area_offset(), bytes.size(), db.pager);
    {
      ASSERT_TRUE(cached.has_value()) << nth;
    }
    EXPECT_TRUE(*cached == bytes) << "allocation " << nth << " refused";
    {
      ASSERT_TRUE(b.flush(db.pager).has_value()) << nth;
    }
    std::vector<uint8_t> in_file(bytes.size());
    {
      ASSERT_TRUE(db.pager.file().read_full_at(b.area_offset(), in_file).has_value());
    }
    EXPECT_TRUE(in_file == bytes) << "allocation " << nth << " refused";
  }
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace zentoq::test
