// An import too large for the WAL goes into a new image in one piece: after a failed
// write or sync, and after a power cut at any write, sync or crash point, the database
// holds either none of the document or all of it, in memory and after a reopen.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backup/import.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using platform::FaultAction;
using platform::FaultDecision;
using platform::IoOp;

constexpr uint64_t kNodes = 1500;

// kNodes keyed nodes with an int and a string property, a chain of edges between them,
// every third edge with a property: about 150 KB of records, several times what the
// 64 KiB WAL takes before its checkpoint threshold.
std::string write_document(const test::ScratchDir& dir) {
  std::string nodes;
  std::string edges;
  for (uint64_t i = 0; i < kNodes; ++i) {
    nodes += fmt::format(R"({}{{"id":{},"key":"k{}","props":{{"n":{{"type":"int","value":{}}},)"
                         R"("s":{{"type":"string","value":"{:0>40}"}}}}}})",
                         i == 0 ? "" : ",", i + 10, i, i, i);
    if (i + 1 == kNodes) continue;
    edges += fmt::format(R"({}{{"src":{},"dst":{},"etype":7,"etype_name":"next","props":{}}})", i == 0 ? "" : ",",
                         i + 10, i + 11, i % 3 == 0 ? fmt::format(R"({{"n":{{"type":"int","value":{}}}}})", i) : "{}");
  }
  const std::string path = dir.file("doc.json");
  std::ofstream(path) << R"({"version":1,"exported_at":"0","schema":{"labels":{"1":"l"},"etypes":{"7":"next"},)"
                      << R"("prop_keys":{"1":"n","2":"s"}},"nodes":[)" << nodes << R"(],"edges":[)" << edges
                      << R"(],"stats":{"node_count":0,"edge_count":0}})";
  return path;
}

// The small options with automatic checkpoints, under which the document skips the WAL.
SingleFileOpenOptions folding_options() {
  SingleFileOpenOptions o = test::small_options();
  o.auto_checkpoint = true;
  return o;
}

// A node the target held before the import, with the document's first key.
void seed(SingleFileDb& db) {
  ASSERT_TRUE(db.begin().has_value());
  ASSERT_TRUE(db.create_node("before").has_value());
  ASSERT_TRUE(db.commit().has_value());
}

// The whole document (true) or none of it (false); fails the test on anything between.
bool imported(SingleFileDb& db) {
  EXPECT_TRUE(db.get_node_by_key("before").has_value());
  const auto n = db.get_propkey_id("n");
  const auto next = db.get_etype_id("next");
  std::optional<uint64_t> prev;
  uint64_t present = 0;
  for (uint64_t i = 0; i < kNodes; ++i) {
    const auto id = db.get_node_by_key(fmt::format("k{}", i));
    if (!id) continue;
    ++present;
    EXPECT_TRUE(n && db.get_node_prop(*id, *n) == PropertyValue::of_int(static_cast<int64_t>(i))) << i;
    if (prev) {
      EXPECT_TRUE(next && db.edge_exists(*prev, *next, *id)) << i;
    }
    if (prev && i % 3 == 1) {
      EXPECT_EQ(db.get_edge_prop(*prev, *next, *id, *n), PropertyValue::of_int(static_cast<int64_t>(i - 1))) << i;
    }
    prev = id;
  }
  EXPECT_TRUE(present == 0 || present == kNodes) << present << " of the document's nodes";
  EXPECT_EQ(db.node_ids().size(), 1 + present);
  EXPECT_EQ(db.list_edges().size(), present == 0 ? 0 : kNodes - 1);
  return present == kNodes;
}

void expect_counts(const Result<backup::ImportCounts>& r) {
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->nodes, kNodes);
  EXPECT_EQ(r->edges, kNodes - 1);
  EXPECT_EQ(r->skipped, 0u);
}

TEST(ImportFold, RewritesTheImageOnceAndReopensWhole) {
  test::ScratchDir dir;
  const std::string doc = write_document(dir);
  auto db = test::open_ok(dir.file(), folding_options());
  seed(*db);
  const uint64_t gen = db->stats().snapshot_gen;
  expect_counts(backup::import_from_json_file(*db, doc, {}));
  // The node committed before, then the document: one image each.
  EXPECT_LE(db->stats().snapshot_gen, gen + 2);
  EXPECT_EQ(db->stats().wal_bytes, 0u);
  EXPECT_TRUE(imported(*db));
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file(), folding_options());
  EXPECT_TRUE(imported(*db));
}

// Every write and sync of the import in turn fails, until the import gets through
// without meeting the failure.
TEST(ImportFold, AFailedWriteOrSyncLeavesNoneOfTheDocument) {
  test::ScratchDir scratch;
  const std::string doc = write_document(scratch);
  uint32_t fail_at = 1;
  for (;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ASSERT_LT(fail_at, 400u);
    test::ScratchDir dir;
    auto db = test::open_ok(dir.file(), folding_options());
    seed(*db);
    auto seen = std::make_shared<uint32_t>(0);
    auto failed = std::make_shared<IoOp>(IoOp::Read);
    Result<backup::ImportCounts> r = fail(DbError::internal("not run"));
    {
      platform::ScopedFaultPlan plan([seen, failed, fail_at](const platform::IoEvent& ev) {
        FaultDecision d;
        if ((ev.op == IoOp::Write || ev.op == IoOp::Sync) && ++*seen == fail_at) {
          d.action = FaultAction::Fail;
          *failed = ev.op;
        }
        return d;
      });
      r = backup::import_from_json_file(*db, doc, {});
    }
    if (r) {
      expect_counts(r);
      EXPECT_TRUE(imported(*db));
      break;
    }
    EXPECT_FALSE(imported(*db));
    EXPECT_FALSE(db->has_transaction());
    db.reset();  // as a crash would leave the file
    db = test::open_ok(dir.file(), folding_options());
    // A failed sync leaves what it was to sync in the file, as for any commit whose sync
    // fails: the reopened file may hold the document, but only whole.
    if (imported(*db)) {
      EXPECT_EQ(*failed, IoOp::Sync) << "a failed write left the document in the file";
      continue;
    }
    // Nothing is left in the way of the next import.
    expect_counts(backup::import_from_json_file(*db, doc, {}));
    EXPECT_TRUE(imported(*db));
  }
  EXPECT_GT(fail_at, 12u);
}

// A power cut (unsynced writes lost) at each write, sync and crash point in turn, until
// the import ends before the cut.
TEST(ImportFold, APowerCutLeavesAllOrNothing) {
  test::ScratchDir scratch;
  const std::string doc = write_document(scratch);
  uint32_t cut_at = 1;
  for (;; ++cut_at) {
    SCOPED_TRACE(cut_at);
    ASSERT_LT(cut_at, 400u);
    test::ScratchDir dir;
    {
      auto db = test::open_ok(dir.file(), folding_options());
      seed(*db);
      test::close_ok(std::move(db));
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto steps = std::make_shared<uint32_t>(0);
      auto decide = [steps, cut_at] {
        FaultDecision d;
        if (++*steps == cut_at) d.action = FaultAction::PowerCut;
        return d;
      };
      platform::FaultPlan plan;
      plan.track_unsynced = true;
      plan.on_io = [decide](const platform::IoEvent& ev) { return ev.op == IoOp::Read ? FaultDecision{} : decide(); };
      plan.on_crash_point = [decide](std::string_view) { return decide(); };
      auto opened = SingleFileDb::open(dir.file(), folding_options());
      if (!opened) ::_exit(2);
      platform::install_fault_plan(std::move(plan));
      auto r = backup::import_from_json_file(**opened, doc, {});
      ::_exit(r ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    auto db = test::open_ok(dir.file(), folding_options());
    ASSERT_TRUE(db);
    const bool whole = imported(*db);
    if (WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(whole) << "an import that returned success is not all there";
      break;
    }
    EXPECT_EQ(WEXITSTATUS(status), 137);
  }
  // Names, the image of what came before, the image with the document: each written,
  // synced and named by page 0.
  EXPECT_GT(cut_at, 12u);
}

}  // namespace
}  // namespace zentoq
