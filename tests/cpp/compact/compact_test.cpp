// Vacuum and optimize on the engine: an I/O error at every write, sync and truncation
// of each operation is reported as an IO error, the engine goes on taking commits on
// the layout page 0 names, and a reopen (with the WAL size page 0 names) finds every
// commit; the image is copied in bounded chunks whatever its size.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/fixture.h"
#include "core/single_file/compact/crash_points.h"
#include "core/single_file/single_file_db.h"
#include "platform/fault.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kWalPages = 32;

SingleFileOpenOptions opts(uint64_t wal_pages = kWalPages) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = wal_pages * kPage;
  return o;
}

// Options that open `path`: its WAL size is the one page 0 names.
SingleFileOpenOptions opts_for(const std::string& path) { return opts(disk_header(path).wal_page_count); }

// A distinct value per node (the image stores each distinct string once).
PropertyValue value_of(int i, size_t bytes) {
  std::string v(bytes, static_cast<char>('a' + i % 26));
  const std::string n = std::to_string(i);
  v.replace(0, std::min(n.size(), bytes), n.substr(0, bytes));
  return PropertyValue::of_string(std::move(v));
}

// Checkpoints until the image does (or does not) start right after the WAL area:
// images alternate between there and the pages behind the current one.
void checkpoint_until(SingleFileDb& db, bool after_wal) {
  for (int i = 0; i < 3; ++i) {
    const DbHeader h = db.header();
    if (h.snapshot_page_count != 0 && (h.snapshot_start_page == h.wal_start_page + h.wal_page_count) == after_wal)
      return;
    if (i < 2) {
      ASSERT_TRUE(db.checkpoint().has_value());
    }
  }
  FAIL() << "the image does not alternate";
}

// Commits `count` keyed nodes with a `bytes`-long property each, `per_tx` per
// transaction, checkpointing when the WAL fills up.
void commit_nodes(SingleFileDb& db, const std::string& prefix, int count, size_t bytes, int per_tx = 8) {
  for (int i = 0; i < count;) {
    ASSERT_TRUE(db.begin().has_value());
    for (int j = 0; j < per_tx && i < count; ++j, ++i) {
      auto id = db.create_node(fmt::format("{}{}", prefix, i));
      ASSERT_TRUE(id.has_value());
      ASSERT_TRUE(db.set_node_prop(*id, 1, value_of(i, bytes)).has_value());
    }
    ASSERT_TRUE(db.commit().has_value());
    if (db.should_checkpoint(0.5)) {
      ASSERT_TRUE(db.checkpoint().has_value());
    }
  }
}

void expect_nodes(const SingleFileDb& db, const std::string& prefix, int count, size_t bytes) {
  for (int i = 0; i < count; ++i) {
    auto id = db.get_node_by_key(fmt::format("{}{}", prefix, i));
    ASSERT_TRUE(id.has_value()) << prefix << i;
    auto v = db.get_node_prop(*id, 1);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, value_of(i, bytes)) << prefix << i;
  }
}

struct OpCase {
  const char* name;
  // Brings the base file's engine to the state the operation starts from.
  std::function<void(SingleFileDb&)> prepare;
  std::function<Status(SingleFileDb&)> op;
};

CompressionSettings zstd() {
  CompressionSettings c;
  c.enabled = true;
  return c;
}

const OpCase kOps[] = {
    // The image (about 20 pages) overlaps its new place: staged first.
    {"vacuum_shrink_overlapping",
     [](SingleFileDb& db) {
       ASSERT_TRUE(db.checkpoint().has_value());  // an empty WAL
       checkpoint_until(db, true);
       ASSERT_GT(db.header().snapshot_page_count, 8u);
     },
     [](SingleFileDb& db) { return db.vacuum(true, 24 * kPage); }},
    // The image (about 20 pages) lies apart from its new place in the old WAL area: page 0
    // names the smaller area before the image is copied there.
    {"vacuum_shrink_apart",
     [](SingleFileDb& db) {
       ASSERT_TRUE(db.checkpoint().has_value());  // an empty WAL
       checkpoint_until(db, false);
       ASSERT_GE(db.header().snapshot_start_page, 9 + db.header().snapshot_page_count);
     },
     [](SingleFileDb& db) { return db.vacuum(true, 8 * kPage); }},
    // The WAL holds records: no shrink, the image moves down from behind its old copy.
    {"vacuum_move",
     [](SingleFileDb& db) {
       checkpoint_until(db, false);
       commit_nodes(db, "w", 3, 100);
     },
     [](SingleFileDb& db) { return db.vacuum(true, std::nullopt); }},
    {"optimize_raw", [](SingleFileDb& db) { commit_nodes(db, "w", 3, 100); },
     [](SingleFileDb& db) { return db.optimize(CompressionSettings{}); }},
    {"optimize_zstd", [](SingleFileDb& db) { commit_nodes(db, "w", 3, 100); },
     [](SingleFileDb& db) { return db.optimize(zstd()); }},
};

enum class Fault { Eio, Enospc, ShortWrite };

struct PlanScope {
  explicit PlanScope(platform::FaultPlan p) { platform::install_fault_plan(std::move(p)); }
  ~PlanScope() { platform::clear_fault_plan(); }
};

// Records the writes, syncs and truncations; with a fault, fails the `at`-th (from 1).
platform::FaultPlan plan(std::shared_ptr<std::vector<platform::IoOp>> seen, std::optional<Fault> fault, uint64_t at) {
  platform::FaultPlan p;
  p.on_io = [=](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op == platform::IoOp::Read) return d;
    seen->push_back(ev.op);
    if (seen->size() != at || !fault) return d;
    d.action = platform::FaultAction::Fail;
    d.error_number = *fault == Fault::Enospc ? 28 : 5;
    if (*fault == Fault::ShortWrite && ev.op == platform::IoOp::Write) {
      d.action = platform::FaultAction::ShortWrite;
      d.short_bytes = ev.length / 2;
    }
    return d;
  };
  return p;
}

class CompactFaults : public ::testing::TestWithParam<OpCase> {};

TEST_P(CompactFaults, EveryFailureIsReportedAndLosesNoCommit) {
  const OpCase& c = GetParam();
  ScratchDir dir(true);
  const std::string base = dir.file("base.zq");
  const std::string work = dir.file("work.zq");
  {
    auto db = open_ok(base, opts());
    ASSERT_TRUE(db);
    commit_nodes(*db, "n", 80, 900);
    c.prepare(*db);
    close_ok(std::move(db));
  }
  auto seen = std::make_shared<std::vector<platform::IoOp>>();
  {
    std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
    auto db = open_ok(work, opts_for(work));
    ASSERT_TRUE(db);
    PlanScope scope(plan(seen, std::nullopt, 0));
    ASSERT_TRUE(c.op(*db).has_value());
  }
  const std::vector<platform::IoOp> kinds = *seen;
  const uint64_t ops = kinds.size();
  ASSERT_GT(ops, 4u);
  for (uint64_t at = 1; at <= ops; ++at) {
    for (Fault f : {Fault::Eio, Fault::Enospc, Fault::ShortWrite}) {
      SCOPED_TRACE(fmt::format("{} fault {} at operation {} of {}", c.name, static_cast<int>(f), at, ops));
      std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
      auto db = open_ok(work, opts_for(work));
      ASSERT_TRUE(db);
      Status st;
      {
        seen->clear();
        PlanScope scope(plan(seen, f, at));
        st = c.op(*db);
      }
      // Optimize, like a checkpoint, has lost nothing when the file cannot be cut back
      // after its durable page 0: only space.
      const bool may_succeed =
          kinds[at - 1] == platform::IoOp::Truncate && std::string_view(c.name).starts_with("optimize");
      if (!may_succeed || !st) {
        ASSERT_FALSE(st.has_value()) << "the failure was reported as success";
        EXPECT_EQ(st.error().kind(), DbErrorKind::Io) << st.error().to_string();
        EXPECT_TRUE(st.error().to_string().starts_with("IO error: ")) << st.error().to_string();
      }
      // The engine goes on: commits, a checkpoint, the operation again.
      commit_nodes(*db, "after", 2, 100);
      expect_nodes(*db, "n", 80, 900);
      close_ok(std::move(db));
      db = open_ok(work, opts_for(work));
      ASSERT_TRUE(db);
      expect_nodes(*db, "n", 80, 900);
      expect_nodes(*db, "after", 2, 100);
      EXPECT_TRUE(c.op(*db).has_value());
      close_ok(std::move(db));
      db = open_ok(work, opts_for(work));
      ASSERT_TRUE(db);
      expect_nodes(*db, "after", 2, 100);
      close_ok(std::move(db));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, CompactFaults, ::testing::ValuesIn(kOps),
                         [](const auto& info) { return std::string(info.param.name); });

// Every kind of data reads the same after each operation and after a reopen, and page 0
// then says what a reopen must find: after optimize, every WAL field of an empty WAL.
TEST(Compact, EveryKindOfDataSurvives) {
  ScratchDir dir(true);
  const std::string path = dir.file("all.zq");
  auto db = open_ok(path, opts());
  ASSERT_TRUE(db);
  uint64_t a = 0, b = 0, gone = 0;
  in_tx(*db, [&] {
    a = node(*db, "a");
    b = node(*db, "b");
    gone = node(*db, "gone");
    const uint32_t label = db->define_label("person").value();
    ok(db->add_node_label(a, label));
    ok(db->set_node_prop(a, 2, PropertyValue::of_int(-5)));
    ok(db->set_node_prop(b, 3, PropertyValue::of_string("bee")));
    ok(db->add_edge(a, 1, b));
    ok(db->set_edge_prop(a, 1, b, 4, PropertyValue::of_float(2.5)));
    ok(db->add_edge(b, 2, gone));
  });
  ASSERT_TRUE(db->checkpoint().has_value());
  in_tx(*db, [&] {
    ok(db->delete_node(gone));
    ok(db->delete_edge(b, 2, gone));
    ok(db->set_node_prop(b, 5, PropertyValue::of_bool(true)));
  });
  const GraphDump want = dump(*db);
  const std::vector<std::function<Status(SingleFileDb&)>> steps = {
      [](SingleFileDb& d) { return d.optimize(zstd()); },
      [](SingleFileDb& d) { return d.vacuum(true, 20 * kPage); },
      [](SingleFileDb& d) { return d.optimize(CompressionSettings{}); },
      [](SingleFileDb& d) { return d.vacuum(false, std::nullopt); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t generation = disk_header(path).snapshot_generation;
    ASSERT_TRUE(steps[i](*db).has_value());
    EXPECT_EQ(dump(*db), want) << describe(dump(*db));
    const DbHeader h = disk_header(path);
    EXPECT_EQ(h, db->header());
    if (i % 2 == 0) {
      EXPECT_TRUE(db->read_delta([](const DeltaState& d) { return d.empty(); })) << "the delta was folded in";
      EXPECT_EQ(h.snapshot_generation, generation + 1);
      EXPECT_EQ(h.wal_head, 0u);
      EXPECT_EQ(h.wal_tail, 0u);
      EXPECT_EQ(h.wal_primary_head, 0u);
      EXPECT_EQ(h.wal_secondary_head, h.wal_page_count * kPage * 3 / 4);
      EXPECT_EQ(h.active_wal_region, 0);
      EXPECT_EQ(h.checkpoint_in_progress, 0);
    }
    close_ok(std::move(db));
    db = open_ok(path, opts_for(path));
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), want) << describe(dump(*db));
  }
  EXPECT_EQ(db->header().wal_page_count, 20u);
  close_ok(std::move(db));
}

// Optimize rewrites every section at the compression it is given: the image at a level
// is the same whether the image before it was written at another level or not
// compressed at all (no block is carried over from the old one as it was stored).
TEST(Compact, OptimizeWritesAtTheLevelGiven) {
  ScratchDir dir(true);
  auto db = open_ok(dir.file("levels.zq"), opts(256));
  ASSERT_TRUE(db);
  commit_nodes(*db, "n", 3000, 40, 100);
  // Per section its code, recorded length and stored bytes.
  using Sections = std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint8_t>>>;
  auto optimized = [&](int32_t level) {
    CompressionSettings c = zstd();
    c.level = level;
    EXPECT_TRUE(db->optimize(c).has_value());
    return db->TEST_read_snapshot([](const Snapshot* s) {
      Sections out;
      for (uint32_t id = 0; id < snapshot_format::kMaxSections; ++id) {
        const SectionEntry e = s->section_entry(id);
        const auto bytes = s->image().subspan(e.offset, e.length);
        out.emplace_back(e.compression, e.uncompressed_length, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      }
      return out;
    });
  };
  ASSERT_TRUE(db->optimize(CompressionSettings{}).has_value());
  const Sections high = optimized(19);
  const Sections low = optimized(1);
  ASSERT_FALSE(low == high) << "the rewrite at level 1 kept the blocks written at level 19";
  EXPECT_TRUE(optimized(19) == high);
  EXPECT_TRUE(optimized(1) == low);
  close_ok(std::move(db));
}

// What a crashed child left at `path`, reopened: expect_nodes holds.
void expect_nodes_after_reopen(const std::string& path, const std::string& prefix, int count, size_t bytes) {
  auto db = open_ok(path, opts_for(path));
  ASSERT_TRUE(db);
  expect_nodes(*db, prefix, count, bytes);
  close_ok(std::move(db));
}

// Fails the first sync after crash point `point` (EIO): the write before it reached the
// file, and the caller hears that it may not be durable.
platform::FaultPlan fail_sync_after(std::string_view point) {
  auto passed = std::make_shared<bool>(false);
  platform::FaultPlan plan;
  plan.on_crash_point = [passed, point](std::string_view name) {
    if (name == point) *passed = true;
    return platform::FaultDecision{};
  };
  plan.on_io = [passed](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (*passed && ev.op == platform::IoOp::Sync) {
      *passed = false;
      d.action = platform::FaultAction::Fail;
    }
    return d;
  };
  return plan;
}

// A shrink whose image moves down into pages of the old WAL area that its old pages do
// not overlap. When page 0 naming the move is written but its sync fails, that page 0
// may be in the file while the engine goes on with the layout it had: its commits must
// not write records over the image that page 0 names. The child's first commit after
// the failure takes more than the new area's first two pages, the process dies before
// that commit's page 0, and the reopen must find every node. (With the new area in
// use, the commit cannot fit and is refused.)
TEST(VacuumShrink, FailedHeaderSyncLeavesNoRecordOverTheMovedImage) {
  ScratchDir dir;
  const std::string path = dir.file("shrink.zq");
  {
    auto db = open_ok(path, normal_sync_options());
    ASSERT_TRUE(db);
    commit_nodes(*db, "n", 8, 2000);
    ASSERT_TRUE(db->checkpoint().has_value());  // an empty WAL
    const DbHeader h = db->header();
    // The image lies past its new place behind a WAL of 2 pages.
    ASSERT_GE(h.snapshot_start_page, 3 + h.snapshot_page_count);
    close_ok(std::move(db));
  }
  constexpr int kRefused = 6;
  const pid_t pid = run_in_child(path, [](SingleFileDb& db) {
    platform::install_fault_plan(fail_sync_after(compact_crash_points::kAfterHeaderWrite));
    if (db.vacuum(true, 2 * kPage).has_value()) ::_exit(3);
    platform::FaultPlan die;
    die.on_crash_point = [](std::string_view name) {
      platform::FaultDecision d;
      if (name == commit_crash_points::kAfterWalFlush) d.action = platform::FaultAction::Crash;
      return d;
    };
    platform::install_fault_plan(std::move(die));
    if (!db.begin().has_value()) ::_exit(4);
    auto id = db.create_node("big");
    if (!id || !db.set_node_prop(*id, 1, value_of(0, 9000)).has_value() || !db.commit().has_value()) ::_exit(kRefused);
    ::_exit(5);
  });
  const int code = exit_code_of(pid);
  ASSERT_TRUE(code == kCutExit || code == kRefused) << code;
  expect_nodes_after_reopen(path, "n", 8, 2000);
}

// Two optimizes whose page 0 fails, the first after its write reached the file (its sync
// fails), the second before: page 0 in the file still names the first one's image, so
// the next image must go elsewhere. Here the next one's write is cut short, the process
// dies, and the reopen must find every node.
TEST(OptimizeFailures, AnImageAnEarlierFailedHeaderNamesIsKept) {
  ScratchDir dir;
  const std::string path = dir.file("failed.zq");
  {
    auto db = open_ok(path, opts());
    ASSERT_TRUE(db);
    commit_nodes(*db, "n", 80, 900);
    // Right after the WAL area: the images of the optimizes go behind it.
    checkpoint_until(*db, true);
    close_ok(std::move(db));
  }
  const pid_t pid = run_in_child(
      path,
      [](SingleFileDb& db) {
        platform::install_fault_plan(fail_sync_after(compact_crash_points::kOptimize.header_write));
        if (db.optimize(CompressionSettings{}).has_value()) ::_exit(3);
        platform::install_fault_plan(fail_once(header_write));
        if (db.optimize(CompressionSettings{}).has_value()) ::_exit(4);
        // A smaller image, first fit where the first one lies, written in part.
        platform::FaultPlan cut;
        cut.on_io = [](const platform::IoEvent& ev) {
          platform::FaultDecision d;
          if (ev.op == platform::IoOp::Write) {
            d.action = platform::FaultAction::ShortWrite;
            d.short_bytes = ev.length / 2;
          }
          return d;
        };
        platform::install_fault_plan(std::move(cut));
        if (db.optimize(zstd()).has_value()) ::_exit(5);
        ::_exit(6);
      },
      opts_for(path));
  ASSERT_EQ(exit_code_of(pid), 6);
  expect_nodes_after_reopen(path, "n", 80, 900);
}

// The copy's memory does not grow with the image: an image of about 12 MiB moves
// (through its staging place) without any allocation of 8 MiB or more.
TEST(VacuumCopy, UsesBoundedMemory) {
  ScratchDir dir(true);
  const std::string path = dir.file("big.zq");
  SingleFileOpenOptions o = opts(256);
  o.sync_mode = SyncMode::Off;
  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  commit_nodes(*db, "b", 3000, 4000, 40);
  ASSERT_TRUE(db->optimize(CompressionSettings{}).has_value());
  const DbHeader before = disk_header(path);
  ASSERT_GT(before.snapshot_page_count * kPage, uint64_t{10} << 20);
  {
    reliability::AllocationWatch watch(8 << 20);
    ASSERT_TRUE(db->vacuum(true, 200 * kPage).has_value());
    EXPECT_EQ(watch.largest_over_limit(), 0u);
  }
  const DbHeader after = disk_header(path);
  EXPECT_EQ(after.snapshot_start_page, 201u);
  EXPECT_EQ(file_size(path), (201 + after.snapshot_page_count) * kPage);
  expect_nodes(*db, "b", 3000, 4000);
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::test
