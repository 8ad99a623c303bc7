// The optimistic conflict rule as the engine applies it at commit: a transaction fails
// when something it read or wrote was written by a transaction that committed after it
// began.
#include <fmt/format.h>

#include <algorithm>

#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

// The graph every case starts from, committed: a (key "a", p = 1) -> b with edge type 1.
struct Seed {
  uint64_t a = 0;
  uint64_t b = 0;
};
constexpr uint32_t kP = 1;
constexpr uint32_t kT = 1;

Seed seed(SingleFileDb& db) {
  Seed s;
  EXPECT_TRUE(db.begin().has_value());
  s.a = *db.create_node("a");
  s.b = *db.create_node();
  expect_ok(db.add_edge(s.a, kT, s.b));
  expect_ok(db.set_node_prop(s.a, kP, PropertyValue::of_int(1)));
  EXPECT_EQ(commit_error(db), "");
  return s;
}

struct ConflictCase {
  const char* name;
  // What the other transaction commits while the tested one is open.
  std::function<void(SingleFileDb&, const Seed&)> other;
  // What the tested transaction does before its commit.
  std::function<void(SingleFileDb&, const Seed&)> mine;
  // Key texts of the expected conflict, as formatted with the seed; none: commits.
  std::function<std::vector<std::string>(const Seed&)> conflicts;
  bool read_only = false;
  // The tested transaction begins only after the other committed.
  bool begins_after = false;
};

void set_p(SingleFileDb& db, const Seed& s) { expect_ok(db.set_node_prop(s.a, kP, PropertyValue::of_int(2))); }

const ConflictCase kCases[] = {
    {"read_prop_written_meanwhile", set_p, [](SingleFileDb& db, const Seed& s) { (void)db.get_node_props(s.a); },
     [](const Seed& s) { return std::vector<std::string>{fmt::format("nodeprop:{}:{}", s.a, kP)}; }},
    {"write_prop_written_meanwhile", set_p, set_p,
     [](const Seed& s) { return std::vector<std::string>{fmt::format("nodeprop:{}:{}", s.a, kP)}; }},
    {"edge_existence", [](SingleFileDb& db, const Seed& s) { expect_ok(db.add_edge(s.b, kT, s.a)); },
     [](SingleFileDb& db, const Seed& s) {
       EXPECT_FALSE(db.edge_exists(s.b, kT, s.a));
       expect_ok(db.set_node_prop(s.b, 9, PropertyValue::of_int(0)));
     },
     [](const Seed& s) { return std::vector<std::string>{fmt::format("edge:{}:{}:{}", s.b, kT, s.a)}; }},
    {"neighbourhood", [](SingleFileDb& db, const Seed& s) { expect_ok(db.add_edge(s.b, 7, s.a)); },
     [](SingleFileDb& db, const Seed& s) { (void)db.get_in_edges(s.a); },
     [](const Seed& s) { return std::vector<std::string>{fmt::format("neighbors_in:{}:*", s.a)}; }},
    {"key_and_label_together",
     [](SingleFileDb& db, const Seed& s) {
       (void)db.create_node("k2");
       expect_ok(db.add_node_label(s.a, 3));
     },
     [](SingleFileDb& db, const Seed& s) {
       EXPECT_FALSE(db.get_node_by_key("k2").has_value());
       EXPECT_TRUE(db.get_node_labels(s.a).empty());
     },
     [](const Seed& s) { return std::vector<std::string>{"key:k2", fmt::format("nodelabels:{}", s.a)}; }},
    {"unrelated_write",
     [](SingleFileDb& db, const Seed& s) { expect_ok(db.set_node_prop(s.b, kP, PropertyValue::of_int(5))); },
     [](SingleFileDb& db, const Seed& s) {
       (void)db.get_node_props(s.a);
       expect_ok(db.set_node_prop(s.a, 2, PropertyValue::of_int(5)));
     },
     nullptr},
    {"read_only_never_conflicts", set_p, [](SingleFileDb& db, const Seed& s) { (void)db.get_node_props(s.a); }, nullptr,
     /*read_only=*/true},
    {"begun_after_the_commit", set_p,
     [](SingleFileDb& db, const Seed& s) {
       (void)db.get_node_props(s.a);
       set_p(db, s);
     },
     nullptr, false, /*begins_after=*/true},
    {"empty_sets", set_p, [](SingleFileDb&, const Seed&) {}, nullptr},
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictRule : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ConflictRule, AtCommit) {
  const ConflictCase& c = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Seed s = seed(*db);
  Worker mine, other;

  uint64_t id = 0;
  auto begin_mine = [&] {
    mine.run([&] {
      auto r = db->begin(c.read_only);
      ASSERT_TRUE(r.has_value());
      id = *r;
    });
  };
  if (!c.begins_after) begin_mine();
  other.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    c.other(*db, s);
    EXPECT_EQ(commit_error(*db), "");
  });
  if (c.begins_after) begin_mine();
  const std::string err = mine.run([&] {
    c.mine(*db, s);
    return commit_error(*db);
  });

  if (!c.conflicts) {
    EXPECT_EQ(err, "");
    return;
  }
  std::vector<std::string> keys = c.conflicts(s);
  std::sort(keys.begin(), keys.end());
  std::string list;
  for (const auto& k : keys) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", k);
  EXPECT_EQ(err, fmt::format("Transaction {} conflict on keys: [{}]", id, list));
  EXPECT_EQ(db->mvcc_manager()->tx_manager().lock()->find(id), nullptr);
  // The thread may begin again, and the refused id is not handed out again.
  const uint64_t next = mine.run([&] {
    auto r = db->begin();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(db->rollback().has_value());
    return r.value_or(0);
  });
  EXPECT_GT(next, id);

  // The refused transaction's records (none when it only read) have no Commit record,
  // so a reopen drops them.
  close_ok(std::move(db));
  RawFile raw(dir.file());
  const auto records = raw.scan();
  EXPECT_FALSE(std::any_of(records.begin(), records.end(),
                           [&](const WalRecord& r) { return r.tx_id == id && r.type == WalRecordType::Commit; }));
}

INSTANTIATE_TEST_SUITE_P(Engine, ConflictRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bulk load cannot take part in conflict checks, so it is refused, and the thread is
// left without a transaction.
TEST(MvccEngine, BulkBeginRefused) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  auto r = db->begin(false, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::Internal);
  EXPECT_EQ(r.error().to_string(), "Internal error: bulk load requires MVCC disabled");
  EXPECT_FALSE(db->has_transaction());
  EXPECT_TRUE(db->begin().has_value());
}

// Ids come from one counter: names committed on their own in between do not make two
// transactions share an id, and ids keep growing across a reopen.
TEST(MvccEngine, TransactionIdsStayUnique) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = db->begin();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    ASSERT_TRUE(db->get_or_create_label(fmt::format("L{}", i)).has_value());
    ASSERT_TRUE(db->create_node().has_value());
    EXPECT_EQ(commit_error(*db), "");
  }
  close_ok(std::move(db));
  RawFile raw(dir.file());
  std::map<uint64_t, int> begins;
  for (const WalRecord& r : raw.scan()) {
    if (r.type == WalRecordType::Begin) ++begins[r.tx_id];
  }
  for (const auto& [tx, n] : begins) EXPECT_EQ(n, 1) << "transaction id " << tx << " used twice";
  db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  auto again = db->begin();
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(*again, ids.back());
}

}  // namespace
}  // namespace zentoq::test
