// The collection of a checkpoint reads the image's nodes in chunks on several threads
// (a graph large enough for it) and joins their keys, labels and properties in order.
// Node shapes repeat with periods prime to any chunk size, so every pairing of a node
// with and without a key, labels and properties meets at some chunk boundary; a run of
// bare nodes longer than a chunk makes chunks with nothing but records; image nodes the
// delta deletes (one here and there, and a run longer than a chunk) move the boundaries.
// The edges of a large graph are collected on a thread of their own, of a larger one on
// two, cut at a source near half the image's edges: edges the delta adds and deletes lie
// on both sides of the cut.
#include <string>

#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

struct ChunkCase {
  const char* name;
  uint64_t nodes;
  // From 64k edges on they are collected on a thread of their own; from 128k on two.
  int edges_per_node;
};

// A chunk is 32768 nodes, a round as many chunks as threads (up to four).
const ChunkCase kChunkCases[] = {
    {"fewer_nodes_than_threads", 3, 1},
    // After the deletions, a little more than one chunk: a round of fewer chunks than threads.
    {"one_chunk_and_a_few_nodes", 69600, 1},
    // Three rounds: each round's pieces appended while the next is read into the other
    // set of pieces, which the third round then reuses.
    {"rounds_of_chunks", 320000, 1},
    {"edges_on_two_threads", 40000, 4},
};

// Nodes [bare_from, bare_to) have no key, label or property.
constexpr uint64_t kChunkBareFrom = 80000;
constexpr uint64_t kChunkBareTo = 120000;
// Nodes [gone_from, gone_to) are deleted after the first image.
constexpr uint64_t kChunkGoneFrom = 20000;
constexpr uint64_t kChunkGoneTo = 56000;

class CollectChunks : public ::testing::TestWithParam<std::tuple<ChunkCase, bool>> {};

TEST_P(CollectChunks, GraphKeptAcrossChunkBoundaries) {
  const auto& [c, background] = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file(), small_options(64ull << 20));
  std::vector<uint64_t> ids;
  // In transactions of kSlice nodes each, which the WAL holds; while the graph is built,
  // each is checkpointed.
  constexpr uint64_t kSlice = 40000;
  auto in_slices = [&](bool building, auto&& each) {
    for (uint64_t from = 0; from < c.nodes; from += kSlice) {
      in_tx(*db, [&] {
        for (uint64_t i = from; i < std::min(from + kSlice, c.nodes); ++i) each(i);
      });
      if (building) ok(db->checkpoint());
    }
  };
  in_slices(true, [&](uint64_t i) {
    const bool bare = i >= kChunkBareFrom && i < kChunkBareTo;
    const uint64_t id = !bare && i % 7 != 3 ? node(*db, fmt::format("n{}", i)) : node(*db);
    ids.push_back(id);
    if (bare) return;
    for (uint32_t l = 0; l < i % 4; ++l) ok(db->add_node_label(id, l + 1));
    if (i % 3 >= 1) ok(db->set_node_prop(id, 1, PropertyValue::of_int(static_cast<int64_t>(i))));
    if (i % 3 == 2) ok(db->set_node_prop(id, 2, PropertyValue::of_string(fmt::format("s{}", i % 50))));
  });
  in_slices(true, [&](uint64_t i) {
    for (int k = 1; k <= c.edges_per_node; ++k) ok(db->add_edge(ids[i], 1, ids[(i * 31 + k) % c.nodes]));
  });
  in_slices(false, [&](uint64_t i) {
    if (i % 101 == 50 || (i >= kChunkGoneFrom && i < kChunkGoneTo)) {
      ok(db->delete_node(ids[i]));
    } else if (i % 211 == 17) {
      ok(db->add_edge(ids[i], 2, ids[(i * 7) % c.nodes]));
      // An image edge whose end is not deleted before it.
      if (const uint64_t j = (i * 31 + 1) % c.nodes;
          j > i || (j % 101 != 50 && (j < kChunkGoneFrom || j >= kChunkGoneTo))) {
        ok(db->delete_edge(ids[i], 1, ids[j]));
      }
    } else if (i % 13 == 6) {
      ok(db->remove_node_label(ids[i], 1));
      ok(db->add_node_label(ids[i], 4));
      ok(db->set_node_prop(ids[i], 3, PropertyValue::of_string("changed")));
      if (i % 3 != 0) ok(db->delete_node_prop(ids[i], 1));
    }
  });
  in_tx(*db, [&] {
    for (int k = 0; k < 5; ++k) ok(db->add_edge(node(*db, fmt::format("new{}", k)), 1, ids[0]));
  });
  const GraphDump before = dump(*db);

  ok(background ? db->background_checkpoint() : db->checkpoint());
  EXPECT_TRUE(db->read_delta([](const DeltaState& d) { return d.empty(); }));
  EXPECT_TRUE(dump(*db) == before) << "after the checkpoint";
  for (uint64_t i = 0; i < c.nodes; i += 997) {
    if (auto key = before.nodes.contains(ids[i]) ? before.nodes.at(ids[i]).key : std::nullopt) {
      EXPECT_EQ(db->get_node_by_key(*key), ids[i]) << *key;
    }
  }
  close_ok(std::move(db));
  db = open_ok(dir.file(), small_options(64ull << 20));
  EXPECT_TRUE(dump(*db) == before) << "after reopening";
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectChunks, ::testing::Combine(::testing::ValuesIn(kChunkCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_background" : "_blocking");
                         });

}  // namespace
}  // namespace zentoq
