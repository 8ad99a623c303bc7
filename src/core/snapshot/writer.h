// Writing a snapshot image (layout in core/snapshot/format.h) from a complete
// description of the graph. The writer keeps no state between calls and takes no locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value/property_value.h"
#include "core/snapshot/format.h"
#include "core/snapshot/frame_digests.h"
#include "core/snapshot/prop_entry.h"
#include "core/snapshot/string_table.h"
#include "core/wal/record.h"
#include "platform/big_array.h"
#include "util/compress.h"

namespace zentoq {

class Snapshot;

struct CompressionSettings {
  uint64_t min_size = 64;
  CompressionType type = CompressionType::Zstd;
  int32_t level = 3;
  bool enabled = false;
};

struct SnapshotNodeRecord {
  uint64_t id = 0;
  std::optional<std::string> key;
  // Any order, duplicates allowed.
  std::vector<uint32_t> labels;
  std::map<uint32_t, PropertyValue> props;
};

struct SnapshotEdgeRecord {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;
  std::map<uint32_t, PropertyValue> props;
};

// Everything a checkpoint hands to the writer. Nodes may come in any order; both
// endpoints of every edge are among the nodes, and no two nodes share an id.
struct SnapshotBuildInput {
  std::vector<SnapshotNodeRecord> nodes;
  std::vector<SnapshotEdgeRecord> edges;
  std::map<uint32_t, std::string> label_names;
  std::map<uint32_t, std::string> etype_names;
  std::map<uint32_t, std::string> propkey_names;
  uint64_t generation = 0;
  // Sections 27 (store index) and 28 ("VEC1" records) as the vector-search layer wrote
  // them; both empty when there are no vector stores. Stored raw, with flag bit 6.
  std::vector<uint8_t> vector_store_index;
  std::vector<uint8_t> vector_store_blob;
  // The writer's caller keeps vector stores, and the two sections above hold all of
  // them. An image with vector values and no store then still carries a store index
  // (of no entries), so that opening it does not rebuild stores from its vector
  // properties: only an image with no store sections at all was made without stores.
  bool stores_complete = false;
  // None: the defaults of CompressionSettings (compression off).
  std::optional<CompressionSettings> compression;
  // A replica's position in its primary's log, carried in the image's trailer.
  std::optional<record::ReplicaPosition> replica_position;
};

// The graph as flat runs: what a checkpoint gathers, with no container per record.
// Node i's labels are labels[labels_at, labels_at + label_count) (any order, duplicates
// allowed), its properties props[props_at, props_at + prop_count) (ascending keys, each
// once), its key key_bytes[key_at, key_at + key_len) (length 0: no key). Edges alike,
// their properties at edge_props_of(i).
// Nodes come in any order, ids unique; both ends of every edge are among the nodes.
struct SnapshotRuns {
  struct Node {
    uint64_t id = 0;
    uint64_t key_at = 0;
    uint64_t labels_at = 0;
    uint64_t props_at = 0;
    uint32_t key_len = 0;
    uint32_t label_count = 0;
    uint32_t prop_count = 0;
  };
  // Ends as u32: an image holds no node id above 2^32 - 1 (see wide_edge). Where the
  // properties lie is in edge_props_at: most graphs have none, and their edges then
  // carry nothing for them.
  struct Edge {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint32_t etype = 0;
  };
  static_assert(sizeof(Edge) == 12, "a checkpoint holds one record per edge of the graph");
  // The first edge added with an end above 2^32 - 1, as given: it names no node an
  // image can hold, and the writer fails on it.
  struct WideEdge {
    uint64_t index = 0;
    uint64_t src = 0;
    uint64_t dst = 0;
    uint32_t etype = 0;
  };
  using Prop = PropEntry;

  // The record arrays are sized once from counts the caller knows and then filled: in
  // huge pages of their own where they are large (platform/big_array.h).
  BigVector<Node> nodes;
  BigVector<Edge> edges;
  // Edge i's properties are props[edge_props_at[i], edge_props_at[i + 1]): one entry per
  // edge and one more once some edge has properties (the entries before the first such
  // edge all name where its run starts); empty while no edge has any.
  BigVector<uint64_t> edge_props_at;
  std::optional<WideEdge> wide_edge;
  BigVector<uint32_t> labels;
  BigVector<Prop> props;
  std::string key_bytes;
  // Whatever the props' string views point into (the image the runs were read from):
  // kept alive with the runs and with the image built from them.
  std::shared_ptr<const void> keep_alive;
  // An earlier image (kept alive by keep_alive) whose zstd frames the new image carries
  // over where a frame of the new one would encode the same bytes at the same place of
  // its section: the old frame is decoded and compared first, so one that does not
  // decode to exactly those bytes (damaged, or of other content) is encoded afresh.
  const Snapshot* reuse = nullptr;
  std::map<uint32_t, std::string> label_names;
  std::map<uint32_t, std::string> etype_names;
  std::map<uint32_t, std::string> propkey_names;
  uint64_t generation = 0;
  std::vector<uint8_t> vector_store_index;
  std::vector<uint8_t> vector_store_blob;
  bool stores_complete = false;  // as in SnapshotBuildInput
  std::optional<CompressionSettings> compression;
  std::optional<record::ReplicaPosition> replica_position;  // as in SnapshotBuildInput
  // The image is zero-filled up to a multiple of this, so that it is written as whole
  // pages straight from the buffer.
  uint64_t pad_to = 1;
  // Whether the in-edges of a large graph may be placed beside the node-side work
  // instead of once it has let go of the node records: the build is shorter by the
  // placement's time, and its peak higher by the in sections held beside the node
  // side's arrays (about 45 MiB on a million nodes and five million edges). For a
  // caller that holds little beside the build (a checkpoint whose delta is a small part
  // of the graph, not one that folds a large load still held in its delta), or whose
  // in sections are small in themselves.
  bool in_edges_early = false;

  std::string_view key_of(const Node& n) const { return std::string_view(key_bytes).substr(n.key_at, n.key_len); }
  // Where edge i's properties start, and how many it has.
  std::pair<uint64_t, uint32_t> edge_props_of(uint64_t i) const {
    if (edge_props_at.empty()) return {0, 0};
    return {edge_props_at[i], static_cast<uint32_t>(edge_props_at[i + 1] - edge_props_at[i])};
  }
  // A record is added, then its labels and properties are appended, then it is closed:
  // what was appended since it was added is its run. A node's key goes to key_bytes
  // (an empty key is no key). Edges are added one after another, each closed before the
  // next: an edge's run ends where the next one's starts.
  void add_node(uint64_t id, std::string_view key);
  void add_edge(uint64_t src, uint32_t etype, uint64_t dst);
  void close_node() { close_runs(nodes.back()); }
  void close_edge();

 private:
  void close_runs(Node& n) {
    n.labels_at = open_labels_;
    n.label_count = static_cast<uint32_t>(labels.size() - open_labels_);
    n.props_at = open_props_;
    n.prop_count = static_cast<uint32_t>(props.size() - open_props_);
    open_labels_ = labels.size();
    open_props_ = props.size();
  }
  uint64_t open_labels_ = 0;
  uint64_t open_props_ = 0;
};

// Memory the writer reuses from one image to the next (its sort and index arrays).
struct SnapshotWriterScratch {
  BigVector<uint32_t> phys_of;
  BigVector<uint32_t> counts;
  BigVector<uint32_t> src_of;
  BigVector<uint32_t> dst_of;
  BigVector<uint32_t> etype_of;
  BigVector<uint32_t> record_of;
  BigVector<uint32_t> by_type;
  BigVector<uint32_t> next;
  BigVector<uint32_t> pass;
  BigVector<uint32_t> in_counts;
  BigVector<uint32_t> in_next;
};

// Vector values gathered while value slots are encoded (sections 25 and 26).
struct VectorValues {
  // Byte end offset of every vector into `data`, after a leading 0.
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> data;
  uint64_t count() const { return offsets.size() - 1; }
};

struct ValueSlot {
  uint8_t tag = 0;
  uint64_t payload = 0;
};

// A section as it goes into the image.
struct StoredSection {
  std::vector<uint8_t> bytes;
  uint32_t compression = 0;
  uint32_t uncompressed_length = 0;
  // When not empty, the section is these bytes end to end instead of `bytes`: a raw
  // section gathered from text held elsewhere (the writer's input and what its
  // keep_alive holds) and from `bytes`, without being copied into one buffer.
  std::vector<std::span<const uint8_t>> spans;
  // A buffer `spans` may point into besides those: compressed output written in place
  // into room for the most it could take.
  std::shared_ptr<const uint8_t[]> held;
  // CRC-32 of the stored bytes, once computed (where they were made, while they are
  // still in the cache).
  std::optional<uint32_t> crc;
  // Frames carried over from an earlier image, and their decoded bytes.
  uint64_t reused_frames = 0;
  uint64_t reused_bytes = 0;
  // Of a section stored as zstd frames: each frame's decoded end and digest.
  FrameDigests::Section digests{};
  uint64_t size() const;
  // The stored bytes in order: `bytes`, or the spans.
  std::vector<std::span<const uint8_t>> pieces() const;
};

// A built image as its pieces: the header with the section table, and each section's
// stored bytes at its offset. The gaps (zeros), the CRC, the check record and the zero
// padding are not stored with them, so the image can go to the file in one gathered
// write without first being copied into one buffer.
struct SnapshotImage {
  std::vector<uint8_t> head;  // bytes [0, first section offset): header, table, zeros
  std::array<StoredSection, snapshot_format::kMaxSections> sections;  // by section id
  std::array<uint64_t, snapshot_format::kMaxSections> offsets{};
  uint64_t crc_at = 0;
  std::array<uint8_t, snapshot_format::kCrcSize> crc{};
  std::vector<uint8_t> check;  // the check record, at crc_at + 4
  // The position trailer right after the check record; empty when there is none.
  std::vector<uint8_t> trailer;
  // Bytes in all, padding included.
  uint64_t size = 0;
  // Zstd frames carried over from SnapshotRuns::reuse instead of being encoded, and
  // their decoded bytes.
  uint64_t reused_frames = 0;
  uint64_t reused_bytes = 0;
  // Of every section stored as zstd frames, for the Snapshot that will read this image.
  std::shared_ptr<FrameDigests> digests;

  // The image's bytes in order, as spans over the pieces and a shared block of zeros;
  // valid while this object lives unchanged. `end` = bytes to cover (at most size).
  std::vector<std::span<const uint8_t>> pieces(uint64_t end) const;
  std::vector<std::span<const uint8_t>> pieces() const { return pieces(size); }
  // The image in one buffer.
  std::vector<uint8_t> bytes() const;
};

namespace writer {

// The slot of one value: strings by their id in `strings` (0 when not interned),
// vectors appended to `vectors` and referred to by index.
ValueSlot encode_value_slot(const PropertyValue& value, const StringTable& strings, VectorValues& vectors);

// The position trailer of an image of this generation and CRC (layout in
// core/snapshot/format.h). A log id longer than record::kMaxLogIdBytes is a Panic.
std::vector<uint8_t> position_trailer(uint64_t generation, uint32_t image_crc, const record::ReplicaPosition& position);

// The uncompressed length recorded for a raw section: its length, or 0 when that does
// not fit the table's u32 field.
uint32_t raw_uncompressed_length(uint64_t size);

// Compresses one section when the settings ask for it and it pays; otherwise keeps the
// raw bytes (code 0). Vector-store sections (27, 28) and sections over 4 GiB are never
// compressed.
StoredSection compress_section(const CompressionSettings& settings, uint32_t section_id, std::vector<uint8_t> raw);

// Edge counts from which a checkpoint does edge work on a second thread: the writer
// places the in-edges beside the out sections, the collection gathers the edges beside
// the nodes. Below it, starting a thread costs more than it saves.
inline constexpr uint64_t kSideThreadEdges = 64 * 1024;

// Decoded bytes per frame of a point-read section: a multiple of every entry width the
// image has (4, 8, 16 and 24 bytes), so that no entry straddles two frames.
inline constexpr uint64_t kPointReadFrameBytes = 12 * 1024;

// Whether a lookup reads section `section_id` a few entries at a time (node ids, the
// key index, strings, keys, properties and labels): such a section, when compressed
// with zstd, is stored as independent frames that a reader decodes one at a time.
bool is_point_read_section(uint32_t section_id);

// Decoded bytes per frame of a section that is only ever read whole (the adjacency):
// zstd decodes its frames in turn as one stream, and a large one is encoded on several
// threads at once. No list precedes them, as no read looks for one frame.
inline constexpr uint64_t kWholeReadFrameBytes = 1024 * 1024;

// Where the image writer ends the frames of section `section_id` of `size` bytes
// (other than the string bytes, which end theirs at string ends): every
// kPointReadFrameBytes for a point-read section, every kWholeReadFrameBytes otherwise.
std::vector<uint64_t> section_frame_ends(uint32_t section_id, uint64_t size);

// The same as compress_section, except that zstd output of more than one piece is one
// frame per piece of `raw` ending at each of `frame_ends` (ascending decoded offsets,
// the last one raw.size()), after a skippable frame that lists the frames (layout in
// core/snapshot/format.h) when the section is a point-read one. All of it is one valid
// zstd stream of the whole section.
StoredSection compress_section_frames(const CompressionSettings& settings, uint32_t section_id,
                                      std::vector<uint8_t> raw, std::span<const uint64_t> frame_ends);

// Frame ends for the string bytes: the first string end at or after each
// kPointReadFrameBytes of a frame, so that no string straddles two frames (a longer
// string has a frame of its own). `string_ends` ascending, the last one the total.
std::vector<uint64_t> string_frame_ends(std::span<const uint64_t> string_ends);

// The whole image. Fails with DbError::Internal when the graph does not fit the
// format's u32 fields (node ids of 2^32 and above, more than 2^31 nodes, more than
// 2^32 - 1 edges, property or label entries, or string bytes) instead of writing a
// broken image.
Result<std::vector<uint8_t>> build_snapshot(SnapshotBuildInput input);

// The records as flat runs, in their order.
SnapshotRuns runs_of(SnapshotBuildInput input);

// The same image from flat runs. The runs are consumed: the records' labels may be
// reordered in place, and the node, label and edge records are let go of (left empty)
// as soon as the image no longer reads them; the properties and keys too once the
// string section holds a copy of their texts (else the image may point into them).
// Adjacency and the key index are laid out by counting sorts; sections are compressed
// on worker threads (point-read sections as one zstd frame per block, the others as one
// frame), so the bytes are those build_snapshot writes for the same graph and settings.
Result<std::vector<uint8_t>> build_snapshot_runs(SnapshotRuns& input, SnapshotWriterScratch& scratch);
// The same image as its pieces. Its raw string section may be spans over the texts of
// `input` and of what input.keep_alive holds: the image is valid only while `input`
// lives unmoved and unchanged.
Result<SnapshotImage> build_snapshot_image(SnapshotRuns& input, SnapshotWriterScratch& scratch);

}  // namespace writer
}  // namespace zentoq
