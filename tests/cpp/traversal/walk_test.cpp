// Walks against a model: reachable() lists exactly the ids of the breadth-first
// traverse, in its order, for every depth and edge-type filter; walks repeated on one
// thread (the visited bitmap reused), a walk inside the lifetime of another, and ids
// beyond the engine's next id all give the same answers as a fresh walk.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/traversal/node_set.h"
#include "api/traversal/traversal.h"
#include "core/single_file/single_file_db.h"
#include "support/engine_fixture.h"
#include "support/scratch_dir.h"

namespace zentoq {
namespace {

using test::ScratchDir;

// Breadth first over the model's out-edges in (etype, dst) order: the ids in the order
// first reached, the start excluded.
std::vector<uint64_t> model_walk(const std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>& out, uint64_t start,
                                 uint32_t max_depth, std::optional<uint32_t> etype) {
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen{start};
  std::deque<std::pair<uint64_t, uint32_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [n, d] = queue.front();
    queue.pop_front();
    if (d >= max_depth) continue;
    auto it = out.find(n);
    if (it == out.end()) continue;
    for (auto [t, m] : it->second) {
      if (etype && *etype != t) continue;
      if (!seen.insert(m).second) continue;
      ids.push_back(m);
      queue.emplace_back(m, d + 1);
    }
  }
  return ids;
}

// A database with room for a few thousand edges in one transaction.
std::unique_ptr<SingleFileDb> open_walk_db(const ScratchDir& dir) {
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 4 * 1024 * 1024;
  return test::open_ok((dir.path() / "w.zentoq").string(), o);
}

TEST(Walks, ReachableMatchesTraverseAndTheModel) {
  ScratchDir dir;
  std::unique_ptr<SingleFileDb> db = open_walk_db(dir);
  ASSERT_TRUE(db);
  std::mt19937_64 rng(11);
  std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>> out;
  std::vector<uint64_t> ids;
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < 300; ++i) ids.push_back(*db->create_node());
  const uint64_t beyond = db->next_node_id() + 5000;  // an id no node has: hashed, not in the bitmap
  for (int i = 0; i < 900; ++i) {
    const uint64_t s = i < 20 ? beyond : ids[rng() % ids.size()];
    const uint64_t d = i % 50 == 0 ? beyond : ids[rng() % ids.size()];
    const uint32_t t = static_cast<uint32_t>(rng() % 3);
    ASSERT_TRUE(db->add_edge(s, t, d).has_value());
    out[s].insert({t, d});
  }
  ASSERT_TRUE(db->commit().has_value());

  struct Case {
    uint32_t depth;
    std::optional<uint32_t> etype;
  };
  const Case cases[] = {{0, std::nullopt}, {1, std::nullopt}, {2, 1u}, {3, std::nullopt}, {50, 2u}, {50, std::nullopt}};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // A checkpoint drops the edges at an id that names no node.
      ASSERT_TRUE(db->checkpoint().has_value());
      out.erase(beyond);
      for (auto& [n, ends] : out) std::erase_if(ends, [&](const auto& e) { return e.second == beyond; });
    }
    for (const Case& c : cases) {
      for (uint64_t start : {ids[0], ids[17], ids[299], beyond}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " depth " << c.depth << " start " << start);
        const std::vector<uint64_t> want = model_walk(out, start, c.depth, c.etype);
        EXPECT_EQ(traversal::reachable(*db, start, c.depth, c.etype), want);
        std::vector<uint64_t> hit_ids;
        for (const traversal::TraversalHit& h : traversal::traverse(*db, start, c.depth, c.etype)) {
          hit_ids.push_back(h.node_id);
        }
        EXPECT_EQ(hit_ids, want);
        // A walk while another holds the thread's bitmap uses one of its own.
        traversal::VisitedIds outer(db->next_node_id());
        EXPECT_TRUE(outer.insert(start));
        EXPECT_EQ(traversal::reachable(*db, start, c.depth, c.etype), want);
        EXPECT_FALSE(outer.insert(start));
      }
    }
  }
  ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
}

// traverse_into empties the vector it is given, and min_depth drops exactly the hits
// nearer the start: what is left is the model's walk from that depth on, each node with the
// depth and the edge (in its stored orientation) of its first reach.
TEST(Walks, TraverseIntoEmptiesTheVectorAndDropsHitsShortOfMinDepth) {
  ScratchDir dir;
  std::unique_ptr<SingleFileDb> db = open_walk_db(dir);
  ASSERT_TRUE(db);
  std::vector<uint64_t> ids;
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < 6; ++i) ids.push_back(*db->create_node());
  // 0 -> 1 -> 2 -> 3 -> 4, and 5 -> 1 walked backwards from 1 when going both ways.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->add_edge(ids[i], 7, ids[i + 1]).has_value());
  ASSERT_TRUE(db->add_edge(ids[5], 2, ids[1]).has_value());
  ASSERT_TRUE(db->commit().has_value());
  auto hit = [&](int node, int src, int dst, uint32_t depth, uint32_t etype) {
    return traversal::TraversalHit{ids[node], ids[src], ids[dst], depth, etype};
  };
  struct Case {
    uint32_t max_depth;
    std::optional<uint32_t> min_depth;
    const char* direction;
    std::vector<traversal::TraversalHit> want;
  };
  const Case cases[] = {
      {9, std::nullopt, "out", {hit(1, 0, 1, 1, 7), hit(2, 1, 2, 2, 7), hit(3, 2, 3, 3, 7), hit(4, 3, 4, 4, 7)}},
      {9, 0u, "out", {hit(1, 0, 1, 1, 7), hit(2, 1, 2, 2, 7), hit(3, 2, 3, 3, 7), hit(4, 3, 4, 4, 7)}},
      {9, 3u, "out", {hit(3, 2, 3, 3, 7), hit(4, 3, 4, 4, 7)}},
      {3, 3u, "out", {hit(3, 2, 3, 3, 7)}},
      {2, 3u, "out", {}},
      {0, 0u, "out", {}},
      {2, 2u, "both", {hit(2, 1, 2, 2, 7), hit(5, 5, 1, 2, 2)}},
      {9, 1u, "in", {}},
  };
  std::vector<traversal::TraversalHit> got(3, hit(5, 5, 5, 99, 99));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_depth << " dir " << c.direction);
    traversal::traverse_into(*db, ids[0], c.max_depth, std::nullopt, c.min_depth, c.direction, std::nullopt, got);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(traversal::traverse(*db, ids[0], c.max_depth, std::nullopt, c.min_depth, c.direction), c.want);
  }

  // An iterator of two one-hop steps: the second expands what the first reached, skips
  // what either reached before, and next() hands its hits out one by one, then none.
  traversal::TraversalStep one_hop;
  one_hop.direction = traversal::TraversalDirection::Both;
  one_hop.max_depth = 1;
  std::vector<traversal::TraversalHit> frontier;
  traversal::TraversalIterator it(*db, ids[1], {one_hop, one_hop}, frontier);
  std::vector<traversal::TraversalHit> handed;
  while (auto h = it.next()) handed.push_back(*h);
  EXPECT_EQ(handed, (std::vector<traversal::TraversalHit>{hit(3, 2, 3, 1, 7)}));
  EXPECT_FALSE(it.next().has_value());
  ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
}

// Several threads walking one engine at once, the graph spread over the image and the
// delta: each thread's walks, repeated, give what one thread alone gets, for every walk
// form and direction (each thread keeps its own bitmap, queue and id buffer).
TEST(Walks, ConcurrentWalksOnOneEngineAgree) {
  ScratchDir dir;
  std::unique_ptr<SingleFileDb> db = open_walk_db(dir);
  ASSERT_TRUE(db);
  std::mt19937_64 rng(5);
  std::vector<uint64_t> ids;
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < 400; ++i) ids.push_back(*db->create_node());
  for (int i = 0; i < 1600; ++i) {
    ASSERT_TRUE(
        db->add_edge(ids[rng() % ids.size()], static_cast<uint32_t>(rng() % 2), ids[rng() % ids.size()]).has_value());
  }
  ASSERT_TRUE(db->commit().has_value());
  ASSERT_TRUE(db->checkpoint().has_value());
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        db->add_edge(ids[rng() % ids.size()], static_cast<uint32_t>(rng() % 2), ids[rng() % ids.size()]).has_value());
  }
  ASSERT_TRUE(db->commit().has_value());

  struct Case {
    uint32_t depth;
    std::optional<uint32_t> etype;
    const char* direction;
  };
  const Case cases[] = {{3, std::nullopt, "out"}, {50, std::nullopt, "out"}, {2, 1u, "in"}, {50, 0u, "both"}};
  const std::vector<traversal::FrontierStep> steps = {{"out", std::nullopt}, {"both", 1u}, {"in", std::nullopt}};
  struct Answers {
    std::vector<std::vector<uint64_t>> reachable;
    std::vector<std::vector<traversal::TraversalHit>> hits;
    std::vector<uint64_t> frontier;
  };
  auto run = [&](size_t first) {
    Answers a;
    for (size_t k = 0; k < 12; ++k) {
      const uint64_t start = ids[(first + k * 31) % ids.size()];
      for (const Case& c : cases) {
        a.reachable.push_back(traversal::reachable(*db, start, c.depth, c.etype));
        a.hits.push_back(traversal::traverse(*db, start, c.depth, c.etype, std::nullopt, c.direction));
      }
    }
    a.frontier = traversal::frontier_walk(*db, {ids[first % ids.size()], ids[(first + 7) % ids.size()]}, steps);
    return a;
  };
  constexpr size_t kThreads = 4;
  std::vector<Answers> alone;
  for (size_t t = 0; t < kThreads; ++t) alone.push_back(run(t * 13));
  std::vector<std::vector<Answers>> together(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) together[t].push_back(run(t * 13));
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) {
    for (const Answers& a : together[t]) {
      EXPECT_EQ(a.reachable, alone[t].reachable) << "thread " << t;
      EXPECT_EQ(a.hits, alone[t].hits) << "thread " << t;
      EXPECT_EQ(a.frontier, alone[t].frontier) << "thread " << t;
    }
  }
  ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
}

// Walks while checkpoints put new images in place beside them: each checkpoint takes in
// a node whose id is below every other, so that every image position names another
// node than in the image before. The graph a walk reads never changes (the new nodes
// have no edges), and every walk, straddling a checkpoint or not, reaches what it
// reached before.
TEST(Walks, WalksAgreeWhileCheckpointsRenumberTheImage) {
  ScratchDir dir;
  std::unique_ptr<SingleFileDb> db = open_walk_db(dir);
  ASSERT_TRUE(db);
  std::mt19937_64 rng(17);
  constexpr uint64_t kFirst = 1'000'000;
  std::vector<uint64_t> ids;
  ASSERT_TRUE(db->begin().has_value());
  for (uint64_t i = 0; i < 2000; ++i) ids.push_back(*db->create_node_with_id(kFirst + i));
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(db->add_edge(ids[rng() % ids.size()], 0, ids[rng() % ids.size()]).has_value());
  }
  ASSERT_TRUE(db->commit().has_value());
  ASSERT_TRUE(db->checkpoint().has_value());
  const std::vector<uint64_t> want = traversal::reachable(*db, ids[0], 100, std::nullopt);
  const std::vector<traversal::TraversalHit> want_both =
      traversal::traverse(*db, ids[0], 100, std::nullopt, std::nullopt, "both");
  ASSERT_GT(want.size(), 1000u);

  std::atomic<bool> done{false};
  std::vector<std::string> errors;
  std::thread renumber([&] {
    for (uint64_t k = 1; k <= 60 && errors.empty(); ++k) {
      auto note = [&](const auto& r) {
        if (!r) errors.push_back(r.error().to_string());
        return r.has_value();
      };
      note(db->begin()) && note(db->create_node_with_id(kFirst - k)) && note(db->commit()) && note(db->checkpoint());
    }
    done = true;
  });
  size_t walks = 0, wrong = 0;
  while (!done) {
    wrong += traversal::reachable(*db, ids[0], 100, std::nullopt) != want;
    wrong += traversal::traverse(*db, ids[0], 100, std::nullopt, std::nullopt, "both") != want_both;
    walks += 2;
  }
  renumber.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(wrong, 0u) << "of " << walks << " walks";
  ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
}

// The bitmap comes back clean: a second set on the thread sees none of the first's ids.
TEST(Walks, VisitedIdsComeBackClean) {
  const uint64_t bound = 10'000;
  const std::vector<uint64_t> marks = {0, 1, 63, 64, 4097, 9'999, 10'000, 123'456'789};
  for (int round = 0; round < 3; ++round) {
    traversal::VisitedIds seen(bound);
    for (uint64_t id : marks) EXPECT_TRUE(seen.insert(id)) << "round " << round << " id " << id;
    for (uint64_t id : marks) EXPECT_FALSE(seen.insert(id)) << "round " << round << " id " << id;
  }
}

}  // namespace
}  // namespace zentoq
