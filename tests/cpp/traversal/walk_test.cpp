// Walks against a model: reachable() lists exactly the ids of the breadth-first
// traverse, in its order, for every depth and edge-type filter; walks repeated on one
// thread (the visited bitmap reused), a walk inside the lifetime of another, and ids
// beyond the engine's next id all give the same answers as a fresh walk.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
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

TEST(Walks, ReachableMatchesTraverseAndTheModel) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 4 * 1024 * 1024;
  auto opened = SingleFileDb::open((dir.path() / "w.zentoq").string(), o);
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<SingleFileDb> db = std::move(*opened);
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
