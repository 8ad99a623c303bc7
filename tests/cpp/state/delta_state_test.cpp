#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/delta/delta_state.h"
#include "core/delta/run_arena.h"
#include "delta_script.h"

namespace zentoq {
namespace {

using test::dump;
using test::int_value;
using test::run_script;

struct ScriptCase {
  const char* name;
  const char* script;
  const char* expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class DeltaScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(DeltaScriptTest, EndsInExpectedState) {
  DeltaState d;
  run_script(d, GetParam().script);
  EXPECT_EQ(dump(d), GetParam().expected) << GetParam().script;
}

const ScriptCase kScriptCases[] = {
    {"create_then_delete_leaves_nothing", "c7=a d7", ""},
    {"delete_snapshot_node_twice", "d9 d9", "X:9"},
    {"delete_drops_modified_record", "p9.1=5 L9+2 d9", "X:9"},
    {"add_then_delete_edge_records_the_deletion", "+1.0.2 -1.0.2", "O-:1>0.2 I-:2<0.1"},
    // An edge that exists nowhere, deleted then added: it must end up present.
    {"delete_then_add_edge_records_the_addition", "-1.0.2 +1.0.2", "O+:1>0.2 I+:2<0.1"},
    {"deleting_created_node_drops_its_edges", "c2 +1.0.2 +1.3.2 d2", ""},
    {"deleting_created_node_drops_both_directions", "c5 +1.0.5 +5.2.3 +5.1.3 e5.2.3.1=4 d5", ""},
    {"deleting_lower_node_drops_edges_added_at_it", "+1.0.5 +5.0.2 e1.0.5.3=1 -5.1.4 d5", "X:5 O-:5>1.4 I-:4<1.5"},
    {"edge_sets_sorted_by_type_then_node_unsigned", "+1.5.2 +1.0.18446744073709551615 +1.4294967295.0 +1.0.3",
     "O+:1>0.3,1>0.18446744073709551615,1>5.2,1>4294967295.0 I+:0<4294967295.1,2<5.1,3<0.1,18446744073709551615<0.1"},
    {"tombstone_then_set_replaces_it", "p5.3- p5.3=7", "M:5 R5:p3=7"},
    {"delete_prop_inserts_tombstone", "p5.3=7 p5.4-", "M:5 R5:p3=7,p4=~"},
    {"label_added_then_removed", "L5+1 L5-1", "M:5 R5:-1"},
    {"label_removed_then_added", "L5-1 L5+1", "M:5 R5:+1"},
    {"created_node_never_gets_removed_labels", "c5 L5+1 L5-1 L5-2", "C:5"},
    {"changes_to_created_node_go_to_its_record", "c5=k p5.1=2 L5+3", "C:5=k R5:+3,p1=2 K:k=5"},
    {"empty_key_is_no_key", "c1=", "C:1"},
    {"recreating_node_replaces_its_key", "c1=a c1=b", "C:1=b K:b=1"},
    {"recreating_node_drops_modified_record", "p1.1=1 c1", "C:1"},
    // The key names the node created last; deleting an older one must not unmap it.
    {"delete_keeps_key_of_newer_node", "c1=a c2=a d1", "C:2=a K:a=2"},
    {"delete_removes_own_key", "c1=a c2=b d1", "C:2=b K:b=2"},
    // Deleting the key's holder hands the key to the newest remaining carrier.
    {"delete_of_holder_hands_key_back", "c1=a c2=a c3=a d3", "C:1=a,2=a K:a=2"},
    {"delete_of_every_holder", "c1=a c2=a d2 d1", ""},
    {"recreating_holder_with_other_key_hands_key_back", "c1=a c2=a c2=b", "C:1=a,2=b K:a=1,b=2"},
    // Deleted then created again: the old node's edges do not carry over to the new one.
    {"replaced_node", "+7.0.9 d7 c7=b +7.1.9", "C:7=b X:7 O+:7>1.9 I+:9<1.7 K:b=7"},
    {"replaced_node_deleted_again", "d7 c7=b +7.1.9 d7", "X:7"},
    // Properties set on edges of lower layers go with their end node, in either direction,
    // so the edge added again after the node was replaced starts without them.
    {"deleting_node_drops_props_of_lower_edges_at_it", "e1.0.2.3=4 e2.0.5.1=1 e6.0.7.1=1 d2", "X:2 EP:6.0.7{1=1}"},
    {"replaced_node_edge_added_again_has_no_props", "e1.0.2.3=4 d2 c2 +1.0.2", "C:2 X:2 O+:1>0.2 I+:2<0.1"},
    {"edge_prop_tombstone_then_value", "e1.0.2.3- e1.0.2.3=4 e1.0.2.5-", "EP:1.0.2{3=4,5=~}"},
    {"definitions", "N3=x N3=y N1=z", "NL:1=z,3=y"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaScriptTest, testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MergeCase {
  const char* name;
  const char* committed;
  const char* pending;
  const char* expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class DeltaMergeTest : public testing::TestWithParam<MergeCase> {};

// The merge also leaves what a replay of both scripts in a row leaves (the WAL holds the
// committed records, then the pending ones), deletions that leave no trace in the pending
// maps included.
TEST_P(DeltaMergeTest, MergedStateMatches) {
  DeltaState committed;
  DeltaState pending;
  DeltaState replayed;
  run_script(committed, GetParam().committed);
  run_script(pending, GetParam().pending);
  run_script(replayed, std::string(GetParam().committed) + " " + GetParam().pending);
  std::string pending_before = dump(pending);
  committed.apply(pending);
  EXPECT_EQ(dump(committed), GetParam().expected);
  EXPECT_EQ(dump(committed), dump(replayed));
  EXPECT_EQ(dump(pending), pending_before);
}

const MergeCase kMergeCases[] = {
    {"into_empty", "", "c1=a +1.0.2 p1.3=4 e1.0.2.5=6", "C:1=a R1:p3=4 O+:1>0.2 I+:2<0.1 EP:1.0.2{5=6} K:a=1"},
    // Deletions merge before creations: the node deleted and created again survives.
    {"replaced_lower_node", "", "d7 c7=a", "C:7=a X:7 K:a=7"},
    {"replaced_node_drops_committed_props_of_lower_edges", "e1.0.7.1=1 e7.0.3.2=2", "d7 c7 +1.0.7",
     "C:7 X:7 O+:1>0.7 I+:7<0.1"},
    {"replaced_committed_node", "c7=a +7.0.9 e7.0.9.1=1", "d7 c7=b +7.1.9", "C:7=b O+:7>1.9 I+:9<1.7 K:b=7"},
    {"newer_key_owner_wins", "c3=a", "d7 c7=a", "C:3=a,7=a X:7 K:a=7"},
    {"deleted_holder_hands_key_back", "c1=a c2=a", "d2", "C:1=a K:a=1"},
    {"holder_created_and_deleted_in_pending", "c1=a", "c2=a d2", "C:1=a K:a=1"},
    {"pending_delete_of_committed_node", "c4=q +4.0.1 p4.1=1", "d4", ""},
    {"pending_delete_of_lower_node", "p4.1=1 +4.0.1", "d4", "X:4"},
    {"pending_delete_cancels_committed_add", "+1.0.2", "-1.0.2", "O-:1>0.2 I-:2<0.1"},
    {"pending_add_cancels_committed_delete", "-1.0.2", "+1.0.2", "O+:1>0.2 I+:2<0.1"},
    {"modified_record_merges_changes", "p5.1=1 L5+2 p5.6=6", "p5.1- L5-2 p5.3=4 L5+7", "M:5 R5:+7-2,p1=~,p3=4,p6=6"},
    {"modified_record_of_committed_created_node", "c5 L5+2", "L5-2 p5.1=1", "C:5 R5:p1=1"},
    {"created_node_with_labels_and_props", "", "c8=k L8+1 p8.2=5 p8.3-", "C:8=k R8:+1,p2=5,p3=~ K:k=8"},
    // Whatever order the merge visits created nodes in, the key keeps naming the node the
    // transaction created last with it.
    {"duplicate_keys_ascending", "", "c2=a c3=a", "C:2=a,3=a K:a=3"},
    {"duplicate_keys_descending", "", "c3=a c2=a", "C:2=a,3=a K:a=2"},
    {"edge_props_overlay", "e1.0.2.3=1 e1.0.2.4=2", "e1.0.2.3- e1.0.2.5=5", "EP:1.0.2{3=~,4=2,5=5}"},
    {"definitions", "N1=a", "N2=b N1=c", "NL:1=c,2=b"},
    // A node created and deleted in the transaction still drops what the committed delta
    // holds at its id; an id deleted twice in a row stays deleted.
    {"created_and_deleted_drops_committed_writes_at_the_id", "+4.1.9 +9.0.5 p9.1=1 L9+2 e4.1.9.2=2", "c9 d9", ""},
    {"created_deleted_and_created_again", "+4.1.9 e4.1.9.2=2", "c9 d9 c9=a +4.0.9", "C:9=a O+:4>0.9 I+:9<0.4 K:a=9"},
    {"committed_node_deleted_twice", "c9 +4.1.9", "d9 d9 +4.2.9", "X:9 O+:4>2.9 I+:9<2.4"},
    {"deleted_twice_then_replaced_and_dropped", "c9=a +4.1.9", "d9 d9 c9 d9 +9.0.4", "X:9 O+:9>0.4 I+:4<0.9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaMergeTest, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Taking a pending delta over whole must leave what the entry-by-entry merge leaves,
// including the carriers waiting for a key.
struct MoveCase {
  const char* name;
  const char* committed;
  const char* pending;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class DeltaMoveTest : public testing::TestWithParam<MoveCase> {};

TEST_P(DeltaMoveTest, MovedStateMatchesMergedState) {
  DeltaState merged;
  DeltaState moved;
  DeltaState pending;
  run_script(merged, GetParam().committed);
  run_script(moved, GetParam().committed);
  run_script(pending, GetParam().pending);
  pending.define_etype(4, "t");
  pending.define_propkey(6, "p");
  pending.set_node_vector(1, 6, nullptr);
  merged.apply(pending);
  moved.apply(std::move(pending));
  EXPECT_EQ(dump(moved), dump(merged));
  EXPECT_EQ(moved.new_etypes(), merged.new_etypes());
  EXPECT_EQ(moved.new_propkeys(), merged.new_propkeys());
  EXPECT_EQ(moved.deleted_keys(), merged.deleted_keys());
  EXPECT_TRUE(moved.node_vectors().empty());
  EXPECT_TRUE(pending.empty());

  // Both go on alike: deleting the nodes undoes the same edges, sources and keys.
  const char* after = "d1 d2 d3 d7 c9=a +9.0.3";
  run_script(merged, after);
  run_script(moved, after);
  EXPECT_EQ(dump(moved), dump(merged));
}

const MoveCase kMoveCases[] = {
    {"bulk_load", "", "c1=a c2=b c3=c p1.1=1 L2+3 +1.0.2 +1.1.3 +2.0.3 e1.0.2.5=6 p9.1- L9-2 -8.0.9"},
    {"replaced_and_deleted_nodes", "", "+7.0.9 d7 c7=b +7.1.9 d4 d5 c5 p5.1=2"},
    {"edge_added_then_deleted", "", "+1.0.2 -1.0.2 +3.0.2"},
    {"edges_of_deleted_nodes", "", "c5 +1.0.5 +5.2.3 d5 +4.0.6 +6.0.2 d6"},
    {"key_of_deleted_duplicate_owner", "", "c1=a c2=a d2 c3=b c4=b c4=c"},
    {"only_names_committed", "N1=a N2=b", "N2=c N3=d c1=k +1.0.1 -1.0.1"},
    {"committed_changes_take_the_merge", "c3=a +3.0.1 p8.1=1", "d3 c7=a +7.0.3 -8.0.1"},
    {"deleted_keys_committed", "c1=a d1", "c2=a"},
    {"waiting_key_carriers", "", "c1=a c2=a c3=a c4=a d4 c5=b c6=b d5"},
    {"waiting_key_carriers_committed", "c1=a c2=a", "c3=a c4=a d4"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaMoveTest, testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bulk edge path (replay at open, large merges) against the incremental one: the
// same random scripts, once op by op and once with the edge ops staged and handed to
// apply_edge_ops() at each node deletion (which reads the edges) and at the end. Few
// ids and types make repeated, cancelled and re-added edges common; a hub's runs pass
// the block size, and the second round merges into the runs the first one left.
TEST(DeltaStateTest, BulkEdgeOpsMatchOneByOne) {
  std::mt19937_64 rng(15);
  for (int round = 0; round < 40; ++round) {
    DeltaState one_by_one;
    DeltaState bulk;
    for (int part = 0; part < 2; ++part) {
      EdgeOpList staged;
      const int ops = 50 + static_cast<int>(rng() % 2000);
      const uint64_t ids = 3 + rng() % 12;
      for (int i = 0; i < ops; ++i) {
        const uint64_t r = rng() % 100;
        const uint64_t a = 1 + rng() % ids;
        // Edges of node 1 reach far ids: its runs outgrow one block.
        const uint64_t b = a == 1 && rng() % 2 == 0 ? 100 + rng() % 1500 : 1 + rng() % ids;
        const auto t = static_cast<uint32_t>(rng() % 3);
        std::string op;
        if (r < 1) {
          op = "d" + std::to_string(a);
        } else if (r < 5) {
          op = "c" + std::to_string(a);
        } else if (r < 8) {
          op = fmt::format("e{}.{}.{}.1={}", a, t, b, i);
        } else {
          const bool add = r < 70;
          run_script(one_by_one, fmt::format("{}{}.{}.{}", add ? '+' : '-', a, t, b));
          staged.push_back(EdgeOp{a, b, t, add});
          continue;
        }
        if (op[0] == 'd') bulk.apply_edge_ops(staged);
        run_script(one_by_one, op);
        run_script(bulk, op);
      }
      bulk.apply_edge_ops(staged);
      EXPECT_TRUE(staged.empty());
      ASSERT_EQ(dump(bulk), dump(one_by_one)) << "round " << round << " part " << part;
      bulk.check_invariants();
    }
  }
}

// Applies `op` to `one_by_one` at once and stages it for a bulk merge.
void stage(DeltaState& one_by_one, EdgeOpList& staged, const EdgeOp& op) {
  if (op.add) {
    one_by_one.add_edge(op.src, op.etype, op.dst);
  } else {
    one_by_one.delete_edge(op.src, op.etype, op.dst);
  }
  staged.push_back(op);
}

// The bulk merge numbers a batch's nodes with an array indexed by id when the ids lie
// close together and with a hash map otherwise: ids far apart, and a batch whose ids are
// close but for one far outlier, against the same ops one by one.
TEST(DeltaStateTest, BulkEdgeOpsGroupSpreadIds) {
  struct Case {
    const char* name;
    uint64_t stride;   // id i is i * stride
    uint64_t outlier;  // an extra node far away (0: none)
  };
  const Case cases[] = {
      {"dense", 1, 0},
      {"spread", 1000003, 0},
      {"dense with an outlier", 1, uint64_t{1} << 62},
      {"top of the id range", (uint64_t{1} << 60) + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.stride + c.outlier);
    DeltaState one_by_one;
    DeltaState bulk;
    EdgeOpList staged;
    for (int i = 0; i < 3000; ++i) {
      const uint64_t a = (1 + rng() % 9) * c.stride;
      const uint64_t b = c.outlier != 0 && rng() % 7 == 0 ? c.outlier : (1 + rng() % 9) * c.stride;
      const auto t = static_cast<uint32_t>(rng() % 3);
      const bool add = rng() % 4 != 0;
      stage(one_by_one, staged, EdgeOp{a, b, t, add});
    }
    bulk.apply_edge_ops(staged);
    EXPECT_EQ(dump(bulk), dump(one_by_one));
    bulk.check_invariants();
  }
}

// In a bulk load (a run arena scope) large batches build runs in the arena and later
// batches merge into them (growing them out of their chunks): the same as one by one.
// The batches are large enough for the in-runs to be built on a thread of their own,
// which carves from the arena too.
TEST(DeltaStateTest, BulkEdgeOpsInTheRunArenaMatchOneByOne) {
  std::mt19937_64 rng(77);
  DeltaState one_by_one;
  DeltaState bulk;
  const run_arena::BulkScope scope;
  for (int part = 0; part < 3; ++part) {
    EdgeOpList staged;
    for (int i = 0; i < 70000; ++i) {
      const uint64_t a = 1 + rng() % 5000;
      const uint64_t b = a % 100 == 0 ? 1 + rng() % 20 : 1 + rng() % 5000;
      const auto t = static_cast<uint32_t>(rng() % 3);
      const bool add = part == 0 || rng() % 3 != 0;
      stage(one_by_one, staged, EdgeOp{a, b, t, add});
    }
    bulk.apply_edge_ops(staged);
    ASSERT_EQ(dump(bulk), dump(one_by_one)) << "part " << part;
    if (part == 0) {
      EXPECT_TRUE(run_arena::owns(&*bulk.out_edges_added().begin()->second.begin()));
      EXPECT_TRUE(run_arena::owns(&*bulk.in_edges_added().begin()->second.begin()));
    }
  }
  bulk.check_invariants();
}

// While it lives, the system gives no new thread: every thread's stack is made too large
// to map, so pthread_create fails with EAGAIN (std::thread throws std::system_error).
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &stack_);
    refusing_ = ::pthread_attr_setstacksize(&attr, size_t{1} << 50) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~NoNewThreads() {
    pthread_attr_t attr;
    if (!refusing_ || ::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_setstacksize(&attr, stack_);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  bool refusing() const { return refusing_; }

 private:
  size_t stack_ = 0;
  bool refusing_ = false;
};

// Merges large enough for their in-runs to go to a thread of their own, with no thread to
// be had: the merge is done on the caller's thread instead, with the same result (a commit
// applies its merge where nothing may throw; a replay must not fail for want of a thread).
TEST(DeltaStateTest, BulkEdgeMergesWithoutThreadsMatchOneByOne) {
#if defined(ZENTOQ_SANITIZED)
  GTEST_SKIP() << "a sanitizer maps thread stacks of its own";
#else
  if (!DeltaState::side_threads_pay(70000)) GTEST_SKIP() << "no side threads on one CPU";
  enum class Entry { EdgeOps, Packed, PackedBeside };
  std::mt19937_64 rng(91);
  for (const Entry entry : {Entry::EdgeOps, Entry::Packed, Entry::PackedBeside}) {
    SCOPED_TRACE(static_cast<int>(entry));
    DeltaState one_by_one;
    DeltaState bulk;
    EdgeOpList staged;
    std::vector<uint8_t> bytes(70000 * kPackedEdgeBytes);
    for (size_t k = 0; k < 70000; ++k) {
      const uint64_t src = 1 + rng() % 5000;
      const auto etype = static_cast<uint32_t>(rng() % 3);
      const uint64_t dst = 1 + rng() % 5000;
      const bool add = entry != Entry::EdgeOps || rng() % 4 != 0;
      stage(one_by_one, staged, EdgeOp{src, dst, etype, add});
      uint8_t* e = bytes.data() + k * kPackedEdgeBytes;
      for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(src >> (8 * i));
      for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(etype >> (8 * i));
      for (int i = 0; i < 8; ++i) e[12 + i] = static_cast<uint8_t>(dst >> (8 * i));
    }
    const PackedEdges parts[] = {{bytes.data(), 35000}, {bytes.data() + 35000 * kPackedEdgeBytes, 35000}};
    {
      const NoNewThreads refuse;
      if (!refuse.refusing()) {
        GTEST_SKIP() << "the default thread stack size cannot be set";
      }
      EXPECT_THROW(std::thread([] {}).join(), std::system_error);
      if (entry == Entry::EdgeOps) {
        bulk.apply_edge_ops(staged);
      } else if (entry == Entry::Packed) {
        bulk.add_packed_edges(parts);
      } else {
        bulk.add_packed_edges_beside(parts).get();
      }
    }
    EXPECT_EQ(dump(bulk), dump(one_by_one));
    bulk.check_invariants();
  }
#endif
}

// Batches of additions only: a node without runs gets its run built straight from its
// ops; one with an added or a deleted run merges. Each against the same ops one by one.
TEST(DeltaStateTest, BulkEdgeAdditionsMatchOneByOne) {
  struct Case {
    const char* name;
    const char* before;  // script run on both deltas first
    int ops;
    uint64_t ids;
    uint64_t hub_reach;  // node 1's edges reach this many far ids (0: none)
  };
  const Case cases[] = {
      {"fresh nodes, repeated edges", "", 300, 6, 0},
      {"fresh hub past a block", "", 2500, 20, 1500},
      {"over deleted edges", "-1.0.2 -1.1.3 -2.0.1 -4.2.4", 200, 5, 0},
      {"over added runs", "+1.0.2 +2.0.1 +3.1.3", 200, 5, 0},
      {"over a hub's runs", "", 1200, 8, 1200},
      // Past the size where the merge's scratch arrays get pages of their own; nodes
      // with runs (merged) and without (built straight from the ops) side by side.
      {"fresh beside merged, large", "+1.0.2 -3.1.4 +5.2.6 -7.0.1 +9.1.9", 60000, 20000, 0},
  };
  std::mt19937_64 rng(38);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState one_by_one;
    DeltaState bulk;
    run_script(one_by_one, c.before);
    run_script(bulk, c.before);
    // The hub case merges a second batch into the runs the first one built.
    for (int part = 0; part < (c.hub_reach != 0 ? 2 : 1); ++part) {
      EdgeOpList staged;
      for (int i = 0; i < c.ops; ++i) {
        const uint64_t a = 1 + rng() % c.ids;
        const uint64_t b = a == 1 && c.hub_reach != 0 ? 100 + rng() % c.hub_reach : 1 + rng() % c.ids;
        const auto t = static_cast<uint32_t>(rng() % 3);
        run_script(one_by_one, fmt::format("+{}.{}.{}", a, t, b));
        staged.push_back(EdgeOp{a, b, t, true});
      }
      bulk.apply_edge_ops(staged);
      EXPECT_TRUE(staged.empty());
      ASSERT_EQ(dump(bulk), dump(one_by_one)) << "part " << part;
      bulk.check_invariants();
    }
  }
}

// Packed additions read where they lie, in parts, against add_edge one by one: lists
// below and above the bulk threshold, one part and many, over deltas that already hold
// added and deleted edges (so that groups merge into runs, reading the parts at random).
TEST(DeltaStateTest, PackedEdgeAdditionsMatchOneByOne) {
  struct Case {
    const char* name;
    const char* before;  // script run on both deltas first
    std::vector<size_t> parts;
    uint64_t ids;
  };
  const Case cases[] = {
      {"below the bulk threshold", "", {10, 7}, 6},
      {"one part over fresh nodes", "", {500}, 50},
      {"many parts over fresh nodes", "", {40, 1, 300, 0, 90}, 30},
      {"over added and deleted runs", "+1.0.2 -1.1.3 -2.0.1 +4.2.4 -5.1.5", {120, 200, 33}, 8},
  };
  std::mt19937_64 rng(23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState one_by_one;
    DeltaState bulk;
    run_script(one_by_one, c.before);
    run_script(bulk, c.before);
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<PackedEdges> parts;
    for (const size_t n : c.parts) {
      std::vector<uint8_t>& b = bytes.emplace_back(n * kPackedEdgeBytes);
      for (size_t k = 0; k < n; ++k) {
        const uint64_t src = 1 + rng() % c.ids;
        const auto etype = static_cast<uint32_t>(rng() % 3);
        const uint64_t dst = 1 + rng() % c.ids;
        uint8_t* e = b.data() + k * kPackedEdgeBytes;
        for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(src >> (8 * i));
        for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(etype >> (8 * i));
        for (int i = 0; i < 8; ++i) e[12 + i] = static_cast<uint8_t>(dst >> (8 * i));
        one_by_one.add_edge(src, etype, dst);
      }
      parts.push_back(PackedEdges{b.data(), n});
    }
    const uint64_t version = bulk.list_version();
    bulk.add_packed_edges(parts);
    EXPECT_EQ(dump(bulk), dump(one_by_one));
    EXPECT_GT(bulk.list_version(), version);
    bulk.check_invariants();
  }
}

// A list of added edges sorted where it lies (the bulk transaction's staged batches at
// commit) against add_edge one by one, over deltas that already hold added and deleted
// edges: duplicates, cancelled deletions, a hub past the block size, and lists both
// shorter and longer than the bulk threshold. The list is left empty.
struct AddEdgesCase {
  const char* name;
  uint64_t seed;
  int edges;
  uint64_t ids;
};

class DeltaAddEdgesTest : public testing::TestWithParam<AddEdgesCase> {};

TEST_P(DeltaAddEdgesTest, AddedListMatchesOneByOne) {
  std::mt19937_64 rng(GetParam().seed);
  DeltaState one_by_one;
  DeltaState bulk;
  for (int i = 0; i < 300; ++i) {
    const std::string op = fmt::format("{}{}.{}.{}", rng() % 3 == 0 ? '-' : '+', 1 + rng() % GetParam().ids, rng() % 3,
                                       1 + rng() % GetParam().ids);
    run_script(one_by_one, op);
    run_script(bulk, op);
  }
  std::vector<EdgeKey> list;
  for (int i = 0; i < GetParam().edges; ++i) {
    const uint64_t src = 1 + rng() % GetParam().ids;
    const uint64_t dst = src == 1 && rng() % 2 == 0 ? 100 + rng() % 1500 : 1 + rng() % GetParam().ids;
    const auto etype = static_cast<uint32_t>(rng() % 3);
    list.push_back(EdgeKey{src, etype, dst});
    one_by_one.add_edge(src, etype, dst);
  }
  const uint64_t version = bulk.list_version();
  bulk.add_edges(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(dump(bulk), dump(one_by_one));
  EXPECT_GT(bulk.list_version(), version);
  bulk.check_invariants();
}

const AddEdgesCase kAddEdgesCases[] = {
    {"few", 3, 20, 10},
    {"many_repeated", 5, 3000, 12},
    {"hub_past_a_block", 7, 4000, 6},
    {"spread", 9, 5000, 4000},
};
INSTANTIATE_TEST_SUITE_P(Cases, DeltaAddEdgesTest, testing::ValuesIn(kAddEdgesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeltaStateTest, LookupsPreferCreatedRecordAndSeeEdgeSets) {
  DeltaState d;
  run_script(d, "p5.1=1 c6=k p6.2=2 +1.0.2 -1.3.2 d8");
  ASSERT_NE(d.get_node(5), nullptr);
  EXPECT_EQ(test::record_text(*d.get_node(5)), "p1=1");
  ASSERT_NE(d.get_node(6), nullptr);
  EXPECT_EQ(d.get_node(6)->key, "k");
  EXPECT_EQ(d.get_node(8), nullptr);
  EXPECT_EQ(d.get_node(9), nullptr);

  struct EdgeProbe {
    uint64_t src;
    uint32_t etype;
    uint64_t dst;
    bool added, deleted;
  };
  const EdgeProbe probes[] = {
      {1, 0, 2, true, false}, {1, 3, 2, false, true}, {2, 0, 1, false, false}, {1, 0, 3, false, false}};
  for (const auto& p : probes) {
    EXPECT_EQ(d.has_added_edge(p.src, p.etype, p.dst), p.added) << p.src << "." << p.etype << "." << p.dst;
    EXPECT_EQ(d.has_deleted_edge(p.src, p.etype, p.dst), p.deleted) << p.src << "." << p.etype << "." << p.dst;
  }
  EXPECT_EQ(d.node_for_key("k"), 6u);
  EXPECT_EQ(d.node_for_key("x"), std::nullopt);
}

TEST(DeltaStateTest, NodeFateOfReplacedAndDeletedNodes) {
  DeltaState d;
  run_script(d, "d1 c2 d3 c3");
  struct Fate {
    uint64_t id;
    bool created, deleted, hides_lower;
  };
  const Fate fates[] = {
      {1, false, true, true}, {2, true, false, false}, {3, true, false, true}, {4, false, false, false}};
  for (const auto& f : fates) {
    EXPECT_EQ(d.node_created(f.id), f.created) << f.id;
    EXPECT_EQ(d.node_deleted(f.id), f.deleted) << f.id;
    EXPECT_EQ(d.hides_lower_node(f.id), f.hides_lower) << f.id;
  }
}

TEST(DeltaStateTest, SetNodeVectorReturnsWhatItReplaced) {
  DeltaState d;
  auto v1 = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2});
  auto v2 = std::make_shared<const std::vector<float>>(std::vector<float>{3});
  struct Step {
    uint64_t node;
    uint32_t key;
    SharedVector set;
    std::optional<SharedVector> previous;
  };
  const Step steps[] = {
      {1, 1, v1, std::nullopt}, {1, 1, nullptr, v1},      {1, 1, v2, SharedVector{}},
      {1, 2, v1, std::nullopt}, {2, 1, v1, std::nullopt}, {1, 1, v1, v2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(d.set_node_vector(steps[i].node, steps[i].key, steps[i].set), steps[i].previous) << "step " << i;
  }
  EXPECT_EQ(d.node_vectors().size(), 3u);

  DeltaState committed;
  committed.apply(d);
  EXPECT_TRUE(committed.node_vectors().empty());
}

TEST(DeltaStateTest, ClearEmptiesEveryMap) {
  DeltaState d;
  EXPECT_TRUE(d.empty());
  run_script(d, "c1=a d2 p3.1=1 +1.0.2 -4.0.5 e1.0.2.1=1 N1=x");
  d.set_node_vector(1, 1, nullptr);
  EXPECT_FALSE(d.empty());
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(dump(d), "");
}

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

// A replica's position goes through both merges as the last one recorded: the pending
// delta's when it has one, the engine delta's otherwise; also when the engine delta
// holds nothing but names and the pending one is taken over whole; a clear drops it.
TEST(DeltaStateTest, ReplicaPositionMergesAsTheLastRecorded) {
  const record::ReplicaPosition older{1, 4, "log"};
  const record::ReplicaPosition newer{1, 9, "log"};
  const struct Case {
    const char* name;
    bool engine_has;
    bool engine_only_names;
    bool pending_has;
    std::optional<record::ReplicaPosition> want;
  } cases[] = {
      {"neither", false, false, false, std::nullopt},
      {"pending only", false, false, true, newer},
      {"engine only", true, false, false, older},
      {"both", true, false, true, newer},
      {"engine of names only, pending without", true, true, false, older},
      {"engine of names only, pending with", true, true, true, newer},
      {"engine of names only, no position anywhere", false, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool by_move : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, by_move ? "moved" : "copied"));
      DeltaState engine;
      engine.define_label(1, "L");
      if (!c.engine_only_names) engine.create_node(1, std::nullopt);
      if (c.engine_has) engine.set_replica_position(older);
      DeltaState pending;
      pending.create_node(2, std::nullopt);
      if (c.pending_has) pending.set_replica_position(newer);
      if (by_move) {
        engine.apply(std::move(pending));
      } else {
        engine.apply(std::as_const(pending));
      }
      EXPECT_EQ(engine.replica_position(), c.want);
      EXPECT_EQ(engine.empty(), false);
      engine.clear();
      EXPECT_EQ(engine.replica_position(), std::nullopt);
    }
  }
  DeltaState only_position;
  only_position.set_replica_position(older);
  EXPECT_FALSE(only_position.empty()) << "a delta that records a position has something to checkpoint";
}

}  // namespace
}  // namespace zentoq
