// The snapshot writer as it was before adjacency and the key index were laid out by
// counting sorts and sections compressed on worker threads: the reference the
// byte-identity test compares the current writer with. Kept verbatim; test use only.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "core/snapshot/writer.h"
#include "platform/system.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq::legacy_writer {

using writer::compress_section;
using writer::encode_value_slot;

namespace sf = snapshot_format;

// Phys values keep the top bit clear: a set top bit in section 1 means "absent".
constexpr uint64_t kMaxNodes = uint64_t{1} << 31;
// Section 1 holds one u32 per id up to the largest.
constexpr uint64_t kMaxNodeId = UINT32_MAX;
// Offsets, edge counts and string byte totals are stored as u32, so a count equal to this limit
// still fits and one more is refused.
constexpr uint64_t kMaxU32Count = UINT32_MAX;
constexpr uint64_t kMaxStrings = uint64_t{1} << 32;

// The order in which sections are laid out in the image.
constexpr std::array<uint32_t, sf::kMaxSections> kPlacementOrder = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28};

// Only builds the error, which callers wrap in fail(); a node count of 2147483649 gives "snapshot
// cannot hold node count 2147483649 (the limit is 2147483648)".
inline DbError too_large(std::string_view what, uint64_t value, uint64_t limit) {
  return DbError::internal(fmt::format("snapshot cannot hold {} {} (the limit is {})", what, value, limit));
}

// The enum's number doubles as the index into stored_ and into the section table.
inline uint32_t sid(SectionId id) { return static_cast<uint32_t>(id); }

// Keeps one optional stored section per id until the image is laid out. A slot never added differs
// from one added with no bytes: the first leaves an all-zero table entry, the second still gets an
// offset.
class SectionSet {
 public:
  explicit SectionSet(const CompressionSettings& s) : settings_(s) {}

  // Compression happens here, as each section is added, so the layout step already works with
  // stored sizes. Adding the same id again replaces the earlier section.
  void add(SectionId id, std::vector<uint8_t> raw) {
    stored_[sid(id)] = compress_section(settings_, sid(id), std::move(raw));
  }
  // Returns the slot itself so that build_snapshot can reset it after copying. The id is not
  // checked and must be below kMaxSections.
  std::optional<StoredSection>& at(uint32_t id) { return stored_[id]; }

 private:
  CompressionSettings settings_;
  std::array<std::optional<StoredSection>, sf::kMaxSections> stored_;
};

// Copies the values as they lie in memory, so the host's byte order has to match the one the
// binary helpers write.
inline std::vector<uint8_t> u32_array(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  // An empty vector may hand out a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Running offsets of per-item runs: counts[i] entries for item i.
inline Result<std::vector<uint8_t>> offsets_section(const std::vector<uint64_t>& counts, std::string_view what) {
  // The result has one entry more than counts, so item i owns the entries from out[i] up to out[i
  // + 1]. Counts 2, 0, 3 give 0, 2, 2, 5.
  std::vector<uint8_t> out;
  out.reserve((counts.size() + 1) * 4);
  uint64_t total = 0;
  binary::put_u32(out, 0);
  for (uint64_t c : counts) {
    total += c;
    // The 64-bit total is tested before it is narrowed. The error therefore names the running
    // total that first passed the limit, not the full sum.
    if (total > kMaxU32Count) return fail(too_large(what, total, kMaxU32Count));
    binary::put_u32(out, static_cast<uint32_t>(total));
  }
  return out;
}

// A name table (sections 11-13): entry i = string id of name i, 0 when id i has no
// name; as many entries as the highest id needs, so ids with gaps keep their names.
inline std::vector<uint8_t> name_section(const std::map<uint32_t, std::string>& names, StringTable& strings,
                                         uint64_t& count) {
  // The map is ordered, so its last key is the highest id; it also goes into the header as the
  // count. Names for ids 1 and 4 give count 4 and five entries, with 2 and 3 left at 0.
  count = names.empty() ? 0 : names.rbegin()->first;
  std::vector<uint32_t> entries(count + 1, 0);
  for (const auto& [id, name] : names) {
    // Entry 0 stays 0 even if the map names id 0.
    if (id != 0) entries[id] = strings.intern_name(name);
  }
  return u32_array(entries);
}

// A slot takes 16 bytes: the tag, seven zero bytes, then the payload at offset 8.
inline void put_slot(std::vector<uint8_t>& out, ValueSlot slot) {
  binary::put_u8(out, slot.tag);
  out.insert(out.end(), 7, 0);
  binary::put_u64(out, slot.payload);
}

// An edge with both ends as phys values. The record is its index in input.edges, used to break
// ties in the sort and to find its properties later.
struct OutEdge {
  uint32_t src;
  uint32_t etype;
  uint32_t dst;
  uint32_t record;
};

// The same edge seen from its destination. The position is its index in the sorted out-edges, not
// its index in the input.
struct InEdge {
  uint32_t dst;
  uint32_t etype;
  uint32_t src;
  uint32_t position;
};

// One keyed node. The node_id is the caller's id, not the phys value.
struct KeyEntry {
  uint64_t hash;
  uint32_t string_id;
  uint64_t node_id;
};

// Builds the whole image in memory and fails on the first limit passed or edge end not found. The
// order of steps matters: nodes get phys values before edges are resolved, out-edges are sorted
// before in-edges refer to their positions, and strings are collected before the string sections
// are written. The input is taken by value because nodes and labels are sorted in place and the
// vector store buffers are moved out.
inline Result<std::vector<uint8_t>> build_snapshot(SnapshotBuildInput input) {
  SectionSet sections(input.compression.value_or(CompressionSettings{}));

  // Nodes in id order; phys = rank.
  auto& nodes = input.nodes;
  if (nodes.size() > kMaxNodes) return fail(too_large("node count", nodes.size(), kMaxNodes));
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const uint64_t n_nodes = nodes.size();
  const uint64_t max_id = nodes.empty() ? 0 : nodes.back().id;
  // Checked before phys_of is allocated, since that vector holds max_id + 1 entries however few
  // nodes there are.
  if (max_id > kMaxNodeId) return fail(too_large("node id", max_id, kMaxNodeId));
  {
    std::vector<uint8_t> ids;
    ids.reserve(n_nodes * 8);
    for (const auto& n : nodes) binary::put_u64(ids, n.id);
    sections.add(SectionId::PhysToNodeId, std::move(ids));
  }
  // Kept past the section so that edge ends resolve by one indexed load each.
  std::vector<uint32_t> phys_of(max_id + 1, sf::kAbsentPhys);
  // Ids 3 and 7 give eight entries: 0 at index 3, 1 at index 7 and kAbsentPhys elsewhere.
  for (uint64_t p = 0; p < n_nodes; ++p) phys_of[nodes[p].id] = static_cast<uint32_t>(p);
  sections.add(SectionId::NodeIdToPhys, u32_array(phys_of));
  auto phys_lookup = [&](uint64_t id) -> std::optional<uint32_t> {
    // The range test comes first because it guards the index.
    if (id > max_id || phys_of[id] == sf::kAbsentPhys) return std::nullopt;
    return phys_of[id];
  };

  // Adjacency: out runs sorted by (type, destination), in runs by (type, source).
  const auto& edges = input.edges;
  if (edges.size() > kMaxU32Count) return fail(too_large("edge count", edges.size(), kMaxU32Count));
  const uint64_t n_edges = edges.size();
  std::vector<OutEdge> out(n_edges);
  for (uint64_t i = 0; i < n_edges; ++i) {
    auto s = phys_lookup(edges[i].src);
    auto d = phys_lookup(edges[i].dst);
    // One edge with an unknown end fails the whole build; no edge is dropped silently.
    if (!s || !d) {
      return fail(DbError::internal(fmt::format("snapshot edge {} -[{}]-> {} names a node that is not in it",
                                                edges[i].src, edges[i].etype, edges[i].dst)));
    }
    out[i] = OutEdge{*s, edges[i].etype, *d, static_cast<uint32_t>(i)};
  }
  // Edge ends are all resolved by now. phys_lookup holds this vector by reference and checks only
  // against max_id, so calling it after this line would index an empty vector.
  phys_of = {};
  // The record breaks ties, so parallel edges of one type keep their input order and the result
  // does not depend on how std::sort treats equals.
  std::sort(out.begin(), out.end(), [](const OutEdge& a, const OutEdge& b) {
    return std::tie(a.src, a.etype, a.dst, a.record) < std::tie(b.src, b.etype, b.dst, b.record);
  });
  {
    std::vector<uint64_t> out_degree(n_nodes, 0);
    std::vector<uint64_t> in_degree(n_nodes, 0);
    std::vector<uint32_t> dst(n_edges);
    std::vector<uint32_t> etype(n_edges);
    std::vector<InEdge> in(n_edges);
    for (uint64_t k = 0; k < n_edges; ++k) {
      ++out_degree[out[k].src];
      ++in_degree[out[k].dst];
      dst[k] = out[k].dst;
      etype[k] = out[k].etype;
      in[k] = InEdge{out[k].dst, out[k].etype, out[k].src, static_cast<uint32_t>(k)};
    }
    ZQ_TRY_ASSIGN(auto out_offsets, offsets_section(out_degree, "out-edges"));
    sections.add(SectionId::OutOffsets, std::move(out_offsets));
    sections.add(SectionId::OutDst, u32_array(dst));
    sections.add(SectionId::OutEtype, u32_array(etype));
    // The position comes last in the comparison, so parallel edges keep their out-edge order here
    // too.
    std::sort(in.begin(), in.end(), [](const InEdge& a, const InEdge& b) {
      return std::tie(a.dst, a.etype, a.src, a.position) < std::tie(b.dst, b.etype, b.src, b.position);
    });
    ZQ_TRY_ASSIGN(auto in_offsets, offsets_section(in_degree, "in-edges"));
    sections.add(SectionId::InOffsets, std::move(in_offsets));
    for (uint64_t k = 0; k < n_edges; ++k) {
      // The two buffers are reused: u32_array has already copied their out-edge contents. From
      // here dst holds sources.
      dst[k] = in[k].src;
      etype[k] = in[k].etype;
    }
    sections.add(SectionId::InSrc, u32_array(dst));
    sections.add(SectionId::InEtype, u32_array(etype));
    // Links each in-edge to its out-edge position, where its properties are filed. Edges 0->2,
    // 1->0 and 1->2 of one type have positions 0, 1, 2; grouped by destination the in-edges list
    // them as 1, 0, 2.
    for (uint64_t k = 0; k < n_edges; ++k) dst[k] = in[k].position;
    sections.add(SectionId::InOutIndex, u32_array(dst));
  }

  // Strings: names, then keys in phys order, then string values (node properties in
  // phys and key order, edge properties in input and key order).
  StringTable strings;
  uint64_t label_count = 0;
  uint64_t etype_count = 0;
  uint64_t propkey_count = 0;
  // The three name tables are filled in this order because the string table is shared and the
  // image must come out byte for byte the same.
  std::vector<uint8_t> label_names = name_section(input.label_names, strings, label_count);
  std::vector<uint8_t> etype_names = name_section(input.etype_names, strings, etype_count);
  std::vector<uint8_t> propkey_names = name_section(input.propkey_names, strings, propkey_count);
  std::vector<uint32_t> key_ids(n_nodes, 0);
  for (uint64_t p = 0; p < n_nodes; ++p) {
    if (nodes[p].key) key_ids[p] = strings.intern(*nodes[p].key);
  }
  bool any_props = false;
  for (const auto& n : nodes) {
    any_props |= !n.props.empty();
    for (const auto& [k, v] : n.props) {
      // String values have to be in the table before its sections are written below; one first
      // added while slots are encoded would be missing from them.
      if (auto s = v.as_string()) strings.intern(*s);
    }
  }
  for (const auto& e : edges) {
    any_props |= !e.props.empty();
    for (const auto& [k, v] : e.props) {
      if (auto s = v.as_string()) strings.intern(*s);
    }
  }
  if (strings.size() > kMaxStrings) return fail(too_large("string count", strings.size(), kMaxStrings));
  if (strings.byte_size() > kMaxU32Count) return fail(too_large("string bytes", strings.byte_size(), kMaxU32Count));
  {
    std::vector<uint8_t> s9;
    s9.reserve((strings.size() + 1) * 4);
    // The leading 0 turns end offsets into ranges: "ab" and "c" give 0, 2, 3, and string i runs
    // from entry i to entry i + 1.
    binary::put_u32(s9, 0);
    for (uint64_t o : strings.ends()) binary::put_u32(s9, static_cast<uint32_t>(o));
    sections.add(SectionId::StringOffsets, std::move(s9));
    const std::string_view b = strings.bytes();
    sections.add(SectionId::StringBytes, std::vector<uint8_t>(b.begin(), b.end()));
  }
  sections.add(SectionId::LabelNames, std::move(label_names));
  sections.add(SectionId::EtypeNames, std::move(etype_names));
  sections.add(SectionId::PropkeyNames, std::move(propkey_names));
  sections.add(SectionId::NodeKeys, u32_array(key_ids));

  // Key index: B buckets, entries grouped by bucket.
  {
    std::vector<KeyEntry> keys;
    for (uint64_t p = 0; p < n_nodes; ++p) {
      // Nodes without a key have id 0 here and are left out of the index.
      if (key_ids[p] != 0) keys.push_back(KeyEntry{xxh64(*nodes[p].key), key_ids[p], nodes[p].id});
    }
    // Up to 8 keys use the minimum; from 9 keys on there are twice as many buckets as keys, so 10
    // keys get 20.
    const uint64_t buckets = 2 * keys.size() < 18 ? sf::kMinKeyBuckets : 2 * keys.size();
    // Sorting by bucket first makes each bucket one contiguous run; the other fields settle the
    // order inside it.
    std::sort(keys.begin(), keys.end(), [buckets](const KeyEntry& a, const KeyEntry& b) {
      return std::tuple(a.hash % buckets, a.hash, a.string_id, a.node_id) <
             std::tuple(b.hash % buckets, b.hash, b.string_id, b.node_id);
    });
    std::vector<uint8_t> index;
    index.reserve(keys.size() * sf::kKeyIndexEntrySize);
    std::vector<uint32_t> starts(buckets + 1, 0);
    for (const auto& k : keys) {
      binary::put_u64(index, k.hash);
      binary::put_u32(index, k.string_id);
      // Padding that puts the node id at offset 16 of a 24-byte entry.
      binary::put_u32(index, 0);
      binary::put_u64(index, k.node_id);
      // Counts go one slot further on, so the running sum below turns starts[b] into the first
      // entry of bucket b. Three buckets holding 2, 0 and 1 entries give 0, 2, 0, 1 and then 0, 2,
      // 2, 3.
      ++starts[k.hash % buckets + 1];
    }
    for (uint64_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
    sections.add(SectionId::KeyIndex, std::move(index));
    sections.add(SectionId::KeyBuckets, u32_array(starts));
  }

  // Properties: node runs per phys, edge runs per out-edge position.
  VectorValues vectors;
  {
    std::vector<uint64_t> counts(n_nodes);
    std::vector<uint32_t> keys;
    std::vector<uint8_t> slots;
    for (uint64_t p = 0; p < n_nodes; ++p) {
      counts[p] = nodes[p].props.size();
      for (const auto& [k, v] : nodes[p].props) {
        keys.push_back(k);
        put_slot(slots, encode_value_slot(v, strings, vectors));
      }
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_section(counts, "node property entries"));
    sections.add(SectionId::NodePropOffsets, std::move(offsets));
    sections.add(SectionId::NodePropKeys, u32_array(keys));
    sections.add(SectionId::NodePropValues, std::move(slots));
  }
  {
    std::vector<uint64_t> counts(n_edges);
    std::vector<uint32_t> keys;
    std::vector<uint8_t> slots;
    for (uint64_t k = 0; k < n_edges; ++k) {
      // Properties follow the sorted out-edges, so the record leads back to the input edge that
      // stands at position k.
      const auto& props = edges[out[k].record].props;
      counts[k] = props.size();
      for (const auto& [key, v] : props) {
        keys.push_back(key);
        put_slot(slots, encode_value_slot(v, strings, vectors));
      }
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_section(counts, "edge property entries"));
    sections.add(SectionId::EdgePropOffsets, std::move(offsets));
    sections.add(SectionId::EdgePropKeys, u32_array(keys));
    sections.add(SectionId::EdgePropValues, std::move(slots));
  }
  {
    std::vector<uint64_t> counts(n_nodes);
    std::vector<uint32_t> ids;
    for (uint64_t p = 0; p < n_nodes; ++p) {
      auto& labels = nodes[p].labels;
      // Repeats and input order vanish: labels 5, 2, 5 are stored as 2, 5 and counted as two.
      // unique only drops neighbours, hence the sort.
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      counts[p] = labels.size();
      ids.insert(ids.end(), labels.begin(), labels.end());
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_section(counts, "label entries"));
    sections.add(SectionId::NodeLabelOffsets, std::move(offsets));
    sections.add(SectionId::NodeLabelIds, u32_array(ids));
  }
  // Known only now, because both node and edge slots add to the shared vectors.
  const bool has_vectors = vectors.count() > 0;
  if (has_vectors) {
    std::vector<uint8_t> offs;
    offs.reserve(vectors.offsets.size() * 8);
    for (uint64_t o : vectors.offsets) binary::put_u64(offs, o);
    sections.add(SectionId::VectorOffsets, std::move(offs));
    sections.add(SectionId::VectorData, std::move(vectors.data));
  }
  // The index alone decides; with an empty index the blob is left out as well.
  const bool has_stores = !input.vector_store_index.empty();
  if (has_stores) {
    sections.add(SectionId::VectorStoreIndex, std::move(input.vector_store_index));
    sections.add(SectionId::VectorStoreBlob, std::move(input.vector_store_blob));
  }

  // Layout: each present section at the next multiple of 64; an empty one takes no
  // room and keeps the position it would have had.
  std::array<SectionEntry, sf::kMaxSections> table{};
  uint64_t pos = sf::kDataStart;
  for (uint32_t id : kPlacementOrder) {
    auto& s = sections.at(id);
    if (!s) continue;
    // Set before the test for empty bytes, so a present but empty section keeps an offset while
    // its other fields stay 0.
    table[id].offset = pos;
    if (s->bytes.empty()) continue;
    table[id].length = s->bytes.size();
    table[id].compression = s->compression;
    table[id].uncompressed_length = s->uncompressed_length;
    // A section of 12 bytes at 832 ends at 844, so the next one starts at 896.
    pos = binary::align_up(pos + s->bytes.size(), sf::kAlign);
  }
  const uint64_t crc_at = pos;
  // Zero-filled, so the gaps between sections hold fixed bytes that the CRC can cover.
  std::vector<uint8_t> image(crc_at + sf::kCrcSize, 0);
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    auto& s = sections.at(id);
    if (!s) continue;
    if (!s->bytes.empty()) std::memcpy(image.data() + table[id].offset, s->bytes.data(), s->bytes.size());
    // Releases each stored section once copied, so the sections and the image are not both held in
    // full to the end.
    s.reset();
  }

  // These three are set even for an empty graph, because their sections are added unconditionally.
  uint32_t flags = sf::kFlagInEdges | sf::kFlagKeyBuckets | sf::kFlagNodeLabels;
  if (any_props) flags |= sf::kFlagProperties;
  if (has_vectors) flags |= sf::kFlagVectorValues;
  if (has_stores) flags |= sf::kFlagVectorStores;
  binary::MutBytes img(image);
  binary::write_u32_at(img, sf::kOffMagic, sf::kMagic);
  binary::write_u32_at(img, sf::kOffVersion, sf::kVersion);
  binary::write_u32_at(img, sf::kOffMinReaderVersion, sf::kMinReaderVersion);
  binary::write_u32_at(img, sf::kOffFlags, flags);
  binary::write_u64_at(img, sf::kOffGeneration, input.generation);
  // Read from the clock, so two builds of the same input can differ here and in the CRC.
  binary::write_u64_at(img, sf::kOffCreatedAt, platform::unix_time_ns());
  binary::write_u64_at(img, sf::kOffNodeCount, n_nodes);
  binary::write_u64_at(img, sf::kOffEdgeCount, n_edges);
  binary::write_u64_at(img, sf::kOffMaxNodeId, max_id);
  binary::write_u64_at(img, sf::kOffLabelCount, label_count);
  binary::write_u64_at(img, sf::kOffEtypeCount, etype_count);
  binary::write_u64_at(img, sf::kOffPropkeyCount, propkey_count);
  binary::write_u64_at(img, sf::kOffStringCount, strings.size());
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    const uint64_t at = sf::kHeaderSize + sf::kSectionEntrySize * id;
    const SectionEntry& e = table[id];
    binary::write_u64_at(img, at, e.offset);
    binary::write_u64_at(img, at + 8, e.length);
    binary::write_u32_at(img, at + 16, e.compression);
    binary::write_u32_at(img, at + 20, e.uncompressed_length);
  }
  // Has to be the last write: the CRC covers header, table, sections and padding, and a later
  // change to them would make it stale.
  binary::write_u32_at(img, crc_at, crc32(std::span<const uint8_t>(image).first(crc_at)));
  return image;
}

}  // namespace zentoq::legacy_writer
