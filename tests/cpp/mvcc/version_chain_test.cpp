/*
 * Checks that readers with different start timestamps get the state that held when they began.
 * publish_versions compares a transaction's changes with the committed state and appends versions
 * to a VersionChainStore; the tests apply the changes to that state afterwards. A version is
 * visible if its commit timestamp is below the reader's start or if the reader's own transaction
 * wrote it. Other tests append versions directly or rebuild them from replayed transactions. The
 * describe overloads turn lookup results into short texts, so that "no version" and "deleted" stay
 * distinct in the expectations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "fake_committed_state.h"
#include "mvcc/version_chain/publish.h"

namespace zentoq::mvcc {
namespace {

using test::FakeCommittedState;
using test::float_value;
using test::int_value;

// The pointer must not be null. The i: and f: prefixes keep int 1 and float 1.0 apart, since both
// print as 1, and NaN gets a fixed text so that its sign bit cannot change the result.
std::string describe(const SharedValue& v) {
  if (const int64_t* i = v->as_int()) return fmt::format("i:{}", *i);
  if (const double* d = v->as_float()) return std::isnan(*d) ? "f:nan" : fmt::format("f:{}", *d);
  return "other";
}

// NoVersion means the chain has no answer for this reader, while Deleted is an answer: the
// property was absent. Only the Value case touches p.value, so a null pointer is not dereferenced
// for a deletion.
std::string describe(const PropView& p) {
  switch (p.kind) {
    case PropView::Kind::NoVersion:
      return "none";
    case PropView::Kind::Deleted:
      return "del";
    case PropView::Kind::Value:
      return describe(p.value);
  }
  return "?";
}

// NoChain differs from "gone": without a chain the store says nothing about the node or edge.
std::string describe(ChainVerdict v) {
  return v == ChainVerdict::NoChain ? "nochain" : v == ChainVerdict::Present ? "present" : "gone";
}

std::string describe(LabelView v) {
  return v == LabelView::NoVersion ? "none" : v == LabelView::Present ? "present" : "absent";
}

using Probe = std::function<std::string(const VersionChainStore&, const ReadView&)>;

// The lambda captures the ids by copy, because it runs after this function has returned.
Probe prop(uint64_t n, uint32_t k) {
  return [=](const VersionChainStore& s, const ReadView& v) { return describe(s.visible_node_prop(n, k, v)); };
}
Probe edge_prop(EdgeKey e, uint32_t k) {
  return [=](const VersionChainStore& s, const ReadView& v) { return describe(s.visible_edge_prop(e, k, v)); };
}
Probe node(uint64_t n) {
  return [=](const VersionChainStore& s, const ReadView& v) { return describe(s.node_state(n, v)); };
}
Probe edge(EdgeKey e) {
  return [=](const VersionChainStore& s, const ReadView& v) { return describe(s.edge_state(e, v)); };
}
Probe label(uint64_t n, uint32_t l) {
  return [=](const VersionChainStore& s, const ReadView& v) { return describe(s.visible_node_label(n, l, v)); };
}

// Committed before anything happens: node 1 (key "a") with property 1 = 1 and label 7,
// edge (1, 1, 2) with property 1 = 1.
FakeCommittedState base_state() {
  FakeCommittedState st;
  st.nodes[1] = "a";
  // Node 2 exists without a key, which gives the later delete test an existing node to remove.
  st.nodes[2] = std::nullopt;
  st.node_props[{1, 1}] = int_value(1);
  // Zero and NaN are here for the comparison cases: 0.0 == -0.0 holds although the bits differ,
  // and NaN is unequal even to itself.
  st.node_props[{1, 2}] = float_value(0.0);
  st.node_props[{1, 3}] = float_value(NAN);
  st.labels.insert({1, 7});
  st.edges.insert({1, 1, 2});
  st.edge_props[{EdgeKey{1, 1, 2}, 1}] = int_value(1);
  return st;
}

// Reader A began before B committed at timestamp 5 (start 5); reader N began after it.
struct VisibilityCase {
  const char* name;
  TxChanges changes;
  Probe probe;
  // Expected text for ReadView{100, 5}, whose start equals the commit timestamp and so must not
  // see the commit.
  const char* old_reader;
  const char* new_reader;
  // Counts versions in the whole store, not just in the probed chain.
  size_t versions;
};

TEST(VersionChainTest, PublishedVersionsAndWhatReadersSee) {
  // 1 + big and 1 agree in their low 20 bits, so a chain key built from those bits alone would mix
  // up the two edges.
  const uint64_t big = 1ull << 20;
  // Two versions are usually the state before the commit plus the new one, as in 1 then 2 for a
  // changed property. A newly created property also gets two, since its absence is recorded as a
  // deleted base, whereas a created node or edge gets one. Zero means the change was dropped
  // because it altered nothing.
  const VisibilityCase cases[] = {
      {"property changed", {.node_props = {{1, 1, int_value(2)}}}, prop(1, 1), "i:1", "i:2", 2},
      {"property set to its value", {.node_props = {{1, 1, int_value(1)}}}, prop(1, 1), "none", "none", 0},
      {"-0.0 over 0.0 is a change", {.node_props = {{1, 2, float_value(-0.0)}}}, prop(1, 2), "f:0", "f:-0", 2},
      {"NaN equals nothing", {.node_props = {{1, 3, float_value(NAN)}}}, prop(1, 3), "f:nan", "f:nan", 2},
      {"int 1 is not float 1.0", {.node_props = {{1, 1, float_value(1.0)}}}, prop(1, 1), "i:1", "f:1", 2},
      {"property deleted", {.node_props = {{1, 1, nullptr}}}, prop(1, 1), "i:1", "del", 2},
      {"property created", {.node_props = {{1, 9, int_value(4)}}}, prop(1, 9), "del", "i:4", 2},
      {"never-existing property deleted", {.node_props = {{1, 9, nullptr}}}, prop(1, 9), "none", "none", 0},
      {"property of a node also deleted",
       {.deleted_nodes = {1}, .node_props = {{1, 1, int_value(2)}}},
       prop(1, 1),
       "none",
       "none",
       2},
      {"label added", {.node_labels = {{1, 8, true}}}, label(1, 8), "absent", "present", 2},
      {"label it already has added", {.node_labels = {{1, 7, true}}}, label(1, 7), "none", "none", 0},
      {"label removed", {.node_labels = {{1, 7, false}}}, label(1, 7), "present", "absent", 2},
      {"label it lacks removed", {.node_labels = {{1, 8, false}}}, label(1, 8), "none", "none", 0},
      {"node created", {.created_nodes = {{5, "k"}}}, node(5), "gone", "present", 1},
      {"existing node deleted", {.deleted_nodes = {1}}, node(1), "present", "gone", 2},
      {"unknown node deleted", {.deleted_nodes = {9}}, node(9), "gone", "gone", 1},
      {"edge added", {.added_edges = {{2, 1, 1}}}, edge({2, 1, 1}), "gone", "present", 1},
      {"existing edge removed", {.removed_edges = {{1, 1, 2}}}, edge({1, 1, 2}), "present", "gone", 2},
      {"existing edge added again", {.added_edges = {{1, 1, 2}}}, edge({1, 1, 2}), "present", "present", 2},
      {"edge property changed",
       {.edge_props = {{{1, 1, 2}, 1, int_value(2)}}},
       edge_prop({1, 1, 2}, 1),
       "i:1",
       "i:2",
       2},
      {"edge ids past 2^20 keep their own chain",
       {.added_edges = {{1 + big, 1 + big, 2 + big}}},
       edge({1, 1, 2}),
       "nochain",
       "nochain",
       1},
      {"edge property key past 2^12 keeps its own chain",
       {.edge_props = {{{1, 1, 2}, 1 + (1u << 12), int_value(2)}}},
       edge_prop({1, 1, 2}, 1),
       "none",
       "none",
       2},
      {"node ids past 2^40 and keys past 2^24 keep their own chain",
       {.node_props = {{1 + (1ull << 40), 1, int_value(2)}, {1, 1 + (1u << 24), int_value(2)}}},
       prop(1, 1),
       "none",
       "none",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionChainStore store;
    FakeCommittedState committed = base_state();
    // Publishing must come before apply: it takes the old value from committed. In the reverse
    // order, property 1 would already be 2, the change would look like no change, and the old
    // reader would lose its value 1.
    publish_versions(store, c.changes, committed, {.tx_id = 200, .commit_ts = 5, .others_active = true});
    committed.apply(c.changes);
    EXPECT_EQ(store.version_count(), c.versions);
    // The two starts sit on either side of the strict comparison: 5 < 5 fails, so this reader
    // keeps the old state, while 5 < 6 lets the next one see the commit.
    const ReadView old_reader{100, 5};
    const ReadView new_reader{300, 6};
    EXPECT_EQ(c.probe(store, old_reader), c.old_reader);
    EXPECT_EQ(c.probe(store, new_reader), c.new_reader);
    // Outside a transaction the newest version is read: the commit is visible.
    EXPECT_EQ(c.probe(store, ReadView{0, std::numeric_limits<uint64_t>::max()}), c.new_reader);
    // The writer sees its own versions whatever its start.
    EXPECT_EQ(c.probe(store, ReadView{200, 1}), c.new_reader);
  }
}

TEST(VersionChainTest, ChainsStayCurrentWhenNobodyElseIsActive) {
  // The first commit ran while a reader was open, so (1, 1) has a chain; a later commit
  // with nobody else active must still extend it, or readers would take the stale head
  // over the current state. Keys without a chain get nothing.
  VersionChainStore store;
  FakeCommittedState committed = base_state();
  const TxChanges first{.node_props = {{1, 1, int_value(2)}}};
  // Creates the chain with two versions, the base value 1 and the value 2 at timestamp 5.
  publish_versions(store, first, committed, {201, 5, true});
  committed.apply(first);
  const TxChanges second{.deleted_nodes = {2},
                         .added_edges = {{2, 1, 1}},
                         .node_props = {{1, 1, int_value(3)}, {1, 9, int_value(1)}},
                         .node_labels = {{1, 8, true}}};
  // With others_active false, only the existing chain of (1, 1) grows, to the values 3, 2 and 1.
  publish_versions(store, second, committed, {202, 6, false});
  committed.apply(second);
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{0, 7})), "i:3");
  // Start 6 is above commit 5 but not above commit 6, so the reader gets 2.
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{0, 6})), "i:2");
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{0, 5})), "i:1");
  // Node 2, edge (2, 1, 1), property 9 and label 8 had no chain before the second commit, so none
  // was made for them.
  EXPECT_EQ(store.chain_count(), 1u);
  EXPECT_EQ(store.version_count(), 3u);

  // With chains of every kind in place, a later commit with nobody active extends each.
  publish_versions(store, second, base_state(), {203, 7, true});
  // Reverses what second did: node 2 returns, the edge goes, property 9 is deleted and label 8 is
  // removed. All four differ from committed, so none is dropped as a no-op.
  const TxChanges third{.created_nodes = {{2, std::nullopt}},
                        .removed_edges = {{2, 1, 1}},
                        .node_props = {{1, 9, nullptr}},
                        .node_labels = {{1, 8, false}}};
  publish_versions(store, third, committed, {204, 8, false});
  const ReadView after{0, 9};
  EXPECT_EQ(describe(store.node_state(2, after)), "present");
  EXPECT_EQ(describe(store.edge_state({2, 1, 1}, after)), "gone");
  EXPECT_EQ(describe(store.visible_node_prop(1, 9, after)), "del");
  EXPECT_EQ(describe(store.visible_node_label(1, 8, after)), "absent");
}

TEST(VersionChainTest, ChainWithoutBaseIsIgnoredBelowItsOldestVersion) {
  VersionChainStore store;
  // Appends directly, so no base version for the earlier state lies below timestamp 5. The last
  // two arguments are the writer's transaction id and the commit timestamp.
  store.append_node_prop_version(1, 1, int_value(10), 50, 5);
  store.append_node_prop_version(1, 1, int_value(11), 51, 6);
  store.append_node_version(3, "k", 50, 5);
  // Start 3 is below both commits. The answer must be "none" and not "del", because the chain
  // doesn't know what value held before timestamp 5.
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{7, 3})), "none");
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{7, 6})), "i:10");
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{7, 7})), "i:11");
  // A node chain with no visible version hides the node.
  EXPECT_EQ(describe(store.node_state(3, ReadView{7, 3})), "gone");
  // The stored version keeps its key even though the reader above could not see it.
  EXPECT_EQ(store.node_chain(3).front().payload.key, "k");
}

TEST(VersionChainTest, OutOfOrderPublishKeepsTimestampOrder) {
  // Commits 7 and 6 finish applying in the opposite order.
  VersionChainStore store;
  store.append_node_prop_version(1, 1, int_value(0), 0, 0);
  store.append_node_prop_version(1, 1, int_value(7), 70, 7);
  // Timestamp 6 arrives last but belongs between 7 and 0. Left at the head, it would hide 7 from a
  // search that stops at the first visible version.
  store.append_node_prop_version(1, 1, int_value(6), 60, 6);
  std::vector<uint64_t> order;
  for (const auto& v : store.node_prop_chain(1, 1)) order.push_back(v.commit_ts);
  EXPECT_EQ(order, (std::vector<uint64_t>{7, 6, 0}));
  // Start 7 excludes commit 7 itself, so 6 is the newest visible version; start 8 admits 7.
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{1, 7})), "i:6");
  EXPECT_EQ(describe(store.visible_node_prop(1, 1, ReadView{1, 8})), "i:7");
}

TEST(VersionChainTest, OverlayListsAnOwnersVisibleChainsInKeyOrder) {
  VersionChainStore store;
  store.append_node_prop_version(1, 9, int_value(9), 0, 0);
  // A null base records that property 2 was absent. At start 3 the value from commit 4 is not yet
  // visible, so this deletion is what the reader gets.
  store.append_node_prop_version(1, 2, nullptr, 0, 0);
  store.append_node_prop_version(1, 2, int_value(2), 10, 4);
  store.append_node_prop_version(1, 5, int_value(5), 10, 4);  // not visible at start 3
  store.append_node_prop_version(2, 1, int_value(1), 0, 0);   // another node
  // Starts with a leftover entry to check that the call replaces the vector's contents rather than
  // adding to them, which lets callers reuse one buffer.
  std::vector<VisibleProp> out = {{77, nullptr}};
  store.visible_node_props(1, ReadView{11, 3}, out);
  // Key 5 has no visible version and is left out. Key 2 stays in with a null value, so that a
  // caller can tell a deletion from a property the chains don't cover.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key_id, 2u);
  EXPECT_EQ(out[0].value, nullptr);
  EXPECT_EQ(out[1].key_id, 9u);
  EXPECT_EQ(describe(out[1].value), "i:9");

  store.append_node_label_version(1, 4, true, 0, 0);
  // Label 3 is appended after label 4 yet must be listed first. Commit 4 is visible at start 5, so
  // its removal appears as present == false.
  store.append_node_label_version(1, 3, false, 10, 4);
  std::vector<VisibleLabel> labels;
  store.visible_node_labels(1, ReadView{11, 5}, labels);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].label, 3u);
  EXPECT_FALSE(labels[0].present);
  EXPECT_TRUE(labels[1].present);

  const EdgeKey e{1, 2, 3};
  store.append_edge_prop_version(e, 4, int_value(4), 0, 0);
  // Reuses out, which still holds two entries, so a size of 1 shows that the edge lookup clears it
  // too.
  store.visible_edge_props(e, ReadView{11, 1}, out);
  ASSERT_EQ(out.size(), 1u);
  // This edge differs from e in its last field alone and has no chains, so the result is empty.
  store.visible_edge_props({1, 2, 4}, ReadView{11, 1}, out);
  EXPECT_TRUE(out.empty());
}

// Replayed transactions get commit timestamps from their position, not their id: 7 becomes 1 and 9
// becomes 2.
TEST(VersionChainTest, RebuildStampsTransactionsInOrder) {
  VersionChainStore store;
  const std::vector<ReplayedTx> txs = {
      {7, {{ReplayedChange::NodeCreated{1, "a"}}, {ReplayedChange::NodeProp{1, 1, int_value(1)}}}},
      {9,
       {{ReplayedChange::Edge{{1, 1, 2}, true}},
        {ReplayedChange::EdgeProp{{1, 1, 2}, 3, nullptr}},
        {ReplayedChange::NodeLabel{1, 2, true}},
        {ReplayedChange::NodeDeleted{1}}}},
  };
  // The six versions are the 2 + 4 listed changes; replay adds no base versions.
  EXPECT_EQ(rebuild_chains(store, txs), 6u);
  EXPECT_EQ(store.version_count(), 6u);
  const auto chain = store.node_chain(1);
  ASSERT_EQ(chain.size(), 2u);
  // The newest version comes first: the deletion by transaction 9 at timestamp 2, with no key,
  // above the creation by transaction 7 at timestamp 1.
  EXPECT_EQ(chain[0], (Version<NodePayload>{{std::nullopt, true}, 9, 2}));
  EXPECT_EQ(chain[1], (Version<NodePayload>{{"a", false}, 7, 1}));
  // The replayed null value carries timestamp 2, so start 3 sees it as a deletion and not as a
  // missing version.
  EXPECT_EQ(describe(store.visible_edge_prop({1, 1, 2}, 3, ReadView{0, 3})), "del");
}

}  // namespace
}  // namespace zentoq::mvcc
