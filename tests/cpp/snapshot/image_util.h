// Hand-made snapshot images for reader tests: any version, any section bytes, any
// header counters, with a correct CRC unless a test breaks it on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/snapshot/format.h"
#include "core/snapshot/reader.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/compress.h"

namespace zentoq::test {

namespace sf = snapshot_format;

struct RawSection {
  uint32_t id;
  std::vector<uint8_t> bytes;
  uint32_t code = 0;
  // Recorded uncompressed length; none = the natural one (raw: the length).
  std::optional<uint32_t> uncompressed = std::nullopt;
};

struct BareHeader {
  uint32_t version = 4;
  uint32_t min_reader_version = 4;
  uint32_t flags = 0x7F;
  uint64_t node_count = 0;
  uint64_t max_node_id = 0;
  uint64_t string_count = 0;
};

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) binary::put_u32(out, v);
  return out;
}

inline std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) binary::put_u64(out, v);
  return out;
}

inline std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline void entry_put_u64(std::vector<uint8_t>& img, uint32_t id, uint64_t field_off, uint64_t v) {
  binary::write_u64_at(img, sf::kHeaderSize + sf::kSectionEntrySize * id + field_off, v);
}
inline void entry_put_u32(std::vector<uint8_t>& img, uint32_t id, uint64_t field_off, uint32_t v) {
  binary::write_u32_at(img, sf::kHeaderSize + sf::kSectionEntrySize * id + field_off, v);
}
inline void set_offset(std::vector<uint8_t>& img, uint32_t id, uint64_t v) { entry_put_u64(img, id, 0, v); }
inline void set_length(std::vector<uint8_t>& img, uint32_t id, uint64_t v) { entry_put_u64(img, id, 8, v); }
inline void set_code(std::vector<uint8_t>& img, uint32_t id, uint32_t v) { entry_put_u32(img, id, 16, v); }
inline void set_uncompressed(std::vector<uint8_t>& img, uint32_t id, uint32_t v) { entry_put_u32(img, id, 20, v); }
inline uint64_t entry_offset(const std::vector<uint8_t>& img, uint32_t id) {
  return binary::read_u64_at(img, sf::kHeaderSize + sf::kSectionEntrySize * id);
}
inline uint64_t entry_length(const std::vector<uint8_t>& img, uint32_t id) {
  return binary::read_u64_at(img, sf::kHeaderSize + sf::kSectionEntrySize * id + 8);
}

// Rewrites the trailing CRC of an image whose CRC sits in its last four bytes.
// Where an image's CRC lies, as its section table says: the first multiple of 64 at or
// after the end of the last section (the writer's check record follows it).
inline uint64_t crc_position(std::span<const uint8_t> img) {
  const uint32_t n = sf::section_count_for_version(binary::read_u32_at(img, sf::kOffVersion));
  uint64_t end = sf::kHeaderSize + sf::kSectionEntrySize * n;
  for (uint32_t id = 0; id < n; ++id) {
    const uint64_t at = sf::kHeaderSize + sf::kSectionEntrySize * id;
    if (const uint64_t length = binary::read_u64_at(img, at + 8); length != 0) {
      end = std::max(end, binary::read_u64_at(img, at) + length);
    }
  }
  return binary::align_up(end, sf::kAlign);
}

// Where the writer's check record starts: right after the CRC.
inline uint64_t check_record_position(std::span<const uint8_t> img) { return crc_position(img) + sf::kCrcSize; }

// Whether the writer's check record follows the CRC.
inline bool has_check_record(std::span<const uint8_t> img) {
  const uint64_t at = check_record_position(img);
  return img.size() >= at + sf::check_record_size(sf::kMaxSections) && binary::read_u32_at(img, at) == sf::kCheckMagic;
}

// Where the check record keeps the checksum of section `id`.
inline uint64_t section_checksum_position(std::span<const uint8_t> img, uint32_t id) {
  return check_record_position(img) + sf::kCheckHead + sf::kHeaderSize + 4ull * id;
}

// The checksum the check record keeps of section `id` as the image now holds it: the CRC
// of its table entry followed by its stored bytes (of the entry alone when absent).
inline uint32_t section_checksum(std::span<const uint8_t> img, uint32_t id) {
  const uint64_t entry = sf::kHeaderSize + sf::kSectionEntrySize * id;
  Crc32 crc;
  crc.update(img.subspan(entry, sf::kSectionEntrySize));
  if (const uint64_t length = binary::read_u64_at(img, entry + 8); length != 0) {
    crc.update(img.subspan(binary::read_u64_at(img, entry), length));
  }
  return crc.value();
}

// Makes the check record vouch for every section as the image now holds it (each
// section's checksum, then the record's own): damage that passes every checksum.
inline void reseal_check_record(std::vector<uint8_t>& img) {
  const uint32_t n = sf::section_count_for_version(binary::read_u32_at(img, sf::kOffVersion));
  for (uint32_t id = 0; id < n; ++id)
    binary::write_u32_at(img, section_checksum_position(img, id), section_checksum(img, id));
  const uint64_t at = check_record_position(img);
  const uint64_t size = sf::check_record_size(n);
  binary::write_u32_at(img, at + size - 4, crc32(std::span<const uint8_t>(img).subspan(at, size - 4)));
}

// The CRC written again after a test edited the image: the image ends at its CRC (as
// hand-made ones do), or the writer's check record follows it.
inline void refresh_crc(std::vector<uint8_t>& img) {
  const size_t p = has_check_record(img) ? crc_position(img) : img.size() - 4;
  binary::write_u32_at(img, p, crc32(std::span<const uint8_t>(img).first(p)));
}

// The image as a reader that knows nothing of the check record reads it: up to its CRC.
inline void strip_check_record(std::vector<uint8_t>& img) { img.resize(crc_position(img) + sf::kCrcSize); }

inline std::vector<uint8_t> bare_image(const BareHeader& h, const std::vector<RawSection>& sections) {
  const uint32_t n = sf::section_count_for_version(h.version);
  uint64_t pos = binary::align_up(sf::kHeaderSize + sf::kSectionEntrySize * n, sf::kAlign);
  std::vector<uint8_t> img(pos, 0);
  binary::write_u32_at(img, sf::kOffMagic, sf::kMagic);
  binary::write_u32_at(img, sf::kOffVersion, h.version);
  binary::write_u32_at(img, sf::kOffMinReaderVersion, h.min_reader_version);
  binary::write_u32_at(img, sf::kOffFlags, h.flags);
  binary::write_u64_at(img, sf::kOffNodeCount, h.node_count);
  binary::write_u64_at(img, sf::kOffMaxNodeId, h.max_node_id);
  binary::write_u64_at(img, sf::kOffStringCount, h.string_count);
  for (const auto& s : sections) {
    if (s.bytes.empty()) continue;
    set_offset(img, s.id, pos);
    set_length(img, s.id, s.bytes.size());
    set_code(img, s.id, s.code);
    set_uncompressed(img, s.id, s.uncompressed.value_or(static_cast<uint32_t>(s.bytes.size())));
    img.resize(pos);
    img.insert(img.end(), s.bytes.begin(), s.bytes.end());
    pos = binary::align_up(img.size(), sf::kAlign);
  }
  img.resize(pos + 4, 0);
  refresh_crc(img);
  return img;
}

inline Result<Snapshot> parse(std::vector<uint8_t> img, SnapshotParseOptions options = {}) {
  return reader::parse_snapshot(SharedBytes::of_vector(std::move(img)), 0, options);
}

using compress::zstd_frames;
using compress::ZstdFrame;

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A zstd frame of one block with a one-byte content size of n (< 256): `block` is the
// n bytes themselves (raw) or the one byte repeated n times (RLE).
inline std::vector<uint8_t> small_zstd_frame(uint32_t n, const std::vector<uint8_t>& block, bool rle) {
  std::vector<uint8_t> f = u32s({0xFD2FB528});
  f.push_back(0x20);  // single segment, content size in one byte
  f.push_back(static_cast<uint8_t>(n));
  const uint32_t header = n << 3 | (rle ? 1u << 1 : 0u) | 1u;  // the last block
  f.insert(f.end(),
           {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header >> 16)});
  f.insert(f.end(), block.begin(), block.end());
  return f;
}
inline std::vector<uint8_t> raw_zstd_frame(const std::vector<uint8_t>& content) {
  return small_zstd_frame(static_cast<uint32_t>(content.size()), content, false);
}
inline std::vector<uint8_t> rle_zstd_frame(uint8_t byte, uint32_t n) { return small_zstd_frame(n, {byte}, true); }

inline std::vector<uint8_t> skippable_frame(uint32_t magic, const std::vector<uint8_t>& payload) {
  return joined({u32s({magic, static_cast<uint32_t>(payload.size())}), payload});
}

// A section's frame list naming these (stored end, decoded end) pairs.
inline std::vector<uint8_t> frame_list_of(std::initializer_list<std::pair<uint32_t, uint32_t>> ends) {
  std::vector<uint8_t> payload = u32s({static_cast<uint32_t>(ends.size())});
  for (auto [stored, decoded] : ends) payload = joined({payload, u32s({stored, decoded})});
  return skippable_frame(sf::kFrameListMagic, payload);
}

}  // namespace zentoq::test
