// Property maps of nodes whose id carries older property entries than the node itself:
// entries written to the id before the node was created, or after it was deleted. A
// transaction reads what its commit will leave, with and without MVCC, and a reader of
// the committed state (also one that began before) sees what the layers say.
#include <map>

#include "engine_mvcc/mvcc_fixture.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;
using Props = std::map<uint32_t, PropertyValue>;

PropertyValue str(const char* s) { return PropertyValue::of_string(s); }

std::optional<Props> props_of(SingleFileDb& db, uint64_t n) {
  auto m = db.get_node_props(n);
  if (!m) return std::nullopt;
  return Props(m->begin(), m->end());
}

SingleFileOpenOptions options_for(bool mvcc) { return mvcc ? test::mvcc_options() : test::small_options(); }

void commit_ok(SingleFileDb& db) {
  auto c = db.commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

class NodeProps : public ::testing::TestWithParam<bool> {
 protected:
  bool mvcc() const { return GetParam(); }
};

// Properties an earlier commit set on an id before any node had it are not the node's.
TEST_P(NodeProps, ACreatedNodeStartsWithoutTheEntriesItsIdHadBefore) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file(), options_for(mvcc()));
  test::Worker reader;  // a transaction open throughout, so commits publish versions
  reader.run([&] { ASSERT_TRUE(db->begin().has_value()); });
  const uint64_t n = db->next_node_id();
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->set_node_prop(n, 1, str("before")).has_value());
  ASSERT_TRUE(db->set_node_prop(n, 2, str("before")).has_value());
  ASSERT_TRUE(db->add_node_label(n, 7).has_value());
  commit_ok(*db);

  ASSERT_TRUE(db->begin().has_value());
  ASSERT_EQ(db->create_node("n"), n);
  EXPECT_EQ(props_of(*db, n), Props{});
  EXPECT_EQ(db->get_node_prop(n, 1), std::nullopt);
  EXPECT_EQ(db->get_node_labels(n), std::vector<uint32_t>{});
  EXPECT_FALSE(db->node_has_label(n, 7));
  ASSERT_TRUE(db->set_node_prop(n, 2, str("own")).has_value());
  const Props own{{2, str("own")}};
  EXPECT_EQ(props_of(*db, n), own);
  commit_ok(*db);

  EXPECT_EQ(props_of(*db, n), own);
  EXPECT_EQ(db->get_node_prop(n, 1), std::nullopt);
  EXPECT_EQ(db->get_node_labels(n), std::vector<uint32_t>{});
  EXPECT_FALSE(db->node_has_label(n, 7));
  reader.run([&] {
    // Created after the reader began: only MVCC hides it.
    EXPECT_EQ(props_of(*db, n), mvcc() ? std::nullopt : std::optional<Props>(own));
    ASSERT_TRUE(db->rollback().has_value());
    EXPECT_EQ(props_of(*db, n), own);
  });
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file(), options_for(mvcc()));
  EXPECT_EQ(props_of(*db, n), own);
  EXPECT_EQ(db->get_node_labels(n), std::vector<uint32_t>{});
}

// A node deleted for the reader, which its own transaction writes to again: the
// transaction's own entries only, nothing an older layer or version holds for the id.
TEST_P(NodeProps, ADeletedNodeWrittenAgainShowsOnlyTheTransactionsEntries) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file(), options_for(mvcc()));
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t n = *db->create_node("n");
  ASSERT_TRUE(db->set_node_prop(n, 1, str("alive")).has_value());
  ASSERT_TRUE(db->add_node_label(n, 1).has_value());
  commit_ok(*db);
  ASSERT_TRUE(db->checkpoint().has_value());  // the node is the snapshot's now
  test::Worker reader;
  reader.run([&] { ASSERT_TRUE(db->begin().has_value()); });
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->delete_node(n).has_value());
  commit_ok(*db);
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->set_node_prop(n, 2, str("after delete")).has_value());
  ASSERT_TRUE(db->add_node_label(n, 2).has_value());
  commit_ok(*db);
  EXPECT_EQ(db->get_node_props(n), std::nullopt);

  ASSERT_TRUE(db->begin().has_value());
  EXPECT_EQ(db->get_node_props(n), std::nullopt);
  ASSERT_TRUE(db->set_node_prop(n, 3, str("mine")).has_value());
  ASSERT_TRUE(db->add_node_label(n, 3).has_value());
  EXPECT_EQ(props_of(*db, n), (Props{{3, str("mine")}}));
  EXPECT_EQ(db->get_node_prop(n, 1), std::nullopt);
  EXPECT_EQ(db->get_node_prop(n, 2), std::nullopt);
  EXPECT_EQ(db->get_node_labels(n), std::vector<uint32_t>{3});
  ASSERT_TRUE(db->rollback().has_value());

  // The reader began before the deletion: with MVCC it still sees the node as it was.
  reader.run([&] {
    EXPECT_EQ(props_of(*db, n), mvcc() ? std::optional<Props>(Props{{1, str("alive")}}) : std::nullopt);
    EXPECT_EQ(db->get_node_labels(n), mvcc() ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, NodeProps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mvcc" : "plain"; });

}  // namespace
}  // namespace zentoq
