// The adjacency visitor against a model of the graph, with the graph spread over the
// image, the committed delta and the caller's pending changes: the visitor hands out
// exactly the model's pairs in ascending order, once each, and get_out_edges /
// get_in_edges, traversal::neighbors and the walk visitor agree with it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "api/traversal/traversal.h"
#include "core/single_file/single_file_db.h"
#include "support/engine_fixture.h"
#include "support/scratch_dir.h"

namespace zentoq {
namespace {

using test::ScratchDir;

SingleFileOpenOptions options() {
  return test::small_options(1024 * 1024);  // room for a round of changes in one transaction
}

// Edges join live nodes only: the engine checks no ids, an edge added at a deleted id
// shows again once a checkpoint forgets the deletion, and a checkpoint drops edges at
// ids that name no node.
struct Model {
  std::set<uint64_t> nodes;
  std::set<EdgeKey> edges;

  std::vector<EdgeEnd> out(uint64_t n) const {
    std::vector<EdgeEnd> v;
    for (const EdgeKey& e : edges) {
      if (e.src == n) v.push_back({e.etype, e.dst});
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<EdgeEnd> in(uint64_t n) const {
    std::vector<EdgeEnd> v;
    for (const EdgeKey& e : edges) {
      if (e.dst == n) v.push_back({e.etype, e.src});
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

// One round of random changes in a transaction of its own (left open when `commit` is
// false): edges added (some again), edges deleted, now and then a node deleted.
void mutate(SingleFileDb& db, Model& m, std::mt19937_64& rng, const std::vector<uint64_t>& ids, bool commit) {
  ASSERT_TRUE(db.begin().has_value());
  auto pick = [&] {
    while (true) {
      const uint64_t id = ids[rng() % ids.size()];
      if (m.nodes.contains(id)) return id;
    }
  };
  for (int i = 0; i < 40; ++i) {
    const uint64_t s = pick();
    const uint64_t d = rng() % 5 == 0 ? s : pick();
    const uint32_t t = static_cast<uint32_t>(rng() % 3);
    ASSERT_TRUE(db.add_edge(s, t, d).has_value());
    m.edges.insert({s, t, d});
  }
  for (int i = 0; i < 12 && !m.edges.empty(); ++i) {
    auto it = m.edges.begin();
    std::advance(it, static_cast<long>(rng() % m.edges.size()));
    ASSERT_TRUE(db.delete_edge(it->src, it->etype, it->dst).has_value());
    m.edges.erase(it);
  }
  const uint64_t victim = pick();
  if (rng() % 2 == 0) {
    ASSERT_TRUE(db.delete_node(victim).has_value());
    m.nodes.erase(victim);
    std::erase_if(m.edges, [&](const EdgeKey& e) { return e.src == victim || e.dst == victim; });
  }
  if (commit) {
    ASSERT_TRUE(db.commit().has_value());
  }
}

// The walk visitor of one direction: the pairs with their image positions.
struct WalkPair {
  EdgeEnd pair;
  uint64_t position;
};
std::vector<WalkPair> walk_pairs(const SingleFileDb& db, uint64_t n, bool out, std::span<const uint64_t> settled) {
  std::vector<WalkPair> got;
  std::optional<uint64_t> image;
  db.walk_edges(std::span(&n, 1), out, !out, settled, image, [&](const WalkEdge& w) {
    EXPECT_EQ(w.from, 0u);
    EXPECT_EQ(w.out, out);
    got.push_back({{w.etype, w.node}, w.position});
  });
  return got;
}

// Without settled positions the walk visitor gives the model's pairs, each with its
// position (every one when the image alone holds the graph); with every other position
// settled it gives the same pairs less those at settled positions, which only the image
// run can pass over.
void expect_walk_matches(const SingleFileDb& db, const Model& m, uint64_t n, bool image_only) {
  for (bool out : {true, false}) {
    SCOPED_TRACE(testing::Message() << (out ? "walk out of " : "walk in of ") << n);
    const std::vector<WalkPair> full = walk_pairs(db, n, out, {});
    std::vector<EdgeEnd> pairs;
    std::vector<uint64_t> settled(4, 0);
    bool alternate = false;
    for (const WalkPair& w : full) {
      pairs.push_back(w.pair);
      if (image_only) {
        EXPECT_NE(w.position, kNoImagePosition);
      }
      if (w.position == kNoImagePosition) continue;
      ASSERT_LT(w.position, settled.size() * 64);
      if ((alternate = !alternate)) settled[w.position / 64] |= uint64_t{1} << (w.position % 64);
    }
    EXPECT_EQ(pairs, out ? m.out(n) : m.in(n));
    auto is_settled = [&](uint64_t p) { return p != kNoImagePosition && ((settled[p / 64] >> (p % 64)) & 1) != 0; };
    std::vector<EdgeEnd> want;
    std::vector<EdgeEnd> got;
    for (const WalkPair& w : full) {
      if (!is_settled(w.position)) want.push_back(w.pair);
    }
    for (const WalkPair& w : walk_pairs(db, n, out, settled)) {
      EXPECT_FALSE(is_settled(w.position));
      got.push_back(w.pair);
    }
    EXPECT_EQ(got, want);
  }
}

void expect_matches(const SingleFileDb& db, const Model& m, const std::vector<uint64_t>& ids, bool image_only = false) {
  for (uint64_t n : ids) {
    expect_walk_matches(db, m, n, image_only);
    std::vector<EdgeEnd> visited;
    db.for_each_out_edge(n, [&](uint32_t t, uint64_t d) { visited.push_back({t, d}); });
    EXPECT_EQ(visited, m.out(n)) << "out of " << n;
    EXPECT_EQ(db.get_out_edges(n), m.out(n)) << "out of " << n;
    visited.clear();
    db.for_each_in_edge(n, [&](uint32_t t, uint64_t s) { visited.push_back({t, s}); });
    EXPECT_EQ(visited, m.in(n)) << "in of " << n;
    EXPECT_EQ(db.get_in_edges(n), m.in(n)) << "in of " << n;

    std::vector<traversal::EdgeRecord> want;
    for (const EdgeEnd& e : m.out(n))
      if (e.etype == 1) want.push_back({n, e.node, e.etype});
    for (const EdgeEnd& e : m.in(n))
      if (e.etype == 1) want.push_back({e.node, n, e.etype});
    EXPECT_EQ(traversal::neighbors(db, n, traversal::TraversalDirection::Both, 1u), want) << "both of " << n;
  }
}

TEST(AdjacencyVisitor, MatchesTheModelOverEveryLayer) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    ScratchDir dir;
    auto opened = SingleFileDb::open((dir.path() / "g.zentoq").string(), options());
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<SingleFileDb> db = std::move(*opened);
    std::mt19937_64 rng(seed);
    Model m;
    std::vector<uint64_t> ids;
    ASSERT_TRUE(db->begin().has_value());
    for (int i = 0; i < 24; ++i) {
      auto id = db->create_node();
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
      m.nodes.insert(*id);
    }
    ASSERT_TRUE(db->commit().has_value());
    ids.push_back(999'999);  // names no node: never given an edge, its lists stay empty

    mutate(*db, m, rng, ids, true);
    ASSERT_TRUE(db->checkpoint().has_value());
    SCOPED_TRACE(seed);
    expect_matches(*db, m, ids, true);  // image only
    mutate(*db, m, rng, ids, true);
    expect_matches(*db, m, ids);  // delta over the image
    mutate(*db, m, rng, ids, false);
    expect_matches(*db, m, ids);  // pending over both
    ASSERT_TRUE(db->commit().has_value());
    expect_matches(*db, m, ids);
    ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
  }
}

}  // namespace
}  // namespace zentoq
