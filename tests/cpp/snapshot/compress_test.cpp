#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

#include <zstd.h>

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

// A large section of several zstd frames is decoded on a few threads, a run of frames
// each. Whatever its frames are (listed or not, with or without recorded sizes, damaged,
// cut, longer than the recorded length), the result and any error are those of one
// decode of the whole stream.
TEST(CompressTest, SectionOfManyFramesDecodesAsOneStream) {
  constexpr size_t kFrame = 1 << 20;
  const auto raw = sample(6 * kFrame + 12345, true, 11);
  auto frame = [&](size_t i, bool sized) {
    const auto piece = std::span(raw).subspan(i * kFrame, std::min(kFrame, raw.size() - i * kFrame));
    std::vector<uint8_t> out(ZSTD_compressBound(piece.size()));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), piece.data(), piece.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
  };
  const size_t frames = (raw.size() + kFrame - 1) / kFrame;
  // The stream, and where each frame starts in it.
  auto stream = [&](size_t unsized, std::vector<size_t>* starts) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames; ++i) {
      if (starts) starts->push_back(out.size());
      const auto f = frame(i, i != unsized);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  std::vector<size_t> starts;
  const std::vector<uint8_t> intact = stream(frames, &starts);
  std::vector<uint8_t> listed = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  listed.insert(listed.end(), intact.begin(), intact.end());
  std::vector<uint8_t> payload = intact;
  for (size_t i = starts[3] + 40; i < starts[4]; i += 331) payload[i] ^= 0x5A;
  std::vector<uint8_t> content_size = intact;
  content_size[starts[2] + 6] ^= 0x01;
  std::vector<uint8_t> cut = intact;
  cut.resize(cut.size() - 9);
  // An empty frame between two others whose one block, made an RLE block of one byte,
  // decodes to more than its header's size of 0.
  std::vector<uint8_t> empty_frame(ZSTD_compressBound(0));
  empty_frame.resize(ZSTD_compress(empty_frame.data(), empty_frame.size(), nullptr, 0, 3));
  ASSERT_EQ(std::vector<uint8_t>(empty_frame.end() - 3, empty_frame.end()), (std::vector<uint8_t>{1, 0, 0}));
  empty_frame.back() = 0;
  *(empty_frame.end() - 3) = 1 | 1 << 1 | 1 << 3;  // last block, RLE, one byte
  empty_frame.push_back('x');
  std::vector<uint8_t> bad_empty(intact.begin(), intact.begin() + static_cast<long>(starts[1]));
  bad_empty.insert(bad_empty.end(), empty_frame.begin(), empty_frame.end());
  bad_empty.insert(bad_empty.end(), intact.begin() + static_cast<long>(starts[1]), intact.end());
  struct Case {
    const char* name;
    const std::vector<uint8_t>& stored;
    uint64_t recorded;
  };
  const std::vector<uint8_t> unsized = stream(2, nullptr);
  const Case cases[] = {
      {"intact", intact, raw.size()},
      {"after_a_skippable_frame", listed, raw.size()},
      {"recorded_longer", intact, raw.size() + 100},
      {"recorded_one_short", intact, raw.size() - 1},
      {"frame_without_its_size", unsized, raw.size()},
      {"frame_payload_damaged", payload, raw.size()},
      {"frame_content_size_damaged", content_size, raw.size()},
      {"last_frame_cut", cut, raw.size()},
      {"empty_frame_damaged", bad_empty, raw.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> one(c.recorded);
    auto want = compress::decode_into(CompressionType::Zstd, c.stored, one, c.recorded);
    auto got = reader::decompress_section(static_cast<uint32_t>(CompressionType::Zstd), c.stored, c.recorded);
    ASSERT_EQ(bool(got), bool(want));
    if (!want) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
      continue;
    }
    EXPECT_TRUE(std::ranges::equal(got->bytes(), std::span(one).first(*want)));
    if (std::string_view(c.name) == "intact" || std::string_view(c.name) == "after_a_skippable_frame") {
      EXPECT_TRUE(std::ranges::equal(got->bytes(), raw));
    }
  }
}

}  // namespace
}  // namespace zentoq
