// Parsing a snapshot image and serving its sections; the per-section accessors are in
// snapshot_access.cpp.
#include "core/snapshot/reader.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/snapshot/snapshot_caches.h"
#include "platform/threads.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/compress.h"
#include "util/parallel.h"

namespace zentoq {

namespace sf = snapshot_format;

SharedBytes SharedBytes::of_mapping(std::shared_ptr<const platform::Mapping> mapping) {
  std::span<const uint8_t> b = mapping ? mapping->bytes() : std::span<const uint8_t>{};
  const int fd = mapping ? mapping->source_fd() : -1;
  return SharedBytes(std::move(mapping), b, fd);
}

SharedBytes SharedBytes::of_vector(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  std::span<const uint8_t> b(*owner);
  return SharedBytes(std::move(owner), b);
}

Snapshot::Snapshot() : caches_(std::make_unique<Caches>()) {}
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;

void Snapshot::read_header_fields(std::span<const uint8_t> header) {
  flags_ = binary::read_u32_at(header, sf::kOffFlags) & sf::kFlagMask;
  generation_ = binary::read_u64_at(header, sf::kOffGeneration);
  created_at_ns_ = binary::read_u64_at(header, sf::kOffCreatedAt);
  node_count_ = binary::read_u64_at(header, sf::kOffNodeCount);
  edge_count_ = binary::read_u64_at(header, sf::kOffEdgeCount);
  max_node_id_ = binary::read_u64_at(header, sf::kOffMaxNodeId);
  label_count_ = binary::read_u64_at(header, sf::kOffLabelCount);
  etype_count_ = binary::read_u64_at(header, sf::kOffEtypeCount);
  propkey_count_ = binary::read_u64_at(header, sf::kOffPropkeyCount);
  string_count_ = binary::read_u64_at(header, sf::kOffStringCount);
}

SectionEntry Snapshot::section_entry(uint32_t id) const { return id < table_len_ ? entries_[id] : SectionEntry{}; }

std::optional<std::span<const uint8_t>> Snapshot::section(uint32_t id) const {
  if (id >= table_len_) return std::nullopt;
  const SectionEntry& e = entries_[id];
  if (e.length == 0) return std::nullopt;
  if (e.compression == 0) return image_.subspan(e.offset, e.length);
  return decompressed(id, e);
}

// A decompressed section is stored once and never replaced, so the span handed out
// stays valid for the Snapshot's life.
std::optional<std::span<const uint8_t>> Snapshot::decompressed(uint32_t id, const SectionEntry& e) const {
  const reader::DecodedSection* d = caches_->sections[id].get([&]() -> std::optional<reader::DecodedSection> {
    auto bytes = reader::decompress_section(e.compression, image_.subspan(e.offset, e.length), e.uncompressed_length);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  });
  if (!d || d->size == 0) return std::nullopt;
  return d->bytes();
}

namespace {

// Checks a frame table (ends as in SectionFrames) against the section it describes:
// ends in order within the section, the last ones its stored and recorded lengths, and
// no frame claiming more bytes than its stored bytes can decode to.
bool frame_table_fits(std::span<const uint8_t> ends, uint64_t first, uint64_t stored_length, uint64_t decoded_length) {
  const size_t n = ends.size() / sf::kFrameListEntry;
  uint64_t stored = first;
  uint64_t decoded = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t s = binary::read_u32_at(ends, sf::kFrameListEntry * i);
    const uint64_t d = binary::read_u32_at(ends, sf::kFrameListEntry * i + 4);
    if (s < stored || d < decoded) return false;
    if (d - decoded > compress::max_decoded_size(CompressionType::Zstd, s - stored)) return false;
    stored = s;
    decoded = d;
  }
  return n >= 2 && stored == stored_length && decoded == decoded_length;
}

// Checks a frame table against the frames the section really holds, walked by their
// headers (nothing decoded): each stored end the end of a frame, and each decoded end
// what the frames up to it say they decode to. A table that only fits the totals can
// start a range inside a frame, whose tail may well decode on its own, to bytes the
// section does not hold. With the ends where the frames end, a range decodes to exactly
// the bytes the whole decode puts there, or (a frame damaged) fails as that decode does.
bool frame_table_matches_frames(std::span<const uint8_t> ends, std::span<const uint8_t> stored) {
  const auto frames = compress::zstd_frames(stored);
  if (!frames) return false;
  const size_t n = ends.size() / sf::kFrameListEntry;
  auto stored_end = [&](size_t i) -> uint64_t { return binary::read_u32_at(ends, sf::kFrameListEntry * i); };
  size_t i = 0;
  uint64_t decoded = 0;
  // The list itself is the first frame; it decodes to nothing. The last listed end is the
  // last frame's (frame_table_fits), so no sum past a u32 can match.
  for (const compress::ZstdFrame& f : *frames) {
    if (f.content_size > UINT32_MAX - decoded) return false;
    decoded += f.content_size;
    const uint64_t end = f.offset + f.size;
    for (; i < n && stored_end(i) <= end; ++i) {
      if (stored_end(i) != end || binary::read_u32_at(ends, sf::kFrameListEntry * i + 4) != decoded) return false;
    }
  }
  return i == n;
}

// The frame list a writer put at the start of the section, in place; empty when there
// is none or it does not fit the section and its frames.
std::span<const uint8_t> frame_list(std::span<const uint8_t> stored, uint64_t decoded_length) {
  if (stored.size() < sf::kFrameListHeader || binary::read_u32_at(stored, 0) != sf::kFrameListMagic) return {};
  const uint64_t length = binary::read_u32_at(stored, 4);
  const uint64_t count = binary::read_u32_at(stored, 8);
  if (length != 4 + sf::kFrameListEntry * count || 8 + length > stored.size()) return {};
  std::span<const uint8_t> ends = stored.subspan(sf::kFrameListHeader, sf::kFrameListEntry * count);
  if (!frame_table_fits(ends, 8 + length, stored.size(), decoded_length)) return {};
  if (!frame_table_matches_frames(ends, stored)) return {};
  return ends;
}

}  // namespace

// The frames come from the section's frame list, which every writer of a section of
// several frames puts first. A section without one, or with one that does not fit it or
// its frames' headers, is read whole: zstd decodes the frames in turn and skips the list
// as it skips any skippable frame, so a damaged list costs the point reads, not the
// answers. Checking the list walks every frame header once, on the first point read.
const Snapshot::SectionFrames* Snapshot::frames_of(uint32_t id) const {
  const SectionEntry& e = entries_[id];
  if (e.compression != static_cast<uint32_t>(CompressionType::Zstd)) return nullptr;
  SectionFrames& f = caches_->frames[id];
  f.once.call([&] {
    const std::span<const uint8_t> ends = frame_list(image_.subspan(e.offset, e.length), e.uncompressed_length);
    if (ends.empty()) return;
    const size_t count = ends.size() / sf::kFrameListEntry;
    f.decoded = std::make_unique<DecodedSlot[]>(count);
    f.ends = ends;
    f.count = count;
  });
  return f.count == 0 ? nullptr : &f;
}

std::optional<std::span<const uint8_t>> Snapshot::frame_bytes(uint32_t id, const SectionFrames& f, size_t index) const {
  const reader::DecodedSection* d = f.decoded[index].get([&]() -> std::optional<reader::DecodedSection> {
    const uint64_t begin = f.stored_begin(index);
    const uint64_t want = f.decoded_end(index) - f.decoded_begin(index);
    auto bytes =
        reader::decompress_section(static_cast<uint32_t>(CompressionType::Zstd),
                                   image_.subspan(entries_[id].offset + begin, f.stored_end(index) - begin), want);
    if (!bytes || bytes->size != want) return std::nullopt;
    return std::move(*bytes);
  });
  if (!d) return std::nullopt;
  return d->bytes();
}

std::optional<std::span<const uint8_t>> Snapshot::stored_frame(uint32_t id, uint64_t begin, uint64_t end) const {
  if (id >= table_len_ || begin >= end) return std::nullopt;
  const SectionEntry& e = entries_[id];
  if (e.length == 0 || e.compression != static_cast<uint32_t>(CompressionType::Zstd)) return std::nullopt;
  const std::span<const uint8_t> stored = image_.subspan(e.offset, e.length);
  const SectionFrames* f = frames_of(id);
  if (!f) {
    // One frame, or several without a list (a section read only whole): found by their
    // headers, which record what each decodes to. A list that does not fit the section
    // (damage) names no frame.
    if (stored.size() >= 4 && binary::read_u32_at(stored, 0) == sf::kFrameListMagic) return std::nullopt;
    const auto frames = compress::zstd_frames(stored);
    if (!frames) return std::nullopt;
    uint64_t decoded = 0;
    for (const compress::ZstdFrame& frame : *frames) {
      if (decoded == begin && frame.content_size == end - begin) return stored.subspan(frame.offset, frame.size);
      decoded += frame.content_size;
      if (decoded > begin) break;
    }
    return std::nullopt;
  }
  // The first frame that ends at or after `end` (the list's ends ascend).
  size_t lo = 0;
  size_t hi = f->count - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (f->decoded_end(mid) < end) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (f->decoded_end(lo) != end || f->decoded_begin(lo) != begin) return std::nullopt;
  const uint64_t from = f->stored_begin(lo);
  const uint64_t to = f->stored_end(lo);
  if (from >= to || to > stored.size()) return std::nullopt;
  return stored.subspan(from, to - from);
}

uint64_t Snapshot::section_size(SectionId sid) const {
  const auto id = static_cast<uint32_t>(sid);
  if (id >= table_len_) return 0;
  const SectionEntry& e = entries_[id];
  if (e.length == 0) return 0;
  if (e.compression == 0) return e.length;
  if (const SectionFrames* f = frames_of(id)) return f->size();
  auto whole = section(id);
  return whole ? whole->size() : 0;
}

std::optional<std::span<const uint8_t>> Snapshot::section_bytes(SectionId sid, uint64_t offset, uint64_t length) const {
  const auto id = static_cast<uint32_t>(sid);
  if (id >= table_len_) return std::nullopt;
  const SectionEntry& e = entries_[id];
  if (e.length == 0) return std::nullopt;
  auto inside = [&](uint64_t size) { return offset <= size && length <= size - offset; };
  if (e.compression == 0) {
    if (!inside(e.length)) return std::nullopt;
    return image_.subspan(e.offset + offset, length);
  }
  // Once the section has been decoded whole, its bytes come from there: a frame decoded
  // beside it would keep the same bytes twice. (Tested first: a read per entry of a
  // decoded section then costs a look into it, not a walk through the frame table.)
  if (const reader::DecodedSection* d = caches_->sections[id].peek()) {
    if (d->size == 0 || !inside(d->size)) return std::nullopt;
    return d->bytes().subspan(offset, length);
  }
  if (const SectionFrames* f = frames_of(id)) {
    if (!inside(f->size())) return std::nullopt;
    if (length == 0) return std::span<const uint8_t>{};
    // The first frame that ends after `offset` holds it (empty frames are passed over).
    size_t lo = 0;
    size_t hi = f->count - 1;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (f->decoded_end(mid) <= offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (offset + length <= f->decoded_end(lo)) {
      auto frame = frame_bytes(id, *f, lo);
      if (!frame) return std::nullopt;
      return frame->subspan(offset - f->decoded_begin(lo), length);
    }
  }
  auto whole = section(id);
  if (!whole || !inside(whole->size())) return std::nullopt;
  return whole->subspan(offset, length);
}

std::optional<uint32_t> Snapshot::u32_entry(SectionId id, uint64_t index) const {
  if (index > UINT64_MAX / 4) return std::nullopt;
  auto b = section_bytes(id, index * 4, 4);
  if (!b) return std::nullopt;
  return binary::read_u32_at(*b, 0);
}

std::optional<uint64_t> Snapshot::u64_entry(SectionId id, uint64_t index) const {
  if (index > UINT64_MAX / 8) return std::nullopt;
  auto b = section_bytes(id, index * 8, 8);
  if (!b) return std::nullopt;
  return binary::read_u64_at(*b, 0);
}

namespace reader {

uint32_t image_crc(std::span<const uint8_t> bytes, uint64_t chunk) {
  Crc32 crc;
  if (chunk == 0 || chunk >= bytes.size()) {
    crc.update(bytes);
    return crc.value();
  }
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    crc.update(bytes.subspan(pos, std::min<uint64_t>(chunk, bytes.size() - pos)));
  }
  return crc.value();
}

namespace {

// The CRC of one range of a file, read into a buffer the calling thread reuses.
std::optional<uint32_t> range_crc(int fd, uint64_t offset, uint64_t length) {
  // Small enough to stay in the core's cache between the copy and the CRC.
  constexpr size_t kBufferSize = 256 * 1024;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (!buffer) return std::nullopt;
  Crc32 crc;
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kBufferSize));
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    crc.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(got)));
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return crc.value();
}

}  // namespace

// The copy out of the page cache, not the CRC, bounds one thread (a few GB/s): a large
// image is cut into pieces read and checked on threads of their own, whose CRCs are
// then combined.
std::optional<uint32_t> file_crc(int fd, uint64_t offset, uint64_t length) {
  const uint64_t most = std::min<uint64_t>(kMaxCrcThreads, platform::available_cpus());
  const size_t pieces = static_cast<size_t>(std::clamp<uint64_t>(length / kCrcPieceBytes, 1, most));
  if (pieces == 1) return range_crc(fd, offset, length);
  const uint64_t step = length / pieces;
  auto piece_length = [&](size_t i) { return i + 1 == pieces ? length - step * i : step; };
  std::array<std::optional<uint32_t>, kMaxCrcThreads> crcs;
  std::array<std::thread, kMaxCrcThreads> threads;
  for (size_t i = 1; i < pieces; ++i) {
    try {
      threads[i] =
          std::thread([&crcs, fd, i, at = offset + step * i, n = piece_length(i)] { crcs[i] = range_crc(fd, at, n); });
    } catch (const std::system_error&) {
      // No thread to be had: this piece is read here, after the first.
    }
  }
  crcs[0] = range_crc(fd, offset, step);
  for (size_t i = 1; i < pieces; ++i) {
    if (threads[i].joinable()) {
      threads[i].join();
    } else {
      crcs[i] = range_crc(fd, offset + step * i, piece_length(i));
    }
  }
  uint32_t crc = 0;
  for (size_t i = 0; i < pieces; ++i) {
    if (!crcs[i]) return std::nullopt;
    crc = i == 0 ? *crcs[0] : Crc32::combine(crc, *crcs[i], piece_length(i));
  }
  return crc;
}

namespace {

// From this many decoded bytes on, a zstd section of several frames is decoded on a few
// threads at once.
constexpr uint64_t kSplitDecodeBytes = 4 * 1024 * 1024;
constexpr size_t kMostDecodeThreads = 4;

// The section's frames decoded into `out` in a few runs of frames at once, each frame
// into the place its header's content size gives it. Returns the bytes decoded, or
// nothing when the frames cannot be split that way (a header without its content size,
// frames claiming more than `out`, a frame that decodes otherwise than its header
// says): the caller then decodes the stream in one piece, whose result and errors are
// the section's in every case.
std::optional<size_t> decode_frames_in_parts(std::span<const uint8_t> stored, std::span<uint8_t> out) {
  // A frame that decodes to nothing (the list, an empty frame) is decoded too, so that
  // damage inside it fails here as it fails the stream's decode.
  const auto frames = compress::zstd_frames(stored);
  if (!frames) return std::nullopt;
  std::vector<uint64_t> decoded_at(frames->size() + 1, 0);  // where each frame's bytes go
  for (size_t i = 0; i < frames->size(); ++i) {
    const uint64_t content = (*frames)[i].content_size;
    if (content > out.size() - decoded_at[i]) return std::nullopt;
    decoded_at[i + 1] = decoded_at[i] + content;
  }
  const uint64_t decoded = decoded_at.back();
  const size_t count = frames->size();
  const size_t parts = std::min({kMostDecodeThreads, platform::available_cpus(), count});
  if (parts < 2) return std::nullopt;
  // Runs of frames of about equal decoded bytes: run k starts at the first frame that
  // begins at or past k parts of the total.
  std::vector<size_t> first(parts + 1, count);
  first[0] = 0;
  for (size_t k = 1, i = 0; k < parts; ++k) {
    while (i < count && decoded_at[i] * parts < decoded * k) ++i;
    first[k] = i;
  }
  std::atomic<bool> exact{true};
  in_parts(parts, [&](size_t k) {
    for (size_t i = first[k]; i < first[k + 1] && exact.load(std::memory_order_relaxed); ++i) {
      const compress::ZstdFrame& f = (*frames)[i];
      auto n = compress::decode_into(CompressionType::Zstd, stored.subspan(f.offset, f.size),
                                     out.subspan(decoded_at[i], f.content_size), f.content_size);
      if (!n || *n != f.content_size) exact.store(false, std::memory_order_relaxed);
    }
  });
  if (!exact.load()) return std::nullopt;
  return static_cast<size_t>(decoded);
}

}  // namespace

Result<DecodedSection> decompress_section(uint32_t code, std::span<const uint8_t> stored,
                                          uint64_t uncompressed_length) {
  if (code > static_cast<uint32_t>(CompressionType::Deflate)) {
    return fail(DbError::compression(fmt::format("unknown compression type {}", code)));
  }
  const auto type = static_cast<CompressionType>(code);
  // A raw section has no recorded length to hold it to (0 is allowed).
  const uint64_t limit = code == 0 ? stored.size() : uncompressed_length;
  const uint64_t capacity = std::min(limit, compress::max_decoded_size(type, stored.size()));
  DecodedSection out;
  if (capacity != 0) {
    if (capacity > SIZE_MAX) return fail(DbError::compression(fmt::format("cannot allocate {} bytes", capacity)));
    // The bytes are left as they come: a large buffer is fresh pages that the decoder
    // touches once, as it writes them.
    out.data = platform::PageBuffer::allocate(static_cast<size_t>(capacity));
    // No memory is no damage: the section's bytes are as good as ever. Reported as the
    // containers report it, so that a snapshot does not remember the section as one
    // that cannot be read (and a checkpoint collecting from it does not take it for
    // empty and write an image without it): a checkpoint fails, a read raises.
    if (!out.data) throw std::bad_alloc();
  }
  const std::span<uint8_t> room(out.data.get(), static_cast<size_t>(capacity));
  if (type == CompressionType::Zstd && capacity >= kSplitDecodeBytes) {
    if (auto n = decode_frames_in_parts(stored, room)) {
      out.size = *n;
      return out;
    }
  }
  ZQ_TRY_ASSIGN(out.size, compress::decode_into(type, stored, room, limit));
  return out;
}

Result<Snapshot> parse_snapshot(std::shared_ptr<const platform::Mapping> mapping, uint64_t image_offset,
                                const SnapshotParseOptions& options) {
  return parse_snapshot(SharedBytes::of_mapping(std::move(mapping)), image_offset, options);
}

std::optional<record::ReplicaPosition> position_trailer(std::span<const uint8_t> bytes, uint64_t generation,
                                                        uint32_t image_crc) {
  constexpr uint64_t kLogIdAt = sf::kPositionFixedSize - sf::kCrcSize;
  if (bytes.size() < sf::kPositionFixedSize || binary::read_u32_at(bytes, 0) != sf::kPositionMagic) return std::nullopt;
  if (binary::read_u64_at(bytes, 4) != generation || binary::read_u32_at(bytes, 12) != image_crc) return std::nullopt;
  const uint32_t len = binary::read_u32_at(bytes, kLogIdAt - 4);
  if (len > record::kMaxLogIdBytes || bytes.size() - sf::kPositionFixedSize < len) return std::nullopt;
  Crc32 crc;
  crc.update(bytes.first(kLogIdAt + len));
  if (binary::read_u32_at(bytes, kLogIdAt + len) != crc.value()) return std::nullopt;
  const std::span<const uint8_t> log_id = bytes.subspan(kLogIdAt, len);
  if (!record::is_valid_utf8(log_id)) return std::nullopt;
  return record::ReplicaPosition{binary::read_u64_at(bytes, 16), binary::read_u64_at(bytes, 24),
                                 std::string(reinterpret_cast<const char*>(log_id.data()), log_id.size())};
}

Result<Snapshot> parse_snapshot(SharedBytes source, uint64_t image_offset, const SnapshotParseOptions& options) {
  const std::span<const uint8_t> all = source.bytes();
  // An offset past the end names no image at all; nothing is read.
  uint64_t L = image_offset < all.size() ? all.size() - image_offset : 0;
  if (options.max_length) L = std::min(L, *options.max_length);
  if (L < sf::kHeaderSize) return fail(DbError::invalid_snapshot(fmt::format("Snapshot too small: {} bytes", L)));
  const std::span<const uint8_t> image = all.subspan(image_offset, L);

  Snapshot s;
  s.magic_ = binary::read_u32_at(image, sf::kOffMagic);
  if (s.magic_ != sf::kMagic) return fail(DbError::invalid_magic(sf::kMagic, s.magic_));
  s.version_ = binary::read_u32_at(image, sf::kOffVersion);
  s.min_reader_version_ = binary::read_u32_at(image, sf::kOffMinReaderVersion);
  if (s.min_reader_version_ >= sf::kUnsupportedReaderVersion) {
    return fail(DbError::version_mismatch(s.min_reader_version_, sf::kVersion));
  }
  const uint32_t n_sections = sf::section_count_for_version(s.version_);
  const uint64_t table_end = sf::kHeaderSize + sf::kSectionEntrySize * n_sections;
  if (L < table_end) {
    return fail(DbError::invalid_snapshot(fmt::format("Snapshot too small for section table: {} bytes", L)));
  }
  const uint64_t data_start = binary::align_up(table_end, sf::kAlign);

  struct Placed {
    uint64_t offset;
    uint64_t end;
    uint32_t id;
  };
  std::array<Placed, sf::kMaxSections> placed{};
  size_t n_placed = 0;
  for (uint32_t id = 0; id < n_sections; ++id) {
    const uint64_t at = sf::kHeaderSize + sf::kSectionEntrySize * id;
    SectionEntry e{binary::read_u64_at(image, at), binary::read_u64_at(image, at + 8),
                   binary::read_u32_at(image, at + 16), binary::read_u32_at(image, at + 20)};
    if (e.length == 0) {
      if (e.compression != 0 || e.uncompressed_length != 0) {
        return fail(DbError::invalid_snapshot(fmt::format("Section {} has length 0 but non-zero metadata", id)));
      }
      s.entries_[id] = SectionEntry{};
      continue;
    }
    if (e.offset == 0) return fail(DbError::invalid_snapshot(fmt::format("Section {} has data but offset is 0", id)));
    if (e.offset < data_start) {
      return fail(DbError::invalid_snapshot(fmt::format("Section {} offset {} overlaps header/table", id, e.offset)));
    }
    if (e.offset % sf::kAlign != 0) {
      return fail(DbError::invalid_snapshot(
          fmt::format("Section {} offset {} is not {}-byte aligned", id, e.offset, sf::kAlign)));
    }
    if (e.compression > static_cast<uint32_t>(CompressionType::Deflate)) {
      return fail(
          DbError::invalid_snapshot(fmt::format("Section {} has invalid compression type {}", id, e.compression)));
    }
    if (e.compression == 0 && e.uncompressed_length != 0 && e.uncompressed_length != e.length) {
      return fail(DbError::invalid_snapshot(
          fmt::format("Section {} uncompressed_size {} invalid for uncompressed data", id, e.uncompressed_length)));
    }
    if (e.compression != 0 && e.uncompressed_length == 0) {
      return fail(DbError::invalid_snapshot(fmt::format("Section {} is compressed but uncompressed_size is 0", id)));
    }
    if (e.offset > UINT64_MAX - e.length) {
      return fail(DbError::invalid_snapshot(fmt::format("Section {} size overflow", id)));
    }
    const uint64_t end = e.offset + e.length;
    if (end > L) {
      return fail(DbError::invalid_snapshot(fmt::format("Section {} exceeds snapshot size: {} > {}", id, end, L)));
    }
    s.entries_[id] = e;
    placed[n_placed++] = Placed{e.offset, end, id};
  }

  std::sort(placed.begin(), placed.begin() + n_placed,
            [](const Placed& a, const Placed& b) { return a.offset != b.offset ? a.offset < b.offset : a.id < b.id; });
  uint64_t last_end = table_end;
  for (size_t i = 0; i < n_placed; ++i) {
    if (i > 0 && placed[i].offset < placed[i - 1].end) {
      return fail(DbError::invalid_snapshot(fmt::format("Section {} overlaps previous section ({} < {})", placed[i].id,
                                                        placed[i].offset, placed[i - 1].end)));
    }
    last_end = std::max(last_end, placed[i].end);
  }

  // last_end <= L, so aligning it cannot overflow.
  const uint64_t crc_at = binary::align_up(last_end, sf::kAlign);
  if (L < sf::kCrcSize || crc_at > L - sf::kCrcSize) {
    return fail(DbError::invalid_snapshot(
        fmt::format("Snapshot truncated: expected {} bytes, found {}", crc_at + sf::kCrcSize, L)));
  }
  const uint32_t stored_crc = binary::read_u32_at(image, crc_at);
  if (!options.skip_crc) {
    const uint32_t stored = stored_crc;
    // A file mapping is checked through its descriptor (the same bytes); anything else,
    // or a read that fails, through the bytes in memory.
    std::optional<uint32_t> read =
        source.source_fd() >= 0 ? file_crc(source.source_fd(), image_offset, crc_at) : std::nullopt;
    const uint32_t computed = read ? *read : image_crc(image.first(crc_at), options.crc_chunk_size.value_or(0));
    if (stored != computed) return fail(DbError::crc_mismatch(stored, computed));
  }

  s.read_header_fields(image.first(sf::kHeaderSize));
  // The string slots are made on first use, as many as section 9 can describe, so no
  // count read here sizes an allocation; only a count whose slot total overflows is
  // refused outright.
  if (s.string_count_ == UINT64_MAX) return fail(DbError::invalid_snapshot("Snapshot string table too large"));
  // A replica's position trailer follows the check record (format.h).
  s.replica_position_ = position_trailer(
      image.subspan(std::min<uint64_t>(L, sf::position_trailer_at(crc_at, n_sections))), s.generation_, stored_crc);
  s.table_len_ = n_sections;
  s.crc_at_ = crc_at;
  s.image_ = image;
  s.source_ = std::move(source);
  return s;
}

}  // namespace reader
}  // namespace zentoq
