// A primary killed at named points of the append and of the manifest replacement: the
// reopened primary's log holds frames 1..head exactly once, contiguous, with the frame
// of every acknowledged token, and the next append continues after the head.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
using zentoq::test::ScratchDir;
using namespace zentoq::test;

// Each round forks a child that opens a primary, appends up to 20 batches and dies at the chosen
// crash point, while the parent learns over a pipe which appends were acknowledged. The parent
// then reopens the same path and compares three views of the log: the manifest, the segment files
// and the acknowledged indexes.
TEST(PrimaryCrash, KilledAtNamedPoints) {
  const char* points[] = {
      "replication.append.after_segment_write",
      "replication.append.after_segment_sync",
      "replication.append.before_manifest_store",
      "replication.atomic_write.before_rename",
  };
  for (const char* point : points) {
    // The first hit strikes before the log has any history from earlier passes through the point;
    // the fourth leaves some behind it.
    for (int hit : {1, 4}) {
      ScratchDir dir(true);
      const std::string side = dir.file("g.replication");
      // The pipe outlives the child, so indexes written before the crash can still be read. Twenty
      // indexes of 8 bytes fit its buffer, so the child does not block on a slow parent.
      int acks[2];
      ASSERT_EQ(::pipe(acks), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(acks[0]);
        PrimaryOptions o;
        o.segment_max_bytes = 200;  // rolls every few appends
        auto p = PrimaryReplication::open(dir.file("g"), o);
        if (!p) ::_exit(2);
        // Counting starts after the open, because the plan is installed below it; manifest writes
        // made by the open itself do not use up a hit.
        int seen = 0;
        platform::FaultPlan plan;
        plan.on_crash_point = [&](std::string_view name) {
          platform::FaultDecision d;
          if (name == point && ++seen == hit) d.action = platform::FaultAction::Crash;
          return d;
        };
        platform::install_fault_plan(std::move(plan));
        for (uint64_t i = 1; i <= 20; ++i) {
          auto t = (*p)->append_commit(i, std::vector<uint8_t>(30, uint8_t(i)));
          if (!t) ::_exit(3);
          // An index goes out after append_commit has returned it, so the parent's set holds
          // acknowledged appends and not merely attempted ones.
          if (::write(acks[1], &t->log_index, sizeof t->log_index) != sizeof t->log_index) ::_exit(4);
        }
        ::_exit(5);  // the crash point was never reached
      }
      ::close(acks[1]);
      std::set<uint64_t> acked;
      uint64_t v;
      // The wait for each index is limited to 10 seconds. When the child dies its write end
      // closes, poll reports that, and read returns 0, which ends the loop; this works because the
      // parent has closed its own write end.
      struct pollfd pfd = {acks[0], POLLIN, 0};
      while (::poll(&pfd, 1, 10000) == 1 && ::read(acks[0], &v, sizeof v) == sizeof v) acked.insert(v);
      ::close(acks[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // Exit codes 2 to 5 are the child's own: open failed, append failed, pipe write failed,
      // point not reached. Any of them stops the test here.
      ASSERT_EQ(WEXITSTATUS(status), 137) << point << " " << hit;

      PrimaryOptions o;
      o.segment_max_bytes = 200;
      auto p = PrimaryReplication::open(dir.file("g"), o);
      ASSERT_TRUE(p) << point << " " << hit << ": " << p.error().to_string();
      // Taken before the extra append below, so its head is the one recovery arrived at.
      const ReplicationManifest m = (*p)->manifest();
      std::vector<uint64_t> all;
      for (const auto& s : m.segments) {
        for (uint64_t i : frame_indexes(slurp(side + "/" + segment_file_name(s.id)))) all.push_back(i);
      }
      // Count and position together prove the log: head entries with all[i] == i + 1 leave no room
      // for a gap or a duplicate.
      ASSERT_EQ(all.size(), m.head_log_index) << point << " " << hit;
      for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1) << point;
      // The head may lie beyond the last acknowledgement: with 1..3 acknowledged and a head of 4,
      // the fourth frame survived although its caller never heard of it.
      for (uint64_t a : acked) EXPECT_LE(a, m.head_log_index) << point;
      auto next = (*p)->append_commit(99, {});
      ASSERT_TRUE(next) << point << ": " << next.error().to_string();
      EXPECT_EQ(next->log_index, m.head_log_index + 1) << point;
    }
  }
}

// Killed inside the open's own repair (cutting a torn tail, raising a lagging
// manifest): the next open finishes the repair.
TEST(PrimaryCrash, KilledDuringOpenRepair) {
  for (const char* point : {"replication.open.before_tail_cut", "replication.open.before_manifest_repair",
                            "replication.atomic_write.before_rename"}) {
    ScratchDir dir(true);
    const std::string side = dir.file("g.replication");
    PrimaryOptions o;
    // Relaxed appends leave the manifest's head behind the frames, which gives the open something
    // to raise.
    o.sync = LogSync::Relaxed;
    {
      auto p = PrimaryReplication::open(dir.file("g"), o);
      ASSERT_TRUE(p);
      for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE((*p)->append_commit(i, std::vector<uint8_t>(9, 1)));
    }
    // A torn sixth frame; the manifest still says head 0.
    {
      // Five bytes are fewer than the 32-byte frame header, so they cannot count as a whole frame.
      std::ofstream(side + "/" + segment_file_name(1), std::ios::app | std::ios::binary) << "RLOG\x01";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Here the plan goes in before the open, since the crash points lie inside it. It lives in
      // the child's memory, so the parent's open below runs without faults.
      platform::FaultPlan plan;
      plan.on_crash_point = [&](std::string_view name) {
        platform::FaultDecision d;
        if (name == point) d.action = platform::FaultAction::Crash;
        return d;
      };
      platform::install_fault_plan(std::move(plan));
      (void)PrimaryReplication::open(dir.file("g"), o);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 137) << point;
    auto p = PrimaryReplication::open(dir.file("g"), o);
    ASSERT_TRUE(p) << point << ": " << p.error().to_string();
    // The head can only come from the five whole frames in the segment, as the stored manifest
    // said 0.
    EXPECT_EQ((*p)->manifest().head_log_index, 5u) << point;
    // Starts as true so that the check below passes only if the decoder has cleared it.
    bool torn = true;
    EXPECT_EQ(frame_indexes(slurp(side + "/" + segment_file_name(1)), &torn).size(), 5u);
    EXPECT_FALSE(torn) << point;
    EXPECT_EQ((*p)->append_commit(6, {})->log_index, 6u);
  }
}

// A relaxed primary queues its frames; a promotion killed once manifest.json may name
// the next epoch (before or after its rename lands) keeps every acknowledged frame of
// the ending epoch, and the next epoch's first frame follows them.
TEST(PrimaryCrash, PromotionKeepsTheQueuedFramesOfTheEndingEpoch) {
  for (platform::IoOp op : {platform::IoOp::Rename, platform::IoOp::DirSync}) {
    ScratchDir dir(true);
    const std::string side = dir.file("g.replication");
    PrimaryOptions o;
    o.sync = LogSync::Relaxed;
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto p = PrimaryReplication::open(dir.file("g"), o);
      if (!p) ::_exit(2);
      for (uint64_t i = 1; i <= 3; ++i) {
        if (!(*p)->append_commit(i, std::vector<uint8_t>(9, uint8_t(i)))) ::_exit(3);
      }
      // Installed after the three appends, so the first rename or directory sync it meets belongs
      // to the promotion or to work still queued.
      platform::FaultPlan plan;
      plan.on_io = [op](const platform::IoEvent& ev) {
        platform::FaultDecision d;
        if (ev.op == op) d.action = platform::FaultAction::Crash;
        return d;
      };
      platform::install_fault_plan(std::move(plan));
      (void)(*p)->promote_to_next_epoch();
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 137) << int(op);

    auto p = PrimaryReplication::open(dir.file("g"), o);
    ASSERT_TRUE(p) << int(op) << ": " << p.error().to_string();
    // Frames still held in memory would have died with the child; finding all three in segment 1
    // shows they reached the file before the crash.
    EXPECT_EQ(frame_indexes(slurp(side + "/" + segment_file_name(1))), (std::vector<uint64_t>{1, 2, 3})) << int(op);
    // Log indexes run on across epochs: 4 is expected whether or not the new epoch took hold.
    auto next = (*p)->append_commit(4, {});
    ASSERT_TRUE(next) << int(op) << ": " << next.error().to_string();
    EXPECT_EQ(next->log_index, 4u) << int(op);
  }
}
