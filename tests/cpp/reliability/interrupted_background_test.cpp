// A file left with both WAL regions in use (a background checkpoint interrupted by a
// crash or a failed image write) whose records together do not fit the primary region
// must still open with every committed transaction. (Found by the crash campaign: a
// background checkpoint started on a nearly full primary region, commits or carried
// records in the secondary one, then a crash: the open failed with "WAL buffer full".)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/header/header.h"
#include "core/single_file/single_file_db.h"
#include "platform/fault.h"
#include "reliability/campaign.h"

namespace zentoq::reliability {
namespace {

SingleFileOpenOptions opts() {
  SingleFileOpenOptions o;
  o.wal_size = 64 * 1024;
  o.auto_checkpoint = false;
  return o;
}

using PlanScope = platform::ScopedFaultPlan;

struct Case {
  const char* name;
  bool commit_in_secondary;  // a commit lands in the secondary region after the failure
  bool close_first;          // closed (else dropped) before the reopen
};

class OverfullRegions : public ::testing::TestWithParam<Case> {};

TEST_P(OverfullRegions, OpenWithEveryCommittedTransaction) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("db.zq");
  auto opened = SingleFileDb::open(path, opts());
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<SingleFileDb> db = std::move(*opened);
  const uint64_t primary = db->header().wal_page_count * 4096 * 3 / 4;
  int committed = 0;
  while (db->header().wal_primary_head + 4000 < primary) {
    ASSERT_TRUE(db->begin().has_value());
    auto id = db->create_node(fmt::format("k{}", committed));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db->set_node_prop(*id, 1, PropertyValue::of_string(std::string(900, 'x'))).has_value());
    ASSERT_TRUE(db->commit().has_value());
    ++committed;
  }
  // An open transaction whose records the switch carries into the secondary region.
  ASSERT_TRUE(db->begin().has_value());
  auto open_id = db->create_node("open");
  ASSERT_TRUE(open_id.has_value());
  ASSERT_TRUE(db->set_node_prop(*open_id, 1, PropertyValue::of_string(std::string(3000, 'y'))).has_value());
  {
    // Every write past the WAL area (the image) fails.
    const uint64_t image_start = (db->header().wal_start_page + db->header().wal_page_count) * 4096;
    platform::FaultPlan plan;
    plan.on_io = [image_start](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      if (ev.op == platform::IoOp::Write && ev.offset >= image_start) d.action = platform::FaultAction::Fail;
      return d;
    };
    PlanScope scope(std::move(plan));
    ASSERT_FALSE(db->background_checkpoint().has_value());
  }
  ASSERT_TRUE(db->commit().has_value());  // the open transaction, now in the secondary region
  if (c.commit_in_secondary) {
    ASSERT_TRUE(db->begin().has_value());
    ASSERT_TRUE(db->create_node("late").has_value());
    ASSERT_TRUE(db->commit().has_value());
  }
  if (c.close_first) {
    ASSERT_TRUE(SingleFileDb::close(std::move(db)).has_value());
  } else {
    db.reset();
  }
  for (int round = 0; round < 2; ++round) {
    auto again = SingleFileDb::open(path, opts());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    for (int i = 0; i < committed; ++i) EXPECT_TRUE((*again)->get_node_by_key(fmt::format("k{}", i))) << i;
    EXPECT_TRUE((*again)->get_node_by_key("open"));
    if (c.commit_in_secondary) {
      EXPECT_TRUE((*again)->get_node_by_key("late"));
    }
    // The reopened database takes commits and a checkpoint, and keeps them.
    ASSERT_TRUE((*again)->begin().has_value());
    ASSERT_TRUE((*again)->create_node(fmt::format("after{}", round)).has_value());
    ASSERT_TRUE((*again)->commit().has_value());
    if (round == 1) {
      ASSERT_TRUE((*again)->checkpoint().has_value());
    }
    ASSERT_TRUE(SingleFileDb::close(std::move(*again)).has_value());
  }
  auto last = SingleFileDb::open(path, opts());
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  EXPECT_TRUE((*last)->get_node_by_key("after0"));
  EXPECT_TRUE((*last)->get_node_by_key("after1"));
  EXPECT_TRUE((*last)->get_node_by_key("open"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OverfullRegions,
                         ::testing::Values(Case{"closed", false, true}, Case{"dropped", false, false},
                                           Case{"commit_after_closed", true, true},
                                           Case{"commit_after_dropped", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::reliability
