#include "util/compress.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "util/binary.h"
#include "util/saturating.h"

namespace zentoq::compress {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawDeflateWindowBits = -15;
// Best expansions: a zstd RLE block (3-byte header, 1 byte) regenerates up to 128 KiB;
// deflate's best is 258 bytes per 2-bit code, about 1032 per input byte.
constexpr uint64_t kZstdMaxRatio = 128 * 1024 / 4;
constexpr uint64_t kDeflateMaxRatio = 1032;

DbError exceeds_limit(uint64_t limit) {
  return DbError::compression(fmt::format("decompressed data exceeds the expected {} bytes", limit));
}

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A z_stream that ends itself; `deflating` says which end function applies.
class ZStream {
 public:
  explicit ZStream(bool deflating) : deflating_(deflating) {}
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  ~ZStream() {
    if (!live_) return;
    if (deflating_) {
      deflateEnd(&zs_);
    } else {
      inflateEnd(&zs_);
    }
  }
  z_stream* get() { return &zs_; }
  void set_live() { live_ = true; }

 private:
  z_stream zs_{};
  bool deflating_;
  bool live_ = false;
};

std::string zlib_message(const z_stream& zs, int ret) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(ret);
}

// One context of a kind per thread, made by `make` on first use, and made again after a
// failure: no memory once is no reason for the thread never to have a context. Null
// while none can be made.
template <typename Owner, auto make>
auto* thread_context() {
  thread_local Owner ctx;
  if (!ctx) ctx.reset(make());
  return ctx.get();
}

// A compression context, reset for every input: a context made per call touched fresh
// memory for its tables each time.
ZSTD_CCtx* thread_cctx() { return thread_context<std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>, &ZSTD_createCCtx>(); }

Result<std::vector<uint8_t>> zstd_encode(int32_t level, std::span<const uint8_t> input) {
  // Room for the bound, left unwritten (only the pages the output reaches are touched);
  // the result is copied out at its exact size.
  const size_t cap = zstd_bound(input.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
  ZQ_TRY_ASSIGN(const size_t n, zstd_encode_into(level, input, std::span<uint8_t>(out.get(), cap)));
  return std::vector<uint8_t>(out.get(), out.get() + n);
}

Result<std::vector<uint8_t>> zlib_encode(int window_bits, int32_t level, std::span<const uint8_t> input) {
  ZStream stream(true);
  z_stream& zs = *stream.get();
  int ret = deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) return fail(DbError::compression(zlib_message(zs, ret)));
  stream.set_live();
  std::vector<uint8_t> out(deflateBound(&zs, input.size()));
  size_t in_pos = 0;
  size_t out_pos = 0;
  while (true) {
    if (zs.avail_in == 0 && in_pos < input.size()) {
      size_t chunk = std::min<size_t>(input.size() - in_pos, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
      zs.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    if (out_pos == out.size()) out.resize(out.size() * 2 + 64);
    size_t room = std::min<size_t>(out.size() - out_pos, UINT_MAX);
    zs.next_out = out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(room);
    int flush = in_pos == input.size() ? Z_FINISH : Z_NO_FLUSH;
    ret = deflate(&zs, flush);
    out_pos += room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(DbError::compression(zlib_message(zs, ret)));
  }
  out.resize(out_pos);
  return out;
}

// The same for decoding: a point read decodes one small frame, and a context made per
// call would cost more than the frame.
ZSTD_DCtx* thread_dctx() { return thread_context<std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>, &ZSTD_createDCtx>(); }

// A decode that finds no memory throws std::bad_alloc, as the containers do, and does
// not fail as damaged input does: a caller that remembers undecodable bytes (a
// snapshot's sections) must not take good bytes for bad ones.
Result<size_t> zstd_decode_into(std::span<const uint8_t> input, std::span<uint8_t> out, uint64_t limit) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) throw std::bad_alloc();
  // One call decodes every concatenated frame straight into `out`; it fails rather than
  // write past it. It starts every frame afresh, so nothing of an earlier call is kept.
  const size_t r = ZSTD_decompressDCtx(dctx, out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return fail(exceeds_limit(limit));
    return fail(DbError::compression(ZSTD_getErrorName(r)));
  }
  if (input.empty()) return fail(DbError::compression("truncated zstd frame"));
  return r;
}

Result<size_t> zlib_decode_into(int window_bits, std::span<const uint8_t> input, std::span<uint8_t> out,
                                uint64_t limit) {
  ZStream stream(false);
  z_stream& zs = *stream.get();
  int ret = inflateInit2(&zs, window_bits);
  if (ret == Z_MEM_ERROR) throw std::bad_alloc();
  if (ret != Z_OK) return fail(DbError::compression(zlib_message(zs, ret)));
  stream.set_live();
  size_t in_pos = 0;
  size_t out_pos = 0;
  // Once `out` is full, one more byte of room tells a finished stream from a longer one.
  uint8_t probe = 0;
  while (true) {
    if (zs.avail_in == 0 && in_pos < input.size()) {
      size_t chunk = std::min<size_t>(input.size() - in_pos, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
      zs.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    const bool probing = out_pos == out.size();
    const size_t room = probing ? 1 : std::min<size_t>(out.size() - out_pos, UINT_MAX);
    zs.next_out = probing ? &probe : out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = room - zs.avail_out;
    if (probing && produced != 0) return fail(exceeds_limit(limit));
    out_pos += probing ? 0 : produced;
    if (ret == Z_STREAM_END) break;
    const bool input_done = zs.avail_in == 0 && in_pos == input.size();
    if (ret == Z_BUF_ERROR) {
      // No progress was possible: with output room left, the input ran out.
      if (input_done && zs.avail_out > 0) return fail(DbError::compression("unexpected end of compressed stream"));
      continue;
    }
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret != Z_OK) return fail(DbError::compression(zlib_message(zs, ret)));
    if (input_done && zs.avail_out > 0) return fail(DbError::compression("unexpected end of compressed stream"));
  }
  return out_pos;
}

}  // namespace

uint64_t zstd_bound(uint64_t input_size) { return ZSTD_compressBound(input_size); }

Result<size_t> zstd_encode_into(int32_t level, std::span<const uint8_t> input, std::span<uint8_t> out) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cctx) return fail(DbError::compression("cannot allocate a zstd compression context"));
  size_t r = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(r)) return fail(DbError::compression(ZSTD_getErrorName(r)));
  r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return fail(DbError::compression(ZSTD_getErrorName(r)));
  // With room for the bound, one call of the streaming API encodes the whole input as
  // one frame of known content size, whatever the room beyond the bound.
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  r = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
  if (ZSTD_isError(r)) return fail(DbError::compression(ZSTD_getErrorName(r)));
  if (r != 0) return fail(DbError::compression("zstd output does not fit its bound"));
  return ob.pos;
}

Result<std::vector<uint8_t>> encode(CompressionType type, int32_t level, std::span<const uint8_t> input) {
  switch (type) {
    case CompressionType::None:
      return std::vector<uint8_t>(input.begin(), input.end());
    case CompressionType::Zstd:
      return zstd_encode(level, input);
    case CompressionType::Gzip:
      return zlib_encode(kGzipWindowBits, level, input);
    case CompressionType::Deflate:
      return zlib_encode(kRawDeflateWindowBits, level, input);
  }
  return fail(DbError::compression(fmt::format("unknown compression type {}", static_cast<uint32_t>(type))));
}

uint64_t max_decoded_size(CompressionType type, uint64_t input_size) {
  auto scaled = [&](uint64_t ratio) { return saturating_mul(input_size + 1, ratio); };
  switch (type) {
    case CompressionType::None:
      return input_size;
    case CompressionType::Zstd:
      return scaled(kZstdMaxRatio);
    case CompressionType::Gzip:
    case CompressionType::Deflate:
      return scaled(kDeflateMaxRatio);
  }
  return 0;
}

Result<size_t> decode_into(CompressionType type, std::span<const uint8_t> input, std::span<uint8_t> out,
                           uint64_t limit) {
  switch (type) {
    case CompressionType::None:
      if (input.size() > out.size()) return fail(exceeds_limit(limit));
      if (!input.empty()) std::memcpy(out.data(), input.data(), input.size());
      return input.size();
    case CompressionType::Zstd:
      return zstd_decode_into(input, out, limit);
    case CompressionType::Gzip:
      return zlib_decode_into(kGzipWindowBits, input, out, limit);
    case CompressionType::Deflate:
      return zlib_decode_into(kRawDeflateWindowBits, input, out, limit);
  }
  return fail(DbError::compression(fmt::format("unknown compression type {}", static_cast<uint32_t>(type))));
}

Result<std::vector<uint8_t>> decode(CompressionType type, std::span<const uint8_t> input, uint64_t max_output) {
  if (static_cast<uint32_t>(type) > static_cast<uint32_t>(CompressionType::Deflate)) {
    return fail(DbError::compression(fmt::format("unknown compression type {}", static_cast<uint32_t>(type))));
  }
  const uint64_t cap = std::min(max_output, max_decoded_size(type, input.size()));
  std::vector<uint8_t> out(static_cast<size_t>(cap));
  ZQ_TRY_ASSIGN(const size_t n, decode_into(type, input, out, max_output));
  out.resize(n);
  return out;
}

std::optional<std::vector<ZstdFrame>> zstd_frames(std::span<const uint8_t> input) {
  std::vector<ZstdFrame> frames;
  for (uint64_t at = 0; at < input.size();) {
    const uint8_t* p = input.data() + at;
    const size_t left = input.size() - at;
    const size_t size = ZSTD_findFrameCompressedSize(p, left);
    // Every whole frame is at least 8 bytes: its magic number is there.
    if (ZSTD_isError(size) || size < 8 || size > left) return std::nullopt;
    uint64_t content = 0;
    if ((binary::load_le<uint32_t>(p) & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
      const unsigned long long c = ZSTD_getFrameContentSize(p, left);
      if (c == ZSTD_CONTENTSIZE_UNKNOWN || c == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
      content = c;
    }
    frames.push_back(ZstdFrame{at, size, content});
    at += size;
  }
  return frames;
}

}  // namespace zentoq::compress
