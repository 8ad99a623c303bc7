/*
 * Pins down the on-disk form of page 0 and the order in which header::parse_header rejects bad
 * input. The tests build a DbHeader, serialize it to a full page, then read raw bytes back at
 * fixed offsets or damage them and parse again. Two checksums matter here: one at offset 176 over
 * the 176 bytes before it, which the parser verifies, and one in the last four bytes of the page,
 * which it ignores. One test also creates a real database file and compares its page 0 with the
 * header held in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/header/header.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "wal_fixture.h"

namespace zentoq {
namespace {

using test::create_db;
using test::TempDir;

// Each field after page_size is filled with its own byte offset, so a misplaced or swapped field
// shows up as another field's value. For example change_counter lies at offset 32, which is 0x20,
// and holds eight bytes of 0x20; active_wal_region at 160 holds 0xA0. A new field should follow
// the same pattern and also get a row in the offset table of the test below.
DbHeader distinct_header(uint32_t page_size) {
  DbHeader h;
  h.page_size = page_size;
  h.word_20 = 0x14141414;
  h.word_24 = 0x18181818;
  h.word_28 = 0x1C1C1C1C;
  h.change_counter = 0x2020202020202020;
  h.total_pages = 0x2828282828282828;
  h.snapshot_start_page = 0x3030303030303030;
  h.snapshot_page_count = 0x3838383838383838;
  h.wal_start_page = 0x4040404040404040;
  h.wal_page_count = 0x4848484848484848;
  h.wal_head = 0x5050505050505050;
  h.wal_tail = 0x5858585858585858;
  h.snapshot_generation = 0x6060606060606060;
  h.wal_synced_end = 0x6868686868686868;
  h.max_node_id = 0x7070707070707070;
  h.next_tx_id = 0x7878787878787878;
  h.last_commit_ms = 0x8080808080808080;
  h.wal_synced_stamp = 0x8888888888888888;
  h.wal_primary_head = 0x9090909090909090;
  h.wal_secondary_head = 0x9898989898989898;
  h.active_wal_region = 0xA0;
  h.checkpoint_in_progress = 0xA1;
  return h;
}

TEST(HeaderTest, EveryFieldLiesAtItsOffsetAndRoundTrips) {
  struct Field {
    size_t offset;
    int width;
    uint64_t value;
  };
  // A page size other than 4096 shows that the serialized length follows page_size, while the
  // field offsets stay fixed.
  const DbHeader h = distinct_header(8192);
  const Field fields[] = {
      {16, 4, 8192},
      {20, 4, h.word_20},
      {24, 4, h.word_24},
      {28, 4, h.word_28},
      {32, 8, h.change_counter},
      {40, 8, h.total_pages},
      {48, 8, h.snapshot_start_page},
      {56, 8, h.snapshot_page_count},
      {64, 8, h.wal_start_page},
      {72, 8, h.wal_page_count},
      {80, 8, h.wal_head},
      {88, 8, h.wal_tail},
      {96, 8, h.snapshot_generation},
      {104, 8, h.wal_synced_end},
      {112, 8, h.max_node_id},
      {120, 8, h.next_tx_id},
      {128, 8, h.last_commit_ms},
      {136, 8, h.wal_synced_stamp},
      {144, 8, h.wal_primary_head},
      {152, 8, h.wal_secondary_head},
      {160, 1, h.active_wal_region},
      {161, 1, h.checkpoint_in_progress},
  };
  const auto page = header::serialize_header(h);
  ASSERT_EQ(page.size(), 8192u);
  for (const Field& f : fields) {
    const uint64_t got = f.width == 1   ? page[f.offset]
                         : f.width == 4 ? binary::read_u32_at(page, f.offset)
                                        : binary::read_u64_at(page, f.offset);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
  EXPECT_TRUE(std::equal(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), page.begin()));
  // These are the edges of the two unused gaps: 162 to 175 between the last field and the checksum
  // at 176, and 180 up to the final four bytes of the page. Both must be zero.
  for (size_t i : {size_t{162}, size_t{175}, size_t{180}, size_t{8187}}) EXPECT_EQ(page[i], 0) << i;
  auto parsed = header::parse_header(page);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, h);
}

TEST(HeaderTest, NewFileLayoutAndCrcs) {
  TempDir dir;
  auto db = create_db(dir.file("db"), 4096, 256);
  // One header page plus 256 WAL pages makes 257 pages, and 257 * 4096 = 1052672 bytes.
  EXPECT_EQ(db.pager.file().size().value(), 1052672u);
  EXPECT_EQ(db.pager.page_count(), 257u);

  auto page = db.pager.read_page(0).value();
  EXPECT_EQ(binary::read_u32_at(page, 176), crc32(std::span(page).first(176)));
  // The page checksum covers the first 4092 bytes, which include the header checksum at 176, so it
  // has to be computed after that one is stored.
  EXPECT_EQ(binary::read_u32_at(page, 4092), crc32(std::span(page).first(4092)));
  auto h = header::parse_header(page);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, db.header);
  EXPECT_EQ(h->total_pages, 257u);
  EXPECT_EQ(h->wal_start_page, 1u);
  EXPECT_EQ(h->wal_page_count, 256u);
  EXPECT_EQ(h->next_tx_id, 1u);
  EXPECT_EQ(h->word_20, 1u);
  EXPECT_EQ(h->word_24, 1u);
  EXPECT_EQ(h->word_28, 0u);
  // The step of 85 samples pages 1, 86, 171 and 256, so both the first and the last WAL page are
  // checked for being all zeros.
  for (uint32_t p = 1; p <= 256; p += 85) {
    auto wal = db.pager.read_page(p).value();
    EXPECT_EQ(std::count(wal.begin(), wal.end(), 0), 4096) << "WAL page " << p;
  }
}

// Size is checked first, then the magic, then the checksum. Cases with two defects at once prove
// the order, because the error must name the earlier check.
TEST(HeaderTest, ParseChecksInOrder) {
  const auto good = header::serialize_header(DbHeader::for_new_file(4096, 4));
  const uint32_t good_crc = binary::read_u32_at(good, 176);
  auto flipped = good;
  flipped[100] ^= 1;
  const uint32_t flipped_crc = crc32(std::span(flipped).first(176));
  // Edits a fresh copy of the good page, so no case sees the damage done by another.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> edit) {
    auto p = good;
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> page;
    std::string error;  // empty = parses
  };
  // The magic messages print the first four bytes as a little-endian number: 'z' (0x7A) in byte 0
  // turns 0x746E655A into 0x746E657A. All 16 magic bytes are compared though, so damage at byte 15
  // is refused with two equal numbers in the message. Flipping byte 176 changes the low byte of
  // the stored checksum, hence good_crc ^ 0xFF, while the computed value stays good_crc.
  const Case cases[] = {
      {"empty", {}, "Invalid snapshot: Header too small: 0 bytes"},
      {"one byte short", with([](auto& p) { p.resize(4095); }), "Invalid snapshot: Header too small: 4095 bytes"},
      {"short beats magic", std::vector<uint8_t>(100, 0xFF), "Invalid snapshot: Header too small: 100 bytes"},
      {"magic", with([](auto& p) { p[0] = 'z'; }), "Invalid magic number: expected 0x746E655A, got 0x746E657A"},
      {"magic terminator", with([](auto& p) { p[15] = '!'; }),
       "Invalid magic number: expected 0x746E655A, got 0x746E655A"},
      {"magic beats crc", with([](auto& p) {
         p[3] = 0;
         p[100] ^= 1;
       }),
       "Invalid magic number: expected 0x746E655A, got 0x006E655A"},
      {"field changed", with([](auto& p) { p[100] ^= 1; }),
       fmt::format("CRC mismatch: stored 0x{:08X}, computed 0x{:08X}", good_crc, flipped_crc)},
      {"stored crc changed", with([](auto& p) { p[176] ^= 0xFF; }),
       fmt::format("CRC mismatch: stored 0x{:08X}, computed 0x{:08X}", good_crc ^ 0xFF, good_crc)},
      {"page crc ignored", with([](auto& p) { p[4095] ^= 0xFF; }), ""},
      {"longer page", with([](auto& p) { p.resize(8192, 7); }), ""},
  };
  for (const Case& c : cases) {
    auto r = header::parse_header(c.page);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so r.error() is not
      // touched on a successful parse.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(HeaderTest, EveryCoveredByteIsCheckedAndNoOtherIs) {
  const auto good = header::serialize_header(distinct_header(4096));
  for (size_t i = 0; i < good.size(); ++i) {
    auto p = good;
    // XOR with a nonzero value changes the byte whatever it held, so no position passes by
    // accident.
    p[i] ^= 0x5A;
    auto r = header::parse_header(p);
    if (i < 16) {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().kind(), DbErrorKind::InvalidMagic) << i;
    } else if (i < 180) {
      // Bytes 16 to 175 are covered by the checksum and 176 to 179 are the checksum itself; damage
      // to either side gives the same mismatch. That includes the page_size bytes at 16 to 19.
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().kind(), DbErrorKind::CrcMismatch) << i;
    } else {
      EXPECT_TRUE(r.has_value()) << i;
    }
  }
}

}  // namespace
}  // namespace zentoq
