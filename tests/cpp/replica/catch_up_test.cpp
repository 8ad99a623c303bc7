// The replica's catch-up against a sidecar written by PrimaryReplication or by hand:
// results, retries, the floor, gaps and stale epochs, payload checks, the resume point.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/fault.h"
#include "replica_fixture.h"
#include "replication/progress.h"

using namespace zentoq;
using namespace zentoq::test;
using Clock = std::chrono::steady_clock;

namespace {

class CatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_unique<Source>(dir);
    open_replica();
  }
  void open_replica(SingleFileOpenOptions o) { db = open_ok(dir.file("r.zentoq"), std::move(o)); }
  void open_replica() { open_replica(replica_options(source->path)); }
  void TearDown() override {
    if (db) close_ok(std::move(db));
  }
  std::string cursor_file() const { return dir.file("r.zentoq.replication/replica-cursor.json"); }

  ScratchDir dir;
  std::unique_ptr<Source> source;
  std::unique_ptr<SingleFileDb> db;
};

std::string ms_since(Clock::time_point t0) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

}  // namespace

TEST_F(CatchUp, AppliesFramesMovesCursorAndReportsProgress) {
  source->append(Batch().create_node(1, "a").set_node_prop(1, 2, PropertyValue::of_int(7)));
  source->append(Batch().create_node(2).add_edge(1, 3, 2));
  source->append(Batch().create_node(3));
  auto n = db->replica_catch_up_once(0);  // 0 counts as 1
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(db->get_node_key(1), "a");
  EXPECT_FALSE(db->node_exists(2));
  n = db->replica_catch_up_once(100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(db->edge_exists(1, 3, 2));
  EXPECT_EQ(db->get_node_prop(1, 2), PropertyValue::of_int(7));
  EXPECT_EQ(cursor_of(*db), at(1, 3));
  auto progress = replication::ReplicaProgressEnvelope::load(source->sidecar);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at(db->replica_replication()->replica_id()), (replication::ReplicaProgress{1, 3}));
}

TEST_F(CatchUp, UpToDateWritesNothing) {
  source->append(Batch().create_node(1));
  ASSERT_TRUE(db->replica_catch_up_once(10));
  struct stat before{};
  ASSERT_EQ(::stat(cursor_file().c_str(), &before), 0);
  const uint64_t wal = db->stats().wal_bytes;
  EXPECT_EQ(db->replica_catch_up_once(10), uint64_t{0});
  struct stat after{};
  ASSERT_EQ(::stat(cursor_file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(db->stats().wal_bytes, wal);
}

// A frame with an empty batch changes no graph record; its transaction records only the
// position it brings the database to, so that the cursor never runs ahead of it.
TEST_F(CatchUp, EmptyBatchIsCountedAndRecordsOnlyItsPosition) {
  source->append(Batch());
  const uint64_t wal = db->stats().wal_bytes;
  auto n = db->replica_catch_up_once(10);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(cursor_of(*db).applied_log_index, 1u);
  const auto held = db->replica_applied_position();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->log_index, 1u);
  const uint64_t one = db->stats().wal_bytes - wal;
  write_tx(*db, [&] { must(db->record_replica_position(*held)); });
  EXPECT_EQ(db->stats().wal_bytes - wal, 2 * one);
}

TEST_F(CatchUp, ReplayAfterCrashBeforeCursorStoreChangesNothing) {
  source->append(Batch().create_node(1, "k").set_node_prop(1, 1, PropertyValue::of_string("v")));
  source->append(Batch().add_edge(1, 1, 1));
  const std::string fresh = "{}";
  ASSERT_TRUE(db->replica_catch_up_once(10));
  close_ok(std::move(db));
  // The local commits are durable, the cursor store never happened: the database knows
  // how far it got, and the open moves the cursor there.
  spit(cursor_file(), fresh);
  open_replica();
  EXPECT_EQ(cursor_of(*db), at(1, 2));
  auto n = db->replica_catch_up_once(10);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(db->list_nodes(), std::vector<uint64_t>{1});
  EXPECT_EQ(db->list_edges().size(), 1u);
  EXPECT_EQ(db->get_node_key(1), "k");
}

TEST_F(CatchUp, ArgumentsAndRole) {
  ScratchDir other;
  auto plain = open_ok(other.file("p.zentoq"), plain_options());
  auto r = plain->replica_catch_up_once(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid replication state: database is not opened in replica role");
  close_ok(std::move(plain));

  source->append(Batch().create_node(1));
  ASSERT_TRUE(db->begin(false, false));
  r = db->replica_catch_up_once(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid replication state: replica apply failed at 1:1: Transaction already in progress");
  ASSERT_TRUE(db->rollback());

  close_ok(std::move(db));
  SingleFileOpenOptions ro = replica_options(source->path);
  ro.read_only = true;
  open_replica(ro);
  r = db->replica_catch_up_once(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid replication state: replica apply failed at 1:1: Database is read-only");
  EXPECT_EQ(cursor_of(*db).last_error, r.error().to_string());
}

TEST_F(CatchUp, BelowTheFloorFailsAfterOneAttempt) {
  hand_made_log(source->sidecar, {}, 1, 9, 5);
  int manifest_reads = 0;
  Result<uint64_t> r;
  {
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Read && ev.path == source->manifest()) ++manifest_reads;
      return platform::FaultDecision{};
    });
    r = db->replica_catch_up_once(10);
  }
  EXPECT_GE(manifest_reads, 1);
  EXPECT_LE(manifest_reads, 2) << "one attempt (a read and its end-of-file read)";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid replication state: replica needs reseed: applied log 0 is below retained floor 5");
  const auto s = cursor_of(*db);
  EXPECT_TRUE(s.needs_reseed);
  EXPECT_EQ(s.last_error, "replica needs reseed: applied log 0 is below retained floor 5");
}

TEST_F(CatchUp, PersistentGapCountedOneToFiveThenRecorded) {
  const auto p = [](uint64_t i) { return frame_bytes(1, i, commit_payload(Batch().create_node(i).bytes())); };
  hand_made_log(source->sidecar, {p(3), p(4)}, 1, 4);
  const auto t0 = Clock::now();
  auto r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150)) << ms_since(t0);
  const std::string want =
      "Invalid replication state: replica missing frames after 0:1 (missing log range 1..2); transient retry 5/8";
  EXPECT_EQ(r.error().to_string(), want);
  const auto s = cursor_of(*db);
  EXPECT_EQ(s.last_error, want);
  EXPECT_EQ(s.transient_missing_attempts, 0u);
  EXPECT_FALSE(s.needs_reseed);
  EXPECT_TRUE(db->list_nodes().empty());
}

TEST_F(CatchUp, NoFramesButHeadAheadIsAMiss) {
  hand_made_log(source->sidecar, {}, 1, 3);
  auto r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "replica missing frames after 0:1 (applied log 0 but primary head is 3 and required frames are "
            "unavailable); transient retry 5/8");
}

// Frames 1, 2, 3 and 5: the call applies 1 to 3, never 5, and counts the gap at 1:4.
TEST_F(CatchUp, NeverAppliesAcrossAGap) {
  const auto p = [](uint64_t i) { return frame_bytes(1, i, commit_payload(Batch().create_node(i).bytes())); };
  hand_made_log(source->sidecar, {p(1), p(2), p(3), p(5)}, 1, 5);
  auto r = db->replica_catch_up_once(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "replica missing frames after 1:4 (missing log range 4..4); transient retry 5/8");
  EXPECT_EQ(db->list_nodes(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(cursor_of(*db).applied_log_index, 3u);
  // The next call counts from 1 again and still never reaches frame 5.
  r = db->replica_catch_up_once(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "replica missing frames after 1:4 (missing log range 4..4); transient retry 5/8");
  EXPECT_FALSE(db->node_exists(5));
}

// A newer epoch that restarts at or below the applied index holds other writes than the
// ones applied: reseed, and nothing of it applied. One that starts right after is taken.
TEST_F(CatchUp, StaleEpochNeedsReseed) {
  const auto p = [](uint64_t e, uint64_t i) {
    return frame_bytes(e, i, commit_payload(Batch().create_node(100 * e + i).bytes()));
  };
  std::vector<std::string> frames;
  for (uint64_t i = 1; i <= 12; ++i) frames.push_back(p(1, i));
  for (uint64_t i = 11; i <= 14; ++i) frames.push_back(p(2, i));
  hand_made_log(source->sidecar, {frames.begin(), frames.begin() + 12}, 1, 12);
  ASSERT_EQ(db->replica_catch_up_once(100), uint64_t{12});
  hand_made_log(source->sidecar, frames, 2, 14);
  auto r = db->replica_catch_up_once(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "replica needs reseed: epoch 2 resumes at log index 11 at or below applied log 1:12");
  EXPECT_TRUE(cursor_of(*db).needs_reseed);
  EXPECT_FALSE(db->node_exists(211));
  EXPECT_EQ(cursor_of(*db).applied_log_index, 12u);

  // A replica at 1:10 takes 2:11 on.
  ScratchDir other;
  Source second(other);
  std::vector<std::string> upto10(frames.begin(), frames.begin() + 10);
  hand_made_log(second.sidecar, upto10, 1, 10);
  auto r2 = open_ok(other.file("r2.zentoq"), replica_options(second.path));
  ASSERT_EQ(r2->replica_catch_up_once(100), uint64_t{10});
  upto10.insert(upto10.end(), frames.begin() + 12, frames.end());
  hand_made_log(second.sidecar, upto10, 2, 14);
  ASSERT_EQ(r2->replica_catch_up_once(100), uint64_t{4});
  EXPECT_EQ(cursor_of(*r2), at(2, 14));
  EXPECT_TRUE(r2->node_exists(214));
  close_ok(std::move(r2));
}

TEST_F(CatchUp, HandMadeFramesGiveEachPayloadText) {
  const std::vector<uint8_t> good = Batch().create_node(1).bytes();
  std::vector<uint8_t> bad_magic = commit_payload(good);
  bad_magic[0] = 'X';
  // The batch length says one byte more than the payload holds.
  std::vector<uint8_t> truncated = commit_payload(good);
  truncated.pop_back();
  std::vector<uint8_t> trailing = commit_payload(good);
  trailing.push_back(0);
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(15, 0), "replication commit payload too short"},
      {bad_magic, "replication commit payload has invalid magic"},
      {truncated, "replication payload truncated"},
      {trailing, "replication payload contains unexpected trailing bytes"},
      {commit_payload(std::vector<uint8_t>(8, 0)), "invalid WAL payload in replication frame at offset 0"},
  };
  for (const auto& [payload, text] : cases) {
    hand_made_log(source->sidecar, {frame_bytes(1, 1, payload)}, 1, 1);
    auto r = db->replica_catch_up_once(1);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(),
              "Invalid replication state: replica apply failed at 1:1: Invalid replication state: " + text);
    EXPECT_TRUE(db->list_nodes().empty());
  }
  // A second record that does not decode: nothing of the frame is applied.
  std::vector<uint8_t> two = good;
  std::vector<uint8_t> broken = Batch().create_node(2).bytes();
  broken[broken.size() - 5] ^= 0x10;
  two.insert(two.end(), broken.begin(), broken.end());
  hand_made_log(source->sidecar, {frame_bytes(1, 1, commit_payload(two))}, 1, 1);
  auto r = db->replica_catch_up_once(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("replica apply failed at 1:1: Invalid replication state: invalid WAL "
                                          "payload in replication frame at offset {}",
                                          good.size()));
  EXPECT_TRUE(db->list_nodes().empty());
}

TEST_F(CatchUp, DamagedManifestAndSegmentAreRetriedAndRecorded) {
  source->append(Batch().create_node(1));
  const std::string manifest = slurp(source->manifest());
  spit(source->manifest(), manifest.substr(0, manifest.size() / 2));
  auto r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbErrorKind::Serialization);
  EXPECT_EQ(cursor_of(*db).last_error, r.error().to_string());
  spit(source->manifest(), manifest);
  std::string seg = slurp(source->segment(1));
  seg[40] ^= 0x01;  // inside the payload: its CRC fails
  spit(source->segment(1), seg);
  r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbErrorKind::CrcMismatch);
  EXPECT_TRUE(db->list_nodes().empty());
}

TEST_F(CatchUp, TornActiveTailIsRetriedNotCounted) {
  source->append(Batch().create_node(1));
  const std::string whole = frame_bytes(1, 2, commit_payload(Batch().create_node(2).bytes()));
  const std::string seg = slurp(source->segment(1));
  spit(source->segment(1), seg + whole.substr(0, 20));
  Result<uint64_t> r;
  {
    // The writer finishes the frame before the second attempt reads the segment (by a
    // write that does not pass through the seam, whose lock the callback holds).
    int reads = 0;
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Read && ev.path == source->segment(1) && ++reads == 2) {
        spit(source->segment(1), seg + whole);
      }
      return platform::FaultDecision{};
    });
    r = db->replica_catch_up_once(10);
  }
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(cursor_of(*db).clean());

  // A tail that stays torn: the truncation is the recorded error, no miss counted.
  spit(source->segment(1), seg + whole + whole.substr(0, 20));
  hand_made_log(source->sidecar, {slurp(source->segment(1))}, 1, 3);
  r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid WAL: truncated replication segment while reading log_index");
  EXPECT_EQ(cursor_of(*db).transient_missing_attempts, 0u);
}

// Frames that an attempt committed before it failed are frames the call applied: a
// retry starts past them (from the position the database records), applies only what is
// left of the limit, and the call counts them all.
TEST(CatchUpRetry, FramesOfAFailedAttemptCountTowardsTheCallAndItsLimit) {
  struct Case {
    const char* name;
    const char* file;  // the first write to it fails
  };
  const Case cases[] = {
      // The attempt commits frames 1 and 2, and storing the cursor fails.
      {"cursor store", "r.zentoq.replication/replica-cursor.json.tmp"},
      // The attempt commits frames 1 and 2 and stores the cursor, and the progress report
      // to the primary's sidecar fails.
      {"progress report", "source.zentoq.replication/replica-progress.json.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Source source(dir);
    auto db = open_ok(dir.file("r.zentoq"), replica_options(source.path));
    for (uint64_t i = 1; i <= 4; ++i) source.append(Batch().create_node(i));
    Result<uint64_t> r;
    {
      int seen = 0;
      platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
        platform::FaultDecision d;
        if (ev.op == platform::IoOp::Write && ev.path == dir.file(c.file) && ++seen == 1) {
          d.action = platform::FaultAction::Fail;
          d.error_number = ENOSPC;
        }
        return d;
      });
      r = db->replica_catch_up_once(2);
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(cursor_of(*db), at(1, 2)) << cursor_of(*db).applied_log_index;
    EXPECT_EQ(db->list_nodes().size(), 2u);
    auto progress = replication::ReplicaProgressEnvelope::load(source.sidecar);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->at(db->replica_replication()->replica_id()), (replication::ReplicaProgress{1, 2}));
    r = db->replica_catch_up_once(10);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(cursor_of(*db), at(1, 4));
    close_ok(std::move(db));
  }
}

TEST_F(CatchUp, SecondCallReadsOnlyTheNewBytes) {
  for (uint64_t i = 1; i <= 3; ++i) source->append(Batch().create_node(i));
  const uint64_t end = std::filesystem::file_size(source->segment(1));
  ASSERT_EQ(db->replica_catch_up_once(10), uint64_t{3});
  source->append(Batch().create_node(4));
  std::vector<uint64_t> offsets;
  {
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Read && ev.path == source->segment(1)) offsets.push_back(ev.offset);
      return platform::FaultDecision{};
    });
    ASSERT_EQ(db->replica_catch_up_once(10), uint64_t{1});
  }
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), end);
  EXPECT_TRUE(db->node_exists(4));
}

// A frame that deletes a node and creates it again with the same id keeps the new one.
TEST_F(CatchUp, DeleteAndRecreateInOneFrame) {
  source->append(Batch().create_node(1, "old").set_node_prop(1, 1, PropertyValue::of_int(1)));
  Batch again;
  std::vector<uint8_t> del;
  record::encode_delete_node(del, 1);
  again.add(WalRecordType::DeleteNode, del).create_node(1, "new");
  source->append(again);
  ASSERT_EQ(db->replica_catch_up_once(10), uint64_t{2});
  EXPECT_EQ(db->get_node_key(1), "new");
  EXPECT_FALSE(db->get_node_prop(1, 1));
  close_ok(std::move(db));
  open_replica();
  EXPECT_EQ(db->get_node_key(1), "new");
  EXPECT_FALSE(db->get_node_prop(1, 1));
}

// Without a resume point (after a reopen) the frames already applied are passed over:
// their payloads are neither read nor checked, but one cut short is still an error.
TEST_F(CatchUp, AppliedFramesArePassedOverUnread) {
  Batch big;
  for (uint64_t i = 1; i <= 2000; ++i) big.create_node(i, fmt::format("key-{}", i));
  source->append(big);
  ASSERT_EQ(db->replica_catch_up_once(10), uint64_t{1});
  close_ok(std::move(db));
  open_replica();
  source->append(Batch().create_node(5000));
  uint64_t bytes_read = 0;
  {
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Read && ev.path == source->segment(1)) bytes_read += ev.length;
      return platform::FaultDecision{};
    });
    ASSERT_EQ(db->replica_catch_up_once(10), uint64_t{1});
  }
  EXPECT_GT(std::filesystem::file_size(source->segment(1)), 60000u);
  EXPECT_LE(bytes_read, 3u * 8192) << "the first frame's payload is skipped";
  EXPECT_TRUE(db->node_exists(5000));

  const std::string seg = slurp(source->segment(1));
  hand_made_log(source->sidecar, {seg.substr(0, 1000)}, 1, 2);
  close_ok(std::move(db));
  open_replica();
  auto r = db->replica_catch_up_once(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid WAL: truncated replication segment while reading payload");
}

// Frames applied again over a state that is already past them (a crash after their
// local commits, before the cursor store, in a database that records no position: one
// an older build wrote): an older frame's edge or vector on a node that a later frame of
// the replay deletes must not outlive that deletion. A database that records its
// position moves the cursor up instead and applies nothing twice.
TEST_F(CatchUp, ReplayOverALaterStateConverges) {
  auto delete_node = [](uint64_t id) {
    std::vector<uint8_t> p;
    record::encode_delete_node(p, id);
    return Batch().add(WalRecordType::DeleteNode, p);
  };
  auto set_vector = [](uint64_t id) {
    std::vector<uint8_t> p;
    const float v[] = {0.6f, 0.8f};
    record::encode_set_node_vector(p, id, 9, v);
    return Batch().add(WalRecordType::SetNodeVector, p);
  };
  const std::vector<Batch> frames = {
      Batch().create_node(1, "a").create_node(2, "b").create_node(3, "c").create_node(4, "d"),
      Batch().add_edge(1, 3, 2).add_edge(3, 3, 1).add_edge(3, 3, 4),
      set_vector(4),
      delete_node(2),  // the edge into it goes with it
      delete_node(3),  // so do the edges out of it
      delete_node(4),  // and its vector
  };
  for (const Batch& b : frames) source->append(b);
  ASSERT_EQ(db->replica_catch_up_once(1), uint64_t{1});  // the cursor stays after the creations
  const std::string after_creations = slurp(cursor_file());
  ASSERT_TRUE(db->replica_catch_up_once(100));
  auto check = [&](const char* when) {
    EXPECT_EQ(db->list_nodes(), std::vector<uint64_t>{1}) << when;
    EXPECT_TRUE(db->list_edges().empty()) << when;
    EXPECT_TRUE(db->get_out_edges(1).empty() && db->get_in_edges(1).empty()) << when;
    EXPECT_FALSE(db->has_node_vector(4, 9)) << when;
  };
  check("first apply");
  // The replay an older build's catch-up makes: frames 2 to 6 again, each in a local
  // transaction of its own.
  for (size_t f = 1; f < frames.size(); ++f) {
    write_tx(*db, [&] {
      const std::vector<uint8_t>& bytes = frames[f].bytes();
      for (size_t pos = 0; pos < bytes.size();) {
        auto rec = WalRecord::decode(bytes, pos);
        ASSERT_TRUE(rec);
        must(db->apply_replicated_record(rec->first));
        pos = rec->second;
      }
    });
  }
  check("replay");
  close_ok(std::move(db));
  spit(cursor_file(), after_creations);
  open_replica();
  // The database holds all six frames: the cursor follows it, nothing is applied twice.
  EXPECT_EQ(cursor_of(*db), at(1, 6));
  auto n = db->replica_catch_up_once(100);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  check("reopen");
}

// A relaxed primary stores its manifest only now and then; its close writes the frames
// it still queues and not the manifest. The frames of the active segment beyond what the
// manifest records are read all the same: a replica whose cursor reached the recorded
// end must not report itself caught up while they wait in the file.
TEST(CatchUpRelaxed, FramesBeyondTheManifestInTheActiveSegmentAreRead) {
  ScratchDir dir;
  replication::PrimaryOptions o;
  o.sync = replication::LogSync::Relaxed;
  o.segment_max_bytes = 200;  // rolls (and stores the manifest) every few frames
  Source source(dir, o);
  auto db = open_ok(dir.file("r.zentoq"), replica_options(source.path));
  for (uint64_t i = 1; i <= 11; ++i) {
    source.append(Batch().create_node(i));
    if (i == 9) {
      ASSERT_TRUE(db->replica_catch_up_once(100));  // the cursor at the last roll
    }
  }
  source.primary.reset();
  const auto m = replication::ReplicationManifest::load(source.manifest());
  ASSERT_TRUE(m);
  ASSERT_LT(m->head_log_index, 11u) << "the manifest was stored after the last frame";
  auto n = db->replica_catch_up_once(100);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(db->list_nodes().size(), 11u);
  EXPECT_EQ(cursor_of(*db).applied_log_index, 11u);
  close_ok(std::move(db));
}
