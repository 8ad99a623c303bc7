// WAL records: the frame that carries one logged change, and the payload layouts.
//
// Frame (little-endian, offsets from the frame start):
//
//   offset   width  content
//   0        u32    total length = payload length + 24
//   4        u8     type (WalRecordType)
//   5        u8     flags, written 0, returned as read
//   6        2      zero, not checked
//   8        u64    transaction id
//   16       u32    payload length
//   20       n      payload
//   20 + n   u32    CRC-32 of bytes 4 .. 19 + n
//   24 + n   0..7   zero padding to the next multiple of 8
//
// Frames follow each other without gaps, each starting at a multiple of 8; a total
// length of 0 where a frame would start ends the records (the WAL area is zero-filled).
//
// Payloads (E = edge triple: u64 source, u32 edge type, u64 destination; 20 bytes;
// V = property value, see below):
//
//   Begin, Commit, Rollback        empty
//   CreateNode                     u64 node, u32 key length, key (0 = no key)
//   DeleteNode                     u64 node
//   CreateNodesBatch               u32 count, count x (u64 node, u32 key length, key)
//   AddEdge, DeleteEdge            E
//   AddEdgeProps, SetEdgeProps     E, u32 count, count x (u32 key id, V)
//   AddEdgesBatch                  u32 count, count x E
//   AddEdgesPropsBatch             u32 count, count x (E, u32 count, count x (u32 key id, V))
//   DefineLabel/Etype/Propkey      u32 id, u32 name length, name
//   AddNodeLabel, RemoveNodeLabel  u64 node, u32 label id
//   SetNodeProp                    u64 node, u32 key id, V
//   DelNodeProp                    u64 node, u32 key id
//   SetEdgeProp                    E, u32 key id, V
//   DelEdgeProp                    E, u32 key id
//   SetNodeVector                  u64 node, u32 key id, u32 dimension, dimension x f32
//   DelNodeVector                  u64 node, u32 key id
//   ReplicaPosition                u64 epoch, u64 log index, u32 log id length, log id
//                                  (UTF-8)
//
// Property value V: u8 tag, then 0 null | 1 bool (u8, non-zero = true) | 2 i64 |
// 3 f64 | 4 u32 length + UTF-8 bytes | 5 u32 count + count x f32.
//
// Decoders never fail loudly: damaged bytes give std::nullopt and the caller decides.
// Bytes after a payload's last field are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value/property_value.h"
#include "util/binary.h"

namespace zentoq {

enum class WalRecordType : uint8_t {
  Begin = 1,
  Commit = 2,
  Rollback = 3,
  CreateNode = 10,
  DeleteNode = 11,
  CreateNodesBatch = 12,
  AddEdge = 20,
  DeleteEdge = 21,
  AddEdgeProps = 22,
  AddEdgesBatch = 23,
  AddEdgesPropsBatch = 24,
  DefineLabel = 30,
  AddNodeLabel = 31,
  RemoveNodeLabel = 32,
  DefineEtype = 40,
  DefinePropkey = 50,
  SetNodeProp = 51,
  DelNodeProp = 52,
  SetEdgeProp = 53,
  DelEdgeProp = 54,
  SetEdgeProps = 55,
  SetNodeVector = 60,
  DelNodeVector = 61,
  // The primary's log position a replica's local transaction brings the database to:
  // one in the transaction of every frame it applies and of every reseed. Builds that
  // predate it took code 62 for reserved and skip it, so a file with it stays readable
  // by them (they then trust the replica's cursor file alone).
  ReplicaPosition = 62,
  // Accepted by the frame decoder; nothing writes them and replay skips them.
  Reserved63 = 63,
  Reserved64 = 64,
};

// Bit (code - 1) is set for every valid code.
inline constexpr uint64_t kValidWalRecordTypes = 0xf87e0080e0f80e07ull;

constexpr bool is_valid_wal_record_type(uint8_t code) {
  return code >= 1 && code <= 64 && ((kValidWalRecordTypes >> (code - 1)) & 1) != 0;
}

// A frame checked where it lies: its fields, and its payload as a view into the bytes
// it was read from (valid while they are).
struct WalFrame {
  WalRecordType type = WalRecordType::Begin;
  uint8_t flags = 0;
  uint64_t tx_id = 0;
  std::span<const uint8_t> payload;
};

struct WalRecord {
  WalRecordType type = WalRecordType::Begin;
  uint8_t flags = 0;
  uint64_t tx_id = 0;
  std::vector<uint8_t> payload;

  static constexpr size_t kFrameOverhead = 24;
  // Where a frame's fields lie: u32 total length, u8 type, u8 flags, 2 bytes unused,
  // u64 tx id, u32 payload length, the payload, u32 CRC, padding to 8.
  static constexpr size_t kLengthAt = 0;
  static constexpr size_t kTypeAt = 4;
  static constexpr size_t kFlagsAt = 5;
  static constexpr size_t kTxAt = 8;
  static constexpr size_t kPayloadLengthAt = 16;
  static constexpr size_t kPayloadAt = 20;
  // Largest payload whose total length still fits the u32 length field.
  static constexpr uint64_t kMaxPayload = 0xFFFFFFFFull - kFrameOverhead;

  // Bytes a frame with this payload occupies, padding included.
  static constexpr uint64_t frame_size(uint64_t payload_len) { return (payload_len + kFrameOverhead + 7) / 8 * 8; }

  // Appends the frame to `out` (the flags byte is written 0). A payload longer than
  // kMaxPayload is a Panic.
  static void encode_frame_into(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload,
                                std::vector<uint8_t>& out);
  void encode_into(std::vector<uint8_t>& out) const { encode_frame_into(type, tx_id, payload, out); }
  // A frame encoded in place, for writers that know their payload's exact size and
  // encode it once: open_frame appends the head of a frame for `payload_len` bytes (at
  // most kMaxPayload, else a Panic), the caller appends exactly that many payload bytes,
  // and close_frame appends the CRC and the padding (a payload of another length is a
  // Panic). `frame_start` is out.size() before open_frame.
  static void open_frame(WalRecordType type, uint64_t tx_id, uint64_t payload_len, std::vector<uint8_t>& out);
  static void close_frame(std::vector<uint8_t>& out, size_t frame_start);
  std::vector<uint8_t> encode() const;

  // The frame at `pos` and the position of the next frame, or nullopt when the bytes
  // there are not a whole, intact frame of a valid type.
  static std::optional<std::pair<WalRecord, size_t>> decode(std::span<const uint8_t> buf, size_t pos);
  // The same check without a copy: the frame at `pos` as a view into `buf`.
  static std::optional<std::pair<WalFrame, size_t>> view(std::span<const uint8_t> buf, size_t pos);
  // view() without the checks, for bytes a scan has already checked (length, CRC, type).
  static std::pair<WalFrame, size_t> view_checked(std::span<const uint8_t> buf, size_t pos) {
    const uint32_t payload_len = binary::read_u32_at(buf, pos + kPayloadLengthAt);
    const WalFrame f{static_cast<WalRecordType>(buf[pos + kTypeAt]), buf[pos + kFlagsAt],
                     binary::read_u64_at(buf, pos + kTxAt), buf.subspan(pos + kPayloadAt, payload_len)};
    return {f, static_cast<size_t>(pos + frame_size(payload_len))};
  }

  bool operator==(const WalRecord&) const = default;
};

namespace record {

struct EdgeTriple {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;
  bool operator==(const EdgeTriple&) const = default;
};
inline constexpr size_t kEdgeTripleSize = 20;

struct NodeEntry {
  uint64_t node_id = 0;
  std::optional<std::string> key;
  bool operator==(const NodeEntry&) const = default;
};

using PropEntry = std::pair<uint32_t, PropertyValue>;
using PropList = std::vector<PropEntry>;

struct EdgeProps {
  EdgeTriple edge;
  PropList props;
  bool operator==(const EdgeProps&) const = default;
};

struct Definition {
  std::string name;
  uint32_t id = 0;
  bool operator==(const Definition&) const = default;
};

struct NodeVector {
  uint64_t node_id = 0;
  uint32_t key_id = 0;
  uint32_t dimension = 0;
  std::vector<float> values;
  bool operator==(const NodeVector&) const = default;
};

// AddNodeLabel, RemoveNodeLabel.
struct NodeLabel {
  uint64_t node_id = 0;
  uint32_t label_id = 0;
  bool operator==(const NodeLabel&) const = default;
};

// DelNodeProp, DelNodeVector.
struct NodeKey {
  uint64_t node_id = 0;
  uint32_t key_id = 0;
  bool operator==(const NodeKey&) const = default;
};

struct NodeProp {
  uint64_t node_id = 0;
  uint32_t key_id = 0;
  PropertyValue value;
  bool operator==(const NodeProp&) const = default;
};

// DelEdgeProp.
struct EdgeKey {
  EdgeTriple edge;
  uint32_t key_id = 0;
  bool operator==(const EdgeKey&) const = default;
};

struct EdgeProp {
  EdgeTriple edge;
  uint32_t key_id = 0;
  PropertyValue value;
  bool operator==(const EdgeProp&) const = default;
};

// ReplicaPosition: where in the primary's log (its id, when it has one; empty
// otherwise) a replica database stands.
struct ReplicaPosition {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  std::string log_id;
  bool operator==(const ReplicaPosition&) const = default;
};
// Longest log id a position record or image carries; a log id is a short token.
inline constexpr size_t kMaxLogIdBytes = 256;

// Payload encoders: each appends exactly its layout to `out`. Lengths and counts that
// do not fit a u32 are a Panic.
void encode_prop_value(std::vector<uint8_t>& out, const PropertyValue& v);
// Bytes encode_prop_value appends for `v`.
uint64_t prop_value_size(const PropertyValue& v);
void encode_create_node(std::vector<uint8_t>& out, uint64_t node_id, std::string_view key);
void encode_delete_node(std::vector<uint8_t>& out, uint64_t node_id);
void encode_create_nodes_batch(std::vector<uint8_t>& out, std::span<const NodeEntry> nodes);
// AddEdge, DeleteEdge.
void encode_edge(std::vector<uint8_t>& out, const EdgeTriple& e);
// AddEdgeProps, SetEdgeProps.
void encode_edge_props(std::vector<uint8_t>& out, const EdgeTriple& e,
                       std::span<const std::pair<uint32_t, PropertyValue>> props);
void encode_add_edges_batch(std::vector<uint8_t>& out, std::span<const EdgeTriple> edges);
void encode_add_edges_props_batch(std::vector<uint8_t>& out, std::span<const EdgeProps> edges);
// DefineLabel, DefineEtype, DefinePropkey.
void encode_definition(std::vector<uint8_t>& out, uint32_t id, std::string_view name);
// AddNodeLabel, RemoveNodeLabel.
void encode_node_label(std::vector<uint8_t>& out, uint64_t node_id, uint32_t label_id);
void encode_set_node_prop(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id, const PropertyValue& v);
// DelNodeProp, DelNodeVector.
void encode_node_key(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id);
void encode_set_edge_prop(std::vector<uint8_t>& out, const EdgeTriple& e, uint32_t key_id, const PropertyValue& v);
void encode_del_edge_prop(std::vector<uint8_t>& out, const EdgeTriple& e, uint32_t key_id);
void encode_set_node_vector(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id,
                            std::span<const float> values);
// A log id longer than kMaxLogIdBytes is a Panic.
void encode_replica_position(std::vector<uint8_t>& out, const ReplicaPosition& position);

// Payload decoders, one per layout above (visit.h dispatches a record to the right one).
// (value, bytes used) of the value at `pos`.
std::optional<std::pair<PropertyValue, size_t>> decode_prop_value(std::span<const uint8_t> buf, size_t pos);
// The key is absent for length 0, for a key cut short, or for bytes that are not UTF-8.
std::optional<NodeEntry> decode_create_node(std::span<const uint8_t> payload);
// An entry cut short makes the whole batch undecodable.
std::optional<std::vector<NodeEntry>> decode_create_nodes_batch(std::span<const uint8_t> payload);
// The two big batches also decode a part at a time, so that a batch of millions needs no
// array of all its entries. First the count of a payload that decodes whole (nullopt when
// decode_*_batch would give nullopt), then the entries of such a payload in parts:
// decode_node_entries appends the `n` entries from byte `pos` (4 for the first) and
// returns the byte position after them; decode_edge_triples appends triples
// [first, first + n).
std::optional<uint32_t> create_nodes_batch_count(std::span<const uint8_t> payload);
size_t decode_node_entries(std::span<const uint8_t> payload, size_t pos, size_t n, std::vector<NodeEntry>& out);
std::optional<uint32_t> add_edges_batch_count(std::span<const uint8_t> payload);
// The triples of an AddEdgesBatch payload that decodes whole, as they lie (count x E).
std::optional<std::span<const uint8_t>> add_edges_batch_triples(std::span<const uint8_t> payload);
void decode_edge_triples(std::span<const uint8_t> payload, size_t first, size_t n, std::vector<EdgeTriple>& out);
// The triple at `pos`, which the caller has checked lies within `buf` (inline: a replay
// reads a load's edges through it one by one).
inline EdgeTriple edge_triple_at(std::span<const uint8_t> buf, size_t pos) {
  return EdgeTriple{binary::read_u64_at(buf, pos), binary::read_u32_at(buf, pos + 8),
                    binary::read_u64_at(buf, pos + 12)};
}
std::optional<EdgeProps> decode_edge_props(std::span<const uint8_t> payload);
std::optional<std::vector<EdgeTriple>> decode_add_edges_batch(std::span<const uint8_t> payload);
std::optional<std::vector<EdgeProps>> decode_add_edges_props_batch(std::span<const uint8_t> payload);
// How many entries a batch record (CreateNodesBatch, AddEdgesBatch, AddEdgesPropsBatch)
// declares, bounded by what its payload can hold; 0 for any other type or a short payload.
// For sizing arrays before the batch is decoded: a damaged count sizes nothing.
size_t batch_entry_bound(WalRecordType type, std::span<const uint8_t> payload);
std::optional<Definition> decode_definition(std::span<const uint8_t> payload);
std::optional<NodeVector> decode_set_node_vector(std::span<const uint8_t> payload);
std::optional<uint64_t> decode_delete_node(std::span<const uint8_t> payload);
// AddEdge, DeleteEdge.
std::optional<EdgeTriple> decode_edge(std::span<const uint8_t> payload);
// AddNodeLabel, RemoveNodeLabel.
std::optional<NodeLabel> decode_node_label(std::span<const uint8_t> payload);
std::optional<NodeProp> decode_set_node_prop(std::span<const uint8_t> payload);
// DelNodeProp, DelNodeVector.
std::optional<NodeKey> decode_node_key(std::span<const uint8_t> payload);
std::optional<EdgeProp> decode_set_edge_prop(std::span<const uint8_t> payload);
std::optional<EdgeKey> decode_del_edge_prop(std::span<const uint8_t> payload);
// Nullopt for a payload cut short, a log id longer than kMaxLogIdBytes or not UTF-8.
std::optional<ReplicaPosition> decode_replica_position(std::span<const uint8_t> payload);
// The 20-byte triple at `pos`, when it lies wholly inside `buf`.
std::optional<EdgeTriple> decode_edge_triple(std::span<const uint8_t> buf, size_t pos);

bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace record
}  // namespace zentoq
