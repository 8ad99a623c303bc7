/*
 * Checks how reader::parse_snapshot accepts or refuses an image, and that its CRC helpers agree
 * with a plain CRC over the same bytes. Images come from bare_image, a test edits some bytes, and
 * the parsed values or the exact error text are compared. Many edits leave the stored CRC stale on
 * purpose: header and table checks run before the CRC, so their error is still the one reported. A
 * check that runs after it needs refresh_crc first, and variants meant to be accepted skip the
 * CRC. The later tests write images to temporary files and read them through mappings, private
 * copies or the file descriptor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "image_util.h"
#include "platform/file.h"
#include "platform/mapping.h"

namespace zentoq {
namespace {

using namespace zentoq::test;

// A raw length of its own (the recorded uncompressed length 0 accepts any).
void set_raw_length(std::vector<uint8_t>& img, uint32_t id, uint64_t n) {
  // Both fields change together: a raw section whose recorded length is neither 0 nor its real
  // length fails earlier, with another error. Length 65 for section 3 ends at 1025, so the CRC is
  // looked for at 1088 and 1092 bytes are expected.
  set_length(img, id, n);
  set_uncompressed(img, id, 0);
}

// Sections 0 at 832 (8 bytes), 2 at 896 (8 bytes), 3 at 960 (12 bytes); CRC at 1024.
std::vector<uint8_t> base_image(uint32_t version = 4) {
  // The 88-byte header and 29 entries of 24 bytes end at 784, which rounds up to 832. Section 3
  // ends at 972, and the CRC after the padding makes the image 1028 bytes long.
  BareHeader h;
  h.version = version;
  return bare_image(h, {{0, u64s({7})}, {2, u32s({0, 0})}, {3, u32s({1, 2, 3})}});
}

// One edit of a fresh base image and the error it must cause. An empty text means that only the
// kind is compared.
struct ErrorCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> mutate;
  DbErrorKind kind;
  std::string text;
};

// Cases with "before" in their name carry two faults at once and expect the one that is checked
// first, which pins the order of the checks as well as their texts.
TEST(ParseTest, EveryParseErrorInCheckOrder) {
  // This is 2^64 - 64, a multiple of 64, so it passes the alignment check and reaches the overflow
  // check.
  const uint64_t kHuge = UINT64_MAX - 63;
  const ErrorCase cases[] = {
      {"87 bytes", [](auto& b) { b.resize(87); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Snapshot too small: 87 bytes"},
      {"nothing", [](auto& b) { b.clear(); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Snapshot too small: 0 bytes"},
      {"magic", [](auto& b) { binary::write_u32_at(b, 0, 0x12345678); }, DbErrorKind::InvalidMagic,
       "Invalid magic number: expected 0x31534447, got 0x12345678"},
      {"magic before table size",
       [](auto& b) {
         // 100 bytes hold the 88-byte header but not the table, so both faults are present and the
         // magic number wins.
         binary::write_u32_at(b, 0, 0);
         b.resize(100);
       },
       DbErrorKind::InvalidMagic, "Invalid magic number: expected 0x31534447, got 0x00000000"},
      {"reader version 5", [](auto& b) { binary::write_u32_at(b, 8, 5); }, DbErrorKind::VersionMismatch,
       "Version mismatch: file requires version 5, we support 4"},
      {"reader version before table size",
       [](auto& b) {
         // 90 bytes are enough for the header only; the version is still judged before the table
         // size.
         binary::write_u32_at(b, 8, 0xFFFFFFFF);
         b.resize(90);
       },
       DbErrorKind::VersionMismatch, "Version mismatch: file requires version 4294967295, we support 4"},
      {"table of 29", [](auto& b) { b.resize(783); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Snapshot too small for section table: 783 bytes"},
      {"table of 25 (version 2)",
       [](auto& b) {
         // The version sets the table's length: 88 + 25 * 24 = 688, so 687 is one byte short.
         binary::write_u32_at(b, 4, 2);
         b.resize(687);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Snapshot too small for section table: 687 bytes"},
      {"table of 27 (version 3)",
       [](auto& b) {
         // 88 + 27 * 24 = 736, again one byte more than the image has.
         binary::write_u32_at(b, 4, 3);
         b.resize(735);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Snapshot too small for section table: 735 bytes"},
      {"empty with compression",
       [](auto& b) {
         // An absent section may carry any offset, so it is the compression code that gets this
         // one refused.
         set_offset(b, 5, 832);
         set_code(b, 5, 1);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 5 has length 0 but non-zero metadata"},
      {"empty with length", [](auto& b) { set_uncompressed(b, 5, 9); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 5 has length 0 but non-zero metadata"},
      {"offset 0", [](auto& b) { set_offset(b, 3, 0); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 has data but offset is 0"},
      {"offset 0 before bad code",
       [](auto& b) {
         // Both the offset and the code are wrong; the offset is reported.
         set_offset(b, 3, 0);
         set_code(b, 3, 9);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 3 has data but offset is 0"},
      {"in the table", [](auto& b) { set_offset(b, 3, 64); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 offset 64 overlaps header/table"},
      {"in the table before alignment", [](auto& b) { set_offset(b, 3, 65); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 offset 65 overlaps header/table"},
      {"unaligned", [](auto& b) { set_offset(b, 3, 900); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 offset 900 is not 64-byte aligned"},
      {"unaligned before bad code",
       [](auto& b) {
         // 900 lies past the table's end at 784 but is 14 * 64 + 4, so alignment fails before code
         // 4 is looked at.
         set_offset(b, 3, 900);
         set_code(b, 3, 4);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 3 offset 900 is not 64-byte aligned"},
      {"code 4", [](auto& b) { set_code(b, 3, 4); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 has invalid compression type 4"},
      {"raw with other length", [](auto& b) { set_uncompressed(b, 3, 5); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 uncompressed_size 5 invalid for uncompressed data"},
      {"compressed without length",
       [](auto& b) {
         // A recorded length of 0 is fine for raw bytes but not for compressed ones.
         set_code(b, 3, 1);
         set_uncompressed(b, 3, 0);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 3 is compressed but uncompressed_size is 0"},
      {"size overflow",
       [=](auto& b) {
         // The end, 2^64 - 64 + 64, wraps round to 0; without an overflow check it would look like
         // a section inside the image.
         set_offset(b, 3, kHuge);
         set_raw_length(b, 3, 64);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 3 size overflow"},
      {"past the end", [](auto& b) { set_raw_length(b, 3, 1000); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 exceeds snapshot size: 1960 > 1028"},
      {"lower id first",
       [](auto& b) {
         // Section 3 would end at 960 + 1000 = 1960, past the image's 1028 bytes, yet section 0 is
         // reported because sections are checked in id order.
         set_raw_length(b, 3, 1000);
         set_offset(b, 0, 0);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Section 0 has data but offset is 0"},
      {"same offset", [](auto& b) { set_offset(b, 3, 896); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 3 overlaps previous section (896 < 904)"},
      {"runs into the next", [](auto& b) { set_raw_length(b, 0, 100); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Section 2 overlaps previous section (896 < 932)"},
      {"no crc", [](auto& b) { b.resize(1027); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Snapshot truncated: expected 1028 bytes, found 1027"},
      {"last section moves the crc", [](auto& b) { set_raw_length(b, 3, 65); }, DbErrorKind::InvalidSnapshot,
       "Invalid snapshot: Snapshot truncated: expected 1092 bytes, found 1028"},
      {"string count",
       [](auto& b) {
         // The string count is judged after the CRC, so the CRC must be made valid again for this
         // error to appear.
         binary::write_u64_at(b, sf::kOffStringCount, UINT64_MAX);
         refresh_crc(b);
       },
       DbErrorKind::InvalidSnapshot, "Invalid snapshot: Snapshot string table too large"},
      {"crc before string count",
       [](auto& b) {
         // The same bad count, but with the CRC then overwritten at 1024, so the mismatch must
         // come first. Its text contains the computed value and is not compared.
         binary::write_u64_at(b, sf::kOffStringCount, UINT64_MAX);
         refresh_crc(b);
         binary::write_u32_at(b, 1024, 0x1);
       },
       DbErrorKind::CrcMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one edit cannot leak into the next.
    auto img = base_image();
    c.mutate(img);
    auto r = parse(img);
    // Stops the test here on success, since there would be no error to read below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

// Edits that look odd but must not be refused. Section 7 has length 0, so its offset of 13,
// unaligned and inside the header, does not matter.
TEST(ParseTest, AcceptedVariants) {
  const std::pair<const char*, std::function<void(std::vector<uint8_t>&)>> cases[] = {
      {"as built", [](auto&) {}},
      {"raw with length 0", [](auto& b) { set_uncompressed(b, 3, 0); }},
      {"newer version, readable", [](auto& b) { binary::write_u32_at(b, 4, 9); }},
      {"reader version 4", [](auto& b) { binary::write_u32_at(b, 8, 4); }},
      {"absent section's offset ignored", [](auto& b) { set_offset(b, 7, 13); }},
      {"bytes after the crc", [](auto& b) { b.resize(b.size() + 100, 0xEE); }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    auto img = base_image();
    mutate(img);
    // The edits leave the old CRC in place, so it is skipped to test the other checks alone.
    auto r = parse(img, {.crc_chunk_size = std::nullopt, .skip_crc = true});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->node_id_at(0), 7u);
  }
}

TEST(ParseTest, CrcIsCheckedWholeOrInChunksAndSkippedOnRequest) {
  auto good = base_image();
  auto bad = good;
  // Section 3 ends at 972 and the CRC starts at 1024, so this byte belongs to no section and only
  // the CRC can notice the change.
  bad[1000] ^= 0x40;  // padding between sections
  const uint32_t stored = binary::read_u32_at(bad, 1024);
  const uint32_t computed = crc32(std::span<const uint8_t>(bad).first(1024));
  const std::string text = fmt::format("CRC mismatch: stored 0x{:08X}, computed 0x{:08X}", stored, computed);
  // No chunk size, zero, sizes that leave a remainder (1000 leaves 24 of 1024), the exact length,
  // and one larger than the image must all give the same answer.
  const std::optional<uint64_t> chunks[] = {std::nullopt, 0, 1, 3, 64, 1000, 1024, 1 << 20};
  for (auto chunk : chunks) {
    SCOPED_TRACE(chunk.value_or(UINT64_MAX));
    EXPECT_TRUE(parse(good, {.crc_chunk_size = chunk}));
    auto r = parse(bad, {.crc_chunk_size = chunk});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
    // With the CRC skipped, the same damaged image is accepted.
    EXPECT_TRUE(parse(bad, {.crc_chunk_size = chunk, .skip_crc = true}));
  }
}

TEST(ParseTest, ChunkedCrcEqualsWholeCrc) {
  std::vector<uint8_t> bytes(10007);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint32_t whole = crc32(bytes);
  // 10006 leaves a last chunk of one byte, 10007 is the exact length, and 2^40 is far more than
  // there is to read.
  for (uint64_t chunk : {1ull, 2ull, 7ull, 4096ull, 10006ull, 10007ull, 1ull << 40}) {
    EXPECT_EQ(reader::image_crc(bytes, chunk), whole) << chunk;
  }
}

TEST(ParseTest, Version2ImageHas25EntriesAndDataAt704) {
  BareHeader h;
  h.version = 2;
  // The default of 4 would also be readable; 2 shows that an image asking for an older reader is
  // accepted.
  h.min_reader_version = 2;
  auto img = bare_image(h, {{0, u64s({11, 12})}});
  // The table ends at 88 + 25 * 24 = 688, and the next multiple of 64 is 704.
  EXPECT_EQ(entry_offset(img, 0), 704u);
  auto r = parse(img);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->section_table_len(), 25u);
  EXPECT_EQ(r->node_id_at(1), 12u);
  // Ids past this image's table must come back as absent, even those that exist in version 4.
  for (uint32_t id : {25u, 26u, 28u, 1000u}) EXPECT_FALSE(r->section(id)) << id;

  // 640 is aligned but lies before the table's end at 688. The CRC is stale now, which does not
  // matter because the offset is refused first.
  set_offset(img, 0, 640);
  r = parse(img);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid snapshot: Section 0 offset 640 overlaps header/table");
}

TEST(ParseTest, ImageWithoutSectionsIs836BytesAndAnswersAbsent) {
  BareHeader h;
  // Sets every bit, while only the low seven (0x7F) are expected back below.
  h.flags = 0xFFFFFFFF;
  // One string is announced though no string section exists: string 0 must read as empty, and
  // string 1, past the count, as absent.
  h.string_count = 1;
  auto img = bare_image(h, {});
  // The 784 bytes of header and table are padded to 832, and the CRC adds 4.
  ASSERT_EQ(img.size(), 836u);
  auto r = parse(img);
  ASSERT_TRUE(r) << r.error().to_string();
  const Snapshot& s = *r;
  EXPECT_EQ(s.flags(), 0x7Fu);
  EXPECT_EQ(s.string(0), std::string_view{});
  ASSERT_TRUE(s.cached_string(0));
  EXPECT_EQ(*s.cached_string(0), "");
  EXPECT_FALSE(s.string(1));
  EXPECT_FALSE(s.cached_string(1));
  EXPECT_FALSE(s.node_id_at(0));
  EXPECT_FALSE(s.phys_of_node(0));
  EXPECT_FALSE(s.node_key(0));
  EXPECT_FALSE(s.node_props(0));
  EXPECT_FALSE(s.edge_props(0));
  EXPECT_FALSE(s.node_labels(0));
  EXPECT_FALSE(s.has_edge(0, 0, 0));
  EXPECT_FALSE(s.lookup_key("k"));
  // An unknown node gives a cursor that ends at once rather than an error.
  EXPECT_FALSE(s.out_edges(0).next());
  EXPECT_FALSE(s.in_edges(0).next());
}

TEST(ParseTest, ReadsAnImageInsideAFileMapping) {
  const std::string path = ::testing::TempDir() + "/snapshot_mapping_test.db";
  (void)platform::remove_file(path);
  auto img = base_image();
  {
    // Exclusive creation fails if the file exists, which is why the path is removed first. The
    // inner scope closes the file before it is opened again.
    auto f = platform::File::open(path, platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(f) << f.error().to_string();
    // Fills the page before the image, so that parsing from offset 0 finds 0xABABABAB where the
    // magic number should be.
    std::vector<uint8_t> lead(4096, 0xAB);
    ASSERT_TRUE(f->write_at(0, lead));
    ASSERT_TRUE(f->write_at(4096, img));
  }
  auto f = platform::File::open(path, platform::OpenMode::ReadOnly);
  ASSERT_TRUE(f);
  auto m = platform::Mapping::map_readonly(*f);
  ASSERT_TRUE(m);
  auto s = reader::parse_snapshot(*m, 4096);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->node_id_at(0), 7u);
  EXPECT_EQ(s->image().size(), img.size());

  // Offsets at or beyond the end leave 0 bytes to parse. The two huge ones also show that adding
  // to the offset must not wrap round into the mapping.
  const std::pair<uint64_t, std::string> refused[] = {
      {0, "Invalid magic number: expected 0x31534447, got 0xABABABAB"},
      {4096 + img.size(), "Invalid snapshot: Snapshot too small: 0 bytes"},
      {1ull << 62, "Invalid snapshot: Snapshot too small: 0 bytes"},
      {UINT64_MAX, "Invalid snapshot: Snapshot too small: 0 bytes"},
  };
  for (const auto& [offset, text] : refused) {
    auto r = reader::parse_snapshot(*m, offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
  (void)platform::remove_file(path);
}

// A file mapping's CRC is read through the file's descriptor into a reused buffer: the
// same value as over the mapped bytes at every length around the buffer's size, and a
// damaged byte is reported with the CRC of the bytes as they are.
TEST(ParseTest, ChecksAFileMappingsCrcThroughItsDescriptor) {
  const std::string path = ::testing::TempDir() + "/snapshot_crc_fd_test.db";
  (void)platform::remove_file(path);
  // 700 KiB is more than two of the 256 KiB steps tested below, so the buffer has to be refilled.
  std::vector<uint8_t> big(700 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
  auto img = bare_image(BareHeader{}, {{0, u64s({7})}, {10, big}});
  {
    auto f = platform::File::open(path, platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE(f->write_at(4096, img));
  }
  // Opened for writing because a byte is damaged below while the mapping stays in place.
  auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  auto m = platform::Mapping::map_readonly(*f);
  ASSERT_TRUE(m);
  const std::span<const uint8_t> mapped = (*m)->bytes();
  // Zero, one, the three lengths around 256 KiB, and the whole file.
  for (uint64_t n : {0ull, 1ull, 256ull * 1024 - 1, 256ull * 1024, 256ull * 1024 + 1, 4096ull + img.size()}) {
    EXPECT_EQ(reader::file_crc(f->fd(), 0, n), reader::image_crc(mapped.first(n), 0)) << n;
  }
  // One byte more than the file holds must give no value, not the CRC of a short read.
  EXPECT_FALSE(reader::file_crc(f->fd(), 4096, img.size() + 1));  // past the end

  ASSERT_TRUE(reader::parse_snapshot(*m, 4096));
  // Byte 300000 lies beyond the first 256 KiB (262144), so the damage is not in the first buffer
  // read.
  const uint8_t flipped[] = {static_cast<uint8_t>(big[300000] ^ 0x40)};
  ASSERT_TRUE(f->write_at(4096 + entry_offset(img, 10) + 300000, flipped));
  auto r = reader::parse_snapshot(*m, 4096);
  ASSERT_FALSE(r);
  // The image in memory stays undamaged and supplies the stored CRC; the computed one comes from
  // the mapping, which shows the byte just written.
  const uint64_t crc_at = img.size() - 4;
  const uint32_t stored = binary::read_u32_at(binary::Bytes(img), crc_at);
  EXPECT_EQ(r.error().to_string(),
            DbError::crc_mismatch(stored, reader::image_crc(mapped.subspan(4096, crc_at), 0)).to_string());
  (void)platform::remove_file(path);
}

// A read-only handle's private copy holds exactly the file's bytes from an offset, at
// lengths around the huge-page size it is rounded up to, and stays whole after the file
// is cut back.
TEST(ParseTest, PrivateCopyHoldsTheFileFromAnOffset) {
  const std::string path = ::testing::TempDir() + "/snapshot_private_copy_test.db";
  // 2 MiB. The lengths below sit around half of it, all of it, and a little over twice it.
  constexpr size_t kHuge = size_t{2} << 20;
  for (const size_t length :
       {size_t{1}, size_t{4095}, kHuge / 2 - 1, kHuge / 2, kHuge - 1, kHuge, kHuge + 1, 2 * kHuge + 4097}) {
    SCOPED_TRACE(length);
    (void)platform::remove_file(path);
    std::vector<uint8_t> bytes(4096 + length);
    // Because 4096 * 131 is a multiple of 256, the first term alone would make all pages alike;
    // adding the page number lets a misplaced page show up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    {
      auto f = platform::File::open(path, platform::OpenMode::CreateExclusive);
      ASSERT_TRUE(f) << f.error().to_string();
      ASSERT_TRUE(f->write_at(0, bytes));
    }
    auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    auto m = platform::Mapping::copy_readonly(*f, 4096);
    ASSERT_TRUE(m) << m.error().to_string();
    // Must hold before the memcmp below, which reads that many bytes from the copy.
    ASSERT_EQ((*m)->size(), length);
    // Cuts away everything that was copied. Memory still backed by the file would lose these
    // pages, so the comparison passes only if the copy stands on its own.
    ASSERT_TRUE(f->truncate(4096));
    EXPECT_EQ(0, std::memcmp((*m)->bytes().data(), bytes.data() + 4096, length));
  }
  (void)platform::remove_file(path);
}

// A large image's CRC is read in pieces on several threads and combined: the same value
// as one pass over the bytes for one to four pieces, at any offset and remainder, and
// none when a piece reads past the end.
TEST(ParseTest, FileCrcInPiecesIsTheCrcOfTheWhole) {
  const std::string path = ::testing::TempDir() + "/snapshot_crc_pieces_test.db";
  (void)platform::remove_file(path);
  constexpr uint64_t kPiece = reader::kCrcPieceBytes;
  std::vector<uint8_t> bytes(5 * kPiece + 4096);
  // The fixed seed makes every run the same, and random bytes make the pieces differ, so combining
  // them in the wrong order changes the result.
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t v = rng();
    // The min keeps the last copy inside the buffer if its size is not a multiple of 8.
    std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, bytes.size() - i));
  }
  {
    auto f = platform::File::open(path, platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE(f->write_at(0, bytes));
  }
  auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  const std::span<const uint8_t> all(bytes);
  const struct {
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {0, 2 * kPiece - 1},       // one piece
      {4097, 2 * kPiece},        // two
      {13, 3 * kPiece + 5},      // three, with a remainder
      {0, 5 * kPiece + 4096},    // four (the most), the last one longer
      {4095, 4 * kPiece + 999},  // four
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader::file_crc(f->fd(), c.offset, c.length), crc32(all.subspan(c.offset, c.length)))
        << c.offset << " " << c.length;
  }
  // The range ends 4096 bytes past the file, so the earlier pieces can be read in full and the
  // failure of the last must still reach the caller.
  EXPECT_FALSE(reader::file_crc(f->fd(), 4096, bytes.size()));  // the last piece ends past the file
  (void)platform::remove_file(path);
}

}  // namespace
}  // namespace zentoq
