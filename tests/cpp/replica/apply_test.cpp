// The replicated record apply: every record type applied twice (the second time writes
// nothing), the key-mismatch texts, missing targets, the payload texts, and the value
// comparison.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "replica_fixture.h"
#include "replication/replica_log.h"

using namespace zentoq;
using namespace zentoq::test;
using replication::prop_value_option_ne;

namespace {

// The argument's own type picks the alternative that `v` holds, so callers spell it out:
// `int64_t{1}` and `1.0` give values of different types, a difference the comparison table below
// relies on.
PropertyValue pv(auto v) {
  PropertyValue p;
  p.v = v;
  return p;
}

// Takes the payload bytes as they are, so a test can also hand in bytes that no encoder made, such
// as an empty or a three-byte payload. The transaction id is 1 in every record; `apply` opens a
// transaction of its own around each one.
WalRecord rec(WalRecordType type, std::vector<uint8_t> payload) {
  WalRecord r;
  r.type = type;
  r.tx_id = 1;
  r.payload = std::move(payload);
  return r;
}

// Runs `enc` at once on an empty buffer and wraps the bytes it leaves there. What the callback
// captures by reference therefore only has to live until this returns, not as long as the record.
template <typename Enc>
WalRecord make(WalRecordType type, Enc&& enc) {
  std::vector<uint8_t> p;
  enc(p);
  return rec(type, std::move(p));
}

// Each test gets a fresh replica database. Within one test the state carries over from one `apply`
// to the next, so the order of the records matters.
class ApplyTest : public ::testing::Test {
 protected:
  // The source file is created, empty, before the replica is opened with its path in the options.
  // A fatal failure here makes gtest skip the test body but still run `TearDown`.
  void SetUp() override {
    spit(dir.file("source.zentoq"), "");
    db = open_ok(dir.file("r.zentoq"), replica_options(dir.file("source.zentoq")));
    ASSERT_TRUE(db);
  }
  // `db` is null when the open in `SetUp` failed, and there is then nothing to close.
  void TearDown() override {
    if (db) close_ok(std::move(db));
  }
  // Applies `r` in a transaction of its own; returns the WAL bytes the apply wrote.
  uint64_t apply(const WalRecord& r, Status* result = nullptr) {
    auto tx = db->begin(false, false);
    EXPECT_TRUE(tx);
    // Sampled after `begin` and again before `commit` or `rollback`, so the difference counts the
    // record's own WAL bytes and none that opening or ending the transaction may write.
    const uint64_t before = db->stats().wal_bytes;
    Status st = db->apply_replicated_record(r);
    const uint64_t after = db->stats().wal_bytes;
    if (result) *result = st;
    // The transaction is ended on both paths, so the next call can begin its own. The rollback on
    // failure is also what the batch case in `KeyMismatchTexts` checks.
    if (st) {
      EXPECT_TRUE(db->commit());
    } else {
      EXPECT_TRUE(db->rollback());
    }
    // An unsigned difference: it means something only as long as `wal_bytes` does not drop between
    // the two samples.
    return after - before;
  }
  // The ASSERT returns from this helper only. The calling test goes on after a failure, though it
  // is marked as failed.
  void apply_ok(const WalRecord& r) {
    Status st;
    apply(r, &st);
    ASSERT_TRUE(st) << st.error().to_string();
  }

  // Declared before `db` so that it is destroyed after it: members go in reverse order, and the
  // directory object outlives the open database.
  ScratchDir dir;
  std::unique_ptr<SingleFileDb> db;
};

}  // namespace

TEST_F(ApplyTest, EveryTypeTwiceSecondWritesNothing) {
  using T = WalRecordType;
  // The outer numbers are the nodes and the middle one is the edge type: nodes 1 and 2 joined by
  // type 3.
  const record::EdgeTriple e{1, 3, 2};
  // A unit vector: its stored form is the record's, bit for bit.
  const float v3[] = {0.0f, 0.0f, 1.0f};
  // One node with a key and one without, so that the batch covers both forms of an entry.
  const std::vector<record::NodeEntry> nodes = {{10, "k10"}, {11, std::nullopt}};
  const std::vector<record::EdgeTriple> edges = {{10, 4, 11}, {11, 4, 10}};
  std::vector<record::EdgeProps> eps = {{{10, 5, 11}, {{7, pv(int64_t{1})}}}};
  const std::vector<std::pair<uint32_t, PropertyValue>> props = {{8, pv(std::string("s"))}, {9, pv(true)}};
  // `check` runs after the first and after the second application, so it has to describe a state
  // that the repeat leaves as it is.
  struct Case {
    const char* name;
    WalRecord r;
    std::function<bool(SingleFileDb&)> check;
  };
  // The order is part of the test, since each case works on what earlier ones left. SetEdgeProps
  // needs the edge 1-3-2 from AddEdge, and each removal needs the value set further up, or its
  // first application would write nothing. An empty key in CreateNode stands for no key, as the
  // check on node 2 shows.
  const std::vector<Case> cases = {
      {"CreateNode", make(T::CreateNode, [](auto& p) { record::encode_create_node(p, 1, "a"); }),
       [](SingleFileDb& d) { return d.get_node_key(1) == "a"; }},
      {"CreateNode 2", make(T::CreateNode, [](auto& p) { record::encode_create_node(p, 2, ""); }),
       [](SingleFileDb& d) { return d.node_exists(2) && !d.get_node_key(2); }},
      {"CreateNodesBatch", make(T::CreateNodesBatch, [&](auto& p) { record::encode_create_nodes_batch(p, nodes); }),
       [](SingleFileDb& d) { return d.get_node_key(10) == "k10" && d.node_exists(11); }},
      {"AddEdge", make(T::AddEdge, [&](auto& p) { record::encode_edge(p, e); }),
       [](SingleFileDb& d) { return d.edge_exists(1, 3, 2); }},
      {"AddEdgesBatch", make(T::AddEdgesBatch, [&](auto& p) { record::encode_add_edges_batch(p, edges); }),
       [](SingleFileDb& d) { return d.edge_exists(10, 4, 11) && d.edge_exists(11, 4, 10); }},
      {"AddEdgeProps", make(T::AddEdgeProps, [&](auto& p) { record::encode_edge_props(p, {2, 6, 1}, props); }),
       [](SingleFileDb& d) { return d.edge_exists(2, 6, 1) && d.get_edge_prop(2, 6, 1, 9); }},
      {"AddEdgesPropsBatch",
       make(T::AddEdgesPropsBatch, [&](auto& p) { record::encode_add_edges_props_batch(p, eps); }),
       [](SingleFileDb& d) { return d.edge_exists(10, 5, 11) && d.get_edge_prop(10, 5, 11, 7); }},
      {"SetEdgeProps", make(T::SetEdgeProps, [&](auto& p) { record::encode_edge_props(p, e, props); }),
       [](SingleFileDb& d) { return d.get_edge_prop(1, 3, 2, 8).has_value(); }},
      {"AddNodeLabel", make(T::AddNodeLabel, [](auto& p) { record::encode_node_label(p, 1, 4); }),
       [](SingleFileDb& d) { return d.node_has_label(1, 4); }},
      {"SetNodeProp", make(T::SetNodeProp, [](auto& p) { record::encode_set_node_prop(p, 1, 2, pv(1.5)); }),
       [](SingleFileDb& d) { return d.get_node_prop(1, 2).has_value(); }},
      {"SetEdgeProp", make(T::SetEdgeProp, [&](auto& p) { record::encode_set_edge_prop(p, e, 3, pv(int64_t{4})); }),
       [](SingleFileDb& d) { return d.get_edge_prop(1, 3, 2, 3).has_value(); }},
      {"SetNodeVector", make(T::SetNodeVector, [&](auto& p) { record::encode_set_node_vector(p, 1, 20, v3); }),
       [](SingleFileDb& d) { return d.has_node_vector(1, 20); }},
      {"DelNodeVector", make(T::DelNodeVector, [](auto& p) { record::encode_node_key(p, 1, 20); }),
       [](SingleFileDb& d) { return !d.has_node_vector(1, 20); }},
      {"DelEdgeProp", make(T::DelEdgeProp, [&](auto& p) { record::encode_del_edge_prop(p, e, 3); }),
       [](SingleFileDb& d) { return !d.get_edge_prop(1, 3, 2, 3); }},
      {"DelNodeProp", make(T::DelNodeProp, [](auto& p) { record::encode_node_key(p, 1, 2); }),
       [](SingleFileDb& d) { return !d.get_node_prop(1, 2); }},
      {"RemoveNodeLabel", make(T::RemoveNodeLabel, [](auto& p) { record::encode_node_label(p, 1, 4); }),
       [](SingleFileDb& d) { return !d.node_has_label(1, 4); }},
      {"DeleteEdge", make(T::DeleteEdge, [&](auto& p) { record::encode_edge(p, e); }),
       [](SingleFileDb& d) { return !d.edge_exists(1, 3, 2); }},
      {"DeleteNode", make(T::DeleteNode, [](auto& p) { record::encode_delete_node(p, 2); }),
       [](SingleFileDb& d) { return !d.node_exists(2); }},
  };
  for (const auto& c : cases) {
    Status st;
    const uint64_t first = apply(c.r, &st);
    // Fatal, because the later cases build on this one's state.
    ASSERT_TRUE(st) << c.name << ": " << st.error().to_string();
    // Without this a record that was silently ignored would pass the zero-byte check on its
    // repeat.
    EXPECT_GT(first, 0u) << c.name;
    EXPECT_TRUE(c.check(*db)) << c.name;
    EXPECT_EQ(apply(c.r, &st), 0u) << c.name << ": the second application writes nothing";
    EXPECT_TRUE(st) << c.name;
    EXPECT_TRUE(c.check(*db)) << c.name;
  }
}

TEST_F(ApplyTest, NoOpTypesAndMissingTargetsWriteNothing) {
  using T = WalRecordType;
  // Three kinds of record: types that apply nothing whatever their payload, name definitions, and
  // removals aimed at nodes 98 and 99, which this test never creates. All of them must succeed,
  // not merely write nothing.
  std::vector<WalRecord> records = {
      rec(T::Begin, {}),
      rec(T::Commit, {}),
      rec(T::Rollback, {}),
      make(T::DefineLabel, [](auto& p) { record::encode_definition(p, 1, "L"); }),
      make(T::DefineEtype, [](auto& p) { record::encode_definition(p, 1, "E"); }),
      make(T::DefinePropkey, [](auto& p) { record::encode_definition(p, 1, "P"); }),
      rec(T::DefineLabel, {1}),     // undecodable, and still nothing
      rec(T::ReplicaPosition, {}),  // the replica records its own position
      rec(T::Reserved63, {9}),
      rec(T::Reserved64, {}),
      make(T::DeleteNode, [](auto& p) { record::encode_delete_node(p, 99); }),
      make(T::DeleteEdge, [](auto& p) { record::encode_edge(p, {98, 1, 99}); }),
      make(T::DelNodeProp, [](auto& p) { record::encode_node_key(p, 99, 1); }),
      make(T::DelEdgeProp, [](auto& p) { record::encode_del_edge_prop(p, {98, 1, 99}, 1); }),
      make(T::RemoveNodeLabel, [](auto& p) { record::encode_node_label(p, 99, 1); }),
      make(T::DelNodeVector, [](auto& p) { record::encode_node_key(p, 99, 1); }),
  };
  for (const auto& r : records) {
    Status st;
    EXPECT_EQ(apply(r, &st), 0u) << int(r.type);
    EXPECT_TRUE(st) << int(r.type);
  }
  EXPECT_FALSE(db->get_label_id("L")) << "no name is created";
}

// Both records carry the same payload, so only the record type can explain the different outcome.
// SetEdgeProps on a missing edge still reports success. Nodes 1 and 3 are never created here, and
// AddEdgeProps adds the edge all the same.
TEST_F(ApplyTest, SetEdgePropsNeverAddsTheEdgeAddEdgePropsDoes) {
  const std::vector<std::pair<uint32_t, PropertyValue>> props = {{1, pv(int64_t{5})}};
  apply_ok(make(WalRecordType::SetEdgeProps, [&](auto& p) { record::encode_edge_props(p, {1, 2, 3}, props); }));
  EXPECT_FALSE(db->edge_exists(1, 2, 3));
  apply_ok(make(WalRecordType::AddEdgeProps, [&](auto& p) { record::encode_edge_props(p, {1, 2, 3}, props); }));
  EXPECT_TRUE(db->edge_exists(1, 2, 3));
}

TEST_F(ApplyTest, KeyMismatchTexts) {
  apply_ok(make(WalRecordType::CreateNode, [](auto& p) { record::encode_create_node(p, 5, "a"); }));
  Status st;
  apply(make(WalRecordType::CreateNode, [](auto& p) { record::encode_create_node(p, 5, "b"); }), &st);
  ASSERT_FALSE(st);
  // `to_string()` puts the error kind's text in front of the message; `text()`, used for the batch
  // below, is the message alone.
  EXPECT_EQ(st.error().to_string(), "Invalid replication state: create-node replay key mismatch for node 5");
  // Node 6 is new and stands before the clash, so a batch left half applied would show it. Node 5
  // exists with key "a" and the entry has none: a missing key against a present one is a mismatch
  // too.
  const std::vector<record::NodeEntry> nodes = {{6, std::nullopt}, {5, std::nullopt}};
  apply(make(WalRecordType::CreateNodesBatch, [&](auto& p) { record::encode_create_nodes_batch(p, nodes); }), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create-nodes-batch replay key mismatch for node 5");
  EXPECT_FALSE(db->node_exists(6)) << "the failed record's transaction was rolled back";
}

TEST_F(ApplyTest, ShortPayloadTexts) {
  using T = WalRecordType;
  // The name is the one expected inside the error text. The Define types are not in this list
  // because an undecodable payload is no error for them, as the no-op test shows.
  const std::pair<T, const char*> cases[] = {
      {T::CreateNode, "CreateNode"},
      {T::DeleteNode, "DeleteNode"},
      {T::CreateNodesBatch, "CreateNodesBatch"},
      {T::AddEdge, "AddEdge"},
      {T::DeleteEdge, "DeleteEdge"},
      {T::AddEdgeProps, "AddEdgeProps"},
      {T::AddEdgesBatch, "AddEdgesBatch"},
      {T::AddEdgesPropsBatch, "AddEdgesPropsBatch"},
      {T::AddNodeLabel, "AddNodeLabel"},
      {T::RemoveNodeLabel, "RemoveNodeLabel"},
      {T::SetNodeProp, "SetNodeProp"},
      {T::DelNodeProp, "DelNodeProp"},
      {T::SetEdgeProp, "SetEdgeProp"},
      {T::DelEdgeProp, "DelEdgeProp"},
      {T::SetEdgeProps, "SetEdgeProps"},
      {T::SetNodeVector, "SetNodeVector"},
      {T::DelNodeVector, "DelNodeVector"},
  };
  for (const auto& [type, name] : cases) {
    Status st;
    // Three bytes are too few for each of these payloads. The zero shows that the record is
    // refused before anything of it is written.
    EXPECT_EQ(apply(rec(type, {1, 2, 3}), &st), 0u);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().kind(), DbErrorKind::InvalidReplicationState);
    EXPECT_EQ(st.error().text(), fmt::format("invalid {} replication payload", name));
  }
}

TEST_F(ApplyTest, VectorsEqualAndOfAnotherLength) {
  // Not of unit length, so the stored form need not equal these floats. That is why the repeat
  // below is built from the vector read back and not from `a`.
  const float a[] = {0.5f, 0.5f};
  apply_ok(make(WalRecordType::CreateNode, [](auto& p) { record::encode_create_node(p, 1, ""); }));
  auto set = [&](std::span<const float> v) {
    return make(WalRecordType::SetNodeVector, [&](auto& p) { record::encode_set_node_vector(p, 1, 3, v); });
  };
  apply_ok(set(a));
  auto stored = db->get_node_vector(1, 3);
  // The first test is for the call's success, the second for a vector being there; `**stored` is
  // then the vector itself.
  ASSERT_TRUE(stored && *stored);
  // The stored form is what the next equal record compares with.
  EXPECT_EQ(apply(set(**stored)), 0u);
  // A vector of another length is written, and the store's own check answers.
  const float b[] = {0.5f, 0.5f, 0.5f};
  // The refused record is rolled back, so the vector of length 2 is still the stored one for the
  // next step.
  Status st;
  apply(set(b), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbErrorKind::VectorDimensionMismatch);
  // The right length but another direction than `a`, so it differs from the stored vector even if
  // the store scales what it keeps.
  const float c[] = {0.25f, 0.75f};
  EXPECT_GT(apply(set(c)), 0u);
}

TEST(PropValueOptionNe, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  using O = std::optional<PropertyValue>;
  struct Case {
    O a, b;
    bool ne;
  };
  // An absent value differs from a present null, and the integer 1 from the double 1.0. Or-ing 1
  // into a NaN's bits changes its lowest bit and leaves it a NaN, so those rows tell two NaNs
  // apart by payload alone; floats inside a vector follow the same rule.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, pv(std::monostate{}), true},
      {pv(std::monostate{}), pv(std::monostate{}), false},
      {pv(nan), pv(nan), false},
      {pv(nan), pv(-nan), true},
      {pv(nan), pv(std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1)), true},
      {pv(0.0), pv(-0.0), true},
      {pv(-0.0), pv(-0.0), false},
      {pv(int64_t{1}), pv(1.0), true},
      {pv(true), pv(true), false},
      {pv(true), pv(false), true},
      {pv(int64_t{3}), pv(int64_t{3}), false},
      {pv(std::string("ab")), pv(std::string("ab")), false},
      {pv(std::string("ab")), pv(std::string("abc")), true},
      {pv(std::vector<float>{1, 2}), pv(std::vector<float>{1, 2}), false},
      {pv(std::vector<float>{1, 2}), pv(std::vector<float>{1}), true},
      {pv(std::vector<float>{fnan}), pv(std::vector<float>{fnan}), false},
      {pv(std::vector<float>{fnan}), pv(std::vector<float>{std::bit_cast<float>(std::bit_cast<uint32_t>(fnan) | 1)}),
       true},
      {pv(std::vector<float>{0.0f}), pv(std::vector<float>{-0.0f}), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(prop_value_option_ne(cases[i].a, cases[i].b), cases[i].ne) << i;
    // The operands swapped: the answer must not depend on which side is the stored value.
    EXPECT_EQ(prop_value_option_ne(cases[i].b, cases[i].a), cases[i].ne) << i;
  }
}

// A replay over a later state (a reseed's copy ahead of the log) writes a property or a
// label to a node that is already gone; the node's deletion, replayed after, must take
// them with it, as the primary's deletion did.
TEST_F(ApplyTest, DeletionOfAGoneNodeTakesWhatTheReplayGaveIt) {
  using T = WalRecordType;
  apply_ok(make(T::SetNodeProp, [](auto& p) { record::encode_set_node_prop(p, 50, 2, pv(int64_t{7})); }));
  apply_ok(make(T::AddNodeLabel, [](auto& p) { record::encode_node_label(p, 50, 4); }));
  // Neither write may bring the node into being; if one did, the deletion below would be an
  // ordinary one and prove nothing.
  ASSERT_FALSE(db->node_exists(50));
  // A missing node does not end the work here. Deleting node 99 in the no-op test writes nothing
  // because nothing was attached to it, whereas node 50 has a property and a label to remove.
  apply_ok(make(T::DeleteNode, [](auto& p) { record::encode_delete_node(p, 50); }));
  EXPECT_FALSE(db->get_node_prop(50, 2));
  // The label is looked for both in the node's list and through the membership query, so that
  // neither answer keeps a leftover.
  EXPECT_TRUE(db->get_node_labels(50).empty());
  EXPECT_FALSE(db->node_has_label(50, 4));
}
