// The sums a replica's reseed samples its source file with.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/header/header.h"
#include "replication/replica_source.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A database-like file: a valid header page, then pages of other bytes.
std::vector<uint8_t> file_with_header(uint64_t change_counter) {
  DbHeader h = DbHeader::for_new_file(4096, 4);
  h.change_counter = change_counter;
  std::vector<uint8_t> bytes = header::serialize_header(h);
  for (size_t i = 0; i < 3 * 4096 + 100; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  return bytes;
}

}  // namespace

// Two files that differ only in a valid header page have the same whole-file CRC (the
// page ends with its own CRC), so the sample must tell them apart by its digest.
TEST(SourceSums, TellApartFilesThatDifferOnlyInTheirHeaderPage) {
  test::ScratchDir dir;
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  write_file(a, file_with_header(84));
  write_file(b, file_with_header(85));

  auto sa = file_crc32(a);
  auto sb = file_crc32(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->length, sb->length);
  EXPECT_EQ(sa->crc, sb->crc);
  EXPECT_NE(*sa, *sb);

  const std::string copy = (dir.path() / "copy").string();
  auto copied = copy_file_crc32(b, copy);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, *sb);
  EXPECT_EQ(*file_crc32(copy), *sb);
}
