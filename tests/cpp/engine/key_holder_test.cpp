// Which node a key lookup answers when several nodes received the same key and some of
// them are deleted again: the one that received it most recently and still exists. The
// answer must be the same in the writing transaction, after commit, after a reopen
// (WAL replay) and after a checkpoint and a reopen (snapshot key index).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

// One step: create node slot `node` with `key`, delete the node of slot `node`, or (as
// the only step of its group) checkpoint between transactions.
struct Step {
  enum Kind { Create, Delete, Checkpoint } kind;
  int node = 0;
  const char* key = nullptr;
};

Step c(int node, const char* key) { return {Step::Create, node, key}; }
Step d(int node) { return {Step::Delete, node}; }
Step ckpt() { return {Step::Checkpoint}; }

struct Want {
  const char* key;
  int node;  // slot of the expected node; -1 for none
};

struct KeyCase {
  const char* name;
  std::vector<std::vector<Step>> txs;  // each group one committed transaction
  std::vector<Want> want;              // checked in the last transaction's own view too
};

void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.name; }

const KeyCase kCases[] = {
    {"OneTxDeleteLastHolder", {{c(0, "a"), c(1, "a"), d(1)}}, {{"a", 0}}},
    {"OneTxDeleteTwoHolders", {{c(0, "a"), c(1, "a"), c(2, "a"), d(2), d(1)}}, {{"a", 0}}},
    {"OneTxDeleteNewestOfThree", {{c(0, "a"), c(1, "a"), c(2, "a"), d(2)}}, {{"a", 1}}},
    {"OneTxDeleteMiddleHolder", {{c(0, "a"), c(1, "a"), c(2, "a"), d(1)}}, {{"a", 2}}},
    {"OneTxDeleteAllHolders", {{c(0, "a"), c(1, "a"), d(1), d(0)}}, {{"a", -1}}},
    {"OneTxOtherKeysUntouched", {{c(0, "a"), c(1, "b"), c(2, "a"), c(3, "b"), d(2)}}, {{"a", 0}, {"b", 3}}},
    {"AcrossTxsDeleteLastHolder", {{c(0, "a")}, {c(1, "a")}, {d(1)}}, {{"a", 0}}},
    {"AcrossTxsBothInOneDeleteLater", {{c(0, "a"), c(1, "a")}, {d(1)}}, {{"a", 0}}},
    {"AcrossTxsCreateAndDeleteInSecond", {{c(0, "a")}, {c(1, "a"), d(1)}}, {{"a", 0}}},
    {"AcrossTxsDeleteNewestTwo", {{c(0, "a")}, {c(1, "a")}, {c(2, "a")}, {d(2), d(1)}}, {{"a", 0}}},
    {"AcrossTxsDeleteOldest", {{c(0, "a")}, {c(1, "a")}, {d(0)}}, {{"a", 1}}},
    {"SnapshotHolderBelowDelta", {{c(0, "a")}, {ckpt()}, {c(1, "a"), c(2, "a")}, {d(2)}}, {{"a", 1}}},
    {"SnapshotHolderAfterDeltaHoldersGo", {{c(0, "a")}, {ckpt()}, {c(1, "a"), c(2, "a"), d(2), d(1)}}, {{"a", 0}}},
    {"SnapshotDeleteNewestOfTwo", {{c(0, "a"), c(1, "a")}, {ckpt()}, {d(1)}}, {{"a", 0}}},
    {"SnapshotDeleteNewestTwoOfThree", {{c(0, "a")}, {c(1, "a")}, {c(2, "a")}, {ckpt()}, {d(2), d(1)}}, {{"a", 0}}},
    {"SnapshotDeleteMiddleOfThree", {{c(0, "a"), c(1, "a"), c(2, "a")}, {ckpt()}, {d(1)}}, {{"a", 2}}},
    {"SnapshotDeleteAllHolders", {{c(0, "a"), c(1, "a")}, {ckpt()}, {d(1)}, {d(0)}}, {{"a", -1}}},
    {"SnapshotOtherKeysUntouched",
     {{c(0, "a"), c(1, "b"), c(2, "a"), c(3, "b")}, {ckpt()}, {d(2)}},
     {{"a", 0}, {"b", 3}}},
    {"SnapshotHoldersUnderDeletedDeltaHolder",
     {{c(0, "a"), c(1, "a")}, {ckpt()}, {c(2, "a")}, {d(2), d(1)}},
     {{"a", 0}}},
};

class KeyHolderTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  void check(SingleFileDb& db, const char* view) {
    SCOPED_TRACE(view);
    for (const Want& w : GetParam().want) {
      const std::optional<uint64_t> want = w.node < 0 ? std::nullopt : std::optional<uint64_t>(ids_.at(w.node));
      EXPECT_EQ(db.get_node_by_key(w.key), want) << "key " << w.key;
    }
  }

  std::vector<uint64_t> ids_ = std::vector<uint64_t>(8, 0);
};

TEST_P(KeyHolderTest, SameHolderInEveryView) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db);
  const auto& txs = GetParam().txs;
  for (size_t t = 0; t < txs.size(); ++t) {
    if (txs[t].size() == 1 && txs[t][0].kind == Step::Checkpoint) {
      ASSERT_TRUE(db->checkpoint().has_value());
      continue;
    }
    ASSERT_TRUE(db->begin().has_value());
    for (const Step& s : txs[t]) {
      if (s.kind == Step::Create) {
        auto id = db->create_node(s.key);
        ASSERT_TRUE(id.has_value());
        ids_.at(s.node) = *id;
      } else {
        ASSERT_TRUE(test::delete_node(*db, ids_.at(s.node)).has_value());
      }
    }
    if (t + 1 == txs.size()) check(*db, "pending");
    ASSERT_TRUE(db->commit().has_value());
  }
  check(*db, "committed");

  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  ASSERT_TRUE(db);
  check(*db, "reopened");

  ASSERT_TRUE(db->checkpoint().has_value());
  check(*db, "checkpointed");
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  ASSERT_TRUE(db);
  check(*db, "checkpointed and reopened");
}

INSTANTIATE_TEST_SUITE_P(Sequences, KeyHolderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
