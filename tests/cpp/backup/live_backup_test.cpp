// A backup of a database that other threads go on writing and checkpointing meanwhile:
// every copy reported as made opens whole, with every node the source had before the
// copy began.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "platform/fault.h"
#include "platform/fs_ops.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

constexpr int kLiveNodes = 40000;
constexpr int kLiveCopies = 100;

// The backup is taken through the writing handle itself, whose commits and checkpoints
// wait for the copy, or through a read-only handle of the same file, which holds nothing
// the writer waits for: its copy is kept only when the file did not change under it.
class LiveBackup : public ::testing::TestWithParam<bool> {};

TEST_P(LiveBackup, CopiesMadeBesideCheckpointsOpenWhole) {
  const bool through_reader = GetParam();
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
  std::unique_ptr<SingleFileDb> reader;
  if (through_reader) {
    SingleFileOpenOptions ro = test::small_options(1 << 20);
    ro.read_only = true;
    reader = test::open_ok(path, ro);
    ASSERT_TRUE(reader);
  }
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
  // A reader's copy of a file changed under every attempt is refused, never placed.
  std::vector<bool> made(kLiveCopies);
  for (int i = 0; i < kLiveCopies; ++i) {
    auto copy =
        backup::create_backup(through_reader ? *reader : *db, dir.file(fmt::format("b{}.zentoq", i)), {false, false});
    made[i] = copy.has_value();
    if (!copy &&
        !(through_reader && copy.error().to_string().find("changed during every attempt") != std::string::npos)) {
      ADD_FAILURE() << copy.error().to_string();
    }
  }
  stop = true;
  writer.join();
  platform::clear_fault_plan();
  int damaged = 0;
  for (int i = 0; i < kLiveCopies; ++i) {
    if (!made[i]) {
      EXPECT_FALSE(platform::path_exists(dir.file(fmt::format("b{}.zentoq", i))));
      continue;
    }
    auto copy = SingleFileDb::open(dir.file(fmt::format("b{}.zentoq", i)), test::small_options(1 << 20));
    if (!copy || (*copy)->node_ids().size() != kLiveNodes) {
      if (++damaged == 1) ADD_FAILURE() << "copy " << i << ": " << (copy ? "nodes lost" : copy.error().to_string());
    }
    if (copy) (void)SingleFileDb::close(std::move(*copy));
  }
  EXPECT_EQ(damaged, 0) << "of " << std::ranges::count(made, true) << " copies made";
  if (reader) test::close_ok(std::move(reader));
  test::close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Handles, LiveBackup, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "read_only_handle" : "writing_handle"; });

}  // namespace
}  // namespace zentoq
