#include "core/snapshot/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/system.h"
#include "util/background_pool.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {

void SnapshotRuns::add_node(uint64_t id, std::string_view key) {
  nodes.push_back(Node{id, key_bytes.size(), 0, 0, static_cast<uint32_t>(key.size()), 0, 0});
  key_bytes.append(key);
  open_labels_ = labels.size();
  open_props_ = props.size();
}

void SnapshotRuns::add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  edges.push_back(Edge{src, dst, 0, etype, 0});
  open_props_ = props.size();
}

}  // namespace zentoq

namespace zentoq::writer {

namespace sf = snapshot_format;

namespace {

// Phys values keep the top bit clear: a set top bit in section 1 means "absent".
constexpr uint64_t kMaxNodes = uint64_t{1} << 31;
// Section 1 holds one u32 per id up to the largest.
constexpr uint64_t kMaxNodeId = UINT32_MAX;
constexpr uint64_t kMaxU32Count = UINT32_MAX;
constexpr uint64_t kMaxStrings = uint64_t{1} << 32;

// The order in which sections are laid out in the image.
constexpr std::array<uint32_t, sf::kMaxSections> kPlacementOrder = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28};

DbError too_large(std::string_view what, uint64_t value, uint64_t limit) {
  return DbError::internal(fmt::format("snapshot cannot hold {} {} (the limit is {})", what, value, limit));
}

uint32_t sid(SectionId id) { return static_cast<uint32_t>(id); }

// Every section of the image. Sections that compression may shrink are handed to the
// background pool as they are added, so they compress while later ones are built;
// each is compressed alone, as one frame, exactly as compress_section does it inline.
class SectionSet {
 public:
  explicit SectionSet(const CompressionSettings& s) : settings_(s) {}
  SectionSet(const SectionSet&) = delete;
  SectionSet& operator=(const SectionSet&) = delete;
  ~SectionSet() { finish(); }

  void add(SectionId id, std::vector<uint8_t> raw) {
    const uint32_t n = sid(id);
    if (!worth_a_worker(n, raw.size())) {
      stored_[n] = compress_section(settings_, n, std::move(raw));
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(raw));
    background::submit([this, n, shared] {
      StoredSection out = compress_section(settings_, n, std::move(*shared));
      std::lock_guard lock(mu_);
      stored_[n] = std::move(out);
      if (--pending_ == 0) done_.notify_all();
    });
  }
  // Waits for the sections in the pool; every section is in place afterwards.
  void finish() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }
  std::optional<StoredSection>& at(uint32_t id) { return stored_[id]; }

 private:
  // Smaller sections compress inline: a hand-over costs more than they take, and an
  // image of small sections starts no thread.
  static constexpr uint64_t kWorkerMinSize = 1024 * 1024;

  bool worth_a_worker(uint32_t id, uint64_t size) const {
    return settings_.enabled && settings_.type != CompressionType::None && size >= kWorkerMinSize &&
           size >= settings_.min_size && id != sid(SectionId::VectorStoreIndex) &&
           id != sid(SectionId::VectorStoreBlob);
  }

  const CompressionSettings settings_;
  std::array<std::optional<StoredSection>, sf::kMaxSections> stored_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
};

std::vector<uint8_t> u32_array(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A name table (sections 11-13): entry i = string id of name i, 0 when id i has no
// name; as many entries as the highest id needs, so ids with gaps keep their names.
std::vector<uint8_t> name_section(const std::map<uint32_t, std::string>& names, StringTable& strings, uint64_t& count) {
  count = names.empty() ? 0 : names.rbegin()->first;
  std::vector<uint32_t> entries(count + 1, 0);
  for (const auto& [id, name] : names) {
    if (id != 0) entries[id] = strings.intern_name(name);
  }
  return u32_array(entries);
}

struct KeyEntry {
  uint64_t hash;
  uint32_t string_id;
  uint64_t node_id;
};

}  // namespace

ValueSlot encode_value_slot(const PropertyValue& value, const StringTable& strings, VectorValues& vectors) {
  ValueSlot slot{static_cast<uint8_t>(value.tag()), 0};
  switch (value.tag()) {
    case PropTag::Null:
      break;
    case PropTag::Bool:
      slot.payload = *value.as_bool() ? 1 : 0;
      break;
    case PropTag::Int:
      slot.payload = static_cast<uint64_t>(*value.as_int());
      break;
    case PropTag::Float:
      slot.payload = std::bit_cast<uint64_t>(*value.as_float());
      break;
    case PropTag::String:
      slot.payload = strings.find(*value.as_string()).value_or(0);
      break;
    case PropTag::Vector: {
      const auto& v = *value.as_vector();
      slot.payload = vectors.count();
      const size_t at = vectors.data.size();
      vectors.data.resize(at + v.size() * sizeof(float));
      if (!v.empty()) std::memcpy(vectors.data.data() + at, v.data(), v.size() * sizeof(float));
      vectors.offsets.push_back(vectors.data.size());
      break;
    }
  }
  return slot;
}

uint32_t raw_uncompressed_length(uint64_t size) { return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size); }

StoredSection compress_section(const CompressionSettings& settings, uint32_t section_id, std::vector<uint8_t> raw) {
  const uint64_t raw_size = raw.size();
  const bool store_section =
      section_id == sid(SectionId::VectorStoreIndex) || section_id == sid(SectionId::VectorStoreBlob);
  const bool wanted = settings.enabled && !store_section && raw_size >= settings.min_size && raw_size <= UINT32_MAX &&
                      settings.type != CompressionType::None &&
                      static_cast<uint32_t>(settings.type) <= static_cast<uint32_t>(CompressionType::Deflate);
  if (wanted) {
    int32_t level = settings.level;
    if (settings.type != CompressionType::Zstd) level = std::clamp(level, 0, 9);
    auto packed = compress::encode(settings.type, level, raw);
    if (packed && packed->size() < raw_size) {
      return StoredSection{std::move(*packed), static_cast<uint32_t>(settings.type), static_cast<uint32_t>(raw_size)};
    }
  }
  return StoredSection{std::move(raw), 0, raw_uncompressed_length(raw_size)};
}

SnapshotRuns runs_of(SnapshotBuildInput input) {
  SnapshotRuns runs;
  runs.nodes.reserve(input.nodes.size());
  runs.edges.reserve(input.edges.size());
  for (SnapshotNodeRecord& n : input.nodes) {
    runs.add_node(n.id, n.key.value_or(std::string()));
    runs.labels.insert(runs.labels.end(), n.labels.begin(), n.labels.end());
    for (auto& [k, v] : n.props) runs.props.push_back(SnapshotRuns::Prop{k, std::move(v)});
    runs.close_node();
  }
  input.nodes = {};
  for (SnapshotEdgeRecord& e : input.edges) {
    runs.add_edge(e.src, e.etype, e.dst);
    for (auto& [k, v] : e.props) runs.props.push_back(SnapshotRuns::Prop{k, std::move(v)});
    runs.close_edge();
  }
  input.edges = {};
  runs.label_names = std::move(input.label_names);
  runs.etype_names = std::move(input.etype_names);
  runs.propkey_names = std::move(input.propkey_names);
  runs.generation = input.generation;
  runs.vector_store_index = std::move(input.vector_store_index);
  runs.vector_store_blob = std::move(input.vector_store_blob);
  runs.compression = input.compression;
  return runs;
}

Result<std::vector<uint8_t>> build_snapshot(SnapshotBuildInput input) {
  SnapshotRuns runs = runs_of(std::move(input));
  SnapshotWriterScratch scratch;
  return build_snapshot_runs(runs, scratch);
}

namespace {

// Running offsets of per-item runs, from their counts: a leading 0, then each end.
Result<std::vector<uint8_t>> offsets_of(std::span<const uint32_t> counts, std::string_view what) {
  std::vector<uint8_t> out((counts.size() + 1) * 4);
  uint64_t total = 0;
  uint8_t* p = out.data();
  binary::store_le<uint32_t>(p, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    if (total > kMaxU32Count) return fail(too_large(what, total, kMaxU32Count));
    binary::store_le<uint32_t>(p + 4 * (i + 1), static_cast<uint32_t>(total));
  }
  return out;
}

std::vector<uint8_t> u32_bytes(std::span<const uint32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Stable counting sort of the items 0..n-1 by bucket (< buckets): `out` lists the items
// bucket by bucket, each bucket in item order; `counts` ends as the bucket sizes.
template <class BucketOf>
void counting_sort(uint64_t n, uint64_t buckets, BucketOf bucket_of, std::vector<uint32_t>& counts,
                   std::vector<uint32_t>& out, std::vector<uint32_t>& next) {
  counts.assign(buckets, 0);
  for (uint64_t i = 0; i < n; ++i) ++counts[bucket_of(i)];
  next.resize(buckets);
  uint32_t at = 0;
  for (uint64_t b = 0; b < buckets; ++b) {
    next[b] = at;
    at += counts[b];
  }
  out.resize(n);
  for (uint64_t i = 0; i < n; ++i) out[next[bucket_of(i)]++] = static_cast<uint32_t>(i);
}

void put_slot_at(uint8_t* p, ValueSlot slot) {
  p[0] = slot.tag;
  std::memset(p + 1, 0, 7);
  binary::store_le<uint64_t>(p + 8, slot.payload);
}

}  // namespace

Result<std::vector<uint8_t>> build_snapshot_runs(SnapshotRuns& input, SnapshotWriterScratch& scratch) {
  SectionSet sections(input.compression.value_or(CompressionSettings{}));
  const auto& nodes = input.nodes;
  const auto& edges = input.edges;
  const auto& props = input.props;

  // Nodes in id order, phys = rank: the ids are marked in an array indexed by id (the
  // image's section 1 needs it anyway) and read back in order.
  if (nodes.size() > kMaxNodes) return fail(too_large("node count", nodes.size(), kMaxNodes));
  const uint64_t n_nodes = nodes.size();
  uint64_t max_id = 0;
  for (const auto& n : nodes) max_id = std::max(max_id, n.id);
  if (max_id > kMaxNodeId) return fail(too_large("node id", max_id, kMaxNodeId));
  std::vector<uint32_t>& phys_of = scratch.phys_of;
  std::vector<uint32_t>& order = scratch.order;  // phys -> input record
  if (n_nodes == 0) {
    phys_of.assign(1, sf::kAbsentPhys);
    order.clear();
  } else {
    phys_of.assign(max_id + 1, sf::kAbsentPhys);
    for (uint64_t i = 0; i < n_nodes; ++i) phys_of[nodes[i].id] = static_cast<uint32_t>(i);
    order.clear();
    order.reserve(n_nodes);
    for (uint64_t id = 0; id <= max_id; ++id) {
      if (phys_of[id] == sf::kAbsentPhys) continue;
      order.push_back(phys_of[id]);
      phys_of[id] = static_cast<uint32_t>(order.size() - 1);
    }
  }
  {
    std::vector<uint8_t> ids(n_nodes * 8);
    for (uint64_t p = 0; p < n_nodes; ++p) binary::store_le<uint64_t>(ids.data() + 8 * p, nodes[order[p]].id);
    sections.add(SectionId::PhysToNodeId, std::move(ids));
  }
  sections.add(SectionId::NodeIdToPhys, u32_bytes(phys_of));

  // Adjacency. Out-edges: a counting sort by source, then each source's run sorted by
  // (type, destination, input position); in-edges: a counting sort of the out positions
  // by destination, then each run by (type, source, out position).
  if (edges.size() > kMaxU32Count) return fail(too_large("edge count", edges.size(), kMaxU32Count));
  const uint64_t n_edges = edges.size();
  std::vector<uint32_t>& src_of = scratch.src_of;
  std::vector<uint32_t>& dst_of = scratch.dst_of;
  src_of.resize(n_edges);
  dst_of.resize(n_edges);
  for (uint64_t i = 0; i < n_edges; ++i) {
    const auto& e = edges[i];
    const uint32_t s = e.src <= max_id ? phys_of[e.src] : sf::kAbsentPhys;
    const uint32_t d = e.dst <= max_id ? phys_of[e.dst] : sf::kAbsentPhys;
    if (s == sf::kAbsentPhys || d == sf::kAbsentPhys || n_nodes == 0) {
      return fail(DbError::internal(
          fmt::format("snapshot edge {} -[{}]-> {} names a node that is not in it", e.src, e.etype, e.dst)));
    }
    src_of[i] = s;
    dst_of[i] = d;
  }
  std::vector<uint32_t>& out = scratch.record_of;  // out position -> input edge
  std::vector<uint32_t>& counts = scratch.counts;
  std::vector<uint32_t>& next = scratch.etype_of;
  counting_sort(n_edges, n_nodes, [&](uint64_t i) { return src_of[i]; }, counts, out, next);
  {
    uint64_t at = 0;
    for (uint64_t p = 0; p < n_nodes; ++p) {
      auto run = std::span(out).subspan(at, counts[p]);
      at += counts[p];
      if (run.size() < 2) continue;
      std::sort(run.begin(), run.end(), [&](uint32_t a, uint32_t b) {
        return std::tuple(edges[a].etype, dst_of[a], a) < std::tuple(edges[b].etype, dst_of[b], b);
      });
    }
  }
  ZQ_TRY_ASSIGN(auto out_offsets, offsets_of(std::span<const uint32_t>(counts.data(), n_nodes), "out-edges"));
  sections.add(SectionId::OutOffsets, std::move(out_offsets));
  {
    std::vector<uint8_t> dst(n_edges * 4);
    std::vector<uint8_t> etype(n_edges * 4);
    for (uint64_t k = 0; k < n_edges; ++k) {
      binary::store_le<uint32_t>(dst.data() + 4 * k, dst_of[out[k]]);
      binary::store_le<uint32_t>(etype.data() + 4 * k, edges[out[k]].etype);
    }
    sections.add(SectionId::OutDst, std::move(dst));
    sections.add(SectionId::OutEtype, std::move(etype));
  }
  {
    std::vector<uint32_t>& in = scratch.in_of;  // in position -> out position
    counting_sort(n_edges, n_nodes, [&](uint64_t k) { return dst_of[out[k]]; }, counts, in, next);
    uint64_t at = 0;
    for (uint64_t p = 0; p < n_nodes; ++p) {
      auto run = std::span(in).subspan(at, counts[p]);
      at += counts[p];
      if (run.size() < 2) continue;
      std::sort(run.begin(), run.end(), [&](uint32_t a, uint32_t b) {
        return std::tuple(edges[out[a]].etype, src_of[out[a]], a) < std::tuple(edges[out[b]].etype, src_of[out[b]], b);
      });
    }
    ZQ_TRY_ASSIGN(auto in_offsets, offsets_of(std::span<const uint32_t>(counts.data(), n_nodes), "in-edges"));
    sections.add(SectionId::InOffsets, std::move(in_offsets));
    std::vector<uint8_t> src(n_edges * 4);
    std::vector<uint8_t> etype(n_edges * 4);
    for (uint64_t k = 0; k < n_edges; ++k) {
      binary::store_le<uint32_t>(src.data() + 4 * k, src_of[out[in[k]]]);
      binary::store_le<uint32_t>(etype.data() + 4 * k, edges[out[in[k]]].etype);
    }
    sections.add(SectionId::InSrc, std::move(src));
    sections.add(SectionId::InEtype, std::move(etype));
    sections.add(SectionId::InOutIndex, u32_bytes(in));
  }

  // Strings: names, then keys in phys order, then string values (node properties in
  // phys and key order, edge properties in input and key order).
  StringTable strings;
  uint64_t label_count = 0;
  uint64_t etype_count = 0;
  uint64_t propkey_count = 0;
  std::vector<uint8_t> label_names = name_section(input.label_names, strings, label_count);
  std::vector<uint8_t> etype_names = name_section(input.etype_names, strings, etype_count);
  std::vector<uint8_t> propkey_names = name_section(input.propkey_names, strings, propkey_count);
  std::vector<uint32_t> key_ids(n_nodes, 0);
  uint64_t keyed = 0;
  for (uint64_t p = 0; p < n_nodes; ++p) {
    const auto& n = nodes[order[p]];
    if (n.key_len != 0) {
      key_ids[p] = strings.intern(input.key_of(n));
      keyed += key_ids[p] != 0;
    }
  }
  bool any_props = false;
  for (uint64_t p = 0; p < n_nodes; ++p) {
    const auto& n = nodes[order[p]];
    any_props |= n.prop_count != 0;
    for (uint64_t i = n.props_at; i < n.props_at + n.prop_count; ++i) {
      if (auto s = props[i].value.as_string()) strings.intern(*s);
    }
  }
  for (const auto& e : edges) {
    any_props |= e.prop_count != 0;
    for (uint64_t i = e.props_at; i < e.props_at + e.prop_count; ++i) {
      if (auto s = props[i].value.as_string()) strings.intern(*s);
    }
  }
  if (strings.size() > kMaxStrings) return fail(too_large("string count", strings.size(), kMaxStrings));
  if (strings.byte_size() > kMaxU32Count) return fail(too_large("string bytes", strings.byte_size(), kMaxU32Count));
  {
    std::vector<uint64_t> offs = strings.offsets();
    std::vector<uint8_t> s9(offs.size() * 4);
    for (size_t i = 0; i < offs.size(); ++i)
      binary::store_le<uint32_t>(s9.data() + 4 * i, static_cast<uint32_t>(offs[i]));
    sections.add(SectionId::StringOffsets, std::move(s9));
    const std::string& b = strings.bytes();
    sections.add(SectionId::StringBytes, std::vector<uint8_t>(b.begin(), b.end()));
  }
  sections.add(SectionId::LabelNames, std::move(label_names));
  sections.add(SectionId::EtypeNames, std::move(etype_names));
  sections.add(SectionId::PropkeyNames, std::move(propkey_names));
  sections.add(SectionId::NodeKeys, u32_bytes(key_ids));

  // Key index: B buckets, entries grouped by bucket (a counting sort), each bucket by
  // (hash, string id, node id).
  {
    std::vector<KeyEntry> keys;
    keys.reserve(keyed);
    for (uint64_t p = 0; p < n_nodes; ++p) {
      if (key_ids[p] != 0)
        keys.push_back(KeyEntry{xxh64(input.key_of(nodes[order[p]])), key_ids[p], nodes[order[p]].id});
    }
    const uint64_t buckets = 2 * keys.size() < 18 ? sf::kMinKeyBuckets : 2 * keys.size();
    std::vector<uint32_t> by_bucket;
    counting_sort(keys.size(), buckets, [&](uint64_t i) { return keys[i].hash % buckets; }, counts, by_bucket, next);
    std::vector<uint8_t> index(keys.size() * sf::kKeyIndexEntrySize);
    std::vector<uint32_t> starts(buckets + 1, 0);
    uint64_t at = 0;
    for (uint64_t b = 0; b < buckets; ++b) {
      auto run = std::span(by_bucket).subspan(at, counts[b]);
      if (run.size() > 1) {
        std::sort(run.begin(), run.end(), [&](uint32_t x, uint32_t y) {
          return std::tuple(keys[x].hash, keys[x].string_id, keys[x].node_id) <
                 std::tuple(keys[y].hash, keys[y].string_id, keys[y].node_id);
        });
      }
      for (uint32_t i : run) {
        uint8_t* q = index.data() + at * sf::kKeyIndexEntrySize;
        binary::store_le<uint64_t>(q, keys[i].hash);
        binary::store_le<uint32_t>(q + 8, keys[i].string_id);
        binary::store_le<uint32_t>(q + 12, 0);
        binary::store_le<uint64_t>(q + 16, keys[i].node_id);
        ++at;
      }
      starts[b + 1] = static_cast<uint32_t>(at);
    }
    sections.add(SectionId::KeyIndex, std::move(index));
    sections.add(SectionId::KeyBuckets, u32_bytes(starts));
  }

  // Properties: node runs per phys, edge runs per out-edge position.
  VectorValues vectors;
  auto prop_sections = [&](uint64_t items, auto run_of, SectionId offsets_id, SectionId keys_id, SectionId values_id,
                           std::string_view what) -> Status {
    uint64_t total = 0;
    for (uint64_t i = 0; i < items; ++i) total += run_of(i).second;
    std::vector<uint32_t>& c = counts;
    c.resize(items);
    std::vector<uint8_t> keys(total * 4);
    std::vector<uint8_t> slots(total * 16);
    uint64_t at = 0;
    for (uint64_t i = 0; i < items; ++i) {
      const auto [first, count] = run_of(i);
      c[i] = count;
      for (uint64_t j = first; j < first + count; ++j, ++at) {
        binary::store_le<uint32_t>(keys.data() + 4 * at, props[j].key);
        put_slot_at(slots.data() + 16 * at, encode_value_slot(props[j].value, strings, vectors));
      }
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_of(std::span<const uint32_t>(c.data(), items), what));
    sections.add(offsets_id, std::move(offsets));
    sections.add(keys_id, std::move(keys));
    sections.add(values_id, std::move(slots));
    return {};
  };
  ZQ_TRY(prop_sections(
      n_nodes,
      [&](uint64_t p) { return std::pair<uint64_t, uint32_t>(nodes[order[p]].props_at, nodes[order[p]].prop_count); },
      SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues, "node property entries"));
  ZQ_TRY(prop_sections(
      n_edges,
      [&](uint64_t k) { return std::pair<uint64_t, uint32_t>(edges[out[k]].props_at, edges[out[k]].prop_count); },
      SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues, "edge property entries"));
  {
    counts.resize(n_nodes);
    std::vector<uint32_t> ids;
    ids.reserve(input.labels.size());
    for (uint64_t p = 0; p < n_nodes; ++p) {
      const auto& n = nodes[order[p]];
      auto run = std::span(input.labels).subspan(n.labels_at, n.label_count);
      std::sort(run.begin(), run.end());
      const auto end = std::unique(run.begin(), run.end());
      counts[p] = static_cast<uint32_t>(end - run.begin());
      ids.insert(ids.end(), run.begin(), end);
    }
    ZQ_TRY_ASSIGN(auto offsets, offsets_of(std::span<const uint32_t>(counts.data(), n_nodes), "label entries"));
    sections.add(SectionId::NodeLabelOffsets, std::move(offsets));
    sections.add(SectionId::NodeLabelIds, u32_bytes(ids));
  }
  const bool has_vectors = vectors.count() > 0;
  if (has_vectors) {
    std::vector<uint8_t> offs(vectors.offsets.size() * 8);
    for (size_t i = 0; i < vectors.offsets.size(); ++i)
      binary::store_le<uint64_t>(offs.data() + 8 * i, vectors.offsets[i]);
    sections.add(SectionId::VectorOffsets, std::move(offs));
    sections.add(SectionId::VectorData, std::move(vectors.data));
  }
  const bool has_stores = !input.vector_store_index.empty();
  if (has_stores) {
    sections.add(SectionId::VectorStoreIndex, std::move(input.vector_store_index));
    sections.add(SectionId::VectorStoreBlob, std::move(input.vector_store_blob));
  }
  sections.finish();

  // Layout: each present section at the next multiple of 64; an empty one takes no
  // room and keeps the position it would have had.
  std::array<SectionEntry, sf::kMaxSections> table{};
  uint64_t pos = sf::kDataStart;
  for (uint32_t id : kPlacementOrder) {
    auto& s = sections.at(id);
    if (!s) continue;
    table[id].offset = pos;
    if (s->bytes.empty()) continue;
    table[id].length = s->bytes.size();
    table[id].compression = s->compression;
    table[id].uncompressed_length = s->uncompressed_length;
    pos = binary::align_up(pos + s->bytes.size(), sf::kAlign);
  }
  const uint64_t crc_at = pos;
  const uint64_t pad = std::max<uint64_t>(input.pad_to, 1);
  std::vector<uint8_t> image((crc_at + sf::kCrcSize + pad - 1) / pad * pad, 0);
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    auto& s = sections.at(id);
    if (!s) continue;
    if (!s->bytes.empty()) std::memcpy(image.data() + table[id].offset, s->bytes.data(), s->bytes.size());
    s.reset();
  }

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
  binary::write_u32_at(img, crc_at, crc32(std::span<const uint8_t>(image).first(crc_at)));
  return image;
}

}  // namespace zentoq::writer
