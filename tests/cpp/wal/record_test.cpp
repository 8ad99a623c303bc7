/*
 * Checks the frame around a log record: encoding to exact bytes, decoding at a position, and
 * refusing frames whose fields disagree. A frame holds a u32 total length, the type, flags, two
 * zero bytes, a u64 transaction id, a u32 payload length, the payload, a CRC and padding to a
 * multiple of 8. Most tests encode a good frame, edit it and decode again, calling fix_crc when
 * the edit has to get past the CRC check. Decoding returns the record and the position where the
 * next frame starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/wal/record.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {
namespace {

using Frame = std::vector<uint8_t>;

WalRecord rec(WalRecordType t, uint64_t tx, std::vector<uint8_t> payload = {}) {
  return WalRecord{t, 0, tx, std::move(payload)};
}

WalRecord create_node(uint64_t tx, uint64_t id, std::string_view key) {
  std::vector<uint8_t> p;
  record::encode_create_node(p, id, key);
  return rec(WalRecordType::CreateNode, tx, std::move(p));
}

// Recomputes the CRC after an edit, so that a single later check is what rejects.
void fix_crc(Frame& f) {
  const uint32_t plen = binary::read_u32_at(f, 16);
  // The CRC covers the type through the end of the payload, not the total length in the first four
  // bytes. It sits right after the payload, so an edited payload length also moves the place it is
  // written to.
  binary::write_u32_at(f, 20 + plen, crc32(std::span(f).subspan(4, 16 + plen)));
}

TEST(WalRecordTest, GoldenFrames) {
  const Frame commit = rec(WalRecordType::Commit, 5).encode();
  // 0x18 is 24, the size of a frame without payload. Type 2, transaction 5 and payload length 0
  // follow, low byte first, and the CRC is last.
  const Frame golden = {0x18, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0x19, 0xB8, 0xF3};
  EXPECT_EQ(commit, golden);
  auto d = WalRecord::decode(commit, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->second, 24u);
  EXPECT_EQ(d->first, rec(WalRecordType::Commit, 5));

  // The payload is 8 + 4 + 3 = 15 bytes, so the total length is 15 + 24 = 39 and the CRC starts at
  // 20 + 15 = 35. The total leaves out the zero byte that pads the frame to 40.
  const Frame cn = create_node(1, 1, "abc").encode();
  ASSERT_EQ(cn.size(), 40u);
  EXPECT_EQ(binary::read_u32_at(cn, 0), 39u);
  EXPECT_EQ(binary::read_u32_at(cn, 16), 15u);
  EXPECT_EQ(binary::read_u32_at(cn, 35), 0x6C9CEFB0u);
  EXPECT_EQ(cn[39], 0);
  d = WalRecord::decode(cn, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->second, 40u);
  EXPECT_EQ(d->first, create_node(1, 1, "abc"));
}

TEST(WalRecordTest, FramesChainAndEncodeIntoAppends) {
  const WalRecord records[] = {rec(WalRecordType::Begin, 9),
                               create_node(9, 7, "key-7"),
                               rec(WalRecordType::DeleteNode, 9, {1, 2, 3, 4, 5, 6, 7, 8}),
                               create_node(9, 8, ""),
                               rec(WalRecordType::Reserved64, 9, {0xFF}),
                               rec(WalRecordType::Commit, 9)};
  Frame stream;
  for (const auto& r : records) r.encode_into(stream);
  size_t pos = 0;
  for (const auto& r : records) {
    auto d = WalRecord::decode(stream, pos);
    ASSERT_TRUE(d.has_value()) << pos;
    EXPECT_EQ(d->first, r);
    EXPECT_EQ(d->second % 8, 0u);
    EXPECT_EQ(d->second - pos, WalRecord::frame_size(r.payload.size()));
    pos = d->second;
  }
  EXPECT_EQ(pos, stream.size());
  EXPECT_FALSE(WalRecord::decode(stream, pos).has_value());
}

TEST(WalRecordTest, DecodeRejectsEachCheck) {
  const Frame good = create_node(3, 42, "abc").encode();
  auto edited = [&](std::function<void(Frame&)> edit, bool refix) {
    Frame f = good;
    edit(f);
    if (refix) fix_crc(f);
    return f;
  };
  struct Case {
    const char* name;
    Frame frame;
    size_t pos;
    bool decodes;
  };
  // Where the CRC is recomputed, it agrees with the edit and cannot be what refuses the frame.
  // With total length 40 the padded size still fits the buffer, so the comparison with 15 + 24 has
  // to fail.
  const Case cases[] = {
      {"intact", good, 0, true},
      {"position past the end", good, 41, false},
      {"position at the end", good, 40, false},
      {"three bytes left", good, 37, false},
      {"total length 23", edited([](Frame& f) { f[0] = 23; }, false), 0, false},
      {"total length 0", edited([](Frame& f) { f[0] = 0; }, false), 0, false},
      {"frame cut before its padding", edited([](Frame& f) { f.pop_back(); }, false), 0, false},
      {"payload length != total - 24", edited([](Frame& f) { f[16] = 14; }, true), 0, false},
      {"total length != payload + 24", edited([](Frame& f) { f[0] = 40; }, true), 0, false},
      {"crc", edited([](Frame& f) { f[36] ^= 1; }, false), 0, false},
      {"type 4", edited([](Frame& f) { f[4] = 4; }, true), 0, false},
      {"type 13", edited([](Frame& f) { f[4] = 13; }, true), 0, false},
      {"type 65", edited([](Frame& f) { f[4] = 65; }, true), 0, false},
      {"type 0", edited([](Frame& f) { f[4] = 0; }, true), 0, false},
      {"flags are returned, not checked", edited([](Frame& f) { f[5] = 7; }, true), 0, true},
      {"zero bytes are not checked",
       edited(
           [](Frame& f) {
             f[6] = 1;
             f[7] = 2;
           },
           true),
       0, true},
      {"pad byte", edited([](Frame& f) { f[39] = 0xAA; }, false), 0, true},
      {"trailing bytes", edited([](Frame& f) { f.push_back(1); }, false), 0, true},
  };
  for (const Case& c : cases) {
    auto d = WalRecord::decode(c.frame, c.pos);
    EXPECT_EQ(d.has_value(), c.decodes) << c.name;
  }
  auto flagged = WalRecord::decode(edited([](Frame& f) { f[5] = 7; }, true), 0);
  EXPECT_EQ(flagged->first.flags, 7);
}

TEST(WalRecordTest, EveryCoveredByteMatters) {
  const Frame good = create_node(3, 42, "abc").encode();
  // Byte 39 is padding. Bytes 0 to 3 lie outside the CRC but must equal the payload length plus
  // 24, so a flip there is caught too.
  for (size_t i = 0; i < 39; ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      Frame f = good;
      f[i] ^= mask;
      EXPECT_FALSE(WalRecord::decode(f, 0).has_value()) << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST(WalRecordTest, ValidTypesAreExactlyTheListedCodes) {
  const std::set<int> valid = {1,  2,  3,  10, 11, 12, 20, 21, 22, 23, 24, 30, 31,
                               32, 40, 50, 51, 52, 53, 54, 55, 60, 61, 62, 63, 64};
  Frame f = rec(WalRecordType::Commit, 1).encode();
  // The counter is an int because a uint8_t would never reach 256.
  for (int t = 0; t < 256; ++t) {
    EXPECT_EQ(is_valid_wal_record_type(static_cast<uint8_t>(t)), valid.count(t) == 1) << t;
    f[4] = static_cast<uint8_t>(t);
    fix_crc(f);
    EXPECT_EQ(WalRecord::decode(f, 0).has_value(), valid.count(t) == 1) << t;
  }
}

TEST(WalRecordTest, LengthFieldsNearTheLimitDoNotOverflow) {
  // A total length whose rounded size overflows 32 bits must be measured in 64.
  Frame f = rec(WalRecordType::Commit, 1).encode();
  for (uint32_t total : {0xFFFFFFFFu, 0xFFFFFFF9u, 0x80000000u}) {
    binary::write_u32_at(f, 0, total);
    // The two lengths agree, so the size check has to refuse. Rounding 0xFFFFFFF9 up to a multiple
    // of 8 gives 0x100000000, which is 0 in 32 bits and would fit the 24-byte buffer.
    binary::write_u32_at(f, 16, total - 24);
    EXPECT_FALSE(WalRecord::decode(f, 0).has_value()) << total;
  }
}

// A transaction's record buffer takes frame after frame: its capacity grows
// geometrically, so frames appended one by one are not copied again and again.
TEST(WalRecordFrames, OpenFrameGrowsTheBufferGeometrically) {
  struct Case {
    uint64_t payload;
    int frames;
  };
  const Case cases[] = {{0, 5000}, {36, 5000}, {4000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<uint8_t> buf;
    int reallocations = 0;
    for (int i = 0; i < c.frames; ++i) {
      const size_t capacity = buf.capacity();
      const size_t mark = buf.size();
      // The payload length is given up front. The caller then appends exactly that many bytes, and
      // close_frame needs the offset where this frame began.
      WalRecord::open_frame(WalRecordType::AddEdgesBatch, 7, c.payload, buf);
      buf.resize(buf.size() + c.payload, static_cast<uint8_t>(i));
      WalRecord::close_frame(buf, mark);
      reallocations += buf.capacity() != capacity;
    }
    EXPECT_EQ(buf.size(), static_cast<size_t>(c.frames) * WalRecord::frame_size(c.payload));
    // Growing by half each time takes some 20 steps for 5000 frames; growing to the exact size
    // would reallocate for each frame.
    EXPECT_LE(reallocations, 40);
  }
}

}  // namespace
}  // namespace zentoq
