// Fast pages against exact pages: over random graphs split between the image and the
// committed delta (deletions and re-creations in both, edges re-added over the image),
// every cursor of the lists, cursors of items not listed and several limits give the same
// items, cursors, has_more and totals; walks concatenate to the lists. The fast path steps
// aside inside a transaction and with MVCC.
#include <gtest/gtest.h>

#include <random>

#include "core/single_file/graph_pages.h"
#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

using pages::PagePath;

// The text in where names the limit and cursor, so a mismatch deep in the loops can be traced to
// its page.
template <typename T>
void expect_same(const pages::Page<T>& fast, const pages::Page<T>& exact, const std::string& where) {
  EXPECT_EQ(fast.items, exact.items) << where;
  EXPECT_EQ(fast.next_cursor, exact.next_cursor) << where;
  EXPECT_EQ(fast.has_more, exact.has_more) << where;
  EXPECT_EQ(fast.total, exact.total) << where;
}

// Takes the full lists as the reference. fast_expected says whether the fast functions should
// answer at all; the page comparisons run either way, so asking for the fast path must give the
// exact result even when it steps aside.
void compare_all(const SingleFileDb& db, bool fast_expected) {
  const std::vector<uint64_t> nodes = db.list_nodes();
  const std::vector<EdgeKey> edges = db.list_edges();
  EXPECT_EQ(db.fast_node_page(5, std::nullopt).has_value(), fast_expected);
  EXPECT_EQ(db.fast_edge_page(5, std::nullopt).has_value(), fast_expected);

  // Besides the start, these cover a cursor before the first id, one far past the last and one
  // that cannot be parsed. No particular result is demanded, only that both paths agree.
  std::vector<std::optional<std::string>> node_cursors{std::nullopt, "n:0", "n:999999", "bad"};
  for (uint64_t id : nodes) node_cursors.push_back(pages::node_cursor(id));
  // Every seventh id from 0 to 77, whether or not the node is listed.
  for (uint64_t id = 0; id < 80; id += 7) node_cursors.push_back(pages::node_cursor(id));
  std::vector<std::optional<std::string>> edge_cursors{std::nullopt, "e:1:0:1", "e:0:0:0"};
  for (const EdgeKey& e : edges) edge_cursors.push_back(pages::edge_cursor(e));
  for (uint64_t s = 1; s < 60; s += 11) edge_cursors.push_back(pages::edge_cursor({s, 1, s + 1}));

  // The largest limit catches arithmetic such as limit + 1, which would wrap to 0.
  for (uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{100}, UINT64_MAX}) {
    for (const auto& c : node_cursors) {
      const auto where = "nodes limit " + std::to_string(limit) + " cursor " + c.value_or("-");
      expect_same(pages::node_page(db, limit, c, PagePath::Fast), pages::node_page(db, limit, c, PagePath::Exact),
                  where);
    }
    for (const auto& c : edge_cursors) {
      const auto where = "edges limit " + std::to_string(limit) + " cursor " + c.value_or("-");
      expect_same(pages::edge_page(db, limit, c, PagePath::Fast), pages::edge_page(db, limit, c, PagePath::Exact),
                  where);
    }
  }
  // A walk with limit 2 gives the list.
  std::vector<uint64_t> walked;
  // Empty again once the node walk ends, which is why the edge walk below can reuse it and still
  // start from the beginning.
  std::optional<std::string> cursor;
  do {
    auto p = pages::node_page(db, 2, cursor);
    walked.insert(walked.end(), p.items.begin(), p.items.end());
    cursor = p.next_cursor;
  } while (cursor);
  EXPECT_EQ(walked, nodes);
  std::vector<EdgeKey> walked_edges;
  do {
    auto p = pages::edge_page(db, 2, cursor);
    walked_edges.insert(walked_edges.end(), p.items.begin(), p.items.end());
    cursor = p.next_cursor;
  } while (cursor);
  EXPECT_EQ(walked_edges, edges);
  // The total counts the whole list, not the single item on the page.
  EXPECT_EQ(pages::node_page(db, 1, std::nullopt).total, nodes.size());
  EXPECT_EQ(pages::edge_page(db, 1, std::nullopt).total, edges.size());
}

// One committed transaction of random writes over the ids in `ids` (and some never used).
void random_round(SingleFileDb& db, std::mt19937_64& rng, std::vector<uint64_t>& ids) {
  ASSERT_TRUE(db.begin());
  for (int i = 0; i < 40; ++i) {
    // About one pick in eight is an id from 1000 to 1002, which create_node does not reach here.
    // Deleted ids stay in ids, so later writes can hit them again.
    auto pick = [&] { return rng() % 8 == 0 ? uint64_t{1000 + rng() % 3} : ids[rng() % ids.size()]; };
    switch (rng() % 6) {
      case 0:
        ids.push_back(*db.create_node());
        break;
      case 1:
        ASSERT_TRUE(db.delete_node(pick()));
        break;
      case 2:
      case 3:
        ASSERT_TRUE(db.add_edge(pick(), static_cast<uint32_t>(rng() % 3), pick()));
        break;
      default: {
        // With no edges left the step does nothing; the check also keeps the modulo from dividing
        // by zero.
        const auto edges = db.list_edges();
        if (!edges.empty()) {
          const EdgeKey e = edges[rng() % edges.size()];
          ASSERT_TRUE(db.delete_edge(e.src, e.etype, e.dst));
        }
      }
    }
  }
  ASSERT_TRUE(db.commit());
}

// The parameter seeds the random generator, so a failing graph can be built again from its seed.
class FastPages : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FastPages, MatchExactPages) {
  std::mt19937_64 rng(GetParam());
  ScratchDir dir;
  auto db = open_ok(dir.file(), [] {
    auto o = small_options();
    o.wal_size = 1 << 20;
    return o;
  }());
  std::vector<uint64_t> ids;
  ASSERT_TRUE(db->begin());
  for (int i = 0; i < 30; ++i) ids.push_back(*db->create_node());
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(db->add_edge(ids[rng() % ids.size()], static_cast<uint32_t>(rng() % 3), ids[rng() % ids.size()]));
  }
  ASSERT_TRUE(db->commit());
  compare_all(*db, true);
  for (int round = 0; round < 4; ++round) {
    // Rounds 0 and 1 are compared before this checkpoint; rounds 2 and 3 then write over the state
    // it stored.
    if (round == 2) {
      ASSERT_TRUE(db->checkpoint());
    }
    random_round(*db, rng, ids);
    compare_all(*db, true);
  }
  // Inside a transaction the engine's exact path answers.
  ASSERT_TRUE(db->begin());
  // An uncommitted node makes the transaction's view differ from the committed state, so an answer
  // from the committed state alone would be wrong.
  ASSERT_TRUE(db->create_node());
  compare_all(*db, false);
  ASSERT_TRUE(db->rollback());
  close_ok(std::move(db));
}

// The end of the range is excluded, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, FastPages, ::testing::Range(uint64_t{1}, uint64_t{9}));

TEST(FastPagesMvcc, StepsAside) {
  ScratchDir dir;
  auto o = small_options();
  o.mvcc = true;
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db->begin());
  const uint64_t a = *db->create_node();
  ASSERT_TRUE(db->add_edge(a, 1, a));
  ASSERT_TRUE(db->commit());
  // No transaction is open at this point, so MVCC alone must make the fast path step aside.
  compare_all(*db, false);
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::test
