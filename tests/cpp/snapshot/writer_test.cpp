/*
 * Builds snapshot images from small graphs, parses them back and compares query answers and raw
 * section contents with literal values. Graph tests go through build_and_parse, or call
 * writer::build_snapshot directly when they need the image's own bytes or expect a refusal. The
 * later tests drive parts of the writer alone: section compression, value slot encoding and the
 * string table whose ids those slots hold. Queries name a node by its phys, the rank of its id in
 * ascending order, and an edge by its position in out order, so the expected numbers follow from
 * those two sorts and not from input order.
 */
#include <gtest/gtest.h>

#include <random>

#include <zstd.h>

#include "core/snapshot/writer.h"
#include "image_util.h"
#include "platform/system.h"

namespace zentoq {
namespace {

using namespace zentoq::test;

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void; an
// exception that escapes fails the test that called. The input is consumed, so a test that
// compares with it later has to copy what it needs first.
Snapshot build_and_parse(SnapshotBuildInput in) {
  auto img = writer::build_snapshot(std::move(in));
  if (!img) throw std::runtime_error(img.error().to_string());
  auto s = parse(std::move(*img));
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

// Gives nullopt when section() has nothing for the id, which keeps a missing section distinct from
// an unexpected value. One to three bytes left over at the end are ignored, so a length that is
// not a multiple of four does not show here.
std::optional<std::vector<uint32_t>> u32_view(const Snapshot& s, SectionId id) {
  auto b = s.section(id);
  if (!b) return std::nullopt;
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= b->size(); i += 4) out.push_back(binary::read_u32_at(*b, i));
  return out;
}

// The record is filled by position: id, key, labels, props. In the calls below an empty pair of
// braces in the key's place means no key at all, which is not the same as a key with empty text.
SnapshotNodeRecord node(uint64_t id, std::optional<std::string> key = std::nullopt, std::vector<uint32_t> labels = {},
                        std::map<uint32_t, PropertyValue> props = {}) {
  return SnapshotNodeRecord{id, std::move(key), std::move(labels), std::move(props)};
}

// The ends are node ids, not phys numbers, and the type stands between them, as in the arrow of
// the writer's error texts.
SnapshotEdgeRecord edge(uint64_t src, uint32_t etype, uint64_t dst, std::map<uint32_t, PropertyValue> props = {}) {
  return SnapshotEdgeRecord{src, etype, dst, std::move(props)};
}

using U32s = std::vector<uint32_t>;

// With no nodes, an offsets section still holds its closing entry, a single 0. The string table
// still holds the empty text as string 0, so StringOffsets has two entries, and the key index
// keeps its smallest size of 16 buckets plus the closing entry.
TEST(WriterTest, EmptyGraphStillMakesAValidImage) {
  SnapshotBuildInput in;
  in.generation = 77;
  // Read before the build: the creation time is checked to lie between this reading and one taken
  // after parsing.
  const uint64_t before = platform::unix_time_ns();
  auto img = writer::build_snapshot(std::move(in));
  ASSERT_TRUE(img);
  auto parsed = parse(*img);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const Snapshot& s = *parsed;
  EXPECT_EQ(s.version(), 4u);
  EXPECT_EQ(s.min_reader_version(), 4u);
  EXPECT_EQ(s.flags(), 0x15u);
  EXPECT_EQ(s.generation(), 77u);
  EXPECT_GE(s.created_at_ns(), before);
  EXPECT_LE(s.created_at_ns(), platform::unix_time_ns());
  EXPECT_EQ(s.node_count(), 0u);
  EXPECT_EQ(s.edge_count(), 0u);
  EXPECT_EQ(s.max_node_id(), 0u);
  EXPECT_EQ(s.string_count(), 1u);

  // nullopt marks sections that section() does not hand out for this image. NodeIdToPhys runs from
  // id 0 to the highest id inclusive, so even here it has one entry, and 0xFFFFFFFF in it means
  // that no node has that id.
  const std::pair<SectionId, std::optional<U32s>> expected[] = {
      {SectionId::PhysToNodeId, std::nullopt},  {SectionId::NodeIdToPhys, U32s{0xFFFFFFFF}},
      {SectionId::OutOffsets, U32s{0}},         {SectionId::OutDst, std::nullopt},
      {SectionId::InOffsets, U32s{0}},          {SectionId::InOutIndex, std::nullopt},
      {SectionId::StringOffsets, U32s{0, 0}},   {SectionId::StringBytes, std::nullopt},
      {SectionId::LabelNames, U32s{0}},         {SectionId::EtypeNames, U32s{0}},
      {SectionId::PropkeyNames, U32s{0}},       {SectionId::NodeKeys, std::nullopt},
      {SectionId::KeyIndex, std::nullopt},      {SectionId::KeyBuckets, U32s(17, 0)},
      {SectionId::NodePropOffsets, U32s{0}},    {SectionId::EdgePropOffsets, U32s{0}},
      {SectionId::NodeLabelOffsets, U32s{0}},   {SectionId::NodeLabelIds, std::nullopt},
      {SectionId::VectorOffsets, std::nullopt},
  };
  for (const auto& [id, want] : expected) EXPECT_EQ(u32_view(s, id), want) << static_cast<int>(id);
  // The first section is placed at 832 even when empty; 25-28 are not collected.
  EXPECT_EQ(entry_offset(*img, 0), 832u);
  // Section 0 has no bytes, so section 1 starts at the same offset.
  EXPECT_EQ(entry_offset(*img, 1), 832u);
  // A table entry is 24 bytes and the table starts at byte 88, so entry 25 starts at 688. Its
  // offset is zero too, unlike the empty sections 0 and 1, which do get one.
  for (uint32_t id = 25; id < 29; ++id) {
    for (uint64_t b = 0; b < 24; ++b) EXPECT_EQ((*img)[88 + 24 * id + b], 0) << id;
  }
}

// Phys numbers come from sorting by id: node 2 becomes phys 0 and node 5 phys 1, although 5 was
// given first.
TEST(WriterTest, PhysFollowsNodeIdOrder) {
  SnapshotBuildInput in;
  in.nodes = {node(5), node(2)};
  Snapshot s = build_and_parse(std::move(in));
  // Six entries for ids 0 to 5, with the marker 0xFFFFFFFF in the gaps 0, 1, 3 and 4.
  EXPECT_EQ(u32_view(s, SectionId::NodeIdToPhys), (U32s{0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1}));
  EXPECT_EQ(s.node_id_at(0), 2u);
  EXPECT_EQ(s.node_id_at(1), 5u);
  EXPECT_FALSE(s.node_id_at(2));
  EXPECT_EQ(s.phys_of_node(5), 1u);
  // Three ways to miss: 3 is a gap inside the table, 6 is one past its end, and UINT64_MAX would
  // wrap to 0 in a bounds check that adds one to the id.
  EXPECT_FALSE(s.phys_of_node(3));
  EXPECT_FALSE(s.phys_of_node(6));
  EXPECT_FALSE(s.phys_of_node(UINT64_MAX));
  EXPECT_EQ(s.max_node_id(), 5u);
}

// Keeps the iterator's order, since the tests compare the runs as sequences. Each pair is the edge
// type and the phys of the node at the other end.
std::vector<std::pair<uint32_t, uint32_t>> drain(SnapshotEdgeIter it) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  while (auto n = it.next()) out.emplace_back(n->etype, n->phys);
  return out;
}

// Each node's out run is sorted by type and then destination phys, its in run by type and then
// source phys. The edges below are given in neither order.
TEST(WriterTest, AdjacencyRunsAreSortedAndCrossIndexed) {
  // a = 10 (phys 0), b = 20 (phys 1), c = 30 (phys 2)
  SnapshotBuildInput in;
  in.nodes = {node(30), node(10), node(20)};
  in.edges = {edge(10, 2, 20), edge(10, 1, 30), edge(10, 1, 20), edge(30, 1, 20)};
  Snapshot s = build_and_parse(std::move(in));
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  // Node 10 was given type 2 to 20, type 1 to 30 and type 1 to 20; sorted, these are (1,1), (1,2)
  // and (2,1).
  EXPECT_EQ(drain(s.out_edges(0)), (P{{1, 1}, {1, 2}, {2, 1}}));
  EXPECT_EQ(drain(s.out_edges(1)), P{});
  EXPECT_EQ(drain(s.out_edges(2)), (P{{1, 1}}));
  EXPECT_EQ(drain(s.in_edges(1)), (P{{1, 0}, {1, 2}, {2, 0}}));
  EXPECT_EQ(drain(s.in_edges(2)), (P{{1, 0}}));
  EXPECT_EQ(s.edge_count(), 4u);

  // InOutIndex names the out-edge position of the same edge.
  auto in_src = *u32_view(s, SectionId::InSrc);
  auto in_type = *u32_view(s, SectionId::InEtype);
  auto in_out = *u32_view(s, SectionId::InOutIndex);
  auto out_dst = *u32_view(s, SectionId::OutDst);
  auto out_type = *u32_view(s, SectionId::OutEtype);
  auto in_off = *u32_view(s, SectionId::InOffsets);
  // Stops here on a wrong count, because the loops below index with these values.
  ASSERT_EQ(in_out.size(), 4u);
  for (uint32_t dst = 0; dst < 3; ++dst) {
    // in_off[dst] to in_off[dst + 1] bounds the in-edges of dst. The out positions are 0: 0-1->1,
    // 1: 0-1->2, 2: 0-2->1 and 3: 2-1->1 in phys numbers, so the in run of phys 1 maps to 0, 3, 2
    // and that of phys 2 to 1.
    for (uint32_t k = in_off[dst]; k < in_off[dst + 1]; ++k) {
      EXPECT_EQ(out_dst[in_out[k]], dst);
      EXPECT_EQ(out_type[in_out[k]], in_type[k]);
      EXPECT_EQ(s.has_edge(in_src[k], in_type[k], dst), in_out[k]);
    }
  }
}

// A position counts edges over the whole image, not within the source's run: phys 0 takes 0 to 2,
// phys 1 has none, and the edge of phys 2 is at 3.
TEST(WriterTest, HasEdgeGivesTheOutEdgePosition) {
  SnapshotBuildInput in;
  in.nodes = {node(1), node(2), node(3)};
  in.edges = {edge(1, 2, 2, {{4, PropertyValue::of_int(42)}}), edge(1, 1, 3), edge(1, 1, 2), edge(3, 7, 1)};
  Snapshot s = build_and_parse(std::move(in));
  // The fields are source, destination, type, while has_edge takes the type second. Position 0 is
  // a hit, so a result must be tested for presence and not for being nonzero. Among the misses,
  // source 9 is past the last node, and destination 2^32 + 1 would match phys 1 if it were cut to
  // 32 bits.
  const struct {
    uint64_t src, dst;
    uint32_t etype;
    std::optional<uint32_t> position;
  } cases[] = {
      {0, 1, 1, 0},
      {0, 2, 1, 1},
      {0, 1, 2, 2},
      {2, 0, 7, 3},
      {0, 2, 2, std::nullopt},
      {0, 0, 1, std::nullopt},
      {1, 0, 2, std::nullopt},
      {2, 0, 6, std::nullopt},
      {0, 1, 0, std::nullopt},
      {9, 1, 1, std::nullopt},
      {0, 1ull << 32 | 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src << " " << c.etype << " " << c.dst);
    EXPECT_EQ(s.has_edge(c.src, c.etype, c.dst), c.position);
    EXPECT_EQ(s.edge_exists(c.src, c.etype, c.dst), c.position.has_value());
  }
  // Properties are looked up by out position. The edge carrying 42 was given first but sorts to
  // position 2, so its properties have to move with it.
  auto props = s.edge_props(*s.has_edge(0, 2, 1));
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, (Snapshot::PropertyMap{{4, PropertyValue::of_int(42)}}));
  // An edge without properties reads as an empty map, not as a missing result.
  EXPECT_EQ(s.edge_props(0), Snapshot::PropertyMap{});
}

// The expected sizes follow max(16, 2 * keyed) buckets plus one closing entry: 8 keys give 16 + 1
// = 17, 9 give 18 + 1 = 19, and 20 give 40 + 1 = 41.
TEST(WriterTest, KeyBucketCountFollowsKeyedNodes) {
  const std::pair<int, size_t> cases[] = {{0, 17}, {1, 17}, {8, 17}, {9, 19}, {20, 41}};
  for (const auto& [keyed, entries] : cases) {
    SnapshotBuildInput in;
    // The last three nodes have no key and must not add to the bucket count.
    for (int i = 0; i < keyed + 3; ++i) {
      in.nodes.push_back(node(i + 1, i < keyed ? std::optional<std::string>("k" + std::to_string(i)) : std::nullopt));
    }
    Snapshot s = build_and_parse(std::move(in));
    auto buckets = *u32_view(s, SectionId::KeyBuckets);
    EXPECT_EQ(buckets.size(), entries) << keyed;
    // Entries are running totals of keys, so they never decrease and the closing one equals the
    // number of keyed nodes.
    EXPECT_EQ(buckets.back(), static_cast<uint32_t>(keyed));
    EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
    // The lookup answers with the node id, i + 1, and not with the phys, which would be i.
    for (int i = 0; i < keyed; ++i) EXPECT_EQ(s.lookup_key("k" + std::to_string(i)), uint64_t(i + 1));
    EXPECT_FALSE(s.lookup_key("k" + std::to_string(keyed)));
  }
}

// Labels are a set to the reader: {3, 1, 3} comes back as {1, 3}. A node without labels gives an
// empty list, while phys 3, one past the last node, gives no result.
TEST(WriterTest, LabelsAreSortedWithoutDuplicates) {
  SnapshotBuildInput in;
  in.nodes = {node(1, {}, {3, 1, 3}), node(2), node(3, {}, {7, 7})};
  Snapshot s = build_and_parse(std::move(in));
  EXPECT_EQ(s.node_labels(0), (U32s{1, 3}));
  EXPECT_EQ(s.node_labels(1), U32s{});
  EXPECT_EQ(s.node_labels(2), (U32s{7}));
  EXPECT_FALSE(s.node_labels(3));
}

TEST(WriterTest, OneStringIdForATextUsedAsKeyAndAsValue) {
  SnapshotBuildInput in;
  in.nodes = {node(1, "shared", {}, {{1, PropertyValue::of_string("shared")}}),
              node(2, {}, {}, {{1, PropertyValue::of_string("shared")}, {2, PropertyValue::of_string("")}})};
  in.edges = {edge(1, 1, 2, {{1, PropertyValue::of_string("shared")}})};
  Snapshot s = build_and_parse(std::move(in));
  // String 0 is the empty text and string 1 is "shared", however often it is used as key or value.
  EXPECT_EQ(s.string_count(), 2u);
  // Node 2 has no key and stores 0.
  EXPECT_EQ(u32_view(s, SectionId::NodeKeys), (U32s{1, 0}));
  auto values = s.section(SectionId::NodePropValues);
  ASSERT_TRUE(values);
  // A value slot takes 16 bytes with its payload in the last 8. Node 1's slot starts at 0 and node
  // 2's at 16 and 32, so the payloads are at 8, 24 and 40.
  EXPECT_EQ(binary::read_u64_at(*values, 8), 1u);
  EXPECT_EQ(binary::read_u64_at(*values, 24), 1u);
  // The empty text is string 0 and reads back as an empty string value.
  EXPECT_EQ(binary::read_u64_at(*values, 40), 0u);
  EXPECT_EQ(s.node_props(1),
            (Snapshot::PropertyMap{{1, PropertyValue::of_string("shared")}, {2, PropertyValue::of_string("")}}));
}

// The graph puts something into each section listed in the order below. Sections 23 and 24 are
// placed between 14 and 15, so placement does not follow section ids.
TEST(WriterTest, SectionsAreLaidOutInPlacementOrder) {
  SnapshotBuildInput in;
  in.nodes = {node(1, "a", {1}, {{1, PropertyValue::of_vector({1.5f})}}), node(2, "b", {2})};
  in.edges = {edge(1, 1, 2, {{2, PropertyValue::of_int(3)}})};
  in.label_names = {{1, "L"}};
  in.etype_names = {{1, "E"}};
  in.propkey_names = {{1, "P"}};
  auto img = writer::build_snapshot(std::move(in));
  ASSERT_TRUE(img);
  const uint32_t order[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                            14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26};
  // The table of 29 entries of 24 bytes after the first 88 bytes ends at 88 + 696 = 784; the next
  // multiple of 64 is 832.
  uint64_t expect_at = 832;
  for (uint32_t id : order) {
    SCOPED_TRACE(id);
    // An empty section would share its offset with the next one and leave their order untested.
    ASSERT_GT(entry_length(*img, id), 0u);
    EXPECT_EQ(entry_offset(*img, id), expect_at);
    // The end of the last section is rounded up as well, so the image's CRC starts on a multiple
    // of 64.
    expect_at = binary::align_up(expect_at + entry_length(*img, id), 64);
  }
  // The CRC, then the check record.
  EXPECT_EQ(img->size(), expect_at + 4 + snapshot_format::check_record_size(29));
  EXPECT_EQ(entry_length(*img, 27), 0u);
  EXPECT_EQ(entry_length(*img, 28), 0u);
  auto s = parse(*img);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flags(), 0x37u);
}

// A name table's count is its highest id, not the number of names: labels 2 and 7 give a count of
// 7.
TEST(WriterTest, NameTablesFollowTheHighestIdAndKeepGapsAndEmptyNames) {
  SnapshotBuildInput in;
  in.label_names = {{2, "two"}, {7, "seven"}};
  in.etype_names = {{1, ""}, {3, "x"}, {4, ""}};
  in.propkey_names = {{1, "x"}};
  // Copied now because the input is moved into the writer below.
  const auto labels = in.label_names;
  const auto etypes = in.etype_names;
  const auto propkeys = in.propkey_names;
  Snapshot s = build_and_parse(std::move(in));
  EXPECT_EQ(s.label_count(), 7u);
  EXPECT_EQ(s.etype_count(), 4u);
  EXPECT_EQ(s.propkey_count(), 1u);

  // Entry i holds the string id of name i, and 0 means id i has no name. That is why an empty name
  // needs a nonzero string id: etypes 1 and 4 must come back as present with empty text, and etype
  // 2 must not come back at all.
  auto read_names = [&](SectionId id, uint64_t count) {
    std::map<uint32_t, std::string> names;
    auto entries = *u32_view(s, id);
    EXPECT_EQ(entries.size(), count + 1);
    EXPECT_EQ(entries[0], 0u);
    for (uint32_t i = 1; i <= count; ++i) {
      if (entries[i] != 0) names[i] = std::string(*s.string(entries[i]));
    }
    return names;
  };
  EXPECT_EQ(read_names(SectionId::LabelNames, s.label_count()), labels);
  EXPECT_EQ(read_names(SectionId::EtypeNames, s.etype_count()), etypes);
  EXPECT_EQ(read_names(SectionId::PropkeyNames, s.propkey_count()), propkeys);
  // Both empty names share one entry; "x" is interned once.
  auto e = *u32_view(s, SectionId::EtypeNames);
  EXPECT_EQ(e[1], e[4]);
  EXPECT_EQ(e[3], (*u32_view(s, SectionId::PropkeyNames))[1]);
}

// The writer returns an Internal error naming the offending id or edge. Node ids must fit in 32
// bits, and both ends of an edge must be nodes of the graph.
TEST(WriterTest, GraphsTheFormatCannotHoldAreRefused) {
  const struct {
    const char* name;
    std::function<void(SnapshotBuildInput&)> fill;
    std::string text;
  } cases[] = {
      {"node id 2^32", [](auto& in) { in.nodes = {node(1), node(1ull << 32)}; },
       "Internal error: snapshot cannot hold node id 4294967296 (the limit is 4294967295)"},
      {"node id 2^64-1", [](auto& in) { in.nodes = {node(UINT64_MAX)}; },
       "Internal error: snapshot cannot hold node id 18446744073709551615 (the limit is 4294967295)"},
      {"edge to a missing node",
       [](auto& in) {
         in.nodes = {node(1)};
         in.edges = {edge(1, 3, 9)};
       },
       "Internal error: snapshot edge 1 -[3]-> 9 names a node that is not in it"},
      {"edge to an id between nodes",
       [](auto& in) {
         // 3 lies below the highest id, so a range check alone would let it through; its place in
         // the id table holds no node. The sound edge before it must not hide the bad one.
         in.nodes = {node(5), node(1)};
         in.edges = {edge(1, 2, 5), edge(5, 2, 3)};
       },
       "Internal error: snapshot edge 5 -[2]-> 3 names a node that is not in it"},
      // 2^32 + 1 and 2^32 + 5 must not be taken for nodes 1 and 5.
      {"edge to an id past 2^32 - 1",
       [](auto& in) {
         in.nodes = {node(1), node(5)};
         in.edges = {edge(1, 2, 5), edge(5, 2, (1ull << 32) + 1)};
       },
       "Internal error: snapshot edge 5 -[2]-> 4294967297 names a node that is not in it"},
      {"edge from an id past 2^32 - 1",
       [](auto& in) {
         in.nodes = {node(1), node(5)};
         in.edges = {edge((1ull << 32) + 5, 2, 1), edge(1, 2, 5)};
       },
       "Internal error: snapshot edge 4294967301 -[2]-> 1 names a node that is not in it"},
      {"missing end before a wide one",
       [](auto& in) {
         // Both edges are bad, and the first one is reported although the second has the wider id.
         in.nodes = {node(1), node(5)};
         in.edges = {edge(1, 2, 7), edge(5, 2, UINT64_MAX)};
       },
       "Internal error: snapshot edge 1 -[2]-> 7 names a node that is not in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotBuildInput in;
    c.fill(in);
    auto r = writer::build_snapshot(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbErrorKind::Internal);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// A recorded 0 therefore means either an empty section or one too long for the field. UINT32_MAX
// itself still fits.
TEST(WriterTest, RawLengthRecordedOnlyWhenItFitsU32) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 0}, {63, 63}, {UINT32_MAX, UINT32_MAX}, {1ull << 32, 0}, {1ull << 40, 0}};
  for (const auto& [size, recorded] : cases) EXPECT_EQ(writer::raw_uncompressed_length(size), recorded) << size;
}

// The seed is fixed and mt19937's sequence is set by the C++ standard, so the bytes are the same
// on each run.
std::vector<uint8_t> noise(size_t n) {
  std::mt19937 rng(9);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Code 0 means stored raw. A section stays raw when compression is off, when its size is below the
// minimum (64 is not below 64), when its type is unknown, when the encoded form is not shorter, or
// when it is section 27 or 28. Gzip and deflate levels beyond zlib's range still compress instead
// of failing.
TEST(WriterTest, CompressSectionKeepsOnlyWhatPays) {
  // Puts the arguments in reading order; the settings themselves start with the minimum size.
  auto cs = [](bool enabled, CompressionType type, int32_t level, uint64_t min_size) {
    return CompressionSettings{min_size, type, level, enabled};
  };
  const struct {
    const char* name;
    CompressionSettings settings;
    uint32_t section;
    std::vector<uint8_t> raw;
    uint32_t code;
  } cases[] = {
      {"63 bytes under min 64", cs(true, CompressionType::Zstd, 3, 64), 3, std::vector<uint8_t>(63, 0), 0},
      {"64 bytes at min 64", cs(true, CompressionType::Zstd, 3, 64), 3, std::vector<uint8_t>(64, 0), 1},
      {"disabled", cs(false, CompressionType::Zstd, 3, 0), 3, std::vector<uint8_t>(4096, 0), 0},
      {"type none", cs(true, CompressionType::None, 3, 0), 3, std::vector<uint8_t>(4096, 0), 0},
      {"gzip of noise is longer", cs(true, CompressionType::Gzip, 6, 0), 3, noise(100), 0},
      {"gzip level clamped", cs(true, CompressionType::Gzip, 42, 0), 3, std::vector<uint8_t>(4096, 7), 2},
      {"deflate level clamped", cs(true, CompressionType::Deflate, 100, 0), 3, std::vector<uint8_t>(4096, 7), 3},
      {"zstd negative level", cs(true, CompressionType::Zstd, -3, 0), 3, std::vector<uint8_t>(4096, 7), 1},
      {"zstd level 22", cs(true, CompressionType::Zstd, 22, 0), 3, std::vector<uint8_t>(4096, 7), 1},
      {"unknown type", cs(true, static_cast<CompressionType>(9), 3, 0), 3, std::vector<uint8_t>(4096, 7), 0},
      {"vector store index", cs(true, CompressionType::Zstd, 3, 0), 27, std::vector<uint8_t>(4096, 0), 0},
      {"vector store blob", cs(true, CompressionType::Zstd, 3, 0), 28, std::vector<uint8_t>(4096, 0), 0},
      {"empty", cs(true, CompressionType::Zstd, 3, 0), 3, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredSection out = writer::compress_section(c.settings, c.section, c.raw);
    EXPECT_EQ(out.compression, c.code);
    // The raw length is recorded even for a section stored raw.
    EXPECT_EQ(out.uncompressed_length, c.raw.size());
    if (c.code == 0) {
      EXPECT_EQ(out.bytes, c.raw);
    } else {
      EXPECT_LT(out.bytes.size(), c.raw.size());
      auto back = reader::decompress_section(c.code, out.bytes, out.uncompressed_length);
      ASSERT_TRUE(back);
      EXPECT_EQ(std::vector<uint8_t>(back->bytes().begin(), back->bytes().end()), c.raw);
    }
  }
}

// One zstd frame of `raw` as the library's one-shot call encodes it at `level`.
std::vector<uint8_t> one_shot_frame(std::span<const uint8_t> raw, int level) {
  // ZSTD_compressBound gives a buffer large enough for the worst case, so the call cannot run out
  // of room. Its result is either the frame's size or an error code, hence the check before the
  // size is used.
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A compressed section is byte for byte what encoding each piece alone gives: the list
// of frames (stored and decoded ends), then every piece as one frame; one piece has no
// list. Images written before keep their bytes whatever buffers the writer encodes into.
TEST(WriterTest, CompressedFramesAreThoseOfEachPieceAlone) {
  std::vector<uint8_t> counting(100000);
  // Starts 0, 1, 2, 0, 8, 9, 7, 8 and repeats every 3072 bytes once cut to a byte, so it
  // compresses well without being constant.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i / 4 * 7 + i % 3);
  std::vector<uint8_t> mixed = noise(50000);
  // 50000 bytes of noise followed by 100000 fives: frames that barely shrink and frames that
  // shrink to almost nothing in one section, with a total still shorter than the raw bytes.
  mixed.resize(150000, 5);
  const uint64_t k = writer::kPointReadFrameBytes;
  const auto id = static_cast<uint32_t>(SectionId::NodePropValues);  // a point-read section
  // The ends are running positions in the raw bytes, not piece lengths, and the last one is the
  // full size. {1, k + 5, 3k, 3k + 1, size} makes pieces of 1, k + 4, 2k - 5 and 1 bytes, then the
  // rest.
  const struct {
    const char* name;
    std::vector<uint8_t> raw;
    std::vector<uint64_t> ends;  // empty: one frame
    int level;
  } cases[] = {
      {"one frame", counting, {}, 3},
      {"one frame of mixed bytes", mixed, {}, 1},
      {"fixed blocks", counting, writer::section_frame_ends(id, counting.size()), 3},
      {"fixed blocks of mixed bytes", mixed, writer::section_frame_ends(id, mixed.size()), 3},
      {"uneven pieces", counting, {1, k + 5, 3 * k, 3 * k + 1, counting.size()}, 3},
      {"last piece of one byte", mixed, {mixed.size() - 1, mixed.size()}, 7},
      {"zeros in many blocks", std::vector<uint8_t>(40 * k, 0), writer::section_frame_ends(id, 40 * k), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected;
    if (c.ends.size() <= 1) {
      expected = one_shot_frame(c.raw, c.level);
    } else {
      binary::put_u32(expected, sf::kFrameListMagic);
      // Counts the bytes after this field: the 4 bytes of the piece count plus the entries. Two
      // pieces with 8-byte entries give 4 + 16 = 20.
      binary::put_u32(expected, static_cast<uint32_t>(4 + sf::kFrameListEntry * c.ends.size()));
      binary::put_u32(expected, static_cast<uint32_t>(c.ends.size()));
      const size_t list_at = expected.size();
      // The entries are reserved first and filled in as the frames are appended, since a frame's
      // stored end is known only after it is encoded.
      expected.resize(list_at + sf::kFrameListEntry * c.ends.size());
      uint64_t start = 0;
      for (size_t i = 0; i < c.ends.size(); ++i) {
        auto frame = one_shot_frame(std::span(c.raw).subspan(start, c.ends[i] - start), c.level);
        expected.insert(expected.end(), frame.begin(), frame.end());
        // The stored end is measured from the start of the section, so it includes the list
        // itself, while the decoded end beside it is measured in the raw bytes. The pointer is
        // taken anew on each pass because the insert above may have moved the buffer.
        binary::store_le<uint32_t>(expected.data() + list_at + 8 * i, static_cast<uint32_t>(expected.size()));
        binary::store_le<uint32_t>(expected.data() + list_at + 8 * i + 4, static_cast<uint32_t>(c.ends[i]));
        start = c.ends[i];
      }
    }
    // Otherwise the writer would store the section raw and there would be no frames to compare.
    ASSERT_LT(expected.size(), c.raw.size());
    const CompressionSettings zstd{64, CompressionType::Zstd, c.level, true};
    // A named variable, because the span for the single-piece case points at it during the call.
    const uint64_t whole = c.raw.size();
    StoredSection out = writer::compress_section_frames(
        zstd, id, c.raw, c.ends.empty() ? std::span<const uint64_t>(&whole, 1) : std::span<const uint64_t>(c.ends));
    EXPECT_EQ(out.compression, 1u);
    EXPECT_EQ(out.uncompressed_length, c.raw.size());
    EXPECT_TRUE(out.spans.empty());
    EXPECT_TRUE(out.bytes == expected);
  }
}

// The payload is the value's own bits for bools, ints and floats, a string id for texts and an
// index into the vector list for vectors. Negative zero keeps its sign bit.
TEST(WriterTest, EncodeValueSlotPayloads) {
  StringTable strings;
  // Encoding looks texts up without adding them, so they must be interned first: a text that was
  // not gets payload 0, the same as the empty text.
  const uint32_t hello = strings.intern("hello");
  VectorValues vectors;
  const struct {
    PropertyValue value;
    uint8_t tag;
    uint64_t payload;
  } cases[] = {
      {PropertyValue::null(), 0, 0},
      {PropertyValue::of_bool(true), 1, 1},
      {PropertyValue::of_bool(false), 1, 0},
      {PropertyValue::of_int(-2), 2, 0xFFFFFFFFFFFFFFFEull},
      {PropertyValue::of_float(1.0), 3, 0x3FF0000000000000ull},
      {PropertyValue::of_float(-0.0), 3, 0x8000000000000000ull},
      {PropertyValue::of_string("hello"), 4, hello},
      {PropertyValue::of_string("never interned"), 4, 0},
      {PropertyValue::of_vector({1.0f, 2.0f}), 5, 0},
      {PropertyValue::of_vector({}), 5, 1},
      {PropertyValue::of_vector({3.0f}), 5, 2},
  };
  // One vector list is shared by all the cases, so their order decides the payloads 0, 1 and 2.
  for (const auto& c : cases) {
    ValueSlot slot = writer::encode_value_slot(c.value, strings, vectors);
    EXPECT_EQ(slot.tag, c.tag);
    EXPECT_EQ(slot.payload, c.payload);
  }
  // Offsets are in bytes: two floats end at 8, the empty vector adds nothing and ends at 8 too,
  // and one more float ends at 12.
  EXPECT_EQ(vectors.offsets, (std::vector<uint64_t>{0, 8, 8, 12}));
  EXPECT_EQ(vectors.data.size(), 12u);
}

// An empty name gets an id of its own on first use, here 2, and the same id again later. As a
// plain text, "" stays string 0, and find answers 0 for it as well.
TEST(WriterTest, StringTableInternsOnceAndGivesEmptyNamesTheirOwnEntry) {
  StringTable t;
  EXPECT_EQ(t.intern(""), 0u);
  EXPECT_EQ(t.intern("a"), 1u);
  EXPECT_EQ(t.intern_name(""), 2u);
  EXPECT_EQ(t.intern("b"), 3u);
  EXPECT_EQ(t.intern("a"), 1u);
  EXPECT_EQ(t.intern_name("a"), 1u);
  EXPECT_EQ(t.intern_name(""), 2u);
  EXPECT_EQ(t.find("b"), 3u);
  EXPECT_EQ(t.find(""), 0u);
  EXPECT_FALSE(t.find("c"));
  EXPECT_EQ(t.size(), 4u);
  // One end per id: the empty text at 0, "a" at 1, the empty name still at 1, "b" at 2.
  EXPECT_TRUE(std::ranges::equal(t.ends(), std::vector<uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(t.bytes(), "ab");
}

// A borrowing table gives the same ids and offsets as a copying one, and its texts back
// end to end: texts lying end to end in memory as one span, short ones apart copied
// together, long ones apart each as a span of their own, empty ones as nothing.
TEST(WriterTest, BorrowingStringTableGathersItsTextsIntoFewSpans) {
  // The four parts start at 0, 600, 1300 and 1302, which are the cuts used in the cases. The
  // borrowing table refers to these bytes, so they have to outlive it.
  const std::string held = std::string(600, 'a') + std::string(700, 'b') + "cc" + std::string(800, 'd');
  const std::string_view v(held);
  const std::string apart_long(900, 'e'), apart_short = "fff", other_short = "gg";
  const struct {
    const char* name;
    std::vector<std::string_view> texts;
    size_t spans;
    size_t copied;
  } cases[] = {
      {"nothing", {}, 0, 0},
      {"one run in memory order", {v.substr(0, 600), v.substr(600, 700), v.substr(1300, 2), v.substr(1302)}, 1, 0},
      {"short texts apart are copied together", {apart_short, other_short, ""}, 1, 5},
      {"long texts apart keep their own spans", {apart_long, v.substr(600, 700), v.substr(0, 600)}, 3, 0},
      {"a short text continuing a run joins it", {v.substr(0, 1300), v.substr(1300, 2), apart_short}, 2, 3},
      {"duplicates once", {apart_long, apart_short, std::string_view(apart_long), apart_short}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringTable copying;
    StringTable borrowing{StringTable::Borrowing{}};
    for (std::string_view t : c.texts) EXPECT_EQ(borrowing.intern(t), copying.intern(t));
    EXPECT_TRUE(std::ranges::equal(borrowing.ends(), copying.ends()));
    EXPECT_EQ(borrowing.byte_size(), copying.byte_size());
    // Receives the short texts that are copied together. The spans may point into it, so it must
    // stay alive and unchanged while they are read.
    std::vector<uint8_t> copies;
    const auto spans = borrowing.gather(copies);
    std::string joined;
    for (auto s : spans) joined.append(reinterpret_cast<const char*>(s.data()), s.size());
    EXPECT_EQ(joined, copying.bytes());
    EXPECT_EQ(spans.size(), c.spans);
    EXPECT_EQ(copies.size(), c.copied);
    const std::vector<uint8_t> taken = borrowing.take_bytes();
    EXPECT_EQ(std::string(taken.begin(), taken.end()), copying.bytes());
    // With the lookups given back, the table still answers its size and offsets.
    borrowing.drop_lookups();
    EXPECT_EQ(borrowing.size(), copying.size());
    EXPECT_EQ(borrowing.byte_size(), copying.byte_size());
    EXPECT_TRUE(std::ranges::equal(borrowing.ends(), copying.ends()));
  }
}

// Texts known to be distinct, numbered and indexed on several threads, get the ids and
// offsets interning them one by one gives: a text equal to one already in the table
// takes its id, empty ones 0, and later lookups find every text. Two equal texts among
// them make it refuse and leave the table as it was, so that interning one by one after
// it gives the one-by-one result.
TEST(WriterTest, DistinctTextsInternedInParallelAsOneByOne) {
  // "knows" and "k7" can turn up again among the keys, which must then take the ids given here.
  const std::vector<std::string> names = {"Person", "", "knows", "k7"};
  auto texts = [](uint64_t n, bool repeat) {
    std::vector<std::string> t(n);
    // 7919 is prime and divides neither 10 nor 300000, so i * 7919 % n hits each number below n
    // once and the texts differ. Empty texts recur in the large case and do not count as equal
    // ones.
    for (uint64_t i = 0; i < n; ++i) t[i] = i % 97 == 5 ? "" : fmt::format("k{}", i * 7919 % n);
    t[n / 2] = "knows";
    if (repeat) t[n - 3] = t[1];
    return t;
  };
  for (const bool repeat : {false, true}) {
    for (const uint64_t n : {uint64_t{10}, uint64_t{300'000}}) {
      SCOPED_TRACE(fmt::format("{} texts{}", n, repeat ? ", two equal" : ""));
      const std::vector<std::string> keys = texts(n, repeat);
      StringTable one{StringTable::Borrowing{}}, many{StringTable::Borrowing{}};
      for (const auto& name : names) EXPECT_EQ(many.intern_name(name), one.intern_name(name));
      // Filled with 99 so that a slot left unwritten does not pass for the 0 of an empty text.
      std::vector<uint32_t> want(n), got(n, 99);
      for (uint64_t i = 0; i < n; ++i) want[i] = one.intern(keys[i]);
      const bool parallel = many.intern_distinct(n, [&](uint64_t i) { return std::string_view(keys[i]); }, got, 4);
      EXPECT_EQ(parallel, !repeat);
      if (!parallel) {
        // The refusal must undo any partial work: just the four names and string 0 remain, and no
        // key can be found.
        EXPECT_EQ(many.size(), names.size() + 1);  // id 0 too
        EXPECT_EQ(many.find("k1"), std::nullopt);
        for (uint64_t i = 0; i < n; ++i) got[i] = many.intern(keys[i]);
      }
      EXPECT_EQ(got, want);
      EXPECT_TRUE(std::ranges::equal(many.ends(), one.ends()));
      // A new text takes the next id in both tables, so numbering carries on correctly after the
      // parallel step.
      EXPECT_EQ(many.intern("value"), one.intern("value"));
      for (uint64_t i = 0; i < n; i += 101) EXPECT_EQ(many.find(keys[i]), one.find(keys[i]));
      EXPECT_EQ(many.take_bytes(), one.take_bytes());
    }
  }
}

}  // namespace
}  // namespace zentoq
