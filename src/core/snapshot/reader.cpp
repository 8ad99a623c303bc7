// Parsing a snapshot image and serving its sections; the per-section accessors are in
// snapshot_access.cpp.
#include "core/snapshot/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/snapshot/snapshot_caches.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/compress.h"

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

SectionEntry Snapshot::section_entry(uint32_t id) const { return id < table_len_ ? entries_[id] : SectionEntry{}; }

std::optional<std::span<const uint8_t>> Snapshot::section(uint32_t id) const {
  if (id >= table_len_) return std::nullopt;
  const SectionEntry& e = entries_[id];
  if (e.length == 0) return std::nullopt;
  if (e.compression == 0) return image_.subspan(e.offset, e.length);
  return decompressed(id, e);
}

// A decompressed section is stored once and never replaced, so the span handed out
// stays valid for the Snapshot's life. A failure is remembered too: the bytes cannot
// change, and a damaged section must not be decompressed again on every access.
std::optional<std::span<const uint8_t>> Snapshot::decompressed(uint32_t id, const SectionEntry& e) const {
  Caches& c = *caches_;
  {
    std::shared_lock lock(c.sections_mu);
    if (const auto& buf = c.sections[id]) {
      if (buf->size == 0) return std::nullopt;
      return buf->bytes();
    }
    if (c.failed[id]) return std::nullopt;
  }
  auto bytes = reader::decompress_section(e.compression, image_.subspan(e.offset, e.length), e.uncompressed_length);
  std::unique_lock lock(c.sections_mu);
  if (!c.sections[id]) {
    if (!bytes) {
      c.failed[id] = true;
      return std::nullopt;
    }
    c.sections[id] = std::make_shared<const reader::DecodedSection>(std::move(*bytes));
  }
  const auto& buf = *c.sections[id];
  if (buf.size == 0) return std::nullopt;
  return buf.bytes();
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

std::optional<uint32_t> file_crc(int fd, uint64_t offset, uint64_t length) {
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
    // new[] without () leaves the bytes as they come: a large buffer is fresh pages that
    // the decoder touches once, as it writes them.
    out.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
    if (!out.data) return fail(DbError::compression(fmt::format("cannot allocate {} bytes", capacity)));
  }
  ZQ_TRY_ASSIGN(out.size, compress::decode_into(type, stored, {out.data.get(), static_cast<size_t>(capacity)}, limit));
  return out;
}

Result<Snapshot> parse_snapshot(std::shared_ptr<const platform::Mapping> mapping, uint64_t image_offset,
                                const SnapshotParseOptions& options) {
  return parse_snapshot(SharedBytes::of_mapping(std::move(mapping)), image_offset, options);
}

Result<Snapshot> parse_snapshot(SharedBytes source, uint64_t image_offset, const SnapshotParseOptions& options) {
  const std::span<const uint8_t> all = source.bytes();
  // An offset past the end names no image at all; nothing is read.
  const uint64_t L = image_offset < all.size() ? all.size() - image_offset : 0;
  if (L < sf::kHeaderSize) return fail(DbError::invalid_snapshot(fmt::format("Snapshot too small: {} bytes", L)));
  const std::span<const uint8_t> image = all.subspan(image_offset);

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
  if (!options.skip_crc) {
    const uint32_t stored = binary::read_u32_at(image, crc_at);
    // A file mapping is checked through its descriptor (the same bytes); anything else,
    // or a read that fails, through the bytes in memory.
    std::optional<uint32_t> read =
        source.source_fd() >= 0 ? file_crc(source.source_fd(), image_offset, crc_at) : std::nullopt;
    const uint32_t computed = read ? *read : image_crc(image.first(crc_at), options.crc_chunk_size.value_or(0));
    if (stored != computed) return fail(DbError::crc_mismatch(stored, computed));
  }

  s.string_count_ = binary::read_u64_at(image, sf::kOffStringCount);
  // The string slots are made on first use, as many as section 9 can describe, so no
  // count read here sizes an allocation; only a count whose slot total overflows is
  // refused outright.
  if (s.string_count_ == UINT64_MAX) return fail(DbError::invalid_snapshot("Snapshot string table too large"));

  s.flags_ = binary::read_u32_at(image, sf::kOffFlags) & sf::kFlagMask;
  s.generation_ = binary::read_u64_at(image, sf::kOffGeneration);
  s.created_at_ns_ = binary::read_u64_at(image, sf::kOffCreatedAt);
  s.node_count_ = binary::read_u64_at(image, sf::kOffNodeCount);
  s.edge_count_ = binary::read_u64_at(image, sf::kOffEdgeCount);
  s.max_node_id_ = binary::read_u64_at(image, sf::kOffMaxNodeId);
  s.label_count_ = binary::read_u64_at(image, sf::kOffLabelCount);
  s.etype_count_ = binary::read_u64_at(image, sf::kOffEtypeCount);
  s.propkey_count_ = binary::read_u64_at(image, sf::kOffPropkeyCount);
  s.table_len_ = n_sections;
  s.image_ = image;
  s.source_ = std::move(source);
  return s;
}

}  // namespace reader
}  // namespace zentoq
