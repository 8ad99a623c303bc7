// Parses the input as a snapshot image, with and without the CRC check, and when it
// parses calls every accessor over every phys, position, string id and key within
// bounds, before and after the salvage check drops inconsistent sections. On its first
// run over an empty corpus folder it seeds it with images of small graphs (raw and
// compressed) and of one graph whose zstd sections span several frames, so mutations
// start from well-formed structure.
//
// An input whose first byte has its top bit set is instead a list of bit flips (see
// fuzz::flip_within) in the coded sections (zstd frames, gzip, raw deflate) of an image
// of a known graph (the byte's low bits choose the coding); salvage of the flipped image
// must never read a value, key, label, name or edge that graph does not hold.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/snapshot/reader.h"
#include "core/snapshot/salvage.h"
#include "core/snapshot/writer.h"
#include "snapshot_damage.h"
#include "util/binary.h"

using namespace zentoq;

namespace {

constexpr uint64_t kMaxWalk = 2048;
constexpr int kVariants = 6;

SnapshotBuildInput seed_graph(int variant) {
  SnapshotBuildInput in;
  // The last but one variant: sections of several frames each (kPointReadFrameBytes).
  const bool framed = variant == kVariants - 2;
  // The last: a replica's image, with its position trailer after the CRC.
  if (variant == kVariants - 1) in.replica_position = record::ReplicaPosition{2, 77, "0123456789abcdef"};
  const int n = framed ? 2000 : 3 + variant * 4;
  for (int i = 1; i <= n; ++i) {
    SnapshotNodeRecord r;
    r.id = static_cast<uint64_t>(i * (variant + 1));
    if (i % 2) r.key = "k" + std::to_string(i);
    r.labels = {static_cast<uint32_t>(i % 3), 2, 2};
    r.props[1] = PropertyValue::of_int(i);
    if (i % 3 == 0) r.props[2] = PropertyValue::of_string(i % 2 ? "k" + std::to_string(i) : "v");
    if (i % 4 == 0) r.props[3] = PropertyValue::of_vector({1.0f, float(i)});
    in.nodes.push_back(std::move(r));
  }
  for (int i = 1; i < n; ++i) {
    SnapshotEdgeRecord e{static_cast<uint64_t>(i * (variant + 1)),
                         static_cast<uint32_t>(1 + i % 2),
                         static_cast<uint64_t>((i + 1) * (variant + 1)),
                         {}};
    if (i % 2) e.props[1] = PropertyValue::of_bool(true);
    in.edges.push_back(std::move(e));
  }
  in.label_names = {{1, "A"}, {3, ""}};
  in.etype_names = {{1, "E"}, {2, "F"}};
  in.propkey_names = {{1, "p"}, {2, "q"}, {3, "v"}};
  if (variant > 0 && variant < kVariants - 1) {
    in.compression =
        CompressionSettings{8, framed ? CompressionType::Zstd : static_cast<CompressionType>(variant), 3, true};
  }
  return in;
}

void seed_corpus(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) return;
  for (int variant = 0; variant < kVariants; ++variant) {
    auto img = writer::build_snapshot(seed_graph(variant));
    if (!img) continue;
    std::ofstream out(dir / ("seed-" + std::to_string(variant)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(img->data()), static_cast<std::streamsize>(img->size()));
  }
  // Flips in the coded sections of the known graph's images, one seed per coding.
  for (uint8_t selector = 0x80; selector < 0x83; ++selector) {
    std::vector<uint8_t> flips{selector};
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t where = i * 2654435761u;
      for (int b = 0; b < 4; ++b) flips.push_back(static_cast<uint8_t>(where >> (8 * b)));
      flips.push_back(static_cast<uint8_t>(i));
    }
    std::ofstream out(dir / ("flips-" + std::to_string(selector & 0x7F)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(flips.data()), static_cast<std::streamsize>(flips.size()));
  }
}

void walk(const Snapshot& s) {
  for (uint32_t id = 0; id < 32; ++id) {
    if (auto b = s.section(id); b && !b->empty()) {
      volatile uint8_t sink = (*b)[b->size() - 1];
      (void)sink;
    }
  }
  const uint64_t nodes = std::min<uint64_t>(s.node_count() + 2, kMaxWalk);
  for (uint64_t p = 0; p < nodes; ++p) {
    (void)s.node_id_at(p);
    if (auto key = s.node_key(p)) (void)s.lookup_key(*key);
    (void)s.node_props(p);
    (void)s.node_labels(p);
    SnapshotEdgeIter it = s.out_edges(p);
    for (uint64_t i = 0; i < kMaxWalk; ++i) {
      auto e = it.next();
      if (!e) break;
      (void)s.has_edge(p, e->etype, e->phys);
      (void)s.edge_props(e->position);
    }
    SnapshotEdgeIter in = s.in_edges(p);
    for (uint64_t i = 0; i < kMaxWalk && in.next(); ++i) {
    }
    (void)s.has_edge(p, 1, p);
  }
  const uint64_t ids = std::min<uint64_t>(s.max_node_id() + 2, kMaxWalk);
  for (uint64_t id = 0; id < ids; ++id) (void)s.phys_of_node(id);
  for (uint64_t id : {uint64_t{1} << 32, UINT64_MAX}) (void)s.phys_of_node(id);
  const uint64_t strings = std::min<uint64_t>(s.string_count() + 2, kMaxWalk);
  for (uint64_t i = 0; i < strings; ++i) {
    (void)s.string(i);
    (void)s.cached_string(i);
  }
  (void)s.cached_string(UINT64_MAX);
  for (const char* k : {"", "k1", "k3", "missing"}) (void)s.lookup_key(k);
  for (auto id : {SectionId::NodePropValues, SectionId::EdgePropValues}) {
    auto b = s.section(id);
    if (!b) continue;
    for (uint64_t off = 0; off < std::min<uint64_t>(b->size() + 16, kMaxWalk * 16); off += 8) {
      (void)s.decode_value_slot(*b, off);
    }
  }
  for (auto id : {SectionId::LabelNames, SectionId::EtypeNames, SectionId::PropkeyNames}) {
    auto b = s.section(id);
    if (!b) continue;
    for (uint64_t i = 0; i < std::min<uint64_t>(b->size() / 4, kMaxWalk); ++i) {
      (void)s.string(binary::read_u32_at_index(*b, i));
    }
  }
}

// Images of the known graph, one per coding, built once.
struct Known {
  SnapshotBuildInput written;
  fuzz::WrittenGraph model{written};
  std::vector<uint8_t> image;
  std::vector<std::pair<uint64_t, uint64_t>> coded;

  explicit Known(CompressionType type) : written(fuzz::framed_graph(type, 1200)) {
    image = *writer::build_snapshot(written);
    auto s = reader::parse_snapshot(SharedBytes::of_vector(image), 0);
    if (!s) __builtin_trap();
    coded = fuzz::coded_ranges(*s);
  }
  Known(const Known&) = delete;  // the model points into `written`
};

void salvage_flipped_known(uint8_t selector, std::span<const uint8_t> edits) {
  static const Known known[] = {Known(CompressionType::Zstd), Known(CompressionType::Gzip),
                                Known(CompressionType::Deflate)};
  const Known& k = known[(selector & 0x7F) % std::size(known)];
  const std::vector<uint8_t> flipped = fuzz::flip_within(k.image, k.coded, edits);
  auto s = reader::parse_snapshot(SharedBytes::of_vector(flipped), 0, {std::nullopt, true});
  if (!s) return;
  if (snapshot_salvage::drop_inconsistent_sections(*s).unusable) return;
  if (fuzz::unwritten_read(*s, k.model)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') seed_corpus((*argv)[i]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && (data[0] & 0x80) != 0) {
    salvage_flipped_known(data[0], std::span(data + 1, size - 1));
    return 0;
  }
  std::vector<uint8_t> bytes(data, data + size);
  SharedBytes shared = SharedBytes::of_vector(std::move(bytes));
  // Chunked and whole CRC agree; an image that passes the CRC also parses without it.
  auto whole = reader::parse_snapshot(shared, 0, {std::nullopt, false});
  auto chunked = reader::parse_snapshot(shared, 0, {uint64_t{7}, false});
  if (whole.has_value() != chunked.has_value()) __builtin_trap();
  if (!whole && !chunked && whole.error() != chunked.error()) __builtin_trap();
  auto s = reader::parse_snapshot(shared, 0, {std::nullopt, true});
  if (whole && !s) __builtin_trap();
  // The trailer is read the same way whether or not the image's CRC was checked.
  if (whole && s && whole->replica_position() != s->replica_position()) __builtin_trap();
  if (s && s->replica_position() && s->replica_position()->log_id.size() > record::kMaxLogIdBytes) __builtin_trap();
  if (s) walk(*s);
  // Salvage keeps only consistent groups: no kept edge ends at a node the image lacks.
  if (s && !snapshot_salvage::drop_inconsistent_sections(*s).unusable) {
    for (uint64_t p = 0; p < std::min<uint64_t>(s->node_count(), kMaxWalk); ++p) {
      for (auto it = s->out_edges(p); auto e = it.next();) {
        if (e->phys >= s->node_count()) __builtin_trap();
      }
      for (auto it = s->in_edges(p); auto e = it.next();) {
        if (e->phys >= s->node_count()) __builtin_trap();
      }
    }
    walk(*s);
  }
  // The same image found at an offset inside a larger buffer.
  std::vector<uint8_t> shifted(64, 0xAB);
  shifted.insert(shifted.end(), data, data + size);
  auto at = reader::parse_snapshot(SharedBytes::of_vector(std::move(shifted)), 64, {std::nullopt, true});
  if (at.has_value() != s.has_value()) __builtin_trap();
  return 0;
}
