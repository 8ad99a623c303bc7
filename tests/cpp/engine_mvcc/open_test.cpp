// The MVCC state at open: chains rebuilt from the committed WAL transactions, removed
// again by the first collector pass, the clock resumed after them; the collector thread
// exists only with MVCC and stops at once on close.
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Writes, without MVCC, transactions whose records make a known number of versions.
// Returns that number and the number of committed transactions.
std::pair<uint64_t, uint64_t> write_history(const std::string& path) {
  auto db = open_ok(path);
  EXPECT_TRUE(db);
  uint64_t versions = 0;
  EXPECT_TRUE(db->begin().has_value());
  const uint64_t a = *db->create_node("a");
  const uint64_t b = *db->create_node();
  expect_ok(db->add_edge(a, 1, b));
  expect_ok(db->set_node_prop(a, 1, PropertyValue::of_int(1)));
  expect_ok(db->add_node_label(a, 2));
  expect_ok(db->set_edge_prop(a, 1, b, 3, PropertyValue::of_int(4)));
  EXPECT_EQ(commit_error(*db), "");
  versions += 6;
  EXPECT_TRUE(db->begin().has_value());
  // A node created and deleted again leaves no created record: only its deletion counts.
  const uint64_t c = *db->create_node();
  expect_ok(db->delete_node(c));
  expect_ok(db->delete_edge(a, 1, b));
  expect_ok(db->delete_node_prop(a, 1));
  EXPECT_EQ(commit_error(*db), "");
  // The edge's deletion deletes its property first.
  versions += 4;
  // Rolled back: nothing of it is replayed.
  EXPECT_TRUE(db->begin().has_value());
  EXPECT_TRUE(db->create_node().has_value());
  EXPECT_TRUE(db->rollback().has_value());
  close_ok(std::move(db));
  return {versions, 2};
}

TEST(MvccOpen, RebuildsChainsAndRunsTheFirstPass) {
  ScratchDir dir;
  const auto [versions, committed] = write_history(dir.file());
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  mvcc::MvccManager& m = *db->mvcc_manager();
  EXPECT_EQ(m.rebuilt_versions(), versions);
  const mvcc::MvccStats stats = m.stats();
  EXPECT_EQ(stats.gc_runs, 1u);
  EXPECT_EQ(stats.versions_pruned, versions);
  EXPECT_GT(stats.last_gc_time, 0u);
  EXPECT_EQ(stats.active_transactions, 0u);
  EXPECT_EQ(chain_count(*db), 0u);
  // The clock goes on after the replayed transactions.
  EXPECT_EQ(m.tx_manager().lock()->read_ts(), committed + 1);
  // The replayed state reads as before.
  auto key = db->get_node_by_key("a");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(db->get_node_labels(*key), std::vector<uint32_t>{2});
  EXPECT_TRUE(db->get_node_props(*key)->empty());
}

TEST(MvccOpen, CollectorThreadOnlyWithMvcc) {
  ScratchDir dir;
  const size_t base = thread_count();
  {
    auto db = open_ok(dir.file());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->mvcc_manager(), nullptr);
    EXPECT_EQ(thread_count(), base);
    close_ok(std::move(db));
  }
  // The default interval is 5 s; close must not wait for it.
  SingleFileOpenOptions o = mvcc_options();
  o.mvcc_gc_interval_ms.reset();
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(thread_count(), base + 1);
  const auto start = std::chrono::steady_clock::now();
  close_ok(std::move(db));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(thread_count(), base);
}

// With interval 0 the collector runs back to back; commits and reads go on meanwhile.
TEST(MvccOpen, CollectorRunningBackToBack) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options(0));
  ASSERT_TRUE(db);
  Worker reader;
  reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t a = *db->create_node();
  expect_ok(db->set_node_prop(a, 1, PropertyValue::of_int(1)));
  EXPECT_EQ(commit_error(*db), "");
  for (int i = 2; i < 50; ++i) {
    ASSERT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(a, 1, PropertyValue::of_int(i)));
    EXPECT_EQ(commit_error(*db), "");
  }
  EXPECT_FALSE(reader.run([&] { return db->node_exists(a); }));
  EXPECT_EQ(db->get_node_props(a)->at(1), PropertyValue::of_int(49));
  // With a zero interval the collector runs back to back; a loaded machine may still
  // schedule it late, so wait for a second pass (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db->mvcc_manager()->stats().gc_runs <= 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(db->mvcc_manager()->stats().gc_runs, 1u);
  reader.run([&] { EXPECT_TRUE(db->rollback().has_value()); });
}

}  // namespace
}  // namespace zentoq::test
