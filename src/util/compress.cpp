#include "util/compress.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

namespace zentoq::compress {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawDeflateWindowBits = -15;
// First output allocation of a decode; later growth doubles, up to the limit.
constexpr uint64_t kInitialDecodeCapacity = 64 * 1024;

DbError exceeds_limit(uint64_t limit) {
  return DbError::compression(fmt::format("decompressed data exceeds the expected {} bytes", limit));
}

// Output buffer of a decode: grows geometrically, never past limit + 1 bytes, so that
// one byte beyond the limit is enough to tell that the stream is too long.
class DecodeBuffer {
 public:
  DecodeBuffer(uint64_t limit, size_t input_size) : limit_(limit) {
    uint64_t hint = std::max<uint64_t>(kInitialDecodeCapacity, static_cast<uint64_t>(input_size) * 2);
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(hint, cap_max())));
  }

  uint8_t* free_begin() { return buf_.data() + used_; }
  size_t free_size() const { return buf_.size() - used_; }
  void advance(size_t n) { used_ += n; }
  bool over_limit() const { return used_ > limit_; }

  // Makes room for more output; false when the buffer already holds limit + 1 bytes.
  bool grow() {
    if (buf_.size() >= cap_max()) return false;
    uint64_t next = std::min<uint64_t>(static_cast<uint64_t>(buf_.size()) * 2, cap_max());
    buf_.resize(static_cast<size_t>(std::max<uint64_t>(next, 1)));
    return true;
  }

  std::vector<uint8_t> take() && {
    buf_.resize(used_);
    buf_.shrink_to_fit();
    return std::move(buf_);
  }

 private:
  uint64_t cap_max() const { return limit_ >= SIZE_MAX - 1 ? SIZE_MAX : limit_ + 1; }

  uint64_t limit_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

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

Result<std::vector<uint8_t>> zstd_encode(int32_t level, std::span<const uint8_t> input) {
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail(DbError::compression("cannot allocate a zstd compression context"));
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return fail(DbError::compression(ZSTD_getErrorName(r)));
  std::vector<uint8_t> out(ZSTD_compressBound(input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (true) {
    r = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) return fail(DbError::compression(ZSTD_getErrorName(r)));
    if (r == 0) break;
    if (ob.pos == ob.size) {
      out.resize(out.size() + r);
      ob.dst = out.data();
      ob.size = out.size();
    }
  }
  out.resize(ob.pos);
  return out;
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

Result<std::vector<uint8_t>> zstd_decode(std::span<const uint8_t> input, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail(DbError::compression("cannot allocate a zstd decompression context"));
  DecodeBuffer out(limit, input.size());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 1;  // non-zero while a frame is unfinished
  while (true) {
    if (out.free_size() == 0 && !out.grow()) return fail(exceeds_limit(limit));
    ZSTD_outBuffer ob{out.free_begin(), out.free_size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return fail(DbError::compression(ZSTD_getErrorName(last)));
    out.advance(ob.pos);
    if (out.over_limit()) return fail(exceeds_limit(limit));
    bool input_done = in.pos == in.size;
    if (input_done && last == 0) break;
    // Nothing more to read and room left over: the frame stops mid-way.
    if (input_done && ob.pos < ob.size) return fail(DbError::compression("truncated zstd frame"));
  }
  return std::move(out).take();
}

Result<std::vector<uint8_t>> zlib_decode(int window_bits, std::span<const uint8_t> input, uint64_t limit) {
  ZStream stream(false);
  z_stream& zs = *stream.get();
  int ret = inflateInit2(&zs, window_bits);
  if (ret != Z_OK) return fail(DbError::compression(zlib_message(zs, ret)));
  stream.set_live();
  DecodeBuffer out(limit, input.size());
  size_t in_pos = 0;
  while (true) {
    if (zs.avail_in == 0 && in_pos < input.size()) {
      size_t chunk = std::min<size_t>(input.size() - in_pos, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
      zs.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    if (out.free_size() == 0 && !out.grow()) return fail(exceeds_limit(limit));
    size_t room = std::min<size_t>(out.free_size(), UINT_MAX);
    zs.next_out = out.free_begin();
    zs.avail_out = static_cast<uInt>(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    out.advance(room - zs.avail_out);
    if (out.over_limit()) return fail(exceeds_limit(limit));
    if (ret == Z_STREAM_END) break;
    if (ret == Z_BUF_ERROR) {
      // No progress was possible: with output room left, the input ran out.
      if (zs.avail_in == 0 && in_pos == input.size() && zs.avail_out > 0) {
        return fail(DbError::compression("unexpected end of compressed stream"));
      }
      continue;
    }
    if (ret != Z_OK) return fail(DbError::compression(zlib_message(zs, ret)));
    if (zs.avail_in == 0 && in_pos == input.size() && zs.avail_out > 0) {
      return fail(DbError::compression("unexpected end of compressed stream"));
    }
  }
  return std::move(out).take();
}

}  // namespace

Result<std::vector<uint8_t>> encode(CompressionType type, int32_t level, std::span<const uint8_t> input) {
  switch (type) {
    case CompressionType::None: return std::vector<uint8_t>(input.begin(), input.end());
    case CompressionType::Zstd: return zstd_encode(level, input);
    case CompressionType::Gzip: return zlib_encode(kGzipWindowBits, level, input);
    case CompressionType::Deflate: return zlib_encode(kRawDeflateWindowBits, level, input);
  }
  return fail(DbError::compression(fmt::format("unknown compression type {}", static_cast<uint32_t>(type))));
}

Result<std::vector<uint8_t>> decode(CompressionType type, std::span<const uint8_t> input, uint64_t max_output) {
  switch (type) {
    case CompressionType::None:
      if (input.size() > max_output) return fail(exceeds_limit(max_output));
      return std::vector<uint8_t>(input.begin(), input.end());
    case CompressionType::Zstd: return zstd_decode(input, max_output);
    case CompressionType::Gzip: return zlib_decode(kGzipWindowBits, input, max_output);
    case CompressionType::Deflate: return zlib_decode(kRawDeflateWindowBits, input, max_output);
  }
  return fail(DbError::compression(fmt::format("unknown compression type {}", static_cast<uint32_t>(type))));
}

}  // namespace zentoq::compress
