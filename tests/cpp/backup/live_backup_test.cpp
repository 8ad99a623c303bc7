// A backup of a database that other threads go on writing and checkpointing meanwhile:
// every copy reported as made opens whole, with every node the source had before the
// copy began.
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backup/backup.h"
#include "platform/fault.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

constexpr int kLiveNodes = 40000;
constexpr int kLiveCopies = 100;

TEST(LiveBackup, CopiesMadeBesideCheckpointsOpenWhole) {
  test::ScratchDir dir;
  const std::string path = dir.file("live.zentoq");
  auto db = test::open_ok(path, test::small_options(1 << 20));
  ASSERT_TRUE(db);
  // Images of a few MiB, so that a copy reads the file in several steps.
  for (int i = 0; i < kLiveNodes; ++i) {
    if (i % 2000 == 0) {
      ASSERT_TRUE(db->begin().has_value());
    }
    auto id = db->create_node(fmt::format("k{}", i));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db->set_node_prop(*id, 1, PropertyValue::of_string(std::string(64, 'a' + i % 26))).has_value());
    if (i % 2000 == 1999) {
      ASSERT_TRUE(db->commit().has_value());
      ASSERT_TRUE(db->checkpoint().has_value());
    }
  }
  // The copy goes through the process (read and write a MiB at a time), as on a file
  // system that offers neither clones nor range copies.
  platform::FaultPlan plan;
  plan.on_io = [](const platform::IoEvent& e) {
    platform::FaultDecision d;
    if (e.op == platform::IoOp::Clone || e.op == platform::IoOp::CopyRange) {
      d.action = platform::FaultAction::Fail;
      d.error_number = EOPNOTSUPP;
    }
    return d;
  };
  platform::install_fault_plan(std::move(plan));
  // Each checkpoint places its image where the one before the last stood and cuts the
  // file after it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop; ++round) {
      if (!db->begin()) continue;
      (void)db->set_node_prop(1 + round % 1000, 2, PropertyValue::of_int(round));
      (void)db->commit();
      (void)db->checkpoint();
    }
  });
  for (int i = 0; i < kLiveCopies; ++i) {
    auto made = backup::create_backup(*db, dir.file(fmt::format("b{}.zentoq", i)), {false, false});
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
  }
  stop = true;
  writer.join();
  platform::clear_fault_plan();
  int damaged = 0;
  for (int i = 0; i < kLiveCopies; ++i) {
    auto copy = SingleFileDb::open(dir.file(fmt::format("b{}.zentoq", i)), test::small_options(1 << 20));
    if (!copy || (*copy)->node_ids().size() != kLiveNodes) {
      if (++damaged == 1) ADD_FAILURE() << "copy " << i << ": " << (copy ? "nodes lost" : copy.error().to_string());
    }
    if (copy) (void)SingleFileDb::close(std::move(*copy));
  }
  EXPECT_EQ(damaged, 0) << "of " << kLiveCopies << " copies";
  test::close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq
