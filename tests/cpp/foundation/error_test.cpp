/*
 * Pins down outputs that must match exactly: the text of each listed error, little-endian integer
 * reads from a byte span, and checksums. The error and read tests compare against literals written
 * in the test. The checksum tests use known values first, then take zlib as the reference over
 * many lengths and offsets. Each test builds its own data and shares no state with the others, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/error.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {
namespace {

struct TextCase {
  DbError error;
  const char* text;
};

TEST(DbErrorTest, DisplayTextsOfEveryVariant) {
  // Each row pairs an error with its whole text, so wording, argument order and number format are
  // all fixed. Checksums are padded to eight upper-case hex digits: 0xABCDEF prints as 0x00ABCDEF.
  // Conflict keys are quoted and escaped, so a tab inside a key prints as a backslash and a t.
  const TextCase cases[] = {
      {DbError::io("cannot mmap an empty file"), "IO error: cannot mmap an empty file"},
      {DbError::io_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
      {DbError::io_errno(ENOENT, "/d/x.zentoq"), "IO error: /d/x.zentoq: No such file or directory (os error 2)"},
      {DbError::invalid_magic(0x746E655A, 0x01020304), "Invalid magic number: expected 0x746E655A, got 0x01020304"},
      {DbError::version_mismatch(5, 4), "Version mismatch: file requires version 5, we support 4"},
      {DbError::crc_mismatch(0x1, 0xABCDEF), "CRC mismatch: stored 0x00000001, computed 0x00ABCDEF"},
      {DbError::node_not_found(42), "Node not found: 42"},
      {DbError::key_not_found("k"), "Key not found: k"},
      {DbError::duplicate_key("k"), "Duplicate key: k"},
      {DbError::transaction_conflict(7, {}), "Transaction 7 conflict on keys: []"},
      {DbError::transaction_conflict(7, {"a", "b"}), "Transaction 7 conflict on keys: [\"a\", \"b\"]"},
      {DbError::transaction_conflict(1, {"q\"\\\t\n\r"}), "Transaction 1 conflict on keys: [\"q\\\"\\\\\\t\\n\\r\"]"},
      {DbError::wal_buffer_full(), "WAL buffer full: checkpoint required before continuing writes"},
      {DbError::read_only(), "Database is read-only"},
      {DbError::invalid_snapshot("x"), "Invalid snapshot: x"},
      {DbError::invalid_wal("x"), "Invalid WAL: x"},
      {DbError::compression("x"), "Compression error: x"},
      {DbError::no_transaction(), "No active transaction"},
      {DbError::transaction_in_progress(), "Transaction already in progress"},
      {DbError::closed(), "Database is closed"},
      {DbError::lock_failed("x"), "Failed to acquire lock: x"},
      {DbError::invalid_section_id(30), "Invalid section ID: 30"},
      {DbError::invalid_prop_value_tag(9), "Invalid property value tag: 9"},
      {DbError::invalid_wal_record_type(4), "Invalid WAL record type: 4"},
      {DbError::vector_dimension_mismatch(3, 4), "Vector dimension mismatch: expected 3, got 4"},
      {DbError::invalid_path("x"), "Invalid database path: x"},
      {DbError::create_failed("x"), "Failed to create database: x"},
      {DbError::serialization("x"), "Serialization error: x"},
      {DbError::internal("x"), "Internal error: x"},
      {DbError::invalid_schema("x"), "Invalid schema: x"},
      {DbError::invalid_query("x"), "Invalid query: x"},
      {DbError::invalid_replication_state("x"), "Invalid replication state: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The text comparison cannot see the number behind a kind, so renumbering this one fails only
  // here.
  EXPECT_EQ(static_cast<int>(DbError::invalid_replication_state("").kind()), 27);
}

TEST(BinaryTest, LittleEndianReadsAndBoundsPanics) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  binary::Bytes b(bytes);
  EXPECT_EQ(binary::read_u32_at(b, 0), 0x04030201u);
  // The argument counts four-byte elements, not bytes: index 2 reads bytes 8 to 11, the last that
  // fit.
  EXPECT_EQ(binary::read_u32_at_index(b, 2), 0x0C0B0A09u);
  EXPECT_EQ(binary::read_u64_at(b, 4), 0x0C0B0A0908070605ull);
  // Offset 9 needs bytes 9 to 12, one past the last valid index, 11.
  EXPECT_THROW(binary::read_u32_at(b, 9), Panic);
  // The end of this read wraps around: SIZE_MAX - 2 + 8 is 5, which is below 12, so a bounds check
  // that simply added the width would let it through.
  EXPECT_THROW(binary::read_u64_at(b, SIZE_MAX - 2), Panic);
  EXPECT_THROW(binary::read_u32_at_index(b, 3), Panic);
  try {
    binary::read_u32_at(b, 10);
  } catch (const Panic& p) {
    // The index reported is the last byte the read needs, 10 + 3 = 13, not the first one out of
    // range.
    EXPECT_STREQ(p.what(), "index out of bounds: the len is 12 but the index is 13");
  }
}

TEST(ChecksumTest, Crc32IsIncrementalAndMatchesKnownValue) {
  const std::string s = "123456789";
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(crc32(b), 0xCBF43926u);
  Crc32 c;
  // Feeding four bytes and then five must equal the one-shot result, so the state has to carry
  // over between updates.
  c.update(b.subspan(0, 4));
  c.update(b.subspan(4));
  EXPECT_EQ(c.value(), 0xCBF43926u);
  EXPECT_EQ(xxh64(""), 0xEF46DB3751D8E999ull);
}

// The fast CRC must be zlib's, bit for bit, for every length (the kernels switch at 16, 64
// and 256 bytes and handle unaligned heads), every start offset and every split.
TEST(ChecksumTest, Crc32MatchesZlibForAllLengthsAlignmentsAndSplits) {
  // Large enough for the longest case at the largest offset: 69990 + 7 = 69997.
  std::vector<uint8_t> buf(70000);
  // The fixed seed repeats the same bytes and cuts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  auto zlib_crc = [&](size_t off, size_t len) { return static_cast<uint32_t>(crc32_z(0, buf.data() + off, len)); };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 1023u, 4096u, 4097u, 65536u, 69990u}) lengths.push_back(n);
  for (size_t len : lengths) {
    for (size_t off : {0u, 1u, 3u, 7u}) {
      std::span<const uint8_t> s(buf.data() + off, len);
      ASSERT_EQ(crc32(s), zlib_crc(off, len)) << "len " << len << " off " << off;
      Crc32 c;
      // One cut is drawn per length and offset. The modulus is len + 1 so that either part may be
      // empty: length 4 gives cuts 0 to 4.
      const size_t cut = len == 0 ? 0 : rng() % (len + 1);
      c.update(s.subspan(0, cut));
      c.update(s.subspan(cut));
      ASSERT_EQ(c.value(), zlib_crc(off, len)) << "len " << len << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace zentoq
