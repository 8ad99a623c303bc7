// Retention floors and pruning, progress reports and promotion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

namespace {

// A relaxed primary with `head` empty-batch frames (48 bytes each) in segments of 1000.
std::unique_ptr<PrimaryReplication> primary_with(const ScratchDir& dir, uint64_t head,
                                                 std::optional<uint64_t> min_ms = std::nullopt) {
  PrimaryOptions o;
  o.sync = LogSync::Relaxed;
  // A frame with an empty batch is a 32-byte header and 16 bytes of payload, so a segment fills
  // exactly at its 1000th frame and the next one opens at once.
  o.segment_max_bytes = 48 * 1000;
  o.retention_min_ms = min_ms;
  auto p = PrimaryReplication::open(dir.file("g"), o);
  EXPECT_TRUE(p);
  for (uint64_t i = 1; i <= head; ++i) EXPECT_TRUE((*p)->append_commit(i, {}));
  return std::move(*p);
}

}  // namespace

TEST(Retention, NewPrimary) {
  ScratchDir dir;
  auto p = primary_with(dir, 3);
  auto r = p->run_retention();
  ASSERT_TRUE(r) << r.error().to_string();
  // The pair is the number of segments pruned, then the floor. Three frames are fewer than the
  // entries kept by default, so the floor stays 0.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{0, 0}));
  // The relaxed manifest caught up with the frames, which were flushed.
  EXPECT_EQ(ReplicationManifest::load(dir.file("g.replication/manifest.json"))->head_log_index, 3u);
  EXPECT_EQ(slurp(dir.file("g.replication/") + segment_file_name(1)).size(), 3u * 48);
}

TEST(Retention, FloorTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ReplicaProgress>> replicas;
    uint64_t floor;
    uint64_t pruned;
  };
  // With no replica of the current epoch the floor is 5000 - 1024 = 3976; otherwise the slowest
  // one's next index counts if lower, as in min(2500, 2999) + 1 = 2501. A segment goes only if its
  // last index is below the floor: 3976 drops those ending at 1000, 2000 and 3000 but keeps the
  // one ending at 4000.
  const Case cases[] = {
      {"no replicas", {}, 3976, 3},
      {"one replica of this epoch", {{"r", {1, 100}}}, 101, 0},
      {"older epoch only", {{"r", {0, 100}}}, 3976, 3},
      {"two replicas", {{"r", {1, 2500}}, {"s", {1, 2999}}}, 2501, 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir(true);
    // 5000 frames fill segments 1 to 5 and leave an empty active segment 6.
    auto p = primary_with(dir, 5000);
    for (const auto& [id, pr] : c.replicas) {
      ASSERT_TRUE(
          ReplicaProgressEnvelope::record_progress(dir.file("g.replication"), id, pr.epoch, pr.applied_log_index));
    }
    auto r = p->run_retention();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->second, c.floor) << c.name;
    EXPECT_EQ(r->first, c.pruned) << c.name;
    for (uint64_t id = 1; id <= 6; ++id) {
      EXPECT_EQ(std::filesystem::exists(dir.file("g.replication/") + segment_file_name(id)), id > c.pruned)
          << c.name << " " << id;
    }
    auto m = ReplicationManifest::load(dir.file("g.replication/manifest.json"));
    EXPECT_EQ(m->retained_floor, c.floor);
    EXPECT_EQ(m->segments.size(), 6 - c.pruned);
    EXPECT_EQ(p->appends_since_check(), 0u);
    // The floor never goes down.
    ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(dir.file("g.replication"), "low", 1, 0));
    EXPECT_EQ(p->run_retention()->second, c.floor);
  }
}

TEST(Retention, MinEntriesAboveHeadAndFirstSegmentKept) {
  ScratchDir dir;
  auto p = primary_with(dir, 10);
  // Head 10 is less than the 1024 entries kept, so the subtraction has to stop at 0 instead of
  // wrapping around.
  EXPECT_EQ(p->run_retention()->second, 0u);
  // Segment 1 of a sidecar promoted before its first frame is {1,1,0,0}: never pruned.
  ScratchDir other;
  PrimaryOptions o;
  // Nothing is held back for its count, so the floor can reach the head itself.
  o.retention_min_entries = 0;
  auto q = PrimaryReplication::open(other.file("g"), o);
  ASSERT_TRUE(q);
  // Promotion opens segment 2 although segment 1 has no frame; an empty segment's last index is
  // one below its first, here 0 below 1.
  EXPECT_EQ((*q)->promote_to_next_epoch().value(), 2u);
  ASSERT_TRUE((*q)->append_commit(1, {}));
  auto r = (*q)->run_retention();
  ASSERT_TRUE(r);
  // The floor is 1 - 0 = 1. Segment 1's last index 0 lies below it, which is still not enough to
  // prune the segment.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ((*q)->manifest().segments.front(), (SegmentMeta{1, 1, 0, 0}));
}

TEST(Retention, AgeGuard) {
  ScratchDir dir(true);
  // One hour is the least age for pruning, and the files have just been written.
  auto p = primary_with(dir, 5000, 3600 * 1000);
  // Recent files are kept while the floor still rises; a missing candidate is pruned.
  std::filesystem::remove(dir.file("g.replication/") + segment_file_name(2));
  auto r = p->run_retention();
  ASSERT_TRUE(r);
  // Segments 1 to 3 lie below the floor. 1 and 3 are too young, so the count of 1 is the missing
  // file of segment 2.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{1, 3976}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("g.replication/") + segment_file_name(1)));
  // Once old enough, they go.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(dir.file("g.replication/") + segment_file_name(1), old);
  // The floor has not moved since the last run, yet the segment is considered again. Segment 3 is
  // still young and stays, hence 1.
  EXPECT_EQ(p->run_retention()->first, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("g.replication/") + segment_file_name(1)));
}

TEST(Promotion, EpochsAndProgressReset) {
  ScratchDir dir;
  PrimaryOptions o;
  auto p = PrimaryReplication::open(dir.file("g"), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->append_commit(1, {}));
  ASSERT_TRUE((*p)->report_replica_progress("r", 1, 9));
  ASSERT_TRUE((*p)->report_replica_progress("r", 1, 4));
  EXPECT_EQ((*p)->replica_progress().at("r"), (ReplicaProgress{1, 4}));
  // A report must name the primary's own epoch; the refused one leaves the entry at index 4.
  EXPECT_EQ((*p)->report_replica_progress("r", 3, 4).error().to_string(),
            "Invalid replication state: replica progress epoch mismatch: reported 3, primary epoch 1");
  EXPECT_EQ((*p)->promote_to_next_epoch().value(), 2u);
  // Every promotion opens a segment of its own, even when the one before holds no frame, so
  // segment 2 stays empty and segment 3 becomes active.
  EXPECT_EQ((*p)->promote_to_next_epoch().value(), 3u);
  EXPECT_EQ(slurp(dir.file("g.replication/replica-progress.json")), R"({"version":1,"replicas":{}})");
  EXPECT_TRUE((*p)->replica_progress().empty());
  // The last token belonged to epoch 1 and is cleared by the promotion, although the log still
  // holds that frame.
  EXPECT_FALSE((*p)->last_token());
  auto t = (*p)->append_commit(2, {});
  ASSERT_TRUE(t);
  // Log indexes run on across epochs: the frame after index 1 gets index 2 in epoch 3.
  EXPECT_EQ(*t, (CommitToken{3, 2}));
  const auto m = (*p)->manifest();
  EXPECT_EQ(m.active_segment_id, 3u);
  EXPECT_EQ(m.segments.back(), (SegmentMeta{3, 2, 2, 48}));
}

TEST(Promotion, PromotingOneFencesTheOther) {
  // Full and relaxed primaries must be fenced alike, so both modes run the same steps.
  for (LogSync sync : {LogSync::Full, LogSync::Relaxed}) {
    ScratchDir dir;
    const std::string side = dir.file("side");
    PrimaryOptions o;
    o.sync = sync;
    o.sidecar_path = side;
    auto a = PrimaryReplication::open(dir.file("a"), o);
    auto b = PrimaryReplication::open(dir.file("b"), o);
    ASSERT_TRUE(a && b);
    // Both primaries opened in epoch 1 on one sidecar; this raises the epoch under the second one.
    EXPECT_EQ((*a)->promote_to_next_epoch().value(), 2u);
    const std::string manifest = slurp(side + "/manifest.json");
    const std::string fenced = "Invalid replication state: stale primary is fenced for writes";
    EXPECT_EQ((*b)->append_commit(1, {}).error().to_string(), fenced);
    // Repeated because a refusal must not let the stale primary catch up and succeed on the next
    // try.
    EXPECT_EQ((*b)->append_commit(1, {}).error().to_string(), fenced);
    EXPECT_EQ((*b)->run_retention().error().to_string(), fenced);
    // Epoch 2 is the sidecar's current one, but the fence answers before any epoch mismatch is
    // reported.
    EXPECT_EQ((*b)->report_replica_progress("r", 2, 1).error().to_string(), fenced);
    // The stale primary gets the epoch already reached, not 3, and the manifest is not rewritten.
    EXPECT_EQ((*b)->promote_to_next_epoch().value(), 2u);
    EXPECT_EQ(slurp(side + "/manifest.json"), manifest);
    EXPECT_EQ((*a)->append_commit(1, {})->epoch, 2u);
  }
}

TEST(PrimaryStatus, FreshAndAfterCommits) {
  ScratchDir dir;
  const std::string side = dir.file("g.replication");
  // Progress can be recorded before any primary has opened the sidecar.
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "b", 1, 2));
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "a\xc3\xa9", 1, 3));
  // An id that is not UTF-8 would make the file unreadable: refused, the file unchanged.
  const std::string before = slurp(side + "/replica-progress.json");
  EXPECT_EQ(ReplicaProgressEnvelope::record_progress(side, "a\xff", 1, 3).error().to_string(),
            "Serialization error: encode replica progress envelope: replica id is not valid UTF-8");
  EXPECT_EQ(slurp(side + "/replica-progress.json"), before);
  // An entry from an older epoch is still listed in the status, though it would not hold back the
  // retention floor.
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "a", 0, 4));
  auto p = PrimaryReplication::open(dir.file("g"), PrimaryOptions{});
  ASSERT_TRUE(p);
  auto s = (*p)->status();
  EXPECT_EQ(s.epoch, 1u);
  EXPECT_EQ(s.head_log_index, 0u);
  EXPECT_EQ(s.sidecar_path, side);
  EXPECT_FALSE(s.last_token);
  // The counters are unsigned, so one check of the sum covers all three.
  EXPECT_EQ(s.append_attempts + s.append_failures + s.append_successes, 0u);
  ASSERT_EQ(s.replicas.size(), 3u);
  // Ids come back in byte order, not in the order recorded: "a" is a prefix of the accented id,
  // and both sort before "b".
  EXPECT_EQ(s.replicas[0].first, "a");
  EXPECT_EQ(s.replicas[1].first, "a\xc3\xa9");
  EXPECT_EQ(s.replicas[2].first, "b");
  ASSERT_TRUE((*p)->append_commit(1, {}));
  // The status is a snapshot, so it has to be fetched again to show the commit.
  s = (*p)->status();
  EXPECT_EQ(s.last_token, (CommitToken{1, 1}));
  EXPECT_EQ(s.append_attempts, 1u);
  EXPECT_EQ(s.append_successes, 1u);
  EXPECT_EQ(s.head_log_index, 1u);
}
