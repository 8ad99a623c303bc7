/*
 * Turns logged changes into checksummed, 8-byte-aligned frames and reads them back from raw bytes.
 * Writers either pass a finished payload to encode_frame_into, or call open_frame, append the
 * payload with the encoders in namespace record, and finish with close_frame. On the way back,
 * view checks a frame where it lies, decode copies it into an owning record, and the payload
 * decoders rebuild typed values. Encoder and decoder for a layout must change together, since the
 * payload carries no field names or version. Encoding panics on sizes the format cannot hold,
 * while decoding returns nullopt for damage that prevents a result.
 */
#include "core/wal/record.h"

#include <cstring>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/text/utf8.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/growth.h"

namespace zentoq {

namespace {

using Bytes = std::span<const uint8_t>;

constexpr size_t kLengthAt = WalRecord::kLengthAt;
constexpr size_t kTypeAt = WalRecord::kTypeAt;
constexpr size_t kFlagsAt = WalRecord::kFlagsAt;
constexpr size_t kTxAt = WalRecord::kTxAt;
constexpr size_t kPayloadLengthAt = WalRecord::kPayloadLengthAt;
constexpr size_t kPayloadAt = WalRecord::kPayloadAt;

// Guards the narrowing of lengths and counts: 4294967295 passes, 4294967296 panics. A plain cast
// would wrap and write a small count in front of a large body, which a decoder would then misread.
uint32_t checked_u32(uint64_t n, const char* what) {
  if (n > 0xFFFFFFFFull) panic(fmt::format("{} of {} does not fit a u32", what, n));
  return static_cast<uint32_t>(n);
}

// True when `buf` holds `len` bytes from `pos` (no overflow for any inputs).
bool has(Bytes buf, uint64_t pos, uint64_t len) { return pos <= buf.size() && len <= buf.size() - pos; }

// Entries of at least `min_entry` bytes that `remaining` bytes can hold: a bound for
// reserving from a count read from the payload.
size_t reserve_bound(uint64_t count, uint64_t remaining, uint64_t min_entry) {
  // Taking the minimum first keeps a damaged count from driving the allocation: a count of 1000000
  // with 50 bytes left and 5-byte entries reserves 10. `min_entry` must not be 0, as it is the
  // divisor.
  return static_cast<size_t>(std::min(count, remaining / min_entry));
}

// Copies the bytes only after they pass the UTF-8 check, so the result owns its text and does not
// depend on the buffer. Callers differ on nullopt: most reject the payload, the node decoders just
// leave the key absent.
std::optional<std::string> utf8_text(Bytes bytes) {
  if (!record::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void put_edge(std::vector<uint8_t>& out, const record::EdgeTriple& e) {
  binary::put_u64(out, e.src);
  binary::put_u32(out, e.etype);
  binary::put_u64(out, e.dst);
}

void put_text(std::vector<uint8_t>& out, std::string_view s) {
  binary::put_u32(out, checked_u32(s.size(), "text length"));
  binary::put_bytes(out, s);
}

// Writes the count and pairs that read_props expects. Values have no length in front, so a reader
// finds the next pair only by decoding the current value.
void put_props(std::vector<uint8_t>& out, std::span<const std::pair<uint32_t, PropertyValue>> props) {
  binary::put_u32(out, checked_u32(props.size(), "property count"));
  for (const auto& [key, value] : props) {
    binary::put_u32(out, key);
    record::encode_prop_value(out, value);
  }
}

// Reads `count` (key id, value) pairs from `pos`; advances `pos`.
std::optional<record::PropList> read_props(Bytes p, size_t& pos, uint32_t count) {
  // Requires `pos` <= p.size(), or the subtraction in the reserve below would wrap. On failure
  // `pos` may stand part way through the list, so callers must drop it along with the result.
  record::PropList props;
  // A pair needs at least 5 bytes: the key id and a null tag.
  props.reserve(reserve_bound(count, p.size() - pos, 5));
  for (uint32_t i = 0; i < count; ++i) {
    if (!has(p, pos, 4)) return std::nullopt;
    const uint32_t key_id = binary::read_u32_at(p, pos);
    // No bounds check is needed for the tag: when the key id ends the payload, pos + 4 equals
    // p.size() and decode_prop_value returns nullopt.
    auto value = record::decode_prop_value(p, pos + 4);
    if (!value) return std::nullopt;
    // The second member counts the tag too, so a pair holding an i64 moves `pos` by 4 + 9 = 13
    // bytes.
    pos += 4 + value->second;
    props.emplace_back(key_id, std::move(value->first));
  }
  return props;
}

// An edge triple, its property count and the pairs, from `pos`; advances `pos`.
std::optional<record::EdgeProps> read_edge_props(Bytes p, size_t& pos) {
  // One check covers the triple and the count, 24 bytes in all. It is what allows the unchecked
  // dereference of decode_edge_triple below, and it leaves `pos` within the payload for
  // read_props.
  if (!has(p, pos, record::kEdgeTripleSize + 4)) return std::nullopt;
  record::EdgeProps ep;
  ep.edge = *record::decode_edge_triple(p, pos);
  const uint32_t count = binary::read_u32_at(p, pos + record::kEdgeTripleSize);
  pos += record::kEdgeTripleSize + 4;
  auto props = read_props(p, pos, count);
  if (!props) return std::nullopt;
  ep.props = std::move(*props);
  return ep;
}

}  // namespace

// ---- frame ----

void WalRecord::encode_frame_into(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload,
                                  std::vector<uint8_t>& out) {
  if (payload.size() > kMaxPayload) panic(fmt::format("WAL payload of {} bytes is too large", payload.size()));
  // `out` may already hold earlier frames, so offsets are taken from here and not from the start
  // of the vector.
  const size_t start = out.size();
  const size_t total = payload.size() + kFrameOverhead;
  // Zero-filling the whole frame sets the two unused header bytes and the padding. The resize can
  // move the buffer, so the span is taken after it, and `payload` must not be a view into `out`.
  out.resize(start + frame_size(payload.size()), 0);
  std::span<uint8_t> f(out.data() + start, out.size() - start);
  binary::write_u32_at(f, kLengthAt, static_cast<uint32_t>(total));
  binary::write_u8_at(f, kTypeAt, static_cast<uint8_t>(type));
  binary::write_u8_at(f, kFlagsAt, 0);
  binary::write_u64_at(f, kTxAt, tx_id);
  binary::write_u32_at(f, kPayloadLengthAt, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(f.data() + kPayloadAt, payload.data(), payload.size());
  const size_t crc_at = kPayloadAt + payload.size();
  // The checksum runs from the type byte to the end of the payload. The total length stays outside
  // it, and view makes up for that by comparing it with the payload length, which is covered.
  binary::write_u32_at(f, crc_at, crc32(f.subspan(kTypeAt, crc_at - kTypeAt)));
}

void WalRecord::open_frame(WalRecordType type, uint64_t tx_id, uint64_t payload_len, std::vector<uint8_t>& out) {
  if (payload_len > kMaxPayload) panic(fmt::format("WAL payload of {} bytes is too large", payload_len));
  const size_t start = out.size();
  // The size passed is that of the complete frame, with payload, CRC and padding, although only
  // the head is written here.
  reserve_more_huge(out, frame_size(payload_len));
  // Growing only to kPayloadAt puts the caller's next append at the first payload byte. The span
  // below covers just the head and must follow the resize, which may move the data.
  out.resize(start + kPayloadAt, 0);
  std::span<uint8_t> f(out.data() + start, kPayloadAt);
  binary::write_u32_at(f, kLengthAt, static_cast<uint32_t>(payload_len + kFrameOverhead));
  binary::write_u8_at(f, kTypeAt, static_cast<uint8_t>(type));
  binary::write_u8_at(f, kFlagsAt, 0);
  binary::write_u64_at(f, kTxAt, tx_id);
  binary::write_u32_at(f, kPayloadLengthAt, static_cast<uint32_t>(payload_len));
}

void WalRecord::close_frame(std::vector<uint8_t>& out, size_t frame_start) {
  // With nothing appended after the payload, the bytes since `frame_start` are head plus payload,
  // which is also the offset of the CRC. A payload of 5 bytes gives 25.
  const size_t crc_at = out.size() - frame_start;
  const uint32_t declared = binary::read_u32_at(Bytes(out.data() + frame_start, kPayloadAt), kPayloadLengthAt);
  // The head already carries the declared length, so a different number of bytes would make a
  // reader look for the CRC, and for the next frame, in the wrong place.
  if (crc_at != kPayloadAt + declared) {
    panic(fmt::format("WAL frame declared {} payload bytes but got {}", declared, crc_at - kPayloadAt));
  }
  // Adds the CRC field and zero padding in one step: with 5 payload bytes the frame grows from 25
  // to 32 bytes, 4 for the CRC and 3 of padding. For equal inputs the bytes match those of
  // encode_frame_into.
  out.resize(frame_start + frame_size(declared), 0);
  std::span<uint8_t> f(out.data() + frame_start, out.size() - frame_start);
  binary::write_u32_at(f, crc_at, crc32(f.subspan(kTypeAt, crc_at - kTypeAt)));
}

// The record's `flags` do not reach the bytes, because encode_into writes 0 there. A record with
// non-zero flags therefore does not compare equal after a round trip.
std::vector<uint8_t> WalRecord::encode() const {
  std::vector<uint8_t> out;
  out.reserve(frame_size(payload.size()));
  encode_into(out);
  return out;
}

std::optional<std::pair<WalFrame, size_t>> WalRecord::view(std::span<const uint8_t> buf, size_t pos) {
  // Only the length field is needed at first; the rest of the frame is bounds-checked once its
  // size is known.
  if (!has(buf, pos, 4)) return std::nullopt;
  const uint32_t total = binary::read_u32_at(buf, pos + kLengthAt);
  // Stops at the zero length that marks the end of the records, and keeps the subtractions below
  // from wrapping on totals under 24.
  if (total < kFrameOverhead) return std::nullopt;
  // The span includes the padding, so a buffer that ends right after the CRC is refused. The
  // padding's content is not looked at.
  const uint64_t span = frame_size(total - kFrameOverhead);
  if (!has(buf, pos, span)) return std::nullopt;
  Bytes f = buf.subspan(pos, span);
  const uint32_t payload_len = binary::read_u32_at(f, kPayloadLengthAt);
  // Ties the total length, which the CRC does not cover, to the payload length, which it does. It
  // also keeps `crc_at` inside the frame before the CRC is read.
  if (payload_len != total - kFrameOverhead) return std::nullopt;
  const size_t crc_at = kPayloadAt + payload_len;
  if (binary::read_u32_at(f, crc_at) != crc32(f.subspan(kTypeAt, crc_at - kTypeAt))) return std::nullopt;
  // A matching CRC proves only that the bytes are as written, so an unknown type code is still
  // refused before view_checked casts it to the enum.
  if (!is_valid_wal_record_type(f[kTypeAt])) return std::nullopt;
  // Passes the whole buffer and not the subspan, so the returned position counts from the start of
  // `buf`: a frame at 64 with 5 payload bytes gives 96.
  return view_checked(buf, pos);
}

// Same acceptance rules as view, but the payload is copied, so the record can outlive `buf`.
// Unlike encode, it keeps the flags as read.
std::optional<std::pair<WalRecord, size_t>> WalRecord::decode(std::span<const uint8_t> buf, size_t pos) {
  auto v = view(buf, pos);
  if (!v) return std::nullopt;
  const WalFrame& w = v->first;
  WalRecord r;
  r.type = w.type;
  r.flags = w.flags;
  r.tx_id = w.tx_id;
  r.payload.assign(w.payload.begin(), w.payload.end());
  return std::pair{std::move(r), v->second};
}

namespace record {

// ---- encoders ----

void encode_prop_value(std::vector<uint8_t>& out, const PropertyValue& v) {
  // The tag's numeric value is part of the stored format, and decode_prop_value switches on the
  // same numbers. A null matches none of the branches below, so the tag is its entire encoding.
  binary::put_u8(out, static_cast<uint8_t>(v.tag()));
  if (const bool* b = v.as_bool()) {
    binary::put_u8(out, *b ? 1 : 0);
  } else if (const int64_t* i = v.as_int()) {
    binary::put_i64(out, *i);
  } else if (const double* d = v.as_float()) {
    binary::put_f64(out, *d);
  } else if (const std::string* s = v.as_string()) {
    put_text(out, *s);
  } else if (const std::vector<float>* f = v.as_vector()) {
    binary::put_u32(out, checked_u32(f->size(), "vector length"));
    for (float x : *f) binary::put_f32(out, x);
  }
}

// Has to agree with encode_prop_value to the byte: a payload length for open_frame summed from
// wrong sizes would make close_frame panic. A 3-byte string takes 1 + 4 + 3 = 8 bytes, a vector of
// 3 floats 5 + 12 = 17.
uint64_t prop_value_size(const PropertyValue& v) {
  if (v.as_bool()) return 2;
  if (v.as_int() || v.as_float()) return 9;
  if (const std::string* s = v.as_string()) return 5 + uint64_t{s->size()};
  if (const std::vector<float>* f = v.as_vector()) return 5 + 4 * uint64_t{f->size()};
  return 1;
}

void encode_create_node(std::vector<uint8_t>& out, uint64_t node_id, std::string_view key) {
  binary::put_u64(out, node_id);
  put_text(out, key);
}

void encode_delete_node(std::vector<uint8_t>& out, uint64_t node_id) { binary::put_u64(out, node_id); }

void encode_create_nodes_batch(std::vector<uint8_t>& out, std::span<const NodeEntry> nodes) {
  binary::put_u32(out, checked_u32(nodes.size(), "node count"));
  // An absent key is written as length 0, exactly like an empty one, so both come back as absent.
  for (const NodeEntry& n : nodes)
    encode_create_node(out, n.node_id, n.key ? std::string_view(*n.key) : std::string_view());
}

void encode_edge(std::vector<uint8_t>& out, const EdgeTriple& e) { put_edge(out, e); }

void encode_edge_props(std::vector<uint8_t>& out, const EdgeTriple& e,
                       std::span<const std::pair<uint32_t, PropertyValue>> props) {
  put_edge(out, e);
  put_props(out, props);
}

void encode_add_edges_batch(std::vector<uint8_t>& out, std::span<const EdgeTriple> edges) {
  binary::put_u32(out, checked_u32(edges.size(), "edge count"));
  for (const EdgeTriple& e : edges) put_edge(out, e);
}

// Each entry has the layout of a single encode_edge_props payload, which lets read_edge_props
// serve both decoders.
void encode_add_edges_props_batch(std::vector<uint8_t>& out, std::span<const EdgeProps> edges) {
  binary::put_u32(out, checked_u32(edges.size(), "edge count"));
  for (const EdgeProps& ep : edges) encode_edge_props(out, ep.edge, ep.props);
}

void encode_definition(std::vector<uint8_t>& out, uint32_t id, std::string_view name) {
  binary::put_u32(out, id);
  put_text(out, name);
}

void encode_node_label(std::vector<uint8_t>& out, uint64_t node_id, uint32_t label_id) {
  binary::put_u64(out, node_id);
  binary::put_u32(out, label_id);
}

void encode_set_node_prop(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id, const PropertyValue& v) {
  // The node and key id prefix is shared with encode_node_key. The value therefore starts at byte
  // 12, where decode_set_node_prop looks for it.
  encode_node_key(out, node_id, key_id);
  encode_prop_value(out, v);
}

void encode_node_key(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id) {
  binary::put_u64(out, node_id);
  binary::put_u32(out, key_id);
}

void encode_set_edge_prop(std::vector<uint8_t>& out, const EdgeTriple& e, uint32_t key_id, const PropertyValue& v) {
  // Reuses the deletion payload as a prefix, so a change to encode_del_edge_prop changes this
  // layout as well.
  encode_del_edge_prop(out, e, key_id);
  encode_prop_value(out, v);
}

void encode_del_edge_prop(std::vector<uint8_t>& out, const EdgeTriple& e, uint32_t key_id) {
  put_edge(out, e);
  binary::put_u32(out, key_id);
}

void encode_set_node_vector(std::vector<uint8_t>& out, uint64_t node_id, uint32_t key_id,
                            std::span<const float> values) {
  encode_node_key(out, node_id, key_id);
  binary::put_u32(out, checked_u32(values.size(), "vector dimension"));
  for (float x : values) binary::put_f32(out, x);
}

// ---- decoders ----

std::optional<std::pair<PropertyValue, size_t>> decode_prop_value(std::span<const uint8_t> buf, size_t pos) {
  // Covers an empty buffer and a `pos` at or past the end, and makes `pos + 1` unable to overflow.
  if (pos >= buf.size()) return std::nullopt;
  const size_t body = pos + 1;
  switch (buf[pos]) {
    case 0:
      return std::pair{PropertyValue::null(), size_t{1}};
    case 1:
      if (!has(buf, body, 1)) return std::nullopt;
      return std::pair{PropertyValue::of_bool(buf[body] != 0), size_t{2}};
    case 2:
      if (!has(buf, body, 8)) return std::nullopt;
      return std::pair{PropertyValue::of_int(binary::read_i64_at(buf, body)), size_t{9}};
    case 3:
      if (!has(buf, body, 8)) return std::nullopt;
      return std::pair{PropertyValue::of_float(binary::read_f64_at(buf, body)), size_t{9}};
    case 4: {
      if (!has(buf, body, 4)) return std::nullopt;
      const uint32_t len = binary::read_u32_at(buf, body);
      // The text is checked against the buffer before it is copied, so a damaged length allocates
      // nothing.
      if (!has(buf, body + 4, len)) return std::nullopt;
      auto text = utf8_text(buf.subspan(body + 4, len));
      if (!text) return std::nullopt;
      return std::pair{PropertyValue::of_string(std::move(*text)), size_t{5} + len};
    }
    case 5: {
      if (!has(buf, body, 4)) return std::nullopt;
      const uint32_t count = binary::read_u32_at(buf, body);
      // The product is computed in 64 bits: a count of 1073741824 times 4 would wrap to 0 in 32
      // bits and pass. The check comes before the vector is allocated.
      if (!has(buf, body + 4, uint64_t{count} * 4)) return std::nullopt;
      std::vector<float> values(count);
      // Copies the stored little-endian floats as they lie, which relies on the host using the
      // same representation. The zero test avoids passing memcpy the pointer of an empty vector,
      // which may be null.
      if (count != 0) std::memcpy(values.data(), buf.data() + body + 4, size_t{count} * 4);
      return std::pair{PropertyValue::of_vector(std::move(values)), size_t{5} + size_t{count} * 4};
    }
    default:
      // The length of an unknown tag's body cannot be known, so there is no way to skip it and go
      // on to the next value.
      return std::nullopt;
  }
}

std::optional<EdgeTriple> decode_edge_triple(std::span<const uint8_t> buf, size_t pos) {
  if (!has(buf, pos, kEdgeTripleSize)) return std::nullopt;
  return edge_triple_at(buf, pos);
}

void encode_replica_position(std::vector<uint8_t>& out, const ReplicaPosition& position) {
  // This limit also makes the u32 cast below lossless. decode_replica_position applies the same
  // limit, so what is written here is not refused for its length.
  if (position.log_id.size() > kMaxLogIdBytes) {
    panic(fmt::format("log id of {} bytes is too long", position.log_id.size()));
  }
  binary::put_u64(out, position.epoch);
  binary::put_u64(out, position.log_index);
  binary::put_u32(out, static_cast<uint32_t>(position.log_id.size()));
  binary::put_bytes(out, std::string_view(position.log_id));
}

std::optional<ReplicaPosition> decode_replica_position(std::span<const uint8_t> p) {
  // The fixed part is 20 bytes: epoch at 0, log index at 8, id length at 16, with the id starting
  // at 20.
  if (p.size() < 20) return std::nullopt;
  const uint32_t len = binary::read_u32_at(p, 16);
  if (len > kMaxLogIdBytes || !has(p, 20, len)) return std::nullopt;
  auto log_id = utf8_text(p.subspan(20, len));
  if (!log_id) return std::nullopt;
  return ReplicaPosition{binary::read_u64_at(p, 0), binary::read_u64_at(p, 8), std::move(*log_id)};
}

std::optional<NodeEntry> decode_create_node(std::span<const uint8_t> p) {
  if (p.size() < 12) return std::nullopt;
  NodeEntry n;
  n.node_id = binary::read_u64_at(p, 0);
  const uint32_t len = binary::read_u32_at(p, 8);
  // A bad key does not cost the node its id here, since nothing follows the key. In a batch, a key
  // cut short would also lose the start of the next entry, so create_nodes_batch_count refuses it.
  if (len != 0 && has(p, 12, len)) n.key = utf8_text(p.subspan(12, len));
  return n;
}

size_t batch_entry_bound(WalRecordType type, std::span<const uint8_t> p) {
  // The smallest entry of each batch: a node with an empty key, an edge triple.
  size_t min_entry = 0;
  if (type == WalRecordType::CreateNodesBatch) min_entry = 12;
  // With properties the true minimum is 24 bytes, the triple plus its count, so 20 gives a looser
  // but still valid upper bound. For example, a count of 1000 in a payload of 104 bytes yields 100
  // / 20 = 5.
  if (type == WalRecordType::AddEdgesBatch || type == WalRecordType::AddEdgesPropsBatch) min_entry = kEdgeTripleSize;
  // A zero `min_entry` marks a type that is not a batch, and returning here also avoids dividing
  // by it.
  if (min_entry == 0 || p.size() < 4) return 0;
  return reserve_bound(binary::read_u32_at(p, 0), p.size() - 4, min_entry);
}

// Entries vary in length, so the only way to check the batch is to step over each one. Keys are
// measured but not tested for UTF-8, and nothing is allocated.
std::optional<uint32_t> create_nodes_batch_count(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  const uint32_t count = binary::read_u32_at(p, 0);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (!has(p, pos, 12)) return std::nullopt;
    const uint32_t len = binary::read_u32_at(p, pos + 8);
    pos += 12;
    if (!has(p, pos, len)) return std::nullopt;
    pos += len;
  }
  return count;
}

// Does no bounds checks: the payload must have passed create_nodes_batch_count, and `n` must not
// exceed the entries left. To continue, pass the returned position to the next call. From byte 4,
// an entry with a 3-byte key leads to 4 + 12 + 3 = 19.
size_t decode_node_entries(std::span<const uint8_t> p, size_t pos, size_t n, std::vector<NodeEntry>& out) {
  for (size_t i = 0; i < n; ++i) {
    NodeEntry& e = out.emplace_back();
    e.node_id = binary::read_u64_at(p, pos);
    const uint32_t len = binary::read_u32_at(p, pos + 8);
    pos += 12;
    // A key that is not UTF-8 leaves the entry in place without a key, and `pos` still moves past
    // its bytes, so later entries stay aligned.
    if (len != 0) e.key = utf8_text(p.subspan(pos, len));
    pos += len;
  }
  return pos;
}

std::optional<std::vector<NodeEntry>> decode_create_nodes_batch(std::span<const uint8_t> p) {
  const auto count = create_nodes_batch_count(p);
  if (!count) return std::nullopt;
  std::vector<NodeEntry> nodes;
  // The count can be reserved in full, because the walk above has proved that the payload holds
  // that many entries of at least 12 bytes.
  nodes.reserve(*count);
  decode_node_entries(p, 4, *count, nodes);
  return nodes;
}

std::optional<EdgeProps> decode_edge_props(std::span<const uint8_t> p) {
  size_t pos = 0;
  return read_edge_props(p, pos);
}

std::optional<uint32_t> add_edges_batch_count(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  const uint32_t count = binary::read_u32_at(p, 0);
  // Triples have a fixed size, so one multiplication replaces a walk. It is done in 64 bits, as
  // 300000000 x 20 already exceeds a u32.
  if (!has(p, 4, uint64_t{count} * kEdgeTripleSize)) return std::nullopt;
  return count;
}

std::optional<std::span<const uint8_t>> add_edges_batch_triples(std::span<const uint8_t> p) {
  const auto count = add_edges_batch_count(p);
  if (!count) return std::nullopt;
  // Returns a view and copies nothing, so it is valid only as long as the bytes behind `p`.
  return p.subspan(4, size_t{*count} * kEdgeTripleSize);
}

void decode_edge_triples(std::span<const uint8_t> p, size_t first, size_t n, std::vector<EdgeTriple>& out) {
  // The 4 skips the batch count. With `first` = 2 and `n` = 3 the loop runs from byte 44 up to
  // 104. The range is not checked against the payload, so add_edges_batch_count must have accepted
  // it first.
  for (size_t at = 4 + first * kEdgeTripleSize, end = at + n * kEdgeTripleSize; at < end; at += kEdgeTripleSize) {
    out.push_back(edge_triple_at(p, at));
  }
}

std::optional<std::vector<EdgeTriple>> decode_add_edges_batch(std::span<const uint8_t> p) {
  const auto count = add_edges_batch_count(p);
  if (!count) return std::nullopt;
  std::vector<EdgeTriple> edges;
  edges.reserve(*count);
  decode_edge_triples(p, 0, *count, edges);
  return edges;
}

std::optional<std::vector<EdgeProps>> decode_add_edges_props_batch(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  const uint32_t count = binary::read_u32_at(p, 0);
  std::vector<EdgeProps> edges;
  // Unlike the other batches, the count has not been verified yet at this point, so the reserve is
  // bounded by 24 bytes per entry.
  edges.reserve(reserve_bound(count, p.size() - 4, kEdgeTripleSize + 4));
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // read_edge_props moves `pos` to the next entry, whose start is known only after the current
    // one's properties are decoded. One failure therefore discards the entire batch.
    auto ep = read_edge_props(p, pos);
    if (!ep) return std::nullopt;
    edges.push_back(std::move(*ep));
  }
  return edges;
}

std::optional<Definition> decode_definition(std::span<const uint8_t> p) {
  if (p.size() < 8) return std::nullopt;
  const uint32_t id = binary::read_u32_at(p, 0);
  const uint32_t len = binary::read_u32_at(p, 4);
  if (!has(p, 8, len)) return std::nullopt;
  auto name = utf8_text(p.subspan(8, len));
  if (!name) return std::nullopt;
  // The struct takes the name first, while the payload stores the id first.
  return Definition{std::move(*name), id};
}

std::optional<NodeVector> decode_set_node_vector(std::span<const uint8_t> p) {
  if (p.size() < 16) return std::nullopt;
  NodeVector v;
  v.node_id = binary::read_u64_at(p, 0);
  v.key_id = binary::read_u32_at(p, 8);
  v.dimension = binary::read_u32_at(p, 12);
  // Must precede the resize, so that a damaged dimension cannot request up to 16 GiB of floats.
  if (!has(p, 16, uint64_t{v.dimension} * 4)) return std::nullopt;
  v.values.resize(v.dimension);
  if (v.dimension != 0) std::memcpy(v.values.data(), p.data() + 16, size_t{v.dimension} * 4);
  return v;
}

std::optional<uint64_t> decode_delete_node(std::span<const uint8_t> p) {
  if (p.size() < 8) return std::nullopt;
  return binary::read_u64_at(p, 0);
}

std::optional<EdgeTriple> decode_edge(std::span<const uint8_t> p) { return decode_edge_triple(p, 0); }

std::optional<NodeLabel> decode_node_label(std::span<const uint8_t> p) {
  if (p.size() < 12) return std::nullopt;
  return NodeLabel{binary::read_u64_at(p, 0), binary::read_u32_at(p, 8)};
}

std::optional<NodeKey> decode_node_key(std::span<const uint8_t> p) {
  if (p.size() < 12) return std::nullopt;
  return NodeKey{binary::read_u64_at(p, 0), binary::read_u32_at(p, 8)};
}

std::optional<NodeProp> decode_set_node_prop(std::span<const uint8_t> p) {
  auto key = decode_node_key(p);
  if (!key) return std::nullopt;
  // decode_node_key has ensured 12 bytes. If there are no more, position 12 is the end of the
  // payload and the value decodes to nullopt.
  auto value = decode_prop_value(p, 12);
  if (!value) return std::nullopt;
  return NodeProp{key->node_id, key->key_id, std::move(value->first)};
}

std::optional<EdgeKey> decode_del_edge_prop(std::span<const uint8_t> p) {
  // Covers both reads below, including the dereference of the triple. Longer payloads pass, which
  // is how decode_set_edge_prop can use this function for its prefix.
  if (p.size() < kEdgeTripleSize + 4) return std::nullopt;
  return EdgeKey{*decode_edge_triple(p, 0), binary::read_u32_at(p, kEdgeTripleSize)};
}

std::optional<EdgeProp> decode_set_edge_prop(std::span<const uint8_t> p) {
  auto key = decode_del_edge_prop(p);
  if (!key) return std::nullopt;
  // The value follows the 20-byte triple and the 4-byte key id, so it starts at byte 24.
  auto value = decode_prop_value(p, kEdgeTripleSize + 4);
  if (!value) return std::nullopt;
  return EdgeProp{key->edge, key->key_id, std::move(value->first)};
}

bool is_valid_utf8(std::span<const uint8_t> s) { return text::valid_utf8(s); }

}  // namespace record
}  // namespace zentoq
