// Commits merge into the shared state in the order of their Commit records, whatever
// order their threads reach the merge in: what a reader sees is what a reopen replays.
#include <chrono>
#include <thread>

#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

int64_t value_of(SingleFileDb& db, uint64_t node) {
  auto props = db.get_node_props(node);
  if (!props || !props->contains(1) || !props->at(1).as_int()) return -1;
  return *props->at(1).as_int();
}

class ApplyOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ApplyOrder, FollowsTheWal) {
  const bool mvcc = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = mvcc_options();
  o.mvcc = mvcc;
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t n = *db->create_node();
  const uint64_t m = *db->create_node();
  ASSERT_EQ(commit_error(*db), "");

  // The first committer writes its Commit record, then stalls before its merge: the
  // test holds its transaction's mutex, which the merge takes.
  Worker first, second;
  std::shared_ptr<TxState> held = first.run([&] {
    EXPECT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(n, 1, PropertyValue::of_int(1)));
    return db->current_tx();
  });
  std::unique_lock stall(held->mu);
  const uint64_t before = db->header().change_counter;
  std::thread t1([&] { first.run([&] { EXPECT_EQ(commit_error(*db), ""); }); });
  // Wait until the first Commit record is in the WAL (the header counts it).
  while (db->header().change_counter == before) std::this_thread::yield();

  // The second one touches other keys under MVCC (no conflict), the same one without.
  const uint64_t target = mvcc ? m : n;
  std::thread t2([&] {
    second.run([&] {
      EXPECT_TRUE(db->begin().has_value());
      expect_ok(db->set_node_prop(target, 1, PropertyValue::of_int(2)));
      EXPECT_EQ(commit_error(*db), "");
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(value_of(*db, target), -1) << "the second commit merged before the first";
  stall.unlock();
  t1.join();
  t2.join();

  const int64_t n_value = value_of(*db, n);
  const int64_t m_value = value_of(*db, m);
  EXPECT_EQ(n_value, mvcc ? 1 : 2);
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(value_of(*db, n), n_value);
  EXPECT_EQ(value_of(*db, m), m_value);
}

INSTANTIATE_TEST_SUITE_P(Engine, ApplyOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("mvcc") : std::string("plain"); });

}  // namespace
}  // namespace zentoq::test
