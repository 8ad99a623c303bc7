// Reading a snapshot image (layout in core/snapshot/format.h) in place.
//
// `reader::parse_snapshot` validates the header, the section table and the CRC and
// yields a `Snapshot`. Its accessors read the image bytes where they lie: raw sections
// are never copied, compressed ones are decompressed once and kept for the life of the
// Snapshot. Accessors never fail loudly: a missing, short or undecodable piece makes
// the answer absent (or, for iterators and property maps, shorter), and contradicting
// offsets never make them read outside a section.
//
// Thread safety: any number of threads may use one Snapshot at once. Spans and string
// views handed out stay valid for as long as the Snapshot lives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value/property_value.h"
#include "core/snapshot/columns.h"
#include "core/snapshot/format.h"
#include "core/snapshot/frame_digests.h"
#include "core/snapshot/prop_entry.h"
#include "core/wal/record.h"
#include "platform/mapping.h"
#include "util/binary.h"

namespace zentoq {

class Snapshot;
class SharedBytes;
struct SnapshotParseOptions;

namespace reader {
Result<Snapshot> parse_snapshot(SharedBytes bytes, uint64_t image_offset, const SnapshotParseOptions& options);
}  // namespace reader
namespace snapshot_salvage {
struct Outcome;
Outcome drop_inconsistent_sections(Snapshot& snap);
}  // namespace snapshot_salvage

// Bytes kept alive by whoever owns them: a file mapping, or a buffer in memory.
class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes of_mapping(std::shared_ptr<const platform::Mapping> mapping);
  static SharedBytes of_vector(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return bytes_; }
  // For a shared file mapping, the descriptor it was made from (platform::Mapping::
  // source_fd: borrowed, usable while the maker holds the file open); -1 otherwise.
  // bytes()[i] is then the file's byte i.
  int source_fd() const { return source_fd_; }

 private:
  SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes, int source_fd = -1)
      : owner_(std::move(owner)), bytes_(bytes), source_fd_(source_fd) {}
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
  int source_fd_ = -1;
};

struct SnapshotParseOptions {
  // Feed the CRC this many bytes at a time; none or 0 = the whole image at once.
  std::optional<uint64_t> crc_chunk_size;
  bool skip_crc = false;
  // The most bytes the image may take from its start: the pages page 0 gives it. What
  // lies past them is not the image's (WAL pages, a later image, or nothing once a
  // writer cuts the file there, when a read through a shared mapping kills the process),
  // so an image whose sections or CRC reach past them is refused. None: up to the end of
  // the bytes.
  std::optional<uint64_t> max_length = std::nullopt;
};

// One edge of an adjacency run: the node at the other end, the edge type and the
// edge's position in the run's arrays (out-edge or in-edge position).
struct SnapshotNeighbor {
  uint32_t phys = 0;
  uint32_t etype = 0;
  uint32_t position = 0;
};

// The edges of one node in stored order. Ends at the end of the run or where a
// section is absent or too short.
class SnapshotEdgeIter {
 public:
  SnapshotEdgeIter() = default;
  SnapshotEdgeIter(std::span<const uint8_t> peers, std::span<const uint8_t> etypes, uint64_t begin, uint64_t end);

  // Inline: adjacency reads call it once per edge.
  std::optional<SnapshotNeighbor> next() {
    // The constructor keeps end_ within both arrays.
    if (pos_ >= end_) return std::nullopt;
    SnapshotNeighbor n{binary::read_u32_at_index(peers_, pos_), binary::read_u32_at_index(etypes_, pos_),
                       static_cast<uint32_t>(pos_)};
    ++pos_;
    return n;
  }
  // Edges still to come (an upper bound when a section is short).
  uint64_t remaining() const { return end_ - pos_; }

 private:
  std::span<const uint8_t> peers_;
  std::span<const uint8_t> etypes_;
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
};

class Snapshot {
 public:
  using PropertyMap = std::map<uint32_t, PropertyValue>;

  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  uint32_t magic() const { return magic_; }
  uint32_t version() const { return version_; }
  uint32_t min_reader_version() const { return min_reader_version_; }
  uint32_t flags() const { return flags_; }
  uint64_t generation() const { return generation_; }
  // A replica's position in its primary's log, from the image's trailer; none when the
  // image has no trailer (or one that does not belong to it).
  const std::optional<record::ReplicaPosition>& replica_position() const { return replica_position_; }
  uint64_t created_at_ns() const { return created_at_ns_; }
  uint64_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return edge_count_; }
  uint64_t max_node_id() const { return max_node_id_; }
  uint64_t label_count() const { return label_count_; }
  uint64_t etype_count() const { return etype_count_; }
  uint64_t propkey_count() const { return propkey_count_; }
  uint64_t string_count() const { return string_count_; }
  // Section table entries of this image's version (23, 25, 27 or 29).
  uint32_t section_table_len() const { return table_len_; }
  // The entry of a section id; all zero for ids beyond the table.
  SectionEntry section_entry(uint32_t id) const;
  // The image: from its offset to the end of the bytes it was parsed from.
  std::span<const uint8_t> image() const { return image_; }

  // Bytes of one section: in place when raw, decompressed once otherwise. Nothing when
  // the id is beyond the table, the section is absent or empty, or it cannot be
  // decompressed.
  std::optional<std::span<const uint8_t>> section(uint32_t id) const;
  std::optional<std::span<const uint8_t>> section(SectionId id) const { return section(static_cast<uint32_t>(id)); }

  // Typed views of the sections the engine reads (columns.h), over the bytes section()
  // hands out: empty where section() gives nothing.
  U64Column phys_to_node_id() const;       // node id per phys
  AdjacencyColumns out_adjacency() const;  // peers: destination phys
  // Entry i is the string id of name id i (0: none), one section per kind of name.
  U32Column label_name_ids() const;
  U32Column etype_name_ids() const;
  U32Column propkey_name_ids() const;
  // Point reads. A section stored as several zstd frames is decoded a frame at a time:
  // only the frame holding the bytes asked for is decoded (once, then kept). Bytes that
  // straddle two frames, sections stored any other way and sections section(id) has
  // already decoded whole come from section(id).
  // The decoded length of a section, 0 when it is absent or cannot be decoded:
  uint64_t section_size(SectionId id) const;
  // Bytes [offset, offset + length) of a section; nothing when the section is absent,
  // the range is not inside it, or the bytes cannot be decoded.
  std::optional<std::span<const uint8_t>> section_bytes(SectionId id, uint64_t offset, uint64_t length) const;
  // Entry `index` of a section of u32 or u64 entries.
  std::optional<uint32_t> u32_entry(SectionId id, uint64_t index) const;
  std::optional<uint64_t> u64_entry(SectionId id, uint64_t index) const;

  // The stored bytes of the zstd frame of section `id` said to decode to exactly bytes
  // [begin, end) of the section: by the section's frame list, or the whole section when
  // it has none and decodes to `end` bytes from 0. Nothing when no frame is said to
  // cover that range. Nothing is decoded or checked here: what the bytes decode to, and
  // that they are one frame (a list's range may hold several), is for the caller to
  // verify.
  std::optional<std::span<const uint8_t>> stored_frame(uint32_t id, uint64_t begin, uint64_t end) const;
  // Digests of this image's frames as the writer that built it saw them
  // (frame_digests.h), kept by whoever installs that writer's image; null when unknown
  // (an image read from a file).
  const FrameDigests* frame_digests() const { return digests_.get(); }
  void keep_frame_digests(std::shared_ptr<const FrameDigests> digests) { digests_ = std::move(digests); }

  std::optional<uint64_t> node_id_at(uint64_t phys) const;
  std::optional<uint32_t> phys_of_node(uint64_t node_id) const;
  std::optional<std::string_view> node_key(uint64_t phys) const;
  // Id 0 is the empty text; any other needs sections 9 and 10 and valid UTF-8.
  std::optional<std::string_view> string(uint64_t string_id) const;
  // The text of a string id as a shared string, computed once per id; null for ids
  // above the string count or that the string table cannot hold.
  std::shared_ptr<const std::string> cached_string(uint64_t string_id) const;

  std::optional<PropertyMap> node_props(uint64_t phys) const;
  std::optional<PropertyMap> edge_props(uint64_t out_position) const;
  std::optional<std::vector<uint32_t>> node_labels(uint64_t phys) const;
  // The same properties as node_props (edge_props), appended to `out` in ascending key
  // order, each key once, with no copy of a string value: it is a view of the image's
  // text, valid while this Snapshot lives. False where node_props gives nothing.
  bool node_prop_entries(uint64_t phys, std::vector<PropEntry>& out) const;
  bool edge_prop_entries(uint64_t out_position, std::vector<PropEntry>& out) const;

  // Reads of node after node over the whole image (a checkpoint's collection): the node
  // sections taken once, as section() hands them out, so that a read is a look into
  // them instead of a lookup of its section per entry. Each answers exactly as
  // node_key and node_prop_entries do, and asks them where a section it needs is not
  // held whole (it does not decode whole: its frames are then read one at a time).
  // Valid while the Snapshot lives.
  class NodeReads {
   public:
    explicit NodeReads(const Snapshot& snap);
    std::optional<std::string_view> key(uint64_t phys) const;
    bool prop_entries(uint64_t phys, std::vector<PropEntry>& out) const;

   private:
    // A section's bytes: `present` false for an absent one (it answers nothing), `whole`
    // false where section() gives nothing for a present one.
    struct Held {
      std::span<const uint8_t> bytes;
      bool present = false;
      bool whole = false;
      // As section_bytes and u32_entry answer for a section held whole.
      std::optional<std::span<const uint8_t>> at(uint64_t offset, uint64_t length) const;
      std::optional<uint32_t> u32(uint64_t index) const;
    };
    Held held(SectionId id) const;
    std::optional<std::string_view> string(uint64_t string_id) const;

    const Snapshot& snap_;
    Held keys_, string_offsets_, string_bytes_, prop_offsets_, prop_keys_, prop_values_;
    uint64_t prop_key_entries_ = 0;  // as each_prop_slot computes them
    uint64_t prop_value_bytes_ = 0;
  };

  // Out-edges (destination phys, edge type, out-edge position) and in-edges (source
  // phys, edge type, in-edge position) of one node, in stored order.
  SnapshotEdgeIter out_edges(uint64_t phys) const;
  SnapshotEdgeIter in_edges(uint64_t phys) const;

  // The out-edge position of (source, type, destination) when the image holds it.
  std::optional<uint32_t> has_edge(uint64_t src_phys, uint32_t etype, uint64_t dst_phys) const;
  bool edge_exists(uint64_t src_phys, uint32_t etype, uint64_t dst_phys) const {
    return has_edge(src_phys, etype, dst_phys).has_value();
  }

  // The node id holding `key`, through the key index.
  std::optional<uint64_t> lookup_key(std::string_view key) const;
  // Every node id holding `key`, highest first, into `out` (cleared first).
  void key_holders(std::string_view key, std::vector<uint64_t>& out) const;

  // Decodes the 16-byte value slot at `offset` of a value section.
  std::optional<PropertyValue> decode_value_slot(std::span<const uint8_t> section, uint64_t offset) const;

 private:
  struct Caches;
  struct SectionFrames;
  friend Result<Snapshot> reader::parse_snapshot(SharedBytes, uint64_t, const SnapshotParseOptions&);
  // Salvage makes failing sections absent and corrects counts, before the Snapshot is shared.
  friend snapshot_salvage::Outcome snapshot_salvage::drop_inconsistent_sections(Snapshot&);
  Snapshot();
  // The header's flags, generation, creation time and counts, from its 88 bytes.
  void read_header_fields(std::span<const uint8_t> header);

  // [begin, end) read from an offsets section at index i, or nothing.
  std::optional<std::pair<uint64_t, uint64_t>> run_of(SectionId offsets, uint64_t index) const;
  std::optional<PropertyMap> props_of(SectionId offsets, SectionId keys, SectionId values, uint64_t index) const;
  bool prop_entries_of(SectionId offsets, SectionId keys, SectionId values, uint64_t index,
                       std::vector<PropEntry>& out) const;
  // Appends the entries that each_slot(f) hands to f(key id, value slot bytes) as
  // prop_entries_of does; each_slot's result is the result.
  template <class EachSlot>
  bool append_prop_entries(EachSlot&& each_slot, std::vector<PropEntry>& out) const;
  // Calls f(key id, value slot bytes) for each entry of a property run, in stored order;
  // false where the run cannot be read at all.
  template <class F>
  bool each_prop_slot(SectionId offsets, SectionId keys, SectionId values, uint64_t index, F&& f) const;
  SnapshotEdgeIter edges_of(SectionId offsets, SectionId peers, SectionId etypes, uint64_t phys) const;
  std::span<std::atomic<std::shared_ptr<const std::string>>> string_slots() const;
  std::optional<std::span<const uint8_t>> decompressed(uint32_t id, const SectionEntry& entry) const;
  // The frames of a section read a frame at a time, or null when it is read whole.
  const SectionFrames* frames_of(uint32_t id) const;
  std::optional<std::span<const uint8_t>> frame_bytes(uint32_t id, const SectionFrames& frames, size_t index) const;

  SharedBytes source_;
  std::span<const uint8_t> image_;
  std::array<SectionEntry, snapshot_format::kMaxSections> entries_{};
  uint32_t table_len_ = 0;
  uint32_t magic_ = 0;
  uint32_t version_ = 0;
  uint32_t min_reader_version_ = 0;
  uint32_t flags_ = 0;
  uint64_t generation_ = 0;
  uint64_t created_at_ns_ = 0;
  uint64_t node_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t max_node_id_ = 0;
  uint64_t label_count_ = 0;
  uint64_t etype_count_ = 0;
  uint64_t propkey_count_ = 0;
  uint64_t string_count_ = 0;
  uint64_t crc_at_ = 0;  // where the image's CRC lies; the check record follows it
  std::optional<record::ReplicaPosition> replica_position_;
  std::unique_ptr<Caches> caches_;
  std::shared_ptr<const FrameDigests> digests_;
};

namespace reader {

// The position a trailer at the start of `bytes` holds for an image of this generation
// and CRC (layout in core/snapshot/format.h); none when the bytes there are not such a
// trailer, whole and intact.
std::optional<record::ReplicaPosition> position_trailer(std::span<const uint8_t> bytes, uint64_t generation,
                                                        uint32_t image_crc);

// Validates the image that runs from `image_offset` to the end of `bytes`.
Result<Snapshot> parse_snapshot(SharedBytes bytes, uint64_t image_offset, const SnapshotParseOptions& options = {});
Result<Snapshot> parse_snapshot(std::shared_ptr<const platform::Mapping> mapping, uint64_t image_offset,
                                const SnapshotParseOptions& options = {});

// A decoded section: a buffer allocated once at the length the section table records
// (never zero-filled: only the decoded bytes are ever written or read) and the bytes
// the stream decoded into it.
struct DecodedSection {
  platform::PageBuffer data;
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// Decodes a stored section by its compression code (0 none, 1 zstd, 2 gzip, 3 raw
// deflate) straight into its buffer; more than `uncompressed_length` bytes of output is
// an error. The buffer is never larger than what the stored bytes can decode to, so a
// damaged length field cannot make this allocate more. No memory for the buffer throws
// std::bad_alloc: it is no fault of the bytes.
Result<DecodedSection> decompress_section(uint32_t code, std::span<const uint8_t> stored, uint64_t uncompressed_length);

// CRC-32 of `bytes`, fed `chunk` bytes at a time (0 = all at once).
uint32_t image_crc(std::span<const uint8_t> bytes, uint64_t chunk);
// CRC-32 of the `length` bytes of the file behind `fd` from `offset`, read into a buffer
// each reading thread reuses (a few hundred KiB, so the bytes are checked while in cache
// and no page of a mapping is faulted in for them); none when a read fails or ends
// early. From 2 x kCrcPieceBytes on, pieces of at least that size are read on up to
// kMaxCrcThreads threads (the caller's among them) at once.
inline constexpr uint64_t kCrcPieceBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxCrcThreads = 4;
std::optional<uint32_t> file_crc(int fd, uint64_t offset, uint64_t length);

}  // namespace reader
}  // namespace zentoq
