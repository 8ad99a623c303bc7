// A file left by a background checkpoint that never completed: records in both WAL
// regions, page 0 saying so. Every committed transaction of both regions must come back,
// whatever the two regions hold together, on a writable and on a read-only engine; a
// crash during that open loses nothing; a failed fold does not fail the open.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;
using T = WalRecordType;

constexpr uint64_t kImageArea = 17 * 4096;  // past the header and the 16 WAL pages
constexpr size_t kValueLen = 900;

PropertyValue value() { return PropertyValue::of_string(std::string(kValueLen, 'v')); }

// Transaction `tx`: Begin, CreateNode(node, "n<node>"), SetNodeProp(node, 1, value()), Commit.
// Returns the WAL position of the CreateNode frame.
uint64_t committed_node(test::RawFile& f, uint64_t tx, uint64_t node) {
  std::vector<uint8_t> prop;
  record::encode_set_node_prop(prop, node, 1, value());
  f.append(T::Begin, tx);
  const uint64_t create_at = f.wal.head();
  f.append(T::CreateNode, tx, test::payload_create_node(node, fmt::format("n{}", node)));
  f.append(T::SetNodeProp, tx, prop);
  f.append(T::Commit, tx);
  return create_at;
}

struct RegionCase {
  const char* name;
  uint64_t primary_fill;    // bytes of committed transactions in the primary region
  uint64_t secondary_fill;  // ... in the secondary region (16384 bytes)
  bool secondary_active;    // page 0's active_wal_region
  uint8_t in_progress = 1;  // page 0's checkpoint_in_progress
};

// The primary region of the 64 KiB WAL area holds 49152 bytes.
const RegionCase kRegionCases[] = {
    {"both_fit_the_primary_region", 8000, 4000, true},
    {"together_larger_than_the_primary_region", 44000, 12000, true},
    {"primary_full_secondary_full", 48000, 15000, true},
    {"flag_without_active_secondary", 44000, 12000, false},
    {"active_secondary_without_flag", 44000, 12000, true, 0},
};

// Writes the file of case `c` at `path`; returns the nodes of the committed transactions
// (and, into `create_frames`, the WAL position of each one's CreateNode frame). Behind
// the primary region's commits stands a transaction that never committed.
std::vector<uint64_t> build(const std::string& path, const RegionCase& c,
                            std::vector<uint64_t>* create_frames = nullptr) {
  test::close_ok(test::open_ok(path));
  test::RawFile f(path);
  std::vector<uint64_t> nodes;
  uint64_t tx = 10;
  uint64_t id = 1;
  auto fill = [&](uint64_t bytes) {
    const uint64_t start = f.wal.head();
    while (f.wal.head() - start + 1100 <= bytes) {
      const uint64_t at = committed_node(f, tx++, id);
      if (create_frames) create_frames->push_back(at);
      nodes.push_back(id++);
    }
  };
  fill(c.primary_fill);
  f.append(T::Begin, 9999);
  f.append(T::CreateNode, 9999, test::payload_create_node(9999, "lost"));
  f.wal.activate_secondary();
  fill(c.secondary_fill);
  f.commit_header();
  f.header.active_wal_region = c.secondary_active ? 1 : 0;
  if (!c.secondary_active) f.header.wal_head = f.header.wal_primary_head;
  f.header.checkpoint_in_progress = c.in_progress;
  f.header.next_tx_id = 10000;  // past every id in the WAL, as a writer's page 0 has it
  f.write_header();
  return nodes;
}

void expect_all(SingleFileDb& db, const std::vector<uint64_t>& nodes) {
  for (uint64_t id : nodes) {
    ASSERT_TRUE(db.node_exists(id)) << id;
    EXPECT_EQ(db.get_node_key(id), fmt::format("n{}", id));
    EXPECT_EQ(db.get_node_prop(id, 1), value());
  }
  EXPECT_FALSE(db.node_exists(9999));
  EXPECT_EQ(db.node_ids().size(), nodes.size());
}

// One more committed node, keyed like the others.
uint64_t commit_one(SingleFileDb& db) {
  const uint64_t next = db.next_node_id();
  EXPECT_TRUE(db.begin().has_value());
  auto id = db.create_node(fmt::format("n{}", next));
  EXPECT_EQ(id, next);
  EXPECT_TRUE(db.set_node_prop(next, 1, value()).has_value());
  auto c = db.commit();
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return next;
}

class InterruptedCheckpoint : public ::testing::TestWithParam<RegionCase> {};

TEST_P(InterruptedCheckpoint, ReadOnlyOpenRecoversEveryCommitAndWritesNothing) {
  ScratchDir dir;
  const auto nodes = build(dir.file(), GetParam());
  const auto before = test::file_bytes(dir.file());
  SingleFileOpenOptions o = test::small_options();
  o.read_only = true;
  for (int round = 0; round < 2; ++round) {
    auto db = test::open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    expect_all(*db, nodes);
    test::close_ok(std::move(db));
  }
  EXPECT_EQ(test::file_bytes(dir.file()), before);
}

TEST_P(InterruptedCheckpoint, WritableOpenRecoversEveryCommitAndEmptiesTheWal) {
  ScratchDir dir;
  auto nodes = build(dir.file(), GetParam());
  for (int round = 0; round < 3; ++round) {
    auto db = test::open_ok(dir.file());
    ASSERT_TRUE(db);
    expect_all(*db, nodes);
    if (round == 0) {
      const DbHeader h = test::disk_header(dir.file());
      EXPECT_EQ(h.checkpoint_in_progress, 0);
      EXPECT_EQ(h.active_wal_region, 0);
      EXPECT_EQ(h.wal_head, 0u);
      EXPECT_EQ(h.snapshot_generation, 1u);
    }
    nodes.push_back(commit_one(*db));
    if (round == 1) {
      test::close_ok(std::move(db));
    } else {
      db.reset();  // dropped: the reopen replays what the WAL holds
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedCheckpoint, ::testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The checkpoint that folds the regions at open cannot write its image. The open still
// succeeds; the engine goes on in the secondary region behind its last intact frame, and
// the next open folds everything.
TEST(InterruptedCheckpointFold, AFailedFoldKeepsBothRegionsAndTheOpenSucceeds) {
  enum class Wal { Intact, TornLastFrame, DamagedPrimary, DamagedSecondary, TornPrimaryEmptySecondary };
  for (const Wal variant :
       {Wal::Intact, Wal::TornLastFrame, Wal::DamagedPrimary, Wal::DamagedSecondary, Wal::TornPrimaryEmptySecondary}) {
    SCOPED_TRACE(static_cast<int>(variant));
    ScratchDir dir;
    std::vector<uint64_t> frames;
    const RegionCase empty_secondary{"empty_secondary", 44000, 0, true};
    auto nodes =
        build(dir.file(), variant == Wal::TornPrimaryEmptySecondary ? empty_secondary : kRegionCases[1], &frames);
    // The byte to damage: the last transaction's Commit frame (that transaction is lost),
    // one payload byte of a primary-region transaction's CreateNode (a salvage open keeps
    // the transactions before it and none of the secondary region's, which the commits
    // after the open must not follow: they would come back with them at the next open),
    // one payload byte of a secondary-region transaction's CreateNode (a salvage open
    // keeps the transactions before it, those of the secondary region included), or the
    // primary region's last frame, of the transaction that never committed, with nothing
    // after it in either region (a torn tail: the commits made after the open go to the
    // secondary region, and the primary region must end before the torn frame for them).
    std::optional<uint64_t> damage;
    if (variant == Wal::TornPrimaryEmptySecondary) {
      damage = test::RawFile(dir.file()).header.wal_primary_head - 8;
    } else if (variant == Wal::TornLastFrame) {
      damage = test::RawFile(dir.file()).header.wal_head - 8;
      nodes.pop_back();
    } else if (variant == Wal::DamagedPrimary) {
      const size_t hit = 2;
      ASSERT_LT(frames[hit + 1], 49152u);
      damage = frames[hit] + 24;
      nodes.resize(hit);
    } else if (variant == Wal::DamagedSecondary) {
      const size_t hit = nodes.size() - 2;
      ASSERT_GE(frames[hit - 1], 49152u);
      damage = frames[hit] + 24;
      nodes.resize(hit);
    }
    if (damage) {
      test::RawFile f(dir.file());
      const uint64_t at = f.wal.area_offset() + *damage;
      auto page = f.pager.read_page(static_cast<uint32_t>(at / 4096));
      ASSERT_TRUE(page.has_value());
      (*page)[at % 4096] ^= 0xff;
      ASSERT_TRUE(f.pager.write_page(static_cast<uint32_t>(at / 4096), *page).has_value());
      ASSERT_TRUE(f.pager.sync().has_value());
    }
    const bool salvaged = variant == Wal::DamagedPrimary || variant == Wal::DamagedSecondary;
    SingleFileOpenOptions o = test::small_options();
    if (salvaged) o.snapshot_parse_mode = SnapshotParseMode::Salvage;
    {
      test::FaultPlanScope faults([] {
        platform::FaultPlan plan;
        plan.on_io = [](const platform::IoEvent& ev) {
          platform::FaultDecision d;
          if (ev.op == platform::IoOp::Write && ev.offset >= kImageArea) d.action = platform::FaultAction::Fail;
          return d;
        };
        return plan;
      }());
      ::testing::internal::CaptureStderr();
      auto db = test::open_ok(dir.file(), o);
      const std::string warned = ::testing::internal::GetCapturedStderr();
      const std::string fold_failed =
          "Warning: Failed to fold the WAL regions at open: IO error: Input/output error (os error 5)\n";
      if (salvaged) {
        EXPECT_EQ(warned.rfind("Warning: WAL damaged at offset", 0), 0u) << warned;
        EXPECT_TRUE(warned.ends_with(fold_failed)) << warned;
      } else {
        EXPECT_EQ(warned, fold_failed);
      }
      ASSERT_TRUE(db);
      expect_all(*db, nodes);
      const DbHeader h = test::disk_header(dir.file());
      EXPECT_EQ(std::pair(h.active_wal_region, h.checkpoint_in_progress), std::pair(uint8_t{1}, uint8_t{1}));
      EXPECT_EQ(h.snapshot_page_count, 0u);
      nodes.push_back(commit_one(*db));
      db.reset();
    }
    auto db = test::open_ok(dir.file());
    ASSERT_TRUE(db);
    expect_all(*db, nodes);
    EXPECT_EQ(test::disk_header(dir.file()).checkpoint_in_progress, 0);
  }
}

// The damage rule holds in both regions: a bad frame with an intact frame of the same
// WAL generation after it, in the primary or the secondary region, fails a strict open
// without one byte written; a salvage open keeps the transactions before it (damage in
// the primary region drops the whole secondary one too: only a prefix of the commits is
// a state that existed), warns, and leaves a file whose next opens see the same.
struct RegionDamageCase {
  const char* name;
  bool in_secondary;  // else the primary region
  bool strict;
};

// Flips every bit of the byte at WAL position `at` in the file, synced.
void flip_wal_byte(const std::string& path, uint64_t at) {
  test::RawFile f(path);
  at += f.wal.area_offset();
  auto page = f.pager.read_page(static_cast<uint32_t>(at / 4096));
  ASSERT_TRUE(page.has_value());
  (*page)[at % 4096] ^= 0xff;
  ASSERT_TRUE(f.pager.write_page(static_cast<uint32_t>(at / 4096), *page).has_value());
  ASSERT_TRUE(f.pager.sync().has_value());
}

TEST(InterruptedCheckpointDamage, EachRegionTellsDamageFromATornTail) {
  const RegionDamageCase cases[] = {
      {"primary_strict", false, true},
      {"primary_salvage", false, false},
      {"secondary_strict", true, true},
      {"secondary_salvage", true, false},
  };
  for (const RegionDamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<uint64_t> frames;
    auto nodes = build(dir.file(), kRegionCases[1], &frames);
    const uint64_t in_primary =
        static_cast<uint64_t>(std::count_if(frames.begin(), frames.end(), [](uint64_t at) { return at < 49152; }));
    ASSERT_GT(in_primary, 4u);
    ASSERT_GT(nodes.size() - in_primary, 4u);
    // The middle transaction of the chosen region: one payload byte of its CreateNode.
    const size_t hit = c.in_secondary ? in_primary + (nodes.size() - in_primary) / 2 : in_primary / 2;
    flip_wal_byte(dir.file(), frames[hit] + 24);
    const auto before = test::file_bytes(dir.file());
    SingleFileOpenOptions o = test::small_options();
    o.snapshot_parse_mode = c.strict ? SnapshotParseMode::Strict : SnapshotParseMode::Salvage;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(dir.file(), o);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    if (c.strict) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidWal);
      EXPECT_NE(db.error().to_string().find(fmt::format("damaged frame at WAL offset {}", frames[hit])),
                std::string::npos)
          << db.error().to_string();
      EXPECT_EQ(test::file_bytes(dir.file()), before) << "a refused open wrote to the file";
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(warned.rfind(fmt::format("Warning: WAL damaged at offset {}", frames[hit]), 0), 0u) << warned;
    nodes.resize(hit);
    expect_all(**db, nodes);
    nodes.push_back(commit_one(**db));
    test::close_ok(std::move(*db));
    // The salvaged file is whole again: a strict open sees every kept commit, silently.
    ::testing::internal::CaptureStderr();
    auto again = test::open_ok(dir.file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again);
    expect_all(*again, nodes);
  }
}

// The last frame of the primary region, when bad, has the secondary region's frames
// after it in log order: that is damage too, not a torn tail. Replaying the secondary
// region's commits without the primary region's last one would bring back later
// transactions without an earlier one.
TEST(InterruptedCheckpointDamage, ABadLastPrimaryFrameIsDamageBeforeTheSecondaryRegion) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "salvage");
    ScratchDir dir;
    test::close_ok(test::open_ok(dir.file()));
    std::vector<uint64_t> nodes;
    uint64_t last_commit = 0;  // WAL position of the primary region's last frame, a Commit
    {
      test::RawFile f(dir.file());
      for (uint64_t id = 1; id <= 6; ++id) {
        if (id == 4) {
          last_commit = f.wal.head() - WalRecord::frame_size(0);
          f.wal.activate_secondary();
        }
        committed_node(f, 10 + id, id);
        nodes.push_back(id);
      }
      f.commit_header();
      f.header.checkpoint_in_progress = 1;
      f.write_header();
    }
    flip_wal_byte(dir.file(), last_commit + 8);  // its transaction id
    const auto before = test::file_bytes(dir.file());
    SingleFileOpenOptions o = test::small_options();
    o.snapshot_parse_mode = strict ? SnapshotParseMode::Strict : SnapshotParseMode::Salvage;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(dir.file(), o);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    const std::string damaged = fmt::format("damaged frame at WAL offset {}", last_commit);
    if (strict) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidWal);
      EXPECT_NE(db.error().to_string().find(damaged), std::string::npos) << db.error().to_string();
      EXPECT_EQ(test::file_bytes(dir.file()), before) << "a refused open wrote to the file";
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(warned.rfind(fmt::format("Warning: WAL damaged at offset {}", last_commit), 0), 0u) << warned;
    nodes.resize(2);  // node 3's Commit record is the bad frame
    expect_all(**db, nodes);
    nodes.push_back(commit_one(**db));
    test::close_ok(std::move(*db));
    auto again = test::open_ok(dir.file());
    ASSERT_TRUE(again);
    expect_all(*again, nodes);
  }
}

// A salvage open that had to drop the image page 0 names does not replace that image by
// one built without its contents: both regions stay, the open succeeds.
TEST(InterruptedCheckpointFold, ASalvagedOpenWithoutTheImageKeepsItAndBothRegions) {
  ScratchDir dir;
  test::file_with_node(dir.file(), "in image", true);
  DbHeader image;
  {
    test::RawFile f(dir.file());
    image = f.header;
    committed_node(f, 10, 100);
    f.wal.activate_secondary();
    committed_node(f, 11, 101);
    f.commit_header();
    f.header.checkpoint_in_progress = 1;
    f.write_header();
    // The image's magic is damaged: a salvage open drops the image.
    auto page = f.pager.read_page(static_cast<uint32_t>(image.snapshot_start_page));
    ASSERT_TRUE(page.has_value());
    (*page)[0] ^= 0x5a;
    ASSERT_TRUE(f.pager.write_page(static_cast<uint32_t>(image.snapshot_start_page), *page).has_value());
    ASSERT_TRUE(f.pager.sync().has_value());
  }
  SingleFileOpenOptions o = test::small_options();
  o.snapshot_parse_mode = SnapshotParseMode::Salvage;
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    auto db = test::open_ok(dir.file(), o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: Failed to parse snapshot:", 0), 0u) << err;
    EXPECT_EQ(err.find("fold"), std::string::npos) << err;
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->node_exists(100) && db->node_exists(101));
    const DbHeader h = test::disk_header(dir.file());
    EXPECT_EQ(std::pair(h.snapshot_start_page, h.snapshot_page_count),
              std::pair(image.snapshot_start_page, image.snapshot_page_count));
    EXPECT_EQ(std::pair(h.active_wal_region, h.checkpoint_in_progress), std::pair(uint8_t{1}, uint8_t{1}));
    if (round == 0) {
      ASSERT_NE(commit_one(*db), 0u);
    }
    test::close_ok(std::move(db));
  }
}

// A child opens the file and is stopped at its k-th write, sync or crash point, for every
// k until the open runs to its end: by a crash (the file keeps every write) or by a power
// cut (unsynced writes are lost). The file must then open with every committed node.
class FoldCrash : public ::testing::TestWithParam<bool> {};

TEST_P(FoldCrash, AStopAnywhereInTheOpenLosesNothing) {
  const bool power_cut = GetParam();
  ScratchDir dir;
  const std::string base = dir.file("base.zentoq");
  const auto nodes = build(base, kRegionCases[1]);
  uint64_t stop_at = 1;
  for (; stop_at < 500; ++stop_at) {
    SCOPED_TRACE(stop_at);
    const std::string path = dir.file();
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto steps = std::make_shared<uint64_t>(0);
      auto step = [steps, stop_at, power_cut] {
        platform::FaultDecision d;
        if (++*steps == stop_at) d.action = power_cut ? platform::FaultAction::PowerCut : platform::FaultAction::Crash;
        return d;
      };
      platform::FaultPlan plan;
      plan.track_unsynced = power_cut;
      plan.on_io = [step](const platform::IoEvent& ev) {
        return ev.op == platform::IoOp::Read ? platform::FaultDecision{} : step();
      };
      plan.on_crash_point = [step](std::string_view) { return step(); };
      platform::install_fault_plan(std::move(plan));
      auto db = SingleFileDb::open(path, test::small_options());
      ::_exit(db ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 137) << "the open failed with code " << code;
    auto db = test::open_ok(path);
    ASSERT_TRUE(db) << "the file must open after any crash";
    expect_all(*db, nodes);
    if (::testing::Test::HasFailure() || code == 0) break;
  }
  EXPECT_GT(stop_at, 4u) << "the open should pass several writes and syncs";
}

INSTANTIATE_TEST_SUITE_P(Modes, FoldCrash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "power_cut" : "crash"; });

}  // namespace
}  // namespace zentoq
