#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/snapshot/reader.h"
#include "util/compress.h"

namespace zentoq {
namespace {

std::vector<uint8_t> sample(size_t n, bool compressible, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = compressible ? static_cast<uint8_t>("graph "[i % 6] + (rng() % 3 == 0)) : rng();
  return out;
}

struct CodecCase {
  CompressionType type;
  int32_t level;
  std::vector<uint8_t> magic;  // leading bytes of the encoded form
};

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, RoundTripsEveryShapeOfInput) {
  const auto& c = GetParam();
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, {42}, sample(1000, true, 1), sample(300000, true, 2), sample(5000, false, 3)};
  for (const auto& in : inputs) {
    auto packed = compress::encode(c.type, c.level, in);
    ASSERT_TRUE(packed) << packed.error().to_string();
    if (!c.magic.empty()) {
      ASSERT_GE(packed->size(), c.magic.size());
      EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), packed->begin()));
    }
    auto back = compress::decode(c.type, *packed, in.size());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, in);
    // One byte less than the real length is refused, not truncated.
    if (!in.empty()) {
      auto short_limit = compress::decode(c.type, *packed, in.size() - 1);
      ASSERT_FALSE(short_limit);
      EXPECT_EQ(short_limit.error().kind(), DbErrorKind::Compression);
      EXPECT_NE(short_limit.error().to_string().find("exceeds"), std::string::npos);
    }
  }
}

TEST(CompressTest, TruncatedAndGarbageInputFailWithTheDecodersText) {
  const std::pair<CompressionType, const char*> cases[] = {{CompressionType::Zstd, "Unknown frame descriptor"},
                                                           {CompressionType::Gzip, "incorrect header check"},
                                                           {CompressionType::Deflate, "invalid block type"}};
  for (const auto& [type, garbage_text] : cases) {
    SCOPED_TRACE(static_cast<int>(type));
    auto in = sample(20000, true, 4);
    auto packed = compress::encode(type, 3, in);
    ASSERT_TRUE(packed);
    std::vector<uint8_t> cut(packed->begin(), packed->begin() + packed->size() / 2);
    auto r = compress::decode(type, cut, in.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbErrorKind::Compression);

    std::vector<uint8_t> garbage(64, 0xFF);
    r = compress::decode(type, garbage, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("Compression error: ") + garbage_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest,
                         ::testing::Values(CodecCase{CompressionType::None, 0, {}},
                                           CodecCase{CompressionType::Zstd, 3, {0x28, 0xB5, 0x2F, 0xFD}},
                                           CodecCase{CompressionType::Zstd, -5, {0x28, 0xB5, 0x2F, 0xFD}},
                                           CodecCase{CompressionType::Gzip, 6, {0x1F, 0x8B, 0x08}},
                                           CodecCase{CompressionType::Deflate, 9, {}},
                                           CodecCase{CompressionType::Deflate, 0, {}}));

TEST(CompressTest, ConcatenatedZstdFramesDecodeToTheirConcatenation) {
  auto a = sample(3000, true, 5);
  auto b = sample(2000, false, 6);
  auto pa = compress::encode(CompressionType::Zstd, 1, a);
  auto pb = compress::encode(CompressionType::Zstd, 1, b);
  ASSERT_TRUE(pa && pb);
  std::vector<uint8_t> both = *pa;
  both.insert(both.end(), pb->begin(), pb->end());
  auto r = compress::decode(CompressionType::Zstd, both, a.size() + b.size());
  ASSERT_TRUE(r) << r.error().to_string();
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(*r, a);
}

// A stream that expands enormously is stopped at the limit, without decoding (or
// allocating) the rest.
TEST(CompressTest, ExpansionPastTheLimitStopsEarly) {
  std::vector<uint8_t> zeros(16 << 20, 0);
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    auto packed = compress::encode(type, 1, zeros);
    ASSERT_TRUE(packed);
    auto r = compress::decode(type, *packed, 4096);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("exceeds the expected 4096 bytes"), std::string::npos);
  }
}

TEST(CompressTest, RawDeflateIsNotGzipAndGzipIsNotRawDeflate) {
  auto in = sample(1000, true, 7);
  auto gz = compress::encode(CompressionType::Gzip, 6, in);
  auto raw = compress::encode(CompressionType::Deflate, 6, in);
  ASSERT_TRUE(gz && raw);
  EXPECT_EQ(gz->size(), raw->size() + 18);  // 10-byte header, 8-byte trailer
  EXPECT_FALSE(compress::decode(CompressionType::Gzip, *raw, in.size()));
}

// The best-compressing streams each codec makes (long runs of one byte, every level)
// still fit the buffer bound a section's decode allocates, so the bound never refuses a
// real section.
TEST(CompressTest, MostCompressibleStreamsFitTheDecodeBound) {
  const std::vector<uint8_t> zeros(16 << 20, 0);
  const std::pair<CompressionType, int32_t> cases[] = {{CompressionType::Zstd, 1},    {CompressionType::Zstd, 19},
                                                       {CompressionType::Zstd, -5},   {CompressionType::Gzip, 9},
                                                       {CompressionType::Deflate, 1}, {CompressionType::Deflate, 9}};
  for (const auto& [type, level] : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(type) << " level " << level);
    auto packed = compress::encode(type, level, zeros);
    ASSERT_TRUE(packed);
    ASSERT_GE(compress::max_decoded_size(type, packed->size()), zeros.size());
    auto back = reader::decompress_section(static_cast<uint32_t>(type), *packed, zeros.size());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->size, zeros.size());
    EXPECT_TRUE(std::all_of(back->bytes().begin(), back->bytes().end(), [](uint8_t b) { return b == 0; }));
  }
}

// A section decodes into one buffer of its recorded length. A recorded length that is
// one short is refused; a damaged, huge one allocates no more than the stored bytes can
// decode to and still yields the real bytes (as a length longer than the data always
// has been accepted).
TEST(CompressTest, SectionDecodeHonoursTheRecordedLength) {
  const auto in = sample(200000, true, 9);
  struct Case {
    uint64_t recorded;
    bool ok;
  };
  const Case cases[] = {{in.size(), true}, {in.size() - 1, false}, {in.size() + 5, true}, {uint64_t{1} << 60, true}};
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    auto packed = compress::encode(type, 3, in);
    ASSERT_TRUE(packed);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(type) << " recorded " << c.recorded);
      auto back = reader::decompress_section(static_cast<uint32_t>(type), *packed, c.recorded);
      ASSERT_EQ(bool(back), c.ok);
      if (!c.ok) {
        EXPECT_NE(back.error().to_string().find("exceeds the expected"), std::string::npos);
        continue;
      }
      EXPECT_TRUE(std::equal(in.begin(), in.end(), back->bytes().begin(), back->bytes().end()));
    }
  }
}

}  // namespace
}  // namespace zentoq
