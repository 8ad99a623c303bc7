// Faults injected at the n-th write, sync, rename or directory sync of the segment,
// manifest and progress files, in both sync modes. Appends go on after the fault; the
// reopened primary's log then holds frames 1..head exactly once with the frame of
// every acknowledged token, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "files.h"
#include "platform/fault.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using namespace zentoq::platform;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

namespace {
// Every directory sync fails until clear_fault_plan().
void fail_every_dir_sync() {
  FaultPlan plan;
  plan.on_io = [](const IoEvent& ev) {
    FaultDecision d;
    if (ev.op == IoOp::DirSync) d.action = FaultAction::Fail;
    return d;
  };
  install_fault_plan(std::move(plan));
}
}  // namespace

TEST(PrimaryFaults, EveryFileOperation) {
  struct Target {
    IoOp op;
    const char* suffix;
  };
  const Target targets[] = {
      {IoOp::Write, ".rlog"},
      {IoOp::Sync, ".rlog"},
      {IoOp::Write, "manifest.json.tmp"},
      {IoOp::Sync, "manifest.json.tmp"},
      {IoOp::Rename, "manifest.json.tmp"},
      {IoOp::DirSync, ""},
      {IoOp::Write, "replica-progress.json.tmp"},
      {IoOp::Rename, "replica-progress.json.tmp"},
  };
  const FaultDecision decisions[] = {
      {FaultAction::Fail, 5, 0}, {FaultAction::Fail, 28, 0}, {FaultAction::ShortWrite, 28, 7}};
  int runs = 0;
  int faulted = 0;
  for (LogSync sync : {LogSync::Full, LogSync::Relaxed}) {
    for (const auto& t : targets) {
      for (const auto& d : decisions) {
        if (d.action == FaultAction::ShortWrite && t.op != IoOp::Write) continue;
        // The relaxed modes never sync a segment.
        if (sync == LogSync::Relaxed && t.op == IoOp::Sync && std::string_view(t.suffix) == ".rlog") continue;
        for (int nth : {1, 3}) {
          ++runs;
          ScratchDir dir(true);
          const std::string side = dir.file("g.replication");
          PrimaryOptions o;
          o.sync = sync;
          o.segment_max_bytes = 250;
          o.retention_min_entries = 2;
          std::set<uint64_t> acked;
          {
            auto p = PrimaryReplication::open(dir.file("g"), o);
            ASSERT_TRUE(p);
            int seen = 0;
            FaultPlan plan;
            plan.on_io = [&](const IoEvent& ev) {
              FaultDecision out;
              if (ev.op == t.op && ev.path.ends_with(t.suffix) && ++seen == nth) out = d;
              return out;
            };
            install_fault_plan(std::move(plan));
            for (uint64_t i = 1; i <= 12; ++i) {
              if (auto r = (*p)->append_commit(i, std::vector<uint8_t>(20, uint8_t(i)))) acked.insert(r->log_index);
              if (i % 4 == 0) {
                (void)(*p)->report_replica_progress("r", 1, i - 2);
                (void)(*p)->run_retention();
              }
            }
            clear_fault_plan();
            if (seen >= nth) ++faulted;
          }
          auto p = PrimaryReplication::open(dir.file("g"), o);
          const std::string where = std::to_string(runs);
          ASSERT_TRUE(p) << where << ": " << p.error().to_string();
          const ReplicationManifest m = (*p)->manifest();
          std::vector<uint64_t> all;
          for (const auto& s : m.segments) {
            bool torn = false;
            for (uint64_t i : frame_indexes(slurp(side + "/" + segment_file_name(s.id)), &torn)) all.push_back(i);
            EXPECT_FALSE(torn) << where;
          }
          ASSERT_FALSE(all.empty()) << where;
          // Contiguous from the first retained frame to the head, each once.
          for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << where;
          EXPECT_EQ(all.back(), m.head_log_index) << where;
          for (uint64_t a : acked) {
            if (a >= all.front()) {
              EXPECT_LE(a, all.back()) << where;
            }
          }
          EXPECT_TRUE(acked.empty() || *acked.rbegin() <= m.head_log_index) << where;
          auto next = (*p)->append_commit(99, {});
          ASSERT_TRUE(next) << where << ": " << next.error().to_string();
          EXPECT_EQ(next->log_index, m.head_log_index + 1) << where;
        }
      }
    }
  }
  // Every planned fault was reached.
  EXPECT_EQ(faulted, runs);
}

// A manifest store whose rename landed but whose directory sync failed: the primary
// follows the file it wrote, so a roll or a promotion does not fence it.
TEST(PrimaryFaults, FailedDirectorySyncAfterRename) {
  for (LogSync sync : {LogSync::Full, LogSync::Relaxed}) {
    for (bool promote : {false, true}) {
      ScratchDir dir(true);
      PrimaryOptions o;
      o.sync = sync;
      o.segment_max_bytes = promote ? kDefaultSegmentMaxBytes : 1;  // every append rolls
      auto p = PrimaryReplication::open(dir.file("g"), o);
      ASSERT_TRUE(p);
      ASSERT_TRUE((*p)->append_commit(1, {}));
      fail_every_dir_sync();
      const bool failed = promote ? !(*p)->promote_to_next_epoch() : !(*p)->append_commit(2, {});
      clear_fault_plan();
      EXPECT_TRUE(failed || sync == LogSync::Relaxed);
      for (uint64_t i = 3; i <= 5; ++i) {
        auto t = (*p)->append_commit(i, {});
        ASSERT_TRUE(t) << promote << " " << t.error().to_string();
        EXPECT_EQ(t->epoch, promote ? 2u : 1u);
      }
      EXPECT_FALSE((*p)->fenced());
    }
  }
}

// A retention run whose manifest store lands and then fails (its directory sync): the
// segments it took off the list are removed by the next run, not left in the sidecar
// for good (no later run would ever look at them again).
TEST(PrimaryFaults, SegmentsUnlistedByAFailedRetentionAreRemovedLater) {
  ScratchDir dir(true);
  const std::string side = dir.file("g.replication/");
  PrimaryOptions o;
  o.segment_max_bytes = 48 * 2;  // two empty-batch frames a segment
  o.retention_min_entries = 0;
  auto p = PrimaryReplication::open(dir.file("g"), o);
  ASSERT_TRUE(p);
  for (uint64_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE((*p)->append_commit(i, {}));
  }
  fail_every_dir_sync();
  const bool failed = !(*p)->run_retention();
  clear_fault_plan();
  EXPECT_TRUE(failed);
  // Floor 10: segments 1 to 4 (frames 1..8) are off the list, segment 5 (9, 10) stays.
  EXPECT_EQ((*p)->manifest().segments.front().id, 5u);
  auto r = (*p)->run_retention();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second, 10u);
  for (uint64_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(std::filesystem::exists(side + segment_file_name(id)), id >= 5) << id;
  }
}
