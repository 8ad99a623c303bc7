// Typed column views over sections: whole entries only, empty where the section gives
// nothing, and the same entries as the accessors read.
#include <gtest/gtest.h>

#include "core/snapshot/writer.h"
#include "image_util.h"

namespace zentoq {
namespace {

using namespace zentoq::test;

// Copies a column out through operator[] and also checks that at() gives nothing one past the end,
// so each column read through here has its upper bound tested too. The check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
template <typename T>
std::vector<T> entries(const ColumnView<T>& c) {
  std::vector<T> out;
  for (uint64_t i = 0; i < c.size(); ++i) out.push_back(c[i]);
  EXPECT_FALSE(c.at(c.size()));
  return out;
}

// An extra smaller than the entry width leaves a partial last entry: u64s({9}) with 7 more bytes
// is 15 bytes, which must read as one 8-byte entry.
std::vector<uint8_t> with_tail(std::vector<uint8_t> bytes, size_t extra) {
  bytes.insert(bytes.end(), extra, 0xAB);
  return bytes;
}

TEST(ColumnViewTest, ViewsHoldWholeEntriesOnly) {
  using U32s = std::vector<uint32_t>;
  using U64s = std::vector<uint64_t>;
  // Sections 0, 2, 3, 4, 11, 12 and 13 back the expected columns in field order, ids through
  // propkey_names. A section left out of a case expects an empty column, as does one shorter than
  // a single entry, like the 2-byte section 3 under ragged tails.
  const struct {
    const char* name;
    std::vector<RawSection> sections;
    U64s ids;
    U32s offsets, peers, etypes, label_names, etype_names, propkey_names;
  } cases[] = {
      {"absent", {}, {}, {}, {}, {}, {}, {}, {}},
      {"whole entries",
       {{0, u64s({3, 5})},
        {2, u32s({0, 1, 1})},
        {3, u32s({1})},
        {4, u32s({7})},
        {11, u32s({0, 4})},
        {12, u32s({0, 5, 6})},
        {13, u32s({0})}},
       {3, 5},
       {0, 1, 1},
       {1},
       {7},
       {0, 4},
       {0, 5, 6},
       {0}},
      {"ragged tails",
       {{0, with_tail(u64s({9}), 7)},
        {2, with_tail(u32s({0, 2}), 3)},
        {3, with_tail({}, 2)},
        {4, with_tail(u32s({1, 2}), 1)},
        {11, with_tail(u32s({0}), 3)}},
       {9},
       {0, 2},
       {},
       {1, 2},
       {0},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse(bare_image({}, c.sections));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(entries(s->phys_to_node_id()), c.ids);
    const AdjacencyColumns out = s->out_adjacency();
    EXPECT_EQ(entries(out.offsets), c.offsets);
    EXPECT_EQ(entries(out.peers), c.peers);
    EXPECT_EQ(entries(out.etypes), c.etypes);
    EXPECT_EQ(entries(s->label_name_ids()), c.label_names);
    EXPECT_EQ(entries(s->etype_name_ids()), c.etype_names);
    EXPECT_EQ(entries(s->propkey_name_ids()), c.propkey_names);
  }
}

// Over compressed sections the views read the decoded bytes.
TEST(ColumnViewTest, ViewsOfCompressedSectionsAgreeWithTheAccessors) {
  for (auto type : {CompressionType::None, CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SCOPED_TRACE(static_cast<int>(type));
    SnapshotBuildInput in;
    for (uint64_t id = 1; id <= 40; ++id) in.nodes.push_back(SnapshotNodeRecord{id * 3, std::nullopt, {}, {}});
    // Links consecutive ids into a chain of 39 edges over 40 nodes, so at least one node has no
    // outgoing edge.
    for (uint64_t id = 1; id < 40; ++id) in.edges.push_back(SnapshotEdgeRecord{id * 3, 1, id * 3 + 3, {}});
    in.compression = CompressionSettings{16, type, 3, true};
    auto img = writer::build_snapshot(in);
    ASSERT_TRUE(img);
    auto s = parse(*img);
    ASSERT_TRUE(s) << s.error().to_string();
    const U64Column ids = s->phys_to_node_id();
    ASSERT_EQ(ids.size(), 40u);
    for (uint64_t p = 0; p < ids.size(); ++p) EXPECT_EQ(ids[p], s->node_id_at(p));
    const AdjacencyColumns out = s->out_adjacency();
    // One offset more than there are nodes, so offsets[p + 1] below stays in range for the last
    // node, p = 39.
    ASSERT_EQ(out.offsets.size(), 41u);
    for (uint64_t p = 0; p < 40; ++p) {
      SnapshotEdgeIter it = s->out_edges(p);
      // The same index q reads peers and etypes, and the iterator must yield the edges in that
      // order.
      for (uint64_t q = out.offsets[p]; q < out.offsets[p + 1]; ++q) {
        const auto n = it.next();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->phys, out.peers[q]);
        EXPECT_EQ(n->etype, out.etypes[q]);
      }
      // The iterator must end exactly where the offset range does; for an empty range this is its
      // first call.
      EXPECT_FALSE(it.next());
    }
  }
}

}  // namespace
}  // namespace zentoq
