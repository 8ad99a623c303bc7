// The WAL figures of the statistics record from prepared WAL positions, the record read
// while a background checkpoint runs, and the count steps of the consistency check.
#include <gtest/gtest.h>

#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/graph_pages.h"
#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

// 10 pages of 4 KiB: primary region [0, 30720), secondary [30720, 40960).
constexpr uint64_t kPrimary = 30720;
// A size, where kPrimary is both the size of the primary region and the offset at which the
// secondary one starts: 40960 - 30720 = 10240.
constexpr uint64_t kSecondary = 10240;

// Builds a WalBuffer in a chosen state from a header alone, with no file behind it. secondary_used
// counts from the start of the secondary region, while the header wants an offset in the whole
// WAL: 8192 used bytes become a secondary head of 30720 + 8192 = 38912.
WalBuffer prepared(uint64_t tail, uint64_t primary_head, bool secondary, uint64_t secondary_used) {
  DbHeader h = DbHeader::for_new_file(4096, 10);
  h.wal_start_page = 1;
  h.wal_tail = tail;
  h.wal_primary_head = primary_head;
  h.active_wal_region = secondary ? 1 : 0;
  h.wal_secondary_head = kPrimary + secondary_used;
  // The general head has to repeat the head of the active region, or the header would contradict
  // itself.
  h.wal_head = secondary ? kPrimary + secondary_used : primary_head;
  return WalBuffer::from_header(h);
}

// The first four fields go to prepared() unchanged; bytes and recommend are the figures expected
// back.
struct WalCase {
  uint64_t tail, primary_head;
  bool secondary;
  uint64_t secondary_used;
  uint64_t bytes;
  bool recommend;
};

const WalCase kWalCases[] = {
    {0, 0, false, 0, 0, false},
    {0, kPrimary * 8 / 10, false, 0, 24576, true},       // exactly 80% full
    {0, kPrimary * 8 / 10 - 1, false, 0, 24575, false},  // just below
    {4096, kPrimary * 8 / 10, false, 0, 20480, true},    // the tail does not change the fill
    {0, kPrimary, false, 0, kPrimary, true},
    {0, 24576, true, kSecondary * 8 / 10, 8192, true},  // the secondary region decides
    {0, 24576, true, kSecondary * 8 / 10 - 1, 8191, false},
    {0, 0, true, 0, 0, false},
};

class WalFiguresTest : public ::testing::TestWithParam<WalCase> {};

TEST_P(WalFiguresTest, BytesAndRecommendation) {
  const WalCase& c = GetParam();
  const WalBuffer wal = prepared(c.tail, c.primary_head, c.secondary, c.secondary_used);
  // Each expected number is worked out from these two sizes, so a different split of the pages
  // stops the case here.
  ASSERT_EQ(wal.primary_size(), kPrimary);
  ASSERT_EQ(wal.secondary_size(), kSecondary);
  // In the primary region the bytes run from tail to head, 24576 - 4096 = 20480, yet the fill is
  // still taken from the head, 24576 of 30720, which is why that row recommends compaction.
  const WalFigures f = wal_figures(wal);
  EXPECT_EQ(f.bytes, c.bytes);
  EXPECT_EQ(f.recommend_compact, c.recommend);
  EXPECT_EQ(f.recommend_compact, wal_fill(wal) >= 0.8);
}

INSTANTIATE_TEST_SUITE_P(Prepared, WalFiguresTest, ::testing::ValuesIn(kWalCases));

// While a background checkpoint writes its image, commits go to the secondary region and
// the record counts the bytes there.
TEST(StatsTest, SecondaryRegionDuringBackgroundCheckpoint) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->create_node("a"));
  ASSERT_TRUE(db->commit());
  // This transaction stays open across the whole checkpoint, so its node must be in neither the
  // image nor the counts until the commit at the end.
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->create_node("open at the switch"));  // its record is copied to the secondary region

  std::optional<DbStats> during;
  std::optional<DbHeader> header;
  platform::FaultPlan plan;
  // The hook only observes: it returns a default decision at each crash point. It captures locals
  // by reference, so the plan must be gone before they are.
  plan.on_crash_point = [&](std::string_view name) {
    if (name == checkpoint_crash_points::kAfterImageWrite) {
      during = db->stats();
      header = db->header();
    }
    return platform::FaultDecision{};
  };
  platform::install_fault_plan(plan);
  const Status st = db->background_checkpoint();
  // Cleared ahead of the first assertion that can leave the test, so no hook with dead references
  // stays installed.
  platform::clear_fault_plan();
  ASSERT_TRUE(st) << st.error().to_string();
  // Both stay empty if the crash point was not reached, and they are dereferenced below.
  ASSERT_TRUE(during && header);
  const WalBuffer wal = WalBuffer::from_header(*header);
  ASSERT_TRUE(wal.secondary_active());
  EXPECT_GT(during->wal_bytes, 0u);
  EXPECT_EQ(during->wal_bytes, wal.secondary_head() - wal.secondary_start());
  EXPECT_EQ(during->delta_nodes_created, 1u);

  const DbStats after = db->stats();
  // Node "a" has moved from the delta to the snapshot, so the delta count falls from 1 to 0 and
  // rises again only with the commit.
  EXPECT_EQ(after.snapshot_nodes, 1u);
  EXPECT_EQ(after.delta_nodes_created, 0u);
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(db->stats().delta_nodes_created, 1u);
  close_ok(std::move(db));
}

TEST(CheckTest, CountMismatchesAreWarningsOnly) {
  struct Case {
    uint64_t listed_nodes, counted_nodes, listed_edges, relisted_edges;
    std::vector<std::string> warnings;
  };
  // Node warnings come before edge warnings. The last row raises both, with counts above the
  // listed numbers, and needs the largest uint64_t printed unsigned.
  const Case cases[] = {
      {5, 5, 7, 7, {}},
      {5, 4, 7, 7, {"Node count mismatch: list_nodes returned 5 but count_nodes returned 4"}},
      {5, 5, 7, 9, {"Edge count mismatch: list_edges returned 7 but count_edges returned 9"}},
      {1,
       2,
       0,
       18446744073709551615u,
       {"Node count mismatch: list_nodes returned 1 but count_nodes returned 2",
        "Edge count mismatch: list_edges returned 0 but count_edges returned 18446744073709551615"}},
  };
  for (const Case& c : cases) {
    CheckReport report;
    add_count_warnings(report, c.listed_nodes, c.counted_nodes, c.listed_edges, c.relisted_edges);
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_TRUE(report.valid());
  }
}

}  // namespace
}  // namespace zentoq::test
