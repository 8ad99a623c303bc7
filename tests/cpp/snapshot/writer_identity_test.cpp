// The writer's images are byte for byte those of the writer it replaced (kept in
// legacy_writer.h), for random graphs under every compression code, small graphs and
// graphs whose sections are big enough to be compressed on worker threads, up to their
// CRC (the check record the writer puts after it is checked on its own). The one
// difference allowed: a point-read section compressed with zstd is stored as one frame
// per block instead of one frame, so it decodes to the same bytes from other stored
// bytes, and the sections after it move.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "image_util.h"
#include "legacy_writer.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {
namespace {

namespace sf = snapshot_format;
using test::zstd_frames;
using test::ZstdFrame;
using PropMap = std::map<uint32_t, PropertyValue>;

PropertyValue random_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return PropertyValue::null();
    case 1:
      return PropertyValue::of_bool(rng() % 2 == 0);
    case 2:
      return PropertyValue::of_int(static_cast<int64_t>(rng() % 100000));
    case 3:
      return PropertyValue::of_float(static_cast<double>(rng() % 1000) / 3.0);
    case 4:
      return PropertyValue::of_string("text-" + std::to_string(rng() % 200));
    default:
      return PropertyValue::of_vector(std::vector<float>(rng() % 4, 0.5f));
  }
}

PropMap random_props(std::mt19937_64& rng, int max) {
  PropMap p;
  for (int i = static_cast<int>(rng() % (max + 1)); i > 0; --i) {
    p.insert_or_assign(static_cast<uint32_t>(1 + rng() % 9), random_value(rng));
  }
  return p;
}

// Nodes in random order with sparse ids, keys shared by several nodes and keys that are
// also string values, duplicate labels, hubs and isolated nodes, edges in random order.
// With `out_order` the edges come sorted by (source, type, destination), as a checkpoint
// hands them over.
SnapshotBuildInput random_graph(uint64_t seed, uint64_t n_nodes, uint64_t n_edges, bool out_order = false,
                                uint32_t types = 4) {
  std::mt19937_64 rng(seed);
  SnapshotBuildInput in;
  std::set<uint64_t> ids;
  while (ids.size() < n_nodes) ids.insert(rng() % (n_nodes * 5));
  for (uint64_t id : ids) {
    SnapshotNodeRecord n;
    n.id = id;
    const uint64_t r = rng() % 10;
    if (r < 5) n.key = "key-" + std::to_string(id);
    if (r == 5) n.key = "dup-" + std::to_string(rng() % 4);
    if (r == 6) n.key = "text-" + std::to_string(rng() % 200);
    if (r == 7) n.key = "";
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) n.labels.push_back(static_cast<uint32_t>(rng() % 5));
    if (rng() % 2 == 0) n.props = random_props(rng, 4);
    in.nodes.push_back(std::move(n));
  }
  std::shuffle(in.nodes.begin(), in.nodes.end(), rng);
  const std::vector<uint64_t> idv(ids.begin(), ids.end());
  std::set<std::tuple<uint64_t, uint32_t, uint64_t>> seen;
  while (seen.size() < n_edges) {
    // A few hubs take a large share of the edges.
    const uint64_t s = rng() % 4 == 0 ? idv[rng() % std::min<size_t>(idv.size(), 3)] : idv[rng() % idv.size()];
    const uint64_t d = idv[rng() % idv.size()];
    const uint32_t t = static_cast<uint32_t>(rng() % types);
    if (!seen.insert({s, t, d}).second) continue;
    in.edges.push_back(SnapshotEdgeRecord{s, t, d, rng() % 3 == 0 ? random_props(rng, 3) : PropMap{}});
  }
  if (out_order) {
    std::sort(in.edges.begin(), in.edges.end(), [](const SnapshotEdgeRecord& a, const SnapshotEdgeRecord& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    });
  }
  in.label_names = {{1, "Person"}, {2, ""}, {4, "Place"}};
  in.etype_names = {{1, "KNOWS"}, {3, "text-7"}};
  in.propkey_names = {{1, "name"}, {9, "vec"}};
  in.generation = seed;
  return in;
}

// The check record after the image's CRC (which the reference writer did not write)
// holds a copy of the header and the CRC of each section's table entry and stored
// bytes, and nothing but zeros follows it. It is cut off, leaving what a reader that
// knows nothing of it reads.
void take_check_record(std::vector<uint8_t>& image) {
  ASSERT_TRUE(test::has_check_record(image));
  const uint64_t at = test::check_record_position(image);
  const uint64_t size = sf::check_record_size(sf::kMaxSections);
  const std::span<const uint8_t> record = std::span<const uint8_t>(image).subspan(at, size);
  EXPECT_EQ(binary::read_u32_at(record, 4), sf::kMaxSections);
  EXPECT_TRUE(std::ranges::equal(record.subspan(sf::kCheckHead, sf::kHeaderSize),
                                 std::span<const uint8_t>(image).first(sf::kHeaderSize)));
  EXPECT_EQ(binary::read_u32_at(record, size - 4), crc32(record.first(size - 4)));
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    EXPECT_EQ(binary::read_u32_at(record, sf::kCheckHead + sf::kHeaderSize + 4 * id), test::section_checksum(image, id))
        << id;
  }
  EXPECT_TRUE(std::all_of(image.begin() + static_cast<long>(at + size), image.end(), [](uint8_t b) { return b == 0; }));
  image.resize(at);
}

// The creation time is the only field that may differ: the reference gets the new
// image's, and its CRC is computed again.
void align_created_at(std::vector<uint8_t>& reference, const std::vector<uint8_t>& image) {
  ASSERT_GE(image.size(), sf::kHeaderSize);
  binary::MutBytes ref(reference);
  binary::write_u64_at(ref, sf::kOffCreatedAt, binary::read_u64_at(binary::Bytes(image), sf::kOffCreatedAt));
  const uint64_t crc_at = reference.size() - sf::kCrcSize;
  binary::write_u32_at(ref, crc_at, crc32(std::span<const uint8_t>(reference).first(crc_at)));
}

// What may differ between a zstd image of the current writer and the reference: the
// stored form of sections longer than one frame (a point-read section one frame per
// block after the list of them, one read whole one frame per MiB without a list), hence
// the section offsets, stored lengths and the CRC. Every section decodes to the same
// bytes, and every other header byte and stored section is the same.
void expect_same_sections(const std::vector<uint8_t>& reference, const std::vector<uint8_t>& image) {
  auto ref = reader::parse_snapshot(SharedBytes::of_vector(reference), 0);
  auto img = reader::parse_snapshot(SharedBytes::of_vector(image), 0);
  ASSERT_TRUE(ref.has_value() && img.has_value());
  EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + sf::kHeaderSize, image.begin()));
  for (uint32_t id = 0; id < sf::kMaxSections; ++id) {
    const SectionEntry r = ref->section_entry(id);
    const SectionEntry e = img->section_entry(id);
    EXPECT_EQ(r.compression, e.compression) << "section " << id;
    EXPECT_EQ(r.uncompressed_length, e.uncompressed_length) << "section " << id;
    auto rb = ref->section(id).value_or(std::span<const uint8_t>{});
    auto eb = img->section(id).value_or(std::span<const uint8_t>{});
    EXPECT_TRUE(std::ranges::equal(rb, eb)) << "section " << id;
    const bool point_read = writer::is_point_read_section(id);
    const uint64_t frame_bytes = point_read ? writer::kPointReadFrameBytes : writer::kWholeReadFrameBytes;
    if (e.compression != 1 || e.uncompressed_length <= frame_bytes) {
      EXPECT_TRUE(
          std::ranges::equal(ref->image().subspan(r.offset, r.length), img->image().subspan(e.offset, e.length)))
          << "section " << id;
      continue;
    }
    // The list of frames, if any, then one frame per block; each frame decodes alone to
    // its block.
    auto frames = zstd_frames(img->image().subspan(e.offset, e.length));
    ASSERT_TRUE(frames.has_value()) << "section " << id;
    EXPECT_GT(frames->size(), 1u) << "section " << id;
    EXPECT_EQ(binary::read_u32_at(img->image(), e.offset) == sf::kFrameListMagic, point_read) << "section " << id;
    if (point_read) {
      EXPECT_EQ((*frames)[0].content_size, 0u) << "section " << id;
      frames->erase(frames->begin());
    }
    uint64_t at = 0;
    for (const ZstdFrame& f : *frames) {
      if (id != static_cast<uint32_t>(SectionId::StringBytes)) {
        EXPECT_EQ(f.content_size, std::min(frame_bytes, eb.size() - at)) << "section " << id;
      }
      auto one =
          compress::decode(CompressionType::Zstd, img->image().subspan(e.offset + f.offset, f.size), f.content_size);
      ASSERT_TRUE(one.has_value()) << "section " << id;
      EXPECT_TRUE(std::ranges::equal(*one, eb.subspan(at, f.content_size))) << "section " << id;
      at += f.content_size;
    }
    EXPECT_EQ(at, eb.size()) << "section " << id;
  }
}

struct IdentityCase {
  const char* name;
  uint64_t nodes;
  uint64_t edges;
  uint32_t code;
  int32_t level;
  uint64_t min_size;
  bool out_order = false;  // edges already in the image's out order
  uint32_t types = 4;      // edge types 0 .. types - 1
  // No edge carries properties: the edges are let go of as soon as they are placed,
  // while the node sections are still being built on another thread.
  bool no_edge_props = false;
  // No two nodes share a key (some keys are also string values), as in a database: on
  // a graph this large the keys are numbered and indexed on several threads.
  bool distinct_keys = false;
};

constexpr IdentityCase kCases[] = {
    {"empty_raw", 0, 0, 0, 0, 64},
    {"one_node_zstd", 1, 0, 1, 3, 0},
    {"small_raw", 150, 500, 0, 0, 64},
    {"small_zstd", 150, 500, 1, 3, 64},
    {"small_gzip", 150, 500, 2, 6, 16},
    {"small_deflate", 150, 500, 3, 1, 16},
    {"large_raw", 8000, 40000, 0, 0, 64},
    {"large_zstd", 8000, 40000, 1, 1, 64},
    {"large_gzip", 8000, 40000, 2, 1, 64},
    {"large_deflate", 8000, 40000, 3, 1, 4096},
    // Sections of a MiB and more are compressed on the pool's threads; the edge property
    // values, a point-read section of over 2 MiB, in runs of frames on several at once.
    {"pooled_zstd", 20000, 300000, 1, 1, 64},
    // Edges in out order: the writer keeps their order instead of sorting them.
    {"small_raw_out_order", 150, 500, 0, 0, 64, true},
    {"large_raw_out_order", 8000, 40000, 0, 0, 64, true},
    {"pooled_zstd_out_order", 20000, 300000, 1, 1, 64, true},
    // Few and many edge types.
    {"many_types_out_order", 8000, 40000, 0, 0, 64, true, 12},
    {"one_type_out_order", 8000, 40000, 0, 0, 64, true, 1},
    {"pooled_zstd_out_order_no_edge_props", 20000, 300000, 1, 1, 64, true, 4, true},
    {"pooled_raw_no_edge_props", 20000, 300000, 0, 0, 64, false, 4, true},
    {"distinct_keys_zstd", 250000, 300000, 1, 1, 64, true, 4, false, true},
};

class WriterIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(WriterIdentityTest, ImageIsByteIdenticalToThePreviousWriter) {
  const IdentityCase& c = GetParam();
  auto graph = [&c](uint64_t seed) {
    SnapshotBuildInput g = random_graph(seed, c.nodes, c.edges, c.out_order, c.types);
    if (c.no_edge_props) {
      for (auto& e : g.edges) e.props.clear();
    }
    if (c.distinct_keys) {
      for (auto& n : g.nodes) {
        if (n.key && !n.key->empty()) n.key = (n.id % 3 == 0 ? "text-" : "key-") + std::to_string(n.id);
      }
    }
    return g;
  };
  for (uint64_t seed : {11, 12}) {
    if (c.edges > 100000 && seed != 11) continue;
    SnapshotBuildInput in = graph(seed);
    in.compression = CompressionSettings{c.min_size, static_cast<CompressionType>(c.code), c.level, c.code != 0};
    auto reference = legacy_writer::build_snapshot(in);
    ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
    auto image = writer::build_snapshot(in);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    take_check_record(*image);
    align_created_at(*reference, *image);
    if (c.code == static_cast<uint32_t>(CompressionType::Zstd) && *image != *reference) {
      expect_same_sections(*reference, *image);
    } else {
      ASSERT_EQ(image->size(), reference->size()) << "seed " << seed;
      EXPECT_TRUE(*image == *reference) << "seed " << seed;
    }

    // Padded for a page write: the same bytes, then zeros to the page end.
    SnapshotBuildInput again = graph(seed);
    again.compression = in.compression;
    SnapshotRuns runs = writer::runs_of(std::move(again));
    runs.pad_to = 4096;
    SnapshotWriterScratch scratch;
    for (int round = 0; round < 2; ++round) {  // the scratch reused leaves no trace
      SnapshotRuns copy = runs;
      // The in-edges placed once the node side is done, or beside it: the same image.
      copy.in_edges_early = round == 1;
      auto padded = writer::build_snapshot_runs(copy, scratch);
      ASSERT_TRUE(padded.has_value());
      ASSERT_EQ(padded->size() % 4096, 0u);
      ASSERT_GE(padded->size(), image->size());
      take_check_record(*padded);
      align_created_at(*image, *padded);
      EXPECT_TRUE(*padded == *image) << "seed " << seed << " round " << round;
    }
  }
}

// Sections are built in memory that is not cleared first, some of it what earlier
// images used: graphs with no properties on one side or both, written right after
// graphs full of them, still come out as the reference writes them.
TEST(WriterIdentityOther, PropertyFreeGraphsAfterFullOnes) {
  const struct {
    const char* name;
    bool node_props;
    bool edge_props;
    uint32_t code;
  } cases[] = {
      {"no properties raw", false, false, 0},       {"no properties zstd", false, false, 1},
      {"edge properties only raw", false, true, 0}, {"node properties only zstd", true, false, 1},
      {"no properties gzip", false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompressionSettings settings{64, static_cast<CompressionType>(c.code), 1, c.code != 0};
    for (uint64_t seed : {21, 22}) {
      SnapshotBuildInput full = random_graph(seed + 100, 6000, 60000);
      full.compression = settings;
      ASSERT_TRUE(writer::build_snapshot(std::move(full)).has_value());
      SnapshotBuildInput in = random_graph(seed, 5000, 50000);
      for (auto& n : in.nodes) {
        if (!c.node_props) n.props.clear();
      }
      for (auto& e : in.edges) {
        if (!c.edge_props) e.props.clear();
      }
      in.compression = settings;
      auto reference = legacy_writer::build_snapshot(in);
      ASSERT_TRUE(reference.has_value());
      auto image = writer::build_snapshot(std::move(in));
      ASSERT_TRUE(image.has_value());
      take_check_record(*image);
      align_created_at(*reference, *image);
      if (c.code == static_cast<uint32_t>(CompressionType::Zstd) && *image != *reference) {
        expect_same_sections(*reference, *image);
      } else {
        EXPECT_TRUE(*image == *reference) << "seed " << seed;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, WriterIdentityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
