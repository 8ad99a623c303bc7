// The primary: open, the append in both sync modes, rolls, the open-time repair, the
// failure table, and several primaries on one sidecar. Segment files are checked with
// a decoder of this test's own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "platform/fault.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

namespace {

struct TestFrame {
  uint16_t flags;
  uint64_t epoch, index;
  uint32_t crc;
  uint64_t tx;
  std::string batch;
  bool crc_ok;
};

// Independent decoder: whole frames only; stops at the first incomplete one.
std::vector<TestFrame> decode_segment(const std::string& bytes, uint64_t* whole_end = nullptr) {
  std::vector<TestFrame> out;
  size_t at = 0;
  while (at + 32 <= bytes.size()) {
    const uint64_t len = le_at(bytes, at + 24, 4);
    if (at + 32 + len > bytes.size()) break;
    TestFrame f;
    EXPECT_EQ(bytes.substr(at, 4), "RLOG");
    f.flags = uint16_t(le_at(bytes, at + 6, 2));
    f.epoch = le_at(bytes, at + 8, 8);
    f.index = le_at(bytes, at + 16, 8);
    f.crc = uint32_t(le_at(bytes, at + 28, 4));
    const std::string payload = bytes.substr(at + 32, len);
    f.crc_ok = f.crc == uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size())));
    EXPECT_EQ(payload.substr(0, 4), "RPL1");
    f.tx = le_at(payload, 4, 8);
    EXPECT_EQ(le_at(payload, 12, 4), len - 16);
    f.batch = payload.substr(16);
    out.push_back(f);
    at += 32 + len;
  }
  if (whole_end) *whole_end = at;
  return out;
}

std::vector<uint8_t> batch_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i);
  return b;
}

PrimaryOptions opts(LogSync sync, std::optional<std::string> sidecar = std::nullopt) {
  PrimaryOptions o;
  o.sync = sync;
  o.sidecar_path = std::move(sidecar);
  return o;
}

std::string seg(const std::string& side, uint64_t id) { return side + "/" + segment_file_name(id); }

// The sidecar of a primary of file "g" in `dir` (sync mode full) after two appends of
// 30-byte batches: segment 1 holds frames 1 and 2, of 78 bytes each.
std::string two_frames(const ScratchDir& dir) {
  auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
  EXPECT_TRUE(p);
  if (p) {
    EXPECT_TRUE((*p)->append_commit(1, batch_of(30, 0)));
    EXPECT_TRUE((*p)->append_commit(2, batch_of(30, 0)));
  }
  return dir.file("g.replication");
}

}  // namespace

TEST(Primary, FirstAppendFullMode) {
  ScratchDir dir;
  const std::string db = dir.file("graph.zentoq");
  auto p = PrimaryReplication::open(db, opts(LogSync::Full));
  ASSERT_TRUE(p) << p.error().to_string();
  const std::string side = db + ".replication";
  EXPECT_EQ((*p)->sidecar_path(), side);
  EXPECT_TRUE(std::filesystem::exists(side + "/primary.lock"));
  auto t = (*p)->append_commit(7, batch_of(24, 1));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(*t, (CommitToken{1, 1}));
  auto m = ReplicationManifest::load(side + "/manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->head_log_index, 1u);
  ASSERT_EQ(m->segments.size(), 1u);
  EXPECT_EQ(m->segments[0], (SegmentMeta{1, 1, 1, 48 + 24}));
  const auto frames = decode_segment(slurp(seg(side, 1)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_TRUE(frames[0].crc_ok);
  EXPECT_EQ(frames[0].tx, 7u);
  EXPECT_EQ((*p)->append_successes(), 1u);
  EXPECT_EQ((*p)->append_attempts(), 1u);
  EXPECT_EQ((*p)->last_token(), (CommitToken{1, 1}));
}

TEST(Primary, RelaxedCadence) {
  ScratchDir dir(true);
  auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
  ASSERT_TRUE(p);
  const std::string mpath = dir.file("g.replication/manifest.json");
  for (uint64_t i = 1; i <= 511; ++i) {
    ASSERT_TRUE((*p)->append_commit(i, batch_of(8, uint8_t(i))));
    const uint64_t on_disk = ReplicationManifest::load(mpath)->head_log_index;
    const uint64_t want = i < 256 ? 0 : i < 511 ? 256 : 511;
    ASSERT_EQ(on_disk, want) << i;
    if (i == 256) {
      EXPECT_EQ((*p)->appends_since_check(), 1u);
    }
  }
  // Frames are still queued (well under 16 MiB) until the persist: 511 whole frames now.
  EXPECT_EQ(decode_segment(slurp(dir.file("g.replication/") + segment_file_name(1))).size(), 511u);
  const auto frames = decode_segment(slurp(dir.file("g.replication/") + segment_file_name(1)));
  EXPECT_EQ(frames[0].flags, 1);
  EXPECT_EQ(frames[0].crc, 0u);
}

TEST(Primary, TinySegmentsRollEveryAppend) {
  for (uint64_t max : {0, 1}) {
    ScratchDir dir;
    PrimaryOptions o = opts(LogSync::Full);
    o.segment_max_bytes = max;
    auto p = PrimaryReplication::open(dir.file("g"), o);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->append_commit(1, batch_of(4, 0)));
    const std::string side = dir.file("g.replication");
    auto m = ReplicationManifest::load(side + "/manifest.json");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->active_segment_id, 2u);
    ASSERT_EQ(m->segments.size(), 2u);
    EXPECT_EQ(m->segments[0], (SegmentMeta{1, 1, 1, 52}));
    EXPECT_EQ(m->segments[1], (SegmentMeta{2, 2, 1, 0}));
    EXPECT_EQ(slurp(seg(side, 2)), "");
    ASSERT_TRUE((*p)->append_commit(2, batch_of(4, 0)));
    EXPECT_EQ(decode_segment(slurp(seg(side, 2))).at(0).index, 2u);
  }
}

TEST(Primary, PayloadLimit) {
  ScratchDir dir(true);
  auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
  ASSERT_TRUE(p);
  auto ok = (*p)->append_commit(1, std::vector<uint8_t>(67108848, 3));
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto big = (*p)->append_commit(2, std::vector<uint8_t>(67108849, 3));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "Invalid replication state: frame payload too large: 67108865 bytes");
  EXPECT_EQ((*p)->append_failures(), 1u);
  EXPECT_EQ((*p)->manifest().head_log_index, 1u);
  // The checks a commit makes before writing anything give the same texts.
  EXPECT_EQ((*p)->precheck(67108849).error().to_string(),
            "Invalid replication state: frame payload too large: 67108865 bytes");
  EXPECT_EQ((*p)->precheck(uint64_t{1} << 32).error().to_string(),
            "Invalid replication state: replication commit payload too large: 4294967296");
  EXPECT_TRUE((*p)->precheck(67108848));
}

TEST(Primary, ReopenRepairsLaggingManifest) {
  ScratchDir dir;
  const std::string side = dir.file("g.replication");
  {
    auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*p)->append_commit(i, batch_of(5, 0)));
  }
  EXPECT_EQ(ReplicationManifest::load(side + "/manifest.json")->head_log_index, 0u);
  {
    auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
    ASSERT_TRUE(p);
    auto m = ReplicationManifest::load(side + "/manifest.json");
    EXPECT_EQ(m->head_log_index, 3u);
    EXPECT_EQ(m->segments[0], (SegmentMeta{1, 1, 3, 3 * 53}));
    EXPECT_EQ((*p)->append_commit(9, batch_of(5, 0))->log_index, 4u);
  }
  // A head below what its own active segment entry lists: the manifest disagrees with
  // itself, and the open refuses it as it is.
  ReplicationManifest m = *ReplicationManifest::load(side + "/manifest.json");
  const uint64_t head = m.head_log_index;
  m.epoch = 2;
  m.head_log_index = 1;
  ASSERT_TRUE(ReplicationManifest::store(side + "/manifest.json", m));
  auto refused = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("does not describe the log in"), std::string::npos);
  // Frames of an older epoch than the manifest's: left alone.
  m.head_log_index = head;
  ASSERT_TRUE(ReplicationManifest::store(side + "/manifest.json", m));
  const std::string stored = slurp(side + "/manifest.json");
  auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Relaxed));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(slurp(side + "/manifest.json"), stored);
}

// The file a log belongs to is recorded in the manifest, which is JSON and so holds only
// UTF-8 text: a canonical path through a directory whose name is not UTF-8 must still
// give a manifest that the next open reads.
TEST(Primary, DatabaseUnderNonUtf8DirectoryReopens) {
  ScratchDir dir;
  const std::string sub = dir.file("d\xff\xfe");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const std::string db = sub + "/g";
  std::ofstream(db) << "x";
  auto id = database_file_id(db);
  ASSERT_TRUE(id) << id.error().to_string();
  PrimaryOptions o = opts(LogSync::Relaxed);
  o.database = *id;
  {
    auto p = PrimaryReplication::open(db, o);
    ASSERT_TRUE(p) << p.error().to_string();
  }
  auto p = PrimaryReplication::open(db, o);
  ASSERT_TRUE(p) << p.error().to_string();
  auto m = ReplicationManifest::load(default_sidecar_path(db) + "/manifest.json");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->database, *id);
}

TEST(Primary, IncompleteTailIsCutAtOpen) {
  // A tail of zero bytes is what a file system leaves that extended the file without
  // writing the frame's bytes: no frame, cut like a torn one. A zero tail that ends in
  // another byte is damage.
  struct Case {
    size_t stray;       // bytes of a further frame at the end
    size_t zeros;       // zero bytes after them
    const char* after;  // and then these
    bool recorded;      // the manifest's size covers them
    bool opens;
  };
  const Case cases[] = {{1, 0, "", false, true},   {3, 0, "", false, true},    {10, 0, "", false, true},
                        {40, 0, "", false, true},  {10, 0, "", true, false},   {0, 1, "", false, true},
                        {0, 4, "", false, true},   {0, 9000, "", false, true}, {0, 40, "", true, false},
                        {0, 40, "R", false, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string side = two_frames(dir);
    const std::string good = slurp(seg(side, 1));
    const std::string tail = good.substr(0, c.stray) + std::string(c.zeros, '\0') + c.after;
    {
      std::ofstream(seg(side, 1), std::ios::app | std::ios::binary) << tail;
    }
    if (c.recorded) {
      ReplicationManifest m = *ReplicationManifest::load(side + "/manifest.json");
      m.segments[0].size_bytes += tail.size();
      ASSERT_TRUE(ReplicationManifest::store(side + "/manifest.json", m));
    }
    const std::string manifest_before = slurp(side + "/manifest.json");
    auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
    EXPECT_EQ(bool(p), c.opens) << c.stray << " " << c.zeros << " " << c.after;
    EXPECT_EQ(slurp(side + "/manifest.json"), manifest_before);
    if (c.opens) {
      EXPECT_EQ(slurp(seg(side, 1)), good);
      EXPECT_EQ((*p)->append_commit(3, batch_of(3, 0))->log_index, 3u);
      EXPECT_EQ(decode_segment(slurp(seg(side, 1))).size(), 3u);
    } else {
      EXPECT_EQ(slurp(seg(side, 1)).size(), good.size() + tail.size());
    }
  }
}

TEST(Primary, DamagedFrameOrManifestFailsOpenUntouched) {
  ScratchDir dir;
  const std::string side = two_frames(dir);
  std::string bytes = slurp(seg(side, 1));
  bytes[40] ^= 1;  // first frame's payload: checksum mismatch before the end
  {
    std::ofstream(seg(side, 1), std::ios::binary | std::ios::trunc) << bytes;
  }
  auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), DbErrorKind::CrcMismatch);
  EXPECT_EQ(slurp(seg(side, 1)), bytes);
  // A damaged manifest fails the open and stays as it was.
  {
    std::ofstream(side + "/manifest.json", std::ios::binary | std::ios::trunc) << "{\"version\":1";
  }
  auto q = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), DbErrorKind::Serialization);
  EXPECT_EQ(slurp(side + "/manifest.json"), "{\"version\":1");
}

// An active segment that holds less than the manifest lists (its file gone, emptied, or
// cut after a whole frame), or frames of an epoch after the manifest's, is not the log
// the manifest describes: the open fails and leaves both files as they were.
TEST(Primary, ActiveSegmentThatContradictsTheManifestFailsOpen) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;  // of the segment's bytes; a null edit removes the file
    std::string problem;
  };
  const Case cases[] = {
      {"removed", nullptr, "lists log indexes 1..2 in segment 1, whose file is missing"},
      {"emptied", [](std::string& b) { b.clear(); }, "lists log indexes 1..2 in segment 1, which holds no frame"},
      {"cut after its first frame", [](std::string& b) { b.resize(78); },
       "lists log indexes 1..2 in segment 1, which holds frames only up to log index 1"},
      {"frames of a later epoch",
       [](std::string& b) {
         for (size_t at : {size_t{8}, size_t{86}}) b[at] = 9;
       },
       "is in epoch 1, but its active segment holds frames of epoch 9"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string side = two_frames(dir);
    std::string bytes = slurp(seg(side, 1));
    if (c.edit) {
      c.edit(bytes);
      std::ofstream(seg(side, 1), std::ios::binary | std::ios::trunc) << bytes;
    } else {
      std::filesystem::remove(seg(side, 1));
    }
    const std::string manifest = slurp(side + "/manifest.json");
    auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
    if (p) {
      ADD_FAILURE() << c.name << ": opened";
      continue;
    }
    EXPECT_EQ(p.error().kind(), DbErrorKind::InvalidReplicationState) << c.name;
    EXPECT_NE(p.error().text().find(c.problem + ", so it does not describe the log in " + side), std::string::npos)
        << c.name << ": " << p.error().text();
    EXPECT_EQ(slurp(side + "/manifest.json"), manifest) << c.name;
    EXPECT_EQ(std::filesystem::exists(seg(side, 1)), bool(c.edit)) << c.name;
    if (c.edit) {
      EXPECT_EQ(slurp(seg(side, 1)), bytes) << c.name;
    }
  }
}

// A failed segment write keeps the frame's index: the next append continues after it
// and the file holds every frame once.
TEST(Primary, FailedWriteKeepsIndex) {
  using namespace zentoq::platform;
  for (auto action : {FaultAction::Fail, FaultAction::ShortWrite}) {
    ScratchDir dir;
    const std::string side = dir.file("g.replication");
    auto p = PrimaryReplication::open(dir.file("g"), opts(LogSync::Full));
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->append_commit(1, batch_of(30, 0)));
    FaultPlan plan;
    plan.on_io = [&](const IoEvent& ev) {
      FaultDecision d;
      if (ev.op == IoOp::Write && ev.path.ends_with(".rlog")) d = {action, 28, 20};
      return d;
    };
    install_fault_plan(std::move(plan));
    auto failed = (*p)->append_commit(2, batch_of(30, 0));
    clear_fault_plan();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DbErrorKind::Io);
    EXPECT_EQ((*p)->append_failures(), 1u);
    auto next = (*p)->append_commit(3, batch_of(30, 0));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->log_index, 3u);
    const auto frames = decode_segment(slurp(seg(side, 1)));
    ASSERT_EQ(frames.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i].index, i + 1);
      EXPECT_EQ(frames[i].tx, i + 1);
    }
    EXPECT_EQ(ReplicationManifest::load(side + "/manifest.json")->head_log_index, 3u);
  }
}

TEST(Primary, TwoPrimariesAlternateFullMode) {
  for (bool in_memory : {true, false}) {
    ScratchDir dir(in_memory);
    const std::string side = dir.file("side");
    auto a = PrimaryReplication::open(dir.file("a"), opts(LogSync::Full, side));
    auto b = PrimaryReplication::open(dir.file("b"), opts(LogSync::Full, dir.path().string() + "//side/."));
    ASSERT_TRUE(a && b);
    const int n = in_memory ? 1000 : 100;
    for (int i = 0; i < n; ++i) {
      auto& p = i % 2 ? *b : *a;
      auto t = p->append_commit(uint64_t(i), batch_of(4, 0));
      ASSERT_TRUE(t) << i << ": " << t.error().to_string();
      ASSERT_EQ(t->log_index, uint64_t(i + 1));
    }
    const auto frames = decode_segment(slurp(seg(side, 1)));
    ASSERT_EQ(frames.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(frames[size_t(i)].index, uint64_t(i + 1));
  }
}

TEST(Primary, RelaxedSecondAppenderIsFenced) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  auto a = PrimaryReplication::open(dir.file("a"), opts(LogSync::Relaxed, side));
  auto b = PrimaryReplication::open(dir.file("b"), opts(LogSync::Relaxed, side));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->append_commit(1, batch_of(4, 0)));
  auto second = (*b)->append_commit(2, batch_of(4, 0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Invalid replication state: stale primary is fenced for writes");
  ASSERT_TRUE((*a)->append_commit(3, batch_of(4, 0)));
  a->reset();
  b->reset();
  EXPECT_EQ(decode_segment(slurp(seg(side, 1))).size(), 2u);
}

TEST(Primary, FenceAheadRefusesEveryAppend) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  auto a = PrimaryReplication::open(dir.file("a"), opts(LogSync::Full, side));
  ASSERT_TRUE(a);
  auto keep = primary::epoch_fence_for(side, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = (*a)->append_commit(1, batch_of(4, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid replication state: stale primary is fenced for writes");
  }
  EXPECT_EQ((*a)->append_failures(), 2u);
  EXPECT_TRUE((*a)->fenced());
  EXPECT_FALSE((*a)->precheck(1));
}

TEST(Primary, OtherProcessAndForkedChild) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  auto a = PrimaryReplication::open(dir.file("a"), opts(LogSync::Full, side));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->append_commit(1, batch_of(4, 0)));
  const std::string manifest = slurp(side + "/manifest.json");
  const std::string canonical = canonical_or_original(side);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The inherited primary refuses, and a new one meets the parent's lock.
    if ((*a)->append_commit(2, batch_of(4, 0))) ::_exit(1);
    auto b = PrimaryReplication::open(dir.file("b"), opts(LogSync::Full, side));
    if (b) ::_exit(2);
    if (b.error().to_string() != "Failed to acquire lock: primary sidecar lock is held by another process: " +
                                     canonical + "/primary.lock (Resource temporarily unavailable (os error 11))")
      ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(side + "/manifest.json"), manifest);
  EXPECT_EQ(decode_segment(slurp(seg(side, 1))).size(), 1u);
}

// A forked child dropping its copy of a relaxed primary writes none of the parent's
// queued frames: they reach the file once, from the parent.
TEST(Primary, ForkedCopyWritesNothing) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  auto p = PrimaryReplication::open(dir.file("a"), opts(LogSync::Relaxed, side));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->append_commit(1, batch_of(4, 0)));
  ASSERT_TRUE((*p)->append_commit(2, batch_of(4, 0)));
  const pid_t pid = ::fork();
  if (pid == 0) {
    p->reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(seg(side, 1)), "");
  p->reset();
  EXPECT_EQ(frame_indexes(slurp(seg(side, 1))), (std::vector<uint64_t>{1, 2}));
}

// An older manifest.json put back while a full-mode primary runs (a restored copy, same
// log and epoch, an earlier active segment): the primary must not follow it and hand out
// indexes its log holds already. It refuses to append; the frames stay as they were.
TEST(Primary, OlderManifestPutBackIsNotFollowed) {
  ScratchDir dir;
  const std::string side = dir.file("g.replication");
  PrimaryOptions o = opts(LogSync::Full);
  o.segment_max_bytes = 200;  // rolls every few appends
  auto p = PrimaryReplication::open(dir.file("g"), o);
  ASSERT_TRUE(p);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE((*p)->append_commit(i, batch_of(30, 0)));
  const std::string older = slurp(side + "/manifest.json");
  for (uint64_t i = 4; i <= 9; ++i) ASSERT_TRUE((*p)->append_commit(i, batch_of(30, 0)));
  ASSERT_NE(ReplicationManifest::decode(older)->active_segment_id, (*p)->manifest().active_segment_id);
  spit(side + "/manifest.json", older + " ");  // another length: the stamp differs
  auto t = (*p)->append_commit(10, batch_of(30, 0));
  ASSERT_FALSE(t) << "appended at " << t->log_index;
  EXPECT_EQ(t.error().to_string(), "Invalid replication state: stale primary is fenced for writes");
  EXPECT_EQ((*p)->manifest().head_log_index, 9u);
  std::vector<uint64_t> all;
  for (uint64_t id = 1; id <= 4; ++id) {
    for (uint64_t i : frame_indexes(slurp(seg(side, id)))) all.push_back(i);
  }
  EXPECT_EQ(all, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}
