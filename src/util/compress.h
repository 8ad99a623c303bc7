// Whole-buffer compression with zstd, gzip (RFC 1952) and raw deflate (RFC 1951).
//
// The codes are stored in snapshot section tables and must not change.
// Errors carry the codec's own message as a DbError::Compression.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace zentoq {

enum class CompressionType : uint32_t { None = 0, Zstd = 1, Gzip = 2, Deflate = 3 };

namespace compress {

// Encodes `input` as one zstd frame, one gzip member or one raw deflate stream.
// zstd takes any level; gzip and raw deflate take 0..9 (or -1 for zlib's default).
// `None` is a copy.
Result<std::vector<uint8_t>> encode(CompressionType type, int32_t level, std::span<const uint8_t> input);

// The most bytes one zstd frame of `input_size` bytes may take.
uint64_t zstd_bound(uint64_t input_size);

// Encodes `input` as one zstd frame into `out`, which has room for
// zstd_bound(input.size()) bytes: the bytes encode() gives, without an interim buffer.
// Returns how many were written.
Result<size_t> zstd_encode_into(int32_t level, std::span<const uint8_t> input, std::span<uint8_t> out);

// Decodes `input` (zstd: one or more frames; gzip: one member; raw deflate: one
// stream). The output buffer grows with what is actually decoded, never from
// `max_output` alone, and a stream that decodes to more than `max_output` bytes is an
// error: a damaged length field cannot make this allocate or produce more than that.
// `None` is a copy, refused past `max_output` like any other.
Result<std::vector<uint8_t>> decode(CompressionType type, std::span<const uint8_t> input, uint64_t max_output);

// The most bytes `input` can decode to under `type` (zstd: a 4-byte RLE block stands
// for up to 128 KiB; deflate: 1032 bytes per input byte at best); `None`: its size.
// An output buffer sized to min(recorded length, this) can hold every stream that may
// be accepted, whatever a damaged length field claims.
uint64_t max_decoded_size(CompressionType type, uint64_t input_size);

// Decodes `input` into `out` and returns the bytes decoded (the rest of `out` is left
// as it was: nothing is zero-filled). A stream that decodes to more than out.size()
// bytes is an error, reported as exceeding `limit` (the length the caller expects).
Result<size_t> decode_into(CompressionType type, std::span<const uint8_t> input, std::span<uint8_t> out,
                           uint64_t limit);

// One frame of a stream of concatenated zstd frames: where it lies in the stream, the
// bytes it takes there and the bytes it decodes to (0 for a skippable frame).
struct ZstdFrame {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t content_size = 0;
};

// The frames of `input`, in order, read from their headers without decoding anything.
// None when a frame is not whole or its header does not record what it decodes to.
std::optional<std::vector<ZstdFrame>> zstd_frames(std::span<const uint8_t> input);

}  // namespace compress
}  // namespace zentoq
