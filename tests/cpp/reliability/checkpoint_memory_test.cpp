// A checkpoint that runs out of memory, on the calling thread or on a pool thread that
// compresses a section, fails with an error and leaves the file, the WAL and the graph
// as they were; the next checkpoint, with memory there again, succeeds with every
// change in its image.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "checkpoint/fixture.h"
#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/single_file_db.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

struct MemoryCase {
  const char* name;
  bool background;
  // Only threads other than the test's (the pool's) are refused.
  bool pool_threads_only;
};

const MemoryCase kMemoryCases[] = {
    {"blocking_pool_threads", false, true},
    {"blocking_every_thread", false, false},
    {"background_pool_threads", true, true},
    {"background_every_thread", true, false},
};

class CheckpointOutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

// `count` nodes with keys and text properties in one transaction: sections of a few
// hundred KiB, which the image writer compresses on the pool.
void load(SingleFileDb& db, const std::string& prefix, int count) {
  in_tx(db, [&] {
    for (int i = 0; i < count; ++i) {
      const uint64_t id = node(db, fmt::format("{}{}", prefix, i));
      ok(db.set_node_prop(id, 1, PropertyValue::of_string(fmt::format("value {} of {}", i * 7919 % 100003, prefix))));
    }
  });
}

SingleFileOpenOptions compressed_options() {
  SingleFileOpenOptions o = small_options(16 << 20);
  o.checkpoint_compression.enabled = true;
  return o;
}

// An image of 40,000 nodes and 20,000 more in the WAL; `before` is the graph. More image
// nodes than a chunk of the collection: they are read on threads of its own, which the
// refusal of other threads' allocations reaches.
std::unique_ptr<SingleFileDb> image_and_wal(const ScratchDir& dir, GraphDump& before) {
  auto db = open_ok(dir.file(), compressed_options());
  if (!db) return db;
  load(*db, "a", 40000);
  ok(db->checkpoint());
  load(*db, "b", 20000);
  before = dump(*db);
  return db;
}

TEST_P(CheckpointOutOfMemory, FailsCleanlyAndTheNextOneSucceeds) {
  const MemoryCase& c = GetParam();
  ScratchDir dir;
  const SingleFileOpenOptions o = compressed_options();
  GraphDump before;
  auto db = image_and_wal(dir, before);
  ASSERT_TRUE(db);
  const DbHeader header_before = disk_header(dir.file());

  auto run = [&] { return c.background ? db->background_checkpoint() : db->checkpoint(); };
  // The checkpoint that succeeds holds every change, live and after a reopen.
  auto expect_whole = [&] {
    EXPECT_EQ(disk_header(dir.file()).snapshot_generation, header_before.snapshot_generation + 1);
    EXPECT_EQ(disk_header(dir.file()).wal_head, 0u);
    EXPECT_TRUE(dump(*db) == before);
    close_ok(std::move(db));
    auto again = open_ok(dir.file(), o);
    ASSERT_TRUE(again);
    EXPECT_TRUE(dump(*again) == before) << describe(dump(*again));
    close_ok(std::move(again));
  };
  {
    reliability::AllocationRefusal refusal(64 << 10, c.pool_threads_only);
    const Status st = run();
    if (st.has_value() && c.pool_threads_only) {
      // Which thread takes a piece of the work is the scheduler's choice: on a loaded
      // machine of two CPUs the calling thread may do every piece that needs memory,
      // and the refusal reaches only what it could do without (a cache). Then the
      // checkpoint must simply be whole.
      EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
      expect_whole();
      return;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "Internal error: out of memory for the checkpoint");
    EXPECT_GT(refusal.refused(), 0u);
  }
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  const DbHeader header_after = disk_header(dir.file());
  EXPECT_EQ(header_after.snapshot_generation, header_before.snapshot_generation);
  EXPECT_EQ(header_after.snapshot_start_page, header_before.snapshot_start_page);
  EXPECT_EQ(header_after.wal_head, header_before.wal_head);
  EXPECT_EQ(header_after.checkpoint_in_progress, 0);
  EXPECT_TRUE(dump(*db) == before) << describe(dump(*db));

  ok(run());
  expect_whole();
}

// The image's sections are decoded by the checkpoint that first reads them. Without the
// memory for that, the checkpoint fails; the sections are not taken for unreadable, so
// the next one, with memory there again, still folds the whole image.
TEST(CheckpointOutOfMemoryTest, SectionsDecodedWithoutMemoryAreReadWhenItIsBack) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "blocking");
    ScratchDir dir;
    const SingleFileOpenOptions o = compressed_options();
    GraphDump before;
    auto db = image_and_wal(dir, before);
    ASSERT_TRUE(db);
    // Open again: the image's sections are not decoded yet.
    close_ok(std::move(db));
    db = open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    auto run = [&] { return background ? db->background_checkpoint() : db->checkpoint(); };
    {
      reliability::AllocationRefusal refusal(64 << 10, false);
      const Status st = run();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().to_string(), "Internal error: out of memory for the checkpoint");
    }
    ok(run());
    EXPECT_TRUE(dump(*db) == before) << describe(dump(*db));
    close_ok(std::move(db));
    db = open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    EXPECT_TRUE(dump(*db) == before) << describe(dump(*db));
    close_ok(std::move(db));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckpointOutOfMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::test
