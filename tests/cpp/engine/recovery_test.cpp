// Recovery: which WAL records replay, where the scan stops, what each record type does
// to the delta, and the counters a reopen must not hand out again.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/delta/run_arena.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;
using T = WalRecordType;

WalRecord rec(T type, uint64_t tx) { return WalRecord{type, 0, tx, {}}; }

struct CommittedCase {
  const char* name;
  std::vector<WalRecord> records;
  // (tx id, number of records) of each committed transaction, in commit order.
  std::vector<std::pair<uint64_t, size_t>> expected;
  // Committed transactions overlap: grouping by marker positions gives way to grouping
  // record by record.
  bool overlapping = false;
};

std::vector<CommittedCase> committed_cases() {
  return {
      {"commit only what has a commit",
       {rec(T::Begin, 5), rec(T::CreateNode, 5), rec(T::Commit, 5), rec(T::Begin, 6), rec(T::CreateNode, 6)},
       {{5, 1}}},
      {"rollback drops", {rec(T::Begin, 1), rec(T::AddEdge, 1), rec(T::Rollback, 1), rec(T::Commit, 1)}, {}},
      {"records before begin are lost",
       {rec(T::CreateNode, 2), rec(T::Begin, 2), rec(T::AddEdge, 2), rec(T::Commit, 2)},
       {{2, 1}}},
      {"second begin restarts", {rec(T::Begin, 3), rec(T::AddEdge, 3), rec(T::Begin, 3), rec(T::Commit, 3)}, {{3, 0}}},
      {"commit order, interleaved",
       {rec(T::Begin, 1), rec(T::Begin, 2), rec(T::AddEdge, 1), rec(T::AddEdge, 2), rec(T::AddEdge, 2),
        rec(T::Commit, 2), rec(T::Commit, 1)},
       {{2, 2}, {1, 1}},
       true},
      {"commit without begin", {rec(T::Commit, 9), rec(T::CreateNode, 9)}, {}},
      // Transactions that do not interleave group in place; an open or rolled-back one
      // between them is left out.
      {"in order, others between",
       {rec(T::Begin, 1), rec(T::AddEdge, 1), rec(T::Begin, 2), rec(T::AddEdge, 2), rec(T::Begin, 3),
        rec(T::AddEdge, 3), rec(T::Rollback, 3), rec(T::Commit, 1), rec(T::AddEdge, 2), rec(T::Commit, 2),
        rec(T::Begin, 4), rec(T::AddEdge, 4)},
       {{1, 1}, {2, 2}},
       true},
      // Records of no open list and a rolled-back list lie inside a committed one.
      {"strays inside a transaction",
       {rec(T::Begin, 1), rec(T::AddEdge, 1), rec(T::CreateNode, 7), rec(T::Begin, 8), rec(T::AddEdge, 8),
        rec(T::Rollback, 8), rec(T::Commit, 9), rec(T::AddEdge, 1), rec(T::Commit, 1), rec(T::Begin, 2),
        rec(T::AddEdge, 2), rec(T::Commit, 2), rec(T::Rollback, 2)},
       {{1, 2}, {2, 1}}},
      {"same id committed twice",
       {rec(T::Begin, 4), rec(T::AddEdge, 4), rec(T::Commit, 4), rec(T::Begin, 4), rec(T::CreateNode, 4),
        rec(T::CreateNode, 4), rec(T::Commit, 4)},
       {{4, 1}, {4, 2}}},
  };
}

TEST(RecoveryTest, CommittedTransactionsFollowBeginCommitRollback) {
  for (const auto& c : committed_cases()) {
    SCOPED_TRACE(c.name);
    auto got = recovery::committed_transactions(c.records);
    std::vector<std::pair<uint64_t, size_t>> summary;
    for (const auto& t : got.txs) summary.emplace_back(t.tx_id, t.records.size());
    EXPECT_EQ(summary, c.expected);
  }
}

// Each committed transaction's records as (tx id, type, payload), in replay order.
using Replayed = std::vector<std::tuple<uint64_t, WalRecordType, std::vector<uint8_t>>>;

Replayed replayed(const CommittedLog& log) {
  Replayed out;
  for (const CommittedTx& tx : log.txs) {
    tx.for_each_record([&](const WalFrame& r) {
      EXPECT_EQ(r.tx_id, tx.tx_id);
      out.emplace_back(tx.tx_id, r.type, std::vector<uint8_t>(r.payload.begin(), r.payload.end()));
    });
  }
  return out;
}

// Grouping checked WAL bytes by where the markers lie gives the transactions and records
// that grouping the decoded records does, however the frames are split into stretches.
TEST(RecoveryTest, GroupingWalBytesMatchesGroupingRecords) {
  for (auto c : committed_cases()) {
    SCOPED_TRACE(c.name);
    // Distinct payloads (of lengths that change the padding) show which record is which.
    for (size_t i = 0; i < c.records.size(); ++i) c.records[i].payload.assign(i % 11, static_cast<uint8_t>(i + 1));
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    for (const WalRecord& r : c.records) {
      starts.push_back(bytes.size());
      r.encode_into(bytes);
    }
    starts.push_back(bytes.size());
    const Replayed want = replayed(recovery::committed_transactions(c.records));
    for (size_t cut = 0; cut < starts.size(); ++cut) {
      SCOPED_TRACE(fmt::format("stretches split before frame {}", cut));
      const std::span<const uint8_t> all(bytes);
      const std::span<const uint8_t> stretches[] = {all.first(starts[cut]), all.subspan(starts[cut])};
      const CommittedLog log = recovery::committed_transactions(stretches);
      std::vector<std::pair<uint64_t, size_t>> summary;
      for (const auto& t : log.txs) {
        size_t n = 0;
        t.for_each_record([&n](const WalFrame&) { ++n; });
        summary.emplace_back(t.tx_id, n);
      }
      EXPECT_EQ(summary, c.expected);
      EXPECT_EQ(replayed(log), want);
      // One stretch: only overlapping transactions need a view per record.
      if (cut == 0 || cut + 1 == starts.size()) {
        EXPECT_EQ(log.frames.empty(), !c.overlapping);
      }
    }
  }
}

TEST(RecoveryTest, CrcChunkSizeFromTheEnvironment) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"+4096", 4096},
      {"4096", 4096},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"4k", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text ? text : "(unset)");
    EXPECT_EQ(recovery::parse_crc_chunk_bytes(text), want);
  }
}

// A fresh closed file and a RawFile to append records into its WAL.
std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

struct WalFixture {
  ScratchDir dir;
  WalFixture() { test::close_ok(test::open_ok(dir.file())); }
  std::unique_ptr<SingleFileDb> reopen() { return test::open_ok(dir.file()); }
};

TEST(RecoveryTest, OnlyCommittedTransactionsReplay) {
  WalFixture fx;
  {
    test::RawFile f(fx.dir.file());
    f.append(T::Begin, 5);
    f.append(T::CreateNode, 5, test::payload_create_node(1, "a"));
    f.append(T::Commit, 5);
    f.append(T::Begin, 6);
    f.append(T::CreateNode, 6, test::payload_create_node(2, "b"));
    f.commit_header();
  }
  auto db = fx.reopen();
  EXPECT_TRUE(db->node_exists(1));
  EXPECT_EQ(db->get_node_key(1), "a");
  EXPECT_FALSE(db->node_exists(2));
  EXPECT_FALSE(db->get_node_by_key("b").has_value());
  db->read_delta([](const DeltaState& d) {
    EXPECT_EQ(d.created_nodes().size(), 1u);
    EXPECT_FALSE(d.node_created(2));
  });
}

// A bad frame with intact frames after it up to wal_head is damage: a strict open fails
// and writes nothing, a salvage open keeps what comes before it. A bad last frame is a
// torn tail either way, cut silently. The frames after it count whichever transaction
// they belong to, the bad frame's own included.
struct DamageCase {
  const char* name;
  uint64_t damaged_tx;  // the CreateNode frame of this transaction (of 1..3) is hit
  bool strict;
  bool refused;
  std::vector<uint64_t> nodes;  // present after the open
  uint64_t transactions = 3;    // in the WAL; all but a damaged third one committed
};

// The open scans the WAL where the file's pages lie; a WAL that reaches past the end of
// a cut file is read instead, the missing bytes as zeros. Either way the scan is the same.
TEST(RecoveryTest, WalViewedInTheFileScansAsRead) {
  WalFixture fx;
  std::pair<uint64_t, uint64_t> range;
  uint64_t area_offset = 0;
  {
    test::RawFile f(fx.dir.file());
    for (uint64_t tx = 1; tx <= 3; ++tx) {
      f.append(T::Begin, tx);
      f.append(T::CreateNode, tx, test::payload_create_node(tx));
      f.append(T::Commit, tx);
    }
    f.commit_header();
    range = {f.header.wal_tail, f.header.wal_head};
    area_offset = f.wal.area_offset();
  }
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut inside the last frame" : "whole");
    // The last Commit frame loses its second half.
    if (cut) {
      ASSERT_EQ(::truncate(fx.dir.file().c_str(), static_cast<off_t>(area_offset + range.second - 8)), 0);
    }
    test::RawFile f(fx.dir.file());
    auto read = recovery::scan_stretches(f.wal, f.pager, std::span(&range, 1));
    auto mapping = pager::mmap_file(f.pager.file());
    ASSERT_TRUE(read.has_value() && mapping.has_value());
    auto viewed = recovery::scan_stretches(f.wal, f.pager, std::span(&range, 1), *mapping);
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(viewed->file != nullptr, !cut);
    const auto& a = read->stretches.at(0);
    const auto& b = viewed->stretches.at(0);
    EXPECT_TRUE(std::ranges::equal(a.bytes, b.bytes));
    EXPECT_EQ(std::tuple(a.stop, a.end_frame), std::tuple(b.stop, b.end_frame));
    EXPECT_EQ(b.stop < b.to, cut);
  }
  // The cut transaction is dropped as a torn tail; the two before it replay.
  EXPECT_EQ(fx.reopen()->node_ids(), (std::vector<uint64_t>{1, 2}));
}

TEST(RecoveryTest, DamageIsNotMistakenForATornTail) {
  const DamageCase cases[] = {
      {"middle_strict", 2, true, true, {}},    {"middle_salvage", 2, false, false, {1}},
      {"last_strict", 3, true, false, {1, 2}}, {"last_salvage", 3, false, false, {1, 2}},
      {"only_strict", 1, true, true, {}, 1},   {"only_salvage", 1, false, false, {}, 1},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture fx;
    uint64_t damaged_frame = 0;
    {
      test::RawFile f(fx.dir.file());
      for (uint64_t tx = 1; tx <= c.transactions; ++tx) {
        f.append(T::Begin, tx);
        if (tx == c.damaged_tx) damaged_frame = f.wal.head();
        f.append(T::CreateNode, tx, test::payload_create_node(tx));
        if (tx != 3 || c.damaged_tx != 3) f.append(T::Commit, tx);
      }
      f.commit_header();
      // One payload byte: the frame's CRC no longer matches.
      const uint64_t at = f.wal.area_offset() + damaged_frame + 20;
      auto page = *f.pager.read_page(static_cast<uint32_t>(at / 4096));
      page[at % 4096] ^= 0xFF;
      ASSERT_TRUE(f.pager.write_page(static_cast<uint32_t>(at / 4096), page).has_value());
    }
    const auto before = read_all(fx.dir.file());
    SingleFileOpenOptions o = test::small_options();
    o.snapshot_parse_mode = c.strict ? SnapshotParseMode::Strict : SnapshotParseMode::Salvage;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(fx.dir.file(), o);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    if (c.refused) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidWal);
      EXPECT_NE(db.error().to_string().find(fmt::format("damaged frame at WAL offset {}", damaged_frame)),
                std::string::npos)
          << db.error().to_string();
      EXPECT_EQ(read_all(fx.dir.file()), before) << "a refused open wrote to the file";
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ((*db)->node_ids(), c.nodes);
    // The WAL ends at the bad frame, and page 0 says so before anything can be written
    // behind it (what it says was synced then covers none of the frames written there).
    EXPECT_EQ(test::disk_header(fx.dir.file()).wal_head, damaged_frame);
    const bool damage = std::string_view(c.name) == "middle_salvage" || std::string_view(c.name) == "only_salvage";
    EXPECT_EQ(warned.find(fmt::format("WAL damaged at offset {}", damaged_frame)) != std::string::npos, damage)
        << warned;
    if (!damage) {
      EXPECT_EQ(warned, "");
    }
  }
}

TEST(RecoveryTest, InconsistentWalPositionsFailTheOpen) {
  struct Case {
    uint64_t head, tail;
    std::optional<uint64_t> primary_head;  // absent: as the committed records left it
    const char* text;
    uint8_t active_region = 0;
    uint64_t secondary_head = 0;
  };
  constexpr uint64_t kSecondary = 48 * 1024;  // where the 64 KiB area's secondary region starts
  const Case cases[] = {
      {8, 16, 0, "Invalid WAL: WAL head cannot be behind tail in linear mode"},
      {64 * 1024 + 8, 0, 0, "Invalid WAL: WAL head exceeds WAL size"},
      // The primary head behind the committed records, or past them: a writer would zero
      // them, or append where no scan reaches.
      {0, 0, std::nullopt, "Invalid WAL: WAL primary head 88 differs from the WAL head 0"},
      {88, 0, 8, "Invalid WAL: WAL primary head 8 differs from the WAL head 88"},
      {88, 0, 4096, "Invalid WAL: WAL primary head 4096 differs from the WAL head 88"},
      // Positions only a foreign writer leaves: the scans and the appends would disagree
      // on where frames are.
      {kSecondary + 8, 96, 88, "Invalid WAL: WAL positions are inconsistent: tail beyond the primary head", 1,
       kSecondary + 8},
      {84, 0, 0, "Invalid WAL: WAL positions are inconsistent: a frame does not start at a multiple of 8"},
      {kSecondary - 8, 0, 88, "Invalid WAL: WAL positions are inconsistent: head is not the active region's head", 1},
  };
  for (const Case& c : cases) {
    WalFixture fx;
    {
      test::RawFile f(fx.dir.file());
      f.append(T::Begin, 5);
      f.append(T::CreateNode, 5, test::payload_create_node(1, "a"));
      f.append(T::Commit, 5);
      f.commit_header();
      ASSERT_EQ(f.header.wal_primary_head, 88u);
      f.header.wal_head = c.head;
      f.header.wal_tail = c.tail;
      if (c.primary_head) f.header.wal_primary_head = *c.primary_head;
      f.header.active_wal_region = c.active_region;
      f.header.wal_secondary_head = c.secondary_head;
      f.write_header();
    }
    const auto before = test::file_bytes(fx.dir.file());
    auto db = SingleFileDb::open(fx.dir.file(), test::small_options());
    if (db) {
      ADD_FAILURE() << "opened: " << c.text;
      (void)SingleFileDb::close(std::move(*db), std::nullopt);
    } else {
      EXPECT_EQ(db.error().to_string(), c.text);
    }
    EXPECT_EQ(test::file_bytes(fx.dir.file()), before) << c.text;
  }
}

std::vector<uint8_t> bytes_of(std::function<void(std::vector<uint8_t>&)> f) {
  std::vector<uint8_t> out;
  f(out);
  return out;
}

PropertyValue value_of(const SharedValue& v) { return v ? *v : PropertyValue::null(); }

struct ReplayCase {
  const char* name;
  T type;
  std::vector<uint8_t> payload;
  std::function<void(const DeltaState&, SingleFileDb&)> check;
};

// One committed transaction with one record of each type lands in the delta as the
// record says; a payload too short for its type is skipped.
TEST(RecoveryTest, EachRecordTypeLandsInTheDelta) {
  using record::EdgeTriple;
  const EdgeTriple e{1, 2, 3};
  const std::vector<std::pair<uint32_t, PropertyValue>> props = {{4, PropertyValue::of_int(7)}};
  const ReplayCase cases[] = {
      {"CreateNode", T::CreateNode, test::payload_create_node(10, "k"),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_EQ(d.node_for_key("k"), 10u); }},
      {"DeleteNode", T::DeleteNode, bytes_of([](auto& b) { record::encode_delete_node(b, 9); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.node_deleted(9)); }},
      {"CreateNodesBatch", T::CreateNodesBatch, bytes_of([](auto& b) {
         const record::NodeEntry n[] = {{11, "x"}, {12, std::nullopt}};
         record::encode_create_nodes_batch(b, n);
       }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_TRUE(d.node_created(11));
         EXPECT_TRUE(d.node_created(12));
         EXPECT_EQ(d.node_for_key("x"), 11u);
       }},
      {"AddEdge", T::AddEdge, test::payload_edge(1, 2, 3),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.has_added_edge(1, 2, 3)); }},
      {"DeleteEdge", T::DeleteEdge, test::payload_edge(1, 2, 3),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.has_deleted_edge(1, 2, 3)); }},
      {"AddEdgeProps", T::AddEdgeProps, bytes_of([&](auto& b) { record::encode_edge_props(b, e, props); }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_TRUE(d.has_added_edge(1, 2, 3));
         EXPECT_EQ(value_of(d.edge_props_of(1, 2, 3)->at(4)), PropertyValue::of_int(7));
       }},
      {"SetEdgeProps", T::SetEdgeProps, bytes_of([&](auto& b) { record::encode_edge_props(b, e, props); }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_FALSE(d.has_added_edge(1, 2, 3));
         EXPECT_EQ(value_of(d.edge_props_of(1, 2, 3)->at(4)), PropertyValue::of_int(7));
       }},
      {"AddEdgesBatch", T::AddEdgesBatch, bytes_of([](auto& b) {
         const EdgeTriple es[] = {{1, 2, 3}, {4, 5, 6}};
         record::encode_add_edges_batch(b, es);
       }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_TRUE(d.has_added_edge(1, 2, 3));
         EXPECT_TRUE(d.has_added_edge(4, 5, 6));
       }},
      {"AddEdgesPropsBatch", T::AddEdgesPropsBatch, bytes_of([&](auto& b) {
         const record::EdgeProps es[] = {{e, props}};
         record::encode_add_edges_props_batch(b, es);
       }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_TRUE(d.has_added_edge(1, 2, 3));
         EXPECT_EQ(d.edge_props_of(1, 2, 3)->size(), 1u);
       }},
      {"DefineLabel", T::DefineLabel, bytes_of([](auto& b) { record::encode_definition(b, 3, "L"); }),
       [](const DeltaState& d, SingleFileDb& db) {
         EXPECT_EQ(d.new_labels().at(3), "L");
         EXPECT_EQ(db.get_label_id("L"), 3u);
         EXPECT_EQ(db.labels().next_id(), 4u);
       }},
      {"DefineEtype", T::DefineEtype, bytes_of([](auto& b) { record::encode_definition(b, 2, "E"); }),
       [](const DeltaState& d, SingleFileDb& db) {
         EXPECT_EQ(d.new_etypes().at(2), "E");
         EXPECT_EQ(db.get_etype_name(2), "E");
       }},
      {"DefinePropkey", T::DefinePropkey, bytes_of([](auto& b) { record::encode_definition(b, 5, "P"); }),
       [](const DeltaState& d, SingleFileDb& db) {
         EXPECT_EQ(d.new_propkeys().at(5), "P");
         EXPECT_EQ(db.get_propkey_id("P"), 5u);
       }},
      {"AddNodeLabel", T::AddNodeLabel, bytes_of([](auto& b) { record::encode_node_label(b, 8, 2); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.get_node(8)->labels_added.contains(2)); }},
      {"RemoveNodeLabel", T::RemoveNodeLabel, bytes_of([](auto& b) { record::encode_node_label(b, 8, 2); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.get_node(8)->labels_removed.contains(2)); }},
      {"SetNodeProp", T::SetNodeProp,
       bytes_of([](auto& b) { record::encode_set_node_prop(b, 8, 1, PropertyValue::of_string("v")); }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_EQ(value_of(d.get_node(8)->props.at(1)), PropertyValue::of_string("v"));
       }},
      {"DelNodeProp", T::DelNodeProp, bytes_of([](auto& b) { record::encode_node_key(b, 8, 1); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_EQ(d.get_node(8)->props.at(1), nullptr); }},
      {"SetEdgeProp", T::SetEdgeProp,
       bytes_of([&](auto& b) { record::encode_set_edge_prop(b, e, 6, PropertyValue::of_bool(true)); }),
       [](const DeltaState& d, SingleFileDb&) {
         EXPECT_EQ(value_of(d.edge_props_of(1, 2, 3)->at(6)), PropertyValue::of_bool(true));
       }},
      {"DelEdgeProp", T::DelEdgeProp, bytes_of([&](auto& b) { record::encode_del_edge_prop(b, e, 6); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_EQ(d.edge_props_of(1, 2, 3)->at(6), nullptr); }},
      {"SetNodeVector", T::SetNodeVector, bytes_of([](auto& b) {
         const float v[] = {1, 2, 3, 4};
         record::encode_set_node_vector(b, 1, 3, v);
       }),
       [](const DeltaState& d, SingleFileDb&) {
         auto& vec = d.node_vectors().at(NodeVectorKey{1, 3});
         ASSERT_TRUE(vec);
         EXPECT_EQ(vec->size(), 4u);
       }},
      {"DelNodeVector", T::DelNodeVector, bytes_of([](auto& b) { record::encode_node_key(b, 1, 3); }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_EQ(d.node_vectors().at(NodeVectorKey{1, 3}), nullptr); }},
      {"short SetNodeProp is skipped", T::SetNodeProp, std::vector<uint8_t>(12, 0),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.empty()); }},
      {"short AddEdge is skipped", T::AddEdge, std::vector<uint8_t>(19, 0),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.empty()); }},
      // The replay sizes its arrays from batch counts before decoding: a count beyond
      // what the payload holds must size nothing.
      {"CreateNodesBatch with an inflated count is skipped", T::CreateNodesBatch, bytes_of([](auto& b) {
         const record::NodeEntry n[] = {{11, "x"}};
         record::encode_create_nodes_batch(b, n);
         b[0] = b[1] = b[2] = b[3] = 0xFF;
       }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.empty()); }},
      {"AddEdgesBatch with an inflated count is skipped", T::AddEdgesBatch, bytes_of([](auto& b) {
         const record::EdgeTriple es[] = {{1, 2, 3}};
         record::encode_add_edges_batch(b, es);
         b[0] = b[1] = b[2] = b[3] = 0xFF;
       }),
       [](const DeltaState& d, SingleFileDb&) { EXPECT_TRUE(d.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture fx;
    {
      test::RawFile f(fx.dir.file());
      f.append(T::Begin, 1);
      f.append(c.type, 1, c.payload);
      f.append(T::Commit, 1);
      f.commit_header();
    }
    auto db = fx.reopen();
    ASSERT_TRUE(db);
    db->read_delta([&](const DeltaState& d) { c.check(d, *db); });
  }
}

// Ids a replayed record uses are never handed out again: names made by get-or-create
// are not logged, so after a reopen their ids would otherwise go to other names.
// The four edge maps of `got` hold the runs of `want`, node by node.
void expect_same_edge_runs(const DeltaState& got, const DeltaState& want) {
  auto runs = [](const DeltaState::AdjacencyMap& m) {
    std::map<uint64_t, std::vector<EdgeEnd>> out;
    for (const auto& [node, ends] : m) out[node].assign(ends.begin(), ends.end());
    return out;
  };
  EXPECT_EQ(runs(got.out_edges_added()), runs(want.out_edges_added()));
  EXPECT_EQ(runs(got.out_edges_deleted()), runs(want.out_edges_deleted()));
  EXPECT_EQ(runs(got.in_edges_added()), runs(want.in_edges_added()));
  EXPECT_EQ(runs(got.in_edges_deleted()), runs(want.in_edges_deleted()));
}

// Replay merges a WAL's edge records into the delta in bulk. A transaction that adds,
// deletes and adds again the same few edges (a node deletion in between), then a second
// one that merges into the runs the first left, must end as the same records applied
// one by one.
TEST(RecoveryTest, BulkEdgeReplayMatchesOneByOne) {
  WalFixture fx;
  DeltaState want;
  {
    test::RawFile f(fx.dir.file());
    std::mt19937_64 rng(7);
    for (uint64_t tx = 5; tx <= 6; ++tx) {
      f.append(T::Begin, tx);
      for (uint64_t id = 1; id <= 6; ++id) {
        f.append(T::CreateNode, tx, test::payload_create_node(id));
        want.create_node(id, std::nullopt);
      }
      for (int i = 0; i < 250; ++i) {
        const uint64_t s = 1 + rng() % 8;
        const uint64_t d = 1 + rng() % 8;
        const auto t = static_cast<uint32_t>(rng() % 2);
        if (i == 120) {
          f.append(T::DeleteNode, tx, bytes_of([](auto& b) { record::encode_delete_node(b, 3); }));
          want.delete_node(3);
        } else if (rng() % 3 == 0) {
          f.append(T::DeleteEdge, tx, test::payload_edge(s, t, d));
          want.delete_edge(s, t, d);
        } else {
          f.append(T::AddEdge, tx, test::payload_edge(s, t, d));
          want.add_edge(s, t, d);
        }
      }
      f.append(T::Commit, tx);
    }
    f.commit_header();
  }
  auto db = fx.reopen();
  db->read_delta([&](const DeltaState& d) {
    expect_same_edge_runs(d, want);
    EXPECT_FALSE(d.out_edges_added().empty());
    EXPECT_FALSE(d.out_edges_deleted().empty());
  });
}

// Batch records of added edges are merged where they lie in the log, beside single edge
// records, node deletions and edge-type ids that only a batch names: each mix must end
// as the same records applied one by one. Batches below and above the bulk threshold,
// and a second transaction merging into the runs the first one left.
TEST(RecoveryTest, BulkEdgeReplayWithBatchesMatchesOneByOne) {
  struct Case {
    const char* name;
    int batch;       // edges per AddEdgesBatch record
    int singles;     // single edge records between two batches
    bool deletions;  // node deletions now and then
  };
  const Case cases[] = {
      {"batches alone", 120, 0, false},
      {"small batches", 5, 0, false},
      {"batches between single records", 90, 3, false},
      {"batches, singles and node deletions", 70, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture fx;
    DeltaState want;
    std::mt19937_64 rng(11);
    {
      test::RawFile f(fx.dir.file());
      for (uint64_t tx = 5; tx <= 6; ++tx) {
        f.append(T::Begin, tx);
        for (uint64_t id = 1; id <= 40; ++id) {
          f.append(T::CreateNode, tx, test::payload_create_node(id));
          want.create_node(id, std::nullopt);
        }
        for (int round = 0; round < 8; ++round) {
          std::vector<record::EdgeTriple> batch;
          for (int i = 0; i < c.batch; ++i) {
            const auto t = static_cast<uint32_t>(round == 7 && i == 0 ? 11 : rng() % 3);
            const record::EdgeTriple e{1 + rng() % 40, t, 1 + rng() % 40};
            batch.push_back(e);
            want.add_edge(e.src, e.etype, e.dst);
          }
          f.append(T::AddEdgesBatch, tx, bytes_of([&](auto& b) { record::encode_add_edges_batch(b, batch); }));
          for (int i = 0; i < c.singles; ++i) {
            const uint64_t s = 1 + rng() % 40;
            const uint64_t d = 1 + rng() % 40;
            const auto t = static_cast<uint32_t>(rng() % 3);
            if (rng() % 2 == 0) {
              f.append(T::DeleteEdge, tx, test::payload_edge(s, t, d));
              want.delete_edge(s, t, d);
            } else {
              f.append(T::AddEdge, tx, test::payload_edge(s, t, d));
              want.add_edge(s, t, d);
            }
          }
          if (c.deletions && round % 4 == 3) {
            const uint64_t id = 1 + rng() % 40;
            f.append(T::DeleteNode, tx, bytes_of([&](auto& b) { record::encode_delete_node(b, id); }));
            want.delete_node(id);
          }
        }
        f.append(T::Commit, tx);
      }
      f.commit_header();
    }
    auto db = fx.reopen();
    ASSERT_TRUE(db);
    db->read_delta([&](const DeltaState& d) {
      expect_same_edge_runs(d, want);
      d.check_invariants();
    });
    // The edge types only a batch named are taken.
    EXPECT_GE(db->etypes().next_id(), 12u);
  }
}

// A replay large enough to carve its arrays from the run arena keeps property values on
// the heap: a value replaced by a later record must not pin a chunk's pages.
TEST(RecoveryTest, ReplayedValuesAreNotCarved) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 16 << 20;
  test::close_ok(test::open_ok(dir.file(), o));
  constexpr int kUpdates = 70'000;
  {
    test::RawFile f(dir.file());
    f.append(T::Begin, 5);
    f.append(T::CreateNode, 5, test::payload_create_node(1));
    f.append(T::CreateNode, 5, test::payload_create_node(2));
    f.append(T::AddEdge, 5, test::payload_edge(1, 0, 2));
    for (int i = 0; i < kUpdates; ++i) {
      f.append(T::SetNodeProp, 5,
               bytes_of([&](auto& b) { record::encode_set_node_prop(b, 1 + i % 2, 0, PropertyValue::of_int(i)); }));
    }
    f.append(T::Commit, 5);
    f.commit_header();
  }
  auto db = test::open_ok(dir.file(), o);
  db->read_delta([&](const DeltaState& d) {
    for (uint64_t id : {1, 2}) {
      const NodeRecord* n = d.get_node(id);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->props.size(), 1u);
      const auto& [key_id, value] = *n->props.begin();
      EXPECT_EQ(*value, PropertyValue::of_int(kUpdates - 2 + static_cast<int>(id) - 1));
      EXPECT_FALSE(run_arena::owns(value.get()));
    }
  });
}

// A WAL large enough for its replay to be a bulk one.
SingleFileOpenOptions bulk_replay_options() {
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 16 << 20;
  return o;
}

// A database at `file` whose WAL holds one committed transaction: CreateNode for ids 1 to
// 70000 (enough records for a bulk replay), then the records `more` appends.
void write_bulk_tx(const std::string& file, const std::function<void(test::RawFile&)>& more) {
  test::close_ok(test::open_ok(file, bulk_replay_options()));
  test::RawFile f(file);
  f.append(T::Begin, 5);
  for (uint64_t id = 1; id <= 70'000; ++id) f.append(T::CreateNode, 5, test::payload_create_node(id));
  more(f);
  f.append(T::Commit, 5);
  f.commit_header();
}

// In a bulk replay a node's first value for a key is carved from the run arena (a load's
// values cost no heap block each); a value that replaces one comes from the heap.
TEST(RecoveryTest, ReplayedFirstValuesAreCarvedReplacingOnesAreNot) {
  struct Case {
    int sets;
    bool carved;
  };
  const Case cases[] = {{1, true}, {2, false}, {3, false}};
  ScratchDir dir;
  write_bulk_tx(dir.file(), [&](test::RawFile& f) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      for (int i = 0; i < cases[c].sets; ++i) {
        f.append(T::SetNodeProp, 5,
                 bytes_of([&](auto& b) { record::encode_set_node_prop(b, c + 1, 0, PropertyValue::of_int(i)); }));
      }
    }
  });
  auto db = test::open_ok(dir.file(), bulk_replay_options());
  db->read_delta([&](const DeltaState& d) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      SCOPED_TRACE(cases[c].sets);
      const NodeRecord* n = d.get_node(c + 1);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->props.size(), 1u);
      EXPECT_EQ(*n->props.begin()->second, PropertyValue::of_int(cases[c].sets - 1));
      EXPECT_EQ(run_arena::owns(n->props.begin()->second.get()), cases[c].carved);
    }
  });
}

// A deleted key leaves a marker in its record, so in a bulk replay a value set after the
// key (or the edge) was dropped replaces that marker and comes from the heap: a stream
// that sets and drops the same property carves one value at most, however long it is.
TEST(RecoveryTest, ReplayedValuesAfterADeletionAreNotCarved) {
  const record::EdgeTriple e{1, 0, 2};
  auto set_node = [](std::vector<uint8_t>& b) { record::encode_set_node_prop(b, 1, 0, PropertyValue::of_int(7)); };
  auto del_node = [](std::vector<uint8_t>& b) { record::encode_node_key(b, 1, 0); };
  auto set_edge = [&](std::vector<uint8_t>& b) { record::encode_set_edge_prop(b, e, 0, PropertyValue::of_int(7)); };
  auto del_edge_prop = [&](std::vector<uint8_t>& b) { record::encode_del_edge_prop(b, e, 0); };
  auto edge = [&](std::vector<uint8_t>& b) { record::encode_edge(b, e); };
  using Encode = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    std::vector<std::pair<T, Encode>> records;
    bool edge_value;
  };
  const Case cases[] = {
      {"node key deleted and set again",
       {{T::SetNodeProp, set_node}, {T::DelNodeProp, del_node}, {T::SetNodeProp, set_node}},
       false},
      {"edge key deleted and set again",
       {{T::SetEdgeProp, set_edge}, {T::DelEdgeProp, del_edge_prop}, {T::SetEdgeProp, set_edge}},
       true},
      {"edge deleted and added again",
       {{T::SetEdgeProp, set_edge}, {T::DeleteEdge, edge}, {T::AddEdge, edge}, {T::SetEdgeProp, set_edge}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_bulk_tx(dir.file(), [&](test::RawFile& f) {
      f.append(T::AddEdge, 5, test::payload_edge(e.src, e.etype, e.dst));
      for (const auto& [type, encode] : c.records) f.append(type, 5, bytes_of(encode));
    });
    auto db = test::open_ok(dir.file(), bulk_replay_options());
    db->read_delta([&](const DeltaState& d) {
      const PropertyMap* props = nullptr;
      if (c.edge_value) {
        props = d.edge_props_of(e.src, e.etype, e.dst);
      } else if (const NodeRecord* n = d.get_node(1)) {
        props = &n->props;
      }
      ASSERT_NE(props, nullptr);
      ASSERT_EQ(props->size(), 1u);
      EXPECT_EQ(*props->begin()->second, PropertyValue::of_int(7));
      EXPECT_FALSE(run_arena::owns(props->begin()->second.get()));
    });
  }
}

TEST(RecoveryTest, ReplayRaisesCountersPastEveryIdItUses) {
  WalFixture fx;
  {
    test::RawFile f(fx.dir.file());
    f.append(T::Begin, 1);
    f.append(T::CreateNode, 1, test::payload_create_node(40));
    f.append(T::AddEdge, 1, test::payload_edge(40, 9, 40));
    f.append(T::AddNodeLabel, 1, bytes_of([](auto& b) { record::encode_node_label(b, 40, 7); }));
    f.append(T::SetNodeProp, 1,
             bytes_of([](auto& b) { record::encode_set_node_prop(b, 40, 11, PropertyValue::null()); }));
    f.append(T::Commit, 1);
    f.commit_header();
  }
  auto db = fx.reopen();
  EXPECT_EQ(db->next_node_id(), 41u);
  EXPECT_EQ(db->labels().next_id(), 8u);
  EXPECT_EQ(db->etypes().next_id(), 10u);
  EXPECT_EQ(db->propkeys().next_id(), 12u);
  EXPECT_EQ(*db->etypes().get_or_create("new"), 10u);
}

SnapshotBuildInput three_nodes() {
  SnapshotBuildInput in;
  for (uint64_t id : {1, 2, 3}) in.nodes.push_back({id, "s" + std::to_string(id), {}, {}});
  in.edges.push_back({1, 1, 2, {}});
  in.label_names = {{1, "L1"}, {2, "L2"}};
  in.etype_names = {{1, "E1"}};
  in.propkey_names = {{1, "P1"}, {3, "P3"}};
  return in;
}

// Node ids drawn after the snapshot by a transaction that never committed are not
// handed out again: the header's max_node_id counts even when a snapshot is loaded.
TEST(RecoveryTest, NextNodeIdIsPastHeaderSnapshotAndReplay) {
  WalFixture fx;
  test::install_snapshot(fx.dir.file(), three_nodes());
  {
    auto db = fx.reopen();
    EXPECT_EQ(db->next_node_id(), 4u);
    EXPECT_EQ(db->labels().next_id(), 3u);
    EXPECT_EQ(db->get_label_id("L2"), 2u);
    EXPECT_EQ(db->propkeys().next_id(), 4u);
    EXPECT_EQ(db->get_propkey_name(3), "P3");
    EXPECT_FALSE(db->get_propkey_name(2).has_value());
    ASSERT_TRUE(db->begin().has_value());
    EXPECT_EQ(*db->create_node("kept"), 4u);
    ASSERT_TRUE(db->commit().has_value());
    ASSERT_TRUE(db->begin().has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->create_node().has_value());  // ids 5..9, never committed
    ASSERT_TRUE(db->rollback().has_value());
    test::close_ok(std::move(db));
  }
  auto db = fx.reopen();
  EXPECT_EQ(db->get_node_by_key("kept"), 4u);
  EXPECT_EQ(db->next_node_id(), 10u);
}

TEST(RecoveryTest, CreateNodeOfASnapshotNode) {
  WalFixture fx;
  test::install_snapshot(fx.dir.file(), three_nodes());
  {
    test::RawFile f(fx.dir.file());
    // A record of a node the snapshot holds changes nothing ...
    f.append(T::Begin, 1);
    f.append(T::CreateNode, 1, test::payload_create_node(2, "other"));
    f.append(T::Commit, 1);
    // ... unless the node was deleted first: then it is a new node with that id.
    f.append(T::Begin, 2);
    f.append(T::DeleteNode, 2, bytes_of([](auto& b) { record::encode_delete_node(b, 3); }));
    f.append(T::CreateNode, 2, test::payload_create_node(3, "new3"));
    f.append(T::Commit, 2);
    f.append(T::Begin, 3);
    f.append(T::CreateNode, 3, test::payload_create_node(20));
    f.append(T::Commit, 3);
    f.commit_header();
  }
  auto db = fx.reopen();
  EXPECT_EQ(db->get_node_key(2), "s2");
  EXPECT_FALSE(db->get_node_by_key("other").has_value());
  EXPECT_EQ(db->get_node_key(3), "new3");
  EXPECT_FALSE(db->get_node_by_key("s3").has_value());
  EXPECT_EQ(db->next_node_id(), 21u);
  db->read_delta([](const DeltaState& d) { EXPECT_FALSE(d.node_created(2)); });
}

TEST(RecoveryTest, SnapshotParseModes) {
  struct Case {
    const char* name;
    uint64_t damage_at;  // byte offset inside the image
    SnapshotParseMode mode;
    std::optional<DbErrorKind> error;
    bool snapshot_kept;
  };
  const Case cases[] = {
      {"bad CRC, strict", 900, SnapshotParseMode::Strict, DbErrorKind::CrcMismatch, false},
      // The byte lies in the node map: the structure check finds it and drops the image.
      {"bad CRC, salvage drops a broken image", 900, SnapshotParseMode::Salvage, std::nullopt, false},
      {"bad magic, strict", 0, SnapshotParseMode::Strict, DbErrorKind::InvalidMagic, false},
      {"bad magic, salvage drops the image", 0, SnapshotParseMode::Salvage, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture fx;
    test::install_snapshot(fx.dir.file(), three_nodes());
    {
      test::RawFile f(fx.dir.file());
      f.append(T::Begin, 1);
      f.append(T::CreateNode, 1, test::payload_create_node(4, "wal"));
      f.append(T::Commit, 1);
      f.commit_header();
      const uint64_t at = f.header.snapshot_start_page * 4096 + c.damage_at;
      auto page = *f.pager.read_page(static_cast<uint32_t>(at / 4096));
      page[at % 4096] ^= 0x5A;
      ASSERT_TRUE(f.pager.write_page(static_cast<uint32_t>(at / 4096), page).has_value());
    }
    SingleFileOpenOptions o = test::small_options();
    o.snapshot_parse_mode = c.mode;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(fx.dir.file(), o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ((*db)->TEST_has_snapshot(), c.snapshot_kept);
    EXPECT_EQ((*db)->node_exists(1), c.snapshot_kept);
    EXPECT_EQ((*db)->get_node_by_key("wal"), 4u);
    if (c.snapshot_kept) {
      EXPECT_EQ(err, "");
    } else if (c.damage_at != 0) {
      EXPECT_EQ(err.rfind("Warning: Snapshot image failed its CRC check", 0), 0u) << err;
      EXPECT_NE(err.find("Warning: Dropping the snapshot image that failed its CRC check: "), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.rfind("Warning: Failed to parse snapshot: Invalid magic number", 0), 0u) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
}

// An image that page 0 places past the end of the file (the file was cut back): a strict
// open fails, a salvage open warns and goes on with the WAL alone, read-only or not.
TEST(RecoveryTest, AnImagePastTheFileEnd) {
  for (const bool read_only : {false, true}) {
    for (const SnapshotParseMode mode : {SnapshotParseMode::Strict, SnapshotParseMode::Salvage}) {
      SCOPED_TRACE(fmt::format("{}, {}", read_only ? "read-only" : "writable",
                               mode == SnapshotParseMode::Strict ? "strict" : "salvage"));
      WalFixture fx;
      test::install_snapshot(fx.dir.file(), three_nodes());
      uint64_t image_at = 0;
      {
        test::RawFile f(fx.dir.file());
        f.append(T::Begin, 1);
        f.append(T::CreateNode, 1, test::payload_create_node(4, "wal"));
        f.append(T::Commit, 1);
        f.commit_header();
        image_at = f.header.snapshot_start_page * 4096;
      }
      ASSERT_GT(image_at, 0u);
      ASSERT_EQ(::truncate(fx.dir.file().c_str(), static_cast<off_t>(image_at)), 0);
      SingleFileOpenOptions o = test::small_options();
      o.snapshot_parse_mode = mode;
      o.read_only = read_only;
      ::testing::internal::CaptureStderr();
      auto db = SingleFileDb::open(fx.dir.file(), o);
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (mode == SnapshotParseMode::Strict) {
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidSnapshot);
        continue;
      }
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      EXPECT_FALSE((*db)->TEST_has_snapshot());
      EXPECT_FALSE((*db)->node_exists(1));
      EXPECT_EQ((*db)->get_node_by_key("wal"), 4u);
      EXPECT_EQ(err.rfind("Warning: Failed to parse snapshot: Invalid snapshot: Snapshot too small", 0), 0u) << err;
    }
  }
}

}  // namespace
}  // namespace zentoq
