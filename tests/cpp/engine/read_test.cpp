// Reads over three layers. One fixture: a snapshot image, changes committed on top of
// it, and a transaction still open on the reading thread. The same questions are asked
// by that thread (all three layers), by another thread (snapshot and committed delta),
// and after the open transaction committed and the file was reopened (replay).
//
//   snapshot   nodes 1 "a", 2 "b", 3 "c", 4 "d", 5 (no key)
//              edges (1,1,2) {1: 1.5}, (1,1,3), (1,2,4), (2,1,3), (4,1,5)
//              props 1 {1: 10, 2: "x"}, 2 {1: 20}
//   committed  delete 3; create 6 "f"; edges (1,1,6), (1,1,2) again, (5,1,6), (6,1,4);
//              delete edge (1,2,4); node 1 prop 1 = 11; create 7 "a" (same key as 1);
//              then, in a later transaction, edge (2,1,3) to the deleted node 3
//   pending    create 8 "g"; edges (1,1,8), (1,1,6) again; delete node 4;
//              node 2 prop 1 = 21; delete edge (1,1,2); edge prop (1,1,6) {2: "e"}
#include <algorithm>
#include <functional>
#include <thread>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

// Table-driven checks run the same read functions three times against one fixture database,
// comparing each result with the value expected for that view. SetUp builds the layers and leaves
// its last transaction open; check_all walks the views and hands each case to as_reader, which
// picks the thread or the reopened file to read from. The order is fixed, because moving to the
// reopened view commits the open transaction and so ends the other two. The later tests use
// databases of their own for empty files, repeated keys, cancelled changes and concurrent threads.
enum class View { Pending, Committed, Reopened };

// The highest id here is 5, which is why SetUp can expect the nodes it creates to get 6, 7 and 8.
// Adding a node here shifts those ids and the numbers in the expectation tables.
SnapshotBuildInput snapshot_graph() {
  SnapshotBuildInput in;
  in.nodes.push_back({1, "a", {}, {{1, PropertyValue::of_int(10)}, {2, PropertyValue::of_string("x")}}});
  in.nodes.push_back({2, "b", {}, {{1, PropertyValue::of_int(20)}}});
  in.nodes.push_back({3, "c", {}, {}});
  in.nodes.push_back({4, "d", {}, {}});
  in.nodes.push_back({5, std::nullopt, {}, {}});
  // This is the only snapshot edge with a property. The delta adds the same edge again without
  // one, so the 1.5 read later shows that adding an existing edge keeps its properties.
  in.edges.push_back({1, 1, 2, {{1, PropertyValue::of_float(1.5)}}});
  in.edges.push_back({1, 1, 3, {}});
  in.edges.push_back({1, 2, 4, {}});
  in.edges.push_back({2, 1, 3, {}});
  in.edges.push_back({4, 1, 5, {}});
  in.etype_names = {{1, "knows"}, {2, "likes"}};
  in.propkey_names = {{1, "age"}, {2, "name"}};
  return in;
}

class LayeredReadTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here is fatal, so gtest skips the test body instead of comparing against a
  // half-built graph.
  void SetUp() override {
    // This first open creates the file. It is closed again so that the image is installed while no
    // database has it open, and the open that follows finds the snapshot in place.
    test::close_ok(test::open_ok(dir_.file()));
    test::install_snapshot(dir_.file(), snapshot_graph());
    db_ = test::open_ok(dir_.file());
    SingleFileDb& db = *db_;
    ASSERT_TRUE(db.begin().has_value());
    ASSERT_TRUE(test::delete_node(db, 3).has_value());
    ASSERT_EQ(*db.create_node("f"), 6u);
    ASSERT_TRUE(db.add_edge(1, 1, 6).has_value());
    // The edge is now in the snapshot and in the delta, and the reads must still report it once.
    ASSERT_TRUE(db.add_edge(1, 1, 2).has_value());
    ASSERT_TRUE(db.add_edge(5, 1, 6).has_value());
    ASSERT_TRUE(db.add_edge(6, 1, 4).has_value());
    ASSERT_TRUE(test::delete_edge(db, 1, 2, 4).has_value());
    ASSERT_TRUE(db.set_node_prop(1, 1, PropertyValue::of_int(11)).has_value());
    ASSERT_EQ(*db.create_node("a"), 7u);
    ASSERT_TRUE(db.commit().has_value());
    ASSERT_TRUE(db.begin().has_value());
    // Adding an edge to a deleted node succeeds and commits. It is the reads that hide it, so
    // edge_exists(2, 1, 3) stays false in each view.
    ASSERT_TRUE(db.add_edge(2, 1, 3).has_value());
    ASSERT_TRUE(db.commit().has_value());

    // This transaction is still open when SetUp returns. It belongs to the calling thread, which
    // also runs the test body, so that thread's reads include these changes.
    ASSERT_TRUE(db.begin().has_value());
    ASSERT_EQ(*db.create_node("g"), 8u);
    ASSERT_TRUE(db.add_edge(1, 1, 8).has_value());
    ASSERT_TRUE(db.add_edge(1, 1, 6).has_value());
    // The edges (4,1,5) and (6,1,4) are not deleted one by one. Losing an end node is enough to
    // hide them from this thread, while another thread still sees both.
    ASSERT_TRUE(test::delete_node(db, 4).has_value());
    ASSERT_TRUE(db.set_node_prop(2, 1, PropertyValue::of_int(21)).has_value());
    ASSERT_TRUE(test::delete_edge(db, 1, 1, 2).has_value());
    {
      // The property is set by hand in two places, and both are needed: the WAL record is what a
      // reopen replays, and the pending delta is what this thread reads before the commit. With
      // only one of them, the pending and reopened views would differ.
      auto w = *db.require_write_tx();
      std::vector<uint8_t> p;
      record::encode_set_edge_prop(p, {1, 1, 6}, 2, PropertyValue::of_string("e"));
      ASSERT_TRUE(db.log_tx_record(*w.tx, WalRecordType::SetEdgeProp, p).has_value());
      // The lock covers the change to the pending delta and is taken after the record is logged.
      std::lock_guard lk(w.tx->mu);
      w.tx->pending.set_edge_prop(1, 1, 6, 2, std::make_shared<const PropertyValue>(PropertyValue::of_string("e")));
    }
  }

  // Runs `f` as a reader of the given view.
  void as_reader(View view, const std::function<void(SingleFileDb&)>& f) {
    switch (view) {
      case View::Pending:
        f(*db_);
        break;
      case View::Committed:
        // The new thread has no transaction of its own, so it reads committed data only. Joining
        // at once keeps the reads sequential and keeps `f`, captured by reference, alive for as
        // long as the thread uses it.
        std::jthread([&] { f(*db_); }).join();
        break;
      case View::Reopened: {
        // as_reader runs once per case, but the commit and reopen must happen once per test: after
        // the first time no transaction is left to commit. From then on db_ is the reopened
        // database, and the other two views can no longer be observed.
        if (!reopened_) {
          // The commit has to run on this thread, since it began the transaction. Closing then
          // drops the in-memory state, so what is read afterwards was loaded from the file.
          EXPECT_TRUE(db_->commit().has_value());
          test::close_ok(std::move(db_));
          db_ = test::open_ok(dir_.file());
          reopened_ = true;
        }
        f(*db_);
        break;
      }
    }
  }

  ScratchDir dir_;
  std::unique_ptr<SingleFileDb> db_;
  bool reopened_ = false;
};

using Edges = std::vector<EdgeEnd>;
using Props = std::optional<PropertyValueMap>;

// props({}) is an empty map, meaning the node or edge exists without properties. That differs from
// std::nullopt, which the tables use for one that does not exist.
PropertyValueMap props(std::initializer_list<std::pair<const uint32_t, PropertyValue>> l) {
  return PropertyValueMap(l);
}

// Each expectation: what the reading thread sees with its pending changes, what another
// thread sees, and what is seen after the pending changes committed and a reopen.
template <typename V>
struct Expect {
  const char* what;
  // Helpers build these readers and return them, so they capture ids and keys by value; a
  // reference to a helper's parameter would dangle by the time the case runs.
  std::function<V(SingleFileDb&)> read;
  V pending;
  V committed;
  V reopened;
};

const char* view_name(View v) {
  return v == View::Pending ? " [pending]" : v == View::Committed ? " [committed]" : " [reopened]";
}

// Checks every case of the lists for one view, then the next view: the reopened view
// commits the pending layer, so it comes last.
template <typename... V>
void check_all(auto as_reader, const std::vector<Expect<V>>&... lists) {
  for (View view : {View::Pending, View::Committed, View::Reopened}) {
    // A generic lambda, because each list may have its own result type. The fold below runs the
    // lists in argument order within one view before the loop moves to the next.
    auto check = [&](const auto& cases) {
      for (const auto& c : cases) {
        as_reader(view, [&](SingleFileDb& db) {
          const auto want = view == View::Pending ? c.pending : view == View::Committed ? c.committed : c.reopened;
          EXPECT_EQ(c.read(db), want) << c.what << view_name(view);
        });
      }
    };
    (check(lists), ...);
  }
}

TEST_F(LayeredReadTest, Existence) {
  auto node = [](uint64_t n) { return [n](SingleFileDb& db) { return db.node_exists(n); }; };
  auto edge = [](uint64_t s, uint32_t t, uint64_t d) {
    return [=](SingleFileDb& db) { return db.edge_exists(s, t, d); };
  };
  // An edge exists only if it was not deleted last and neither end node is deleted. For (6,1,4),
  // node 4 is gone in the pending layer only, which gives false, true, false.
  const std::vector<Expect<bool>> cases = {
      {"node 1 (snapshot)", node(1), true, true, true},
      {"node 3 (deleted in the delta)", node(3), false, false, false},
      {"node 4 (deleted by the pending layer)", node(4), false, true, false},
      {"node 5 (snapshot, no key)", node(5), true, true, true},
      {"node 6 (delta)", node(6), true, true, true},
      {"node 8 (pending)", node(8), true, false, true},
      {"node 9 (nowhere)", node(9), false, false, false},
      {"edge deleted by the pending layer", edge(1, 1, 2), false, true, false},
      {"edge to a node deleted in the delta", edge(1, 1, 3), false, false, false},
      {"edge deleted in the delta", edge(1, 2, 4), false, false, false},
      {"edge added after its end node was deleted", edge(2, 1, 3), false, false, false},
      {"delta edge to a node the pending layer deleted", edge(6, 1, 4), false, true, false},
      {"snapshot edge from a node the pending layer deleted", edge(4, 1, 5), false, true, false},
      {"delta edge", edge(5, 1, 6), true, true, true},
      {"pending edge", edge(1, 1, 8), true, false, true},
      {"unknown edge", edge(5, 2, 6), false, false, false},
  };
  // as_reader is a member function, so a lambda binds it to this fixture; the callback it receives
  // converts to std::function on the way.
  check_all([this](View v, auto f) { as_reader(v, f); }, cases);
}

TEST_F(LayeredReadTest, Adjacency) {
  auto out = [](uint64_t n) { return [n](SingleFileDb& db) { return db.get_out_edges(n); }; };
  auto in = [](uint64_t n) { return [n](SingleFileDb& db) { return db.get_in_edges(n); }; };
  // An edge end is the edge type, then the node at the other side. For "out 1" the snapshot gives
  // {1,2}, {1,3}, {2,4}; the delta hides the last two and adds {1,6}, and the pending layer drops
  // {1,2} and adds {1,8}. The results are not sorted here, so their order is checked as well.
  const std::vector<Expect<Edges>> cases = {
      {"out 1", out(1), Edges{{1, 6}, {1, 8}}, Edges{{1, 2}, {1, 6}}, Edges{{1, 6}, {1, 8}}},
      {"out 2", out(2), Edges{}, Edges{}, Edges{}},
      {"out 3 (deleted)", out(3), Edges{}, Edges{}, Edges{}},
      {"out 4", out(4), Edges{}, Edges{{1, 5}}, Edges{}},
      {"out 6", out(6), Edges{}, Edges{{1, 4}}, Edges{}},
      {"in 2", in(2), Edges{}, Edges{{1, 1}}, Edges{}},
      {"in 5", in(5), Edges{}, Edges{{1, 4}}, Edges{}},
      {"in 6", in(6), Edges{{1, 1}, {1, 5}}, Edges{{1, 1}, {1, 5}}, Edges{{1, 1}, {1, 5}}},
      {"in 4", in(4), Edges{}, Edges{{1, 6}}, Edges{}},
      {"in 8", in(8), Edges{{1, 1}}, Edges{}, Edges{{1, 1}}},
  };
  check_all([this](View v, auto f) { as_reader(v, f); }, cases);
}

// Every edge once, although (1,1,2) is both in the snapshot and re-added in the delta,
// and (1,1,6) both in the delta and re-added by the pending layer.
TEST_F(LayeredReadTest, Lists) {
  auto edges = [](std::optional<uint32_t> t) {
    return [t](SingleFileDb& db) {
      auto v = db.list_edges(t);
      // The edges are sorted before the comparison, so the expectations do not depend on the order
      // in which list_edges returns them.
      std::sort(v.begin(), v.end());
      return v;
    };
  };
  using EL = std::vector<EdgeKey>;
  // Another thread sees five edges. The pending layer removes (1,1,2) directly and (4,1,5) and
  // (6,1,4) through node 4, then adds (1,1,8), which leaves three. The only edge of type 2 was
  // deleted in the delta, so that filter finds nothing.
  const std::vector<Expect<EL>> edge_cases = {
      {"all edges", edges(std::nullopt), EL{{1, 1, 6}, {1, 1, 8}, {5, 1, 6}},
       EL{{1, 1, 2}, {1, 1, 6}, {4, 1, 5}, {5, 1, 6}, {6, 1, 4}}, EL{{1, 1, 6}, {1, 1, 8}, {5, 1, 6}}},
      {"edge type 2", edges(2), EL{}, EL{}, EL{}},
  };
  using IL = std::vector<uint64_t>;
  // The ids are compared as returned, so ascending order is part of the expectation.
  const std::vector<Expect<IL>> node_cases = {
      {"node ids", [](SingleFileDb& db) { return db.node_ids(); }, IL{1, 2, 5, 6, 7, 8}, IL{1, 2, 4, 5, 6, 7},
       IL{1, 2, 5, 6, 7, 8}},
  };
  check_all([this](View v, auto f) { as_reader(v, f); }, edge_cases, node_cases);
}

TEST_F(LayeredReadTest, Keys) {
  auto by_key = [](std::string k) { return [k](SingleFileDb& db) { return db.get_node_by_key(k); }; };
  auto key_of = [](uint64_t n) { return [n](SingleFileDb& db) { return db.get_node_key(n); }; };
  using ON = std::optional<uint64_t>;
  // Keys are not unique: "a" finds node 7 although node 1 still carries that key, as the next
  // table shows. An empty key finds nothing, and in particular not node 5, which has no key.
  const std::vector<Expect<ON>> lookups = {
      {"a: the delta's node wins over the snapshot's", by_key("a"), 7, 7, 7},
      {"b", by_key("b"), 2, 2, 2},
      {"c: node deleted", by_key("c"), std::nullopt, std::nullopt, std::nullopt},
      {"d: deleted by the pending layer", by_key("d"), std::nullopt, 4, std::nullopt},
      {"f", by_key("f"), 6, 6, 6},
      {"g: pending", by_key("g"), 8, std::nullopt, 8},
      {"empty key", by_key(""), std::nullopt, std::nullopt, std::nullopt},
      {"unknown", by_key("zz"), std::nullopt, std::nullopt, std::nullopt},
  };
  using OS = std::optional<std::string>;
  // No value can mean a deleted node, as for 3, or a live node without a key, as for 5;
  // node_exists tells them apart.
  const std::vector<Expect<OS>> keys = {
      {"key of 1", key_of(1), "a", "a", "a"},
      {"key of 3", key_of(3), std::nullopt, std::nullopt, std::nullopt},
      {"key of 4", key_of(4), std::nullopt, "d", std::nullopt},
      {"key of 5", key_of(5), std::nullopt, std::nullopt, std::nullopt},
      {"key of 6", key_of(6), "f", "f", "f"},
      {"key of 8", key_of(8), "g", std::nullopt, "g"},
  };
  check_all([this](View v, auto f) { as_reader(v, f); }, lookups, keys);
}

TEST_F(LayeredReadTest, Properties) {
  auto node = [](uint64_t n) { return [n](SingleFileDb& db) { return db.get_node_props(n); }; };
  auto edge = [](uint64_t s, uint32_t t, uint64_t d) {
    return [=](SingleFileDb& db) { return db.get_edge_props(s, t, d); };
  };
  const auto i = PropertyValue::of_int;
  // Properties merge key by key. Node 1 takes 11 for key 1 from the delta and keeps "x" for key 2
  // from the snapshot.
  const std::vector<Expect<Props>> cases = {
      {"node 1", node(1), props({{1, i(11)}, {2, PropertyValue::of_string("x")}}),
       props({{1, i(11)}, {2, PropertyValue::of_string("x")}}),
       props({{1, i(11)}, {2, PropertyValue::of_string("x")}})},
      {"node 2", node(2), props({{1, i(21)}}), props({{1, i(20)}}), props({{1, i(21)}})},
      {"node 3 (deleted)", node(3), std::nullopt, std::nullopt, std::nullopt},
      {"node 4", node(4), std::nullopt, props({}), std::nullopt},
      {"node 5 (no properties)", node(5), props({}), props({}), props({})},
      {"node 9 (nowhere)", node(9), std::nullopt, std::nullopt, std::nullopt},
      {"edge (1,1,2)", edge(1, 1, 2), std::nullopt, props({{1, PropertyValue::of_float(1.5)}}), std::nullopt},
      {"edge (1,1,6)", edge(1, 1, 6), props({{2, PropertyValue::of_string("e")}}), props({}),
       props({{2, PropertyValue::of_string("e")}})},
      {"edge (2,1,3) to a deleted node", edge(2, 1, 3), std::nullopt, std::nullopt, std::nullopt},
  };
  check_all([this](View v, auto f) { as_reader(v, f); }, cases);
}

TEST(ReadTest, AnEmptyDatabase) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  EXPECT_TRUE(db->node_ids().empty());
  EXPECT_TRUE(db->list_edges().empty());
  EXPECT_FALSE(db->node_exists(0));
  EXPECT_FALSE(db->node_exists(1));
  EXPECT_FALSE(db->edge_exists(1, 0, 2));
  EXPECT_TRUE(db->get_out_edges(1).empty());
  // A missing node gives no value rather than an empty map.
  EXPECT_FALSE(db->get_node_props(1).has_value());
}

TEST(ReadTest, NodeCreatedAndDeletedInOneTransaction) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t id = *db->create_node("k");
  // An edge from the node to itself, so deleting the node has to hide an edge that it touches at
  // both ends.
  ASSERT_TRUE(db->add_edge(id, 1, id).has_value());
  ASSERT_TRUE(test::delete_node(*db, id).has_value());
  EXPECT_TRUE(db->node_ids().empty());
  EXPECT_FALSE(db->get_node_by_key("k").has_value());
  EXPECT_TRUE(db->list_edges().empty());
  ASSERT_TRUE(db->commit().has_value());
  // Asked again after the commit, when the answer comes from the committed changes rather than the
  // pending ones.
  EXPECT_TRUE(db->node_ids().empty());
}

TEST(ReadTest, SameKeyTwiceInOneTransactionFindsTheLast) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t a = *db->create_node("k");
  const uint64_t b = *db->create_node("k");
  EXPECT_NE(a, b);
  // The lookup must prefer the later node while both are pending, and still do so once they are
  // committed.
  EXPECT_EQ(db->get_node_by_key("k"), b);
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->get_node_by_key("k"), b);
}

// The last change wins, also where an earlier one only cancels: an edge deleted where
// it did not exist and added again exists, and a node deleted and created again with the
// same id (as an import does) is the new node, in memory and after a reopen alike.
TEST(ReadTest, LastChangeWinsInMemoryAndAfterReopen) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t a = *db->create_node("old");
  ASSERT_TRUE(db->set_node_prop(a, 1, PropertyValue::of_int(1)).has_value());
  ASSERT_TRUE(db->add_edge(a, 1, a).has_value());
  ASSERT_TRUE(db->commit().has_value());

  ASSERT_TRUE(db->begin().has_value());
  // Deleting an edge that does not exist succeeds. The add that follows has to override that
  // deletion, or the edge would stay hidden.
  ASSERT_TRUE(test::delete_edge(*db, 7, 1, 8).has_value());
  ASSERT_TRUE(db->add_edge(7, 1, 8).has_value());
  ASSERT_TRUE(test::delete_node(*db, a).has_value());
  {
    // create_node picks the id itself, so reusing `a` means writing the record and the pending
    // change directly. Both must carry the same id and key, or the state after the reopen would
    // differ from the one in memory.
    auto w = *db->require_write_tx();
    ASSERT_TRUE(db->log_tx_record(*w.tx, WalRecordType::CreateNode, test::payload_create_node(a, "new")).has_value());
    std::lock_guard lk(w.tx->mu);
    w.tx->pending.create_node(a, "new");
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // The test creates no nodes for 7 and 8, yet the edge counts as existing: a deleted end node
    // hides an edge, one that was never created does not.
    EXPECT_TRUE(db->edge_exists(7, 1, 8));
    EXPECT_TRUE(db->node_exists(a));
    EXPECT_EQ(db->get_node_key(a), "new");
    EXPECT_FALSE(db->get_node_by_key("old").has_value());
    EXPECT_EQ(db->get_node_by_key("new"), a);
    // An empty map, not the old value 1: the new node inherits nothing from the one that had its
    // id.
    EXPECT_EQ(db->get_node_props(a), PropertyValueMap{});
    EXPECT_FALSE(db->edge_exists(a, 1, a)) << "the old node's edge went with it";
    EXPECT_EQ(db->list_edges(), (std::vector<EdgeKey>{{7, 1, 8}}));
  };
  check("pending");
  ASSERT_TRUE(db->commit().has_value());
  check("committed");
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  check("reopened");
}

// Readers and writers on many threads at once.
TEST(ReadTest, ConcurrentReadersAndWriters) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.sync_mode = SyncMode::Off;
  o.wal_size = 1 << 20;
  auto db = test::open_ok(dir.file(), o);
  std::atomic<bool> stop{false};
  // Declared after `db` and `stop`, so these threads are joined before the objects they use are
  // destroyed.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // The loop watches this flag, not a jthread stop token, so destroying the threads does not
      // end it by itself.
      while (!stop) {
        auto ids = db->node_ids();
        for (uint64_t id : ids) {
          auto out = db->get_out_edges(id);
          // Adjacency must come back sorted even while writers are adding edges.
          EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
          (void)db->get_node_props(id);
        }
        (void)db->list_edges();
      }
    });
  }
  {
    // The inner scope ends by joining the writers, so their 200 transactions are finished before
    // the readers are told to stop.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      // `w` is copied because the loop changes it while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          // Up to four transactions are open at once, one per writer thread.
          ASSERT_TRUE(db->begin().has_value());
          const uint64_t id = *db->create_node();
          ASSERT_TRUE(db->add_edge(id, static_cast<uint32_t>(w), 1).has_value());
          ASSERT_TRUE(db->set_node_prop(id, 1, PropertyValue::of_int(i)).has_value());
          ASSERT_TRUE(db->commit().has_value());
        }
      });
    }
  }
  // This must come before readers.clear(), which joins the threads and would otherwise wait
  // forever.
  stop = true;
  readers.clear();
  // 4 writers times 50 rounds give 200 nodes, so no id was handed out twice and no commit was
  // lost.
  EXPECT_EQ(db->node_ids().size(), 200u);
  // Each round adds one edge to node 1 from its new node, so the edges, of types 0 to 3, also
  // number 200.
  EXPECT_EQ(db->get_in_edges(1).size(), 4u * 50u);
}

}  // namespace
}  // namespace zentoq
