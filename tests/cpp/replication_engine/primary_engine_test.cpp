// The engine opened as a replication primary: every committed write transaction is one
// frame of the sidecar log, in commit order, and commit returns its token.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/single_file/single_file_db.h"
#include "log_reader.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "support/engine_fixture.h"

using namespace zentoq;
using namespace zentoq::test;
using zentoq::test::open_ok;
using zentoq::test::ScratchDir;

namespace {

SingleFileOpenOptions primary_options(SyncMode mode = SyncMode::Full) {
  SingleFileOpenOptions o = test::small_options(256 * 1024);
  o.sync_mode = mode;
  o.replication_role = ReplicationRole::Primary;
  return o;
}

// One transaction creating a node per key; the commit's token.
std::optional<CommitToken> commit_keys(SingleFileDb& db, std::vector<std::string> keys) {
  EXPECT_TRUE(db.begin());
  for (const auto& k : keys) EXPECT_TRUE(db.create_node(k));
  auto t = db.commit();
  EXPECT_TRUE(t) << t.error().to_string();
  return t ? *t : std::nullopt;
}

std::string sidecar_of(const std::string& db_path) { return replication::default_sidecar_path(db_path); }

}  // namespace

TEST(PrimaryEngine, FirstCommitIsFrameOneOfEpochOne) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), primary_options());
  auto fresh = db->primary_replication_status();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->epoch, 1u);
  EXPECT_EQ(fresh->head_log_index, 0u);
  EXPECT_FALSE(fresh->last_token);
  EXPECT_EQ(fresh->sidecar_path, sidecar_of(dir.file()));

  auto t = commit_keys(*db, {"a"});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (CommitToken{1, 1}));
  // Full mode: the frame and the manifest are on disk when commit returns.
  const auto log = read_log(sidecar_of(dir.file()));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].flags, 0);
  EXPECT_TRUE(log[0].crc_ok);
  EXPECT_TRUE(log[0].records_ok);
  EXPECT_EQ(log[0].types, (std::vector<uint8_t>{10}));  // no Begin, no Commit
  EXPECT_EQ(log[0].keys, (std::vector<std::string>{"a"}));
  EXPECT_NE(slurp(sidecar_of(dir.file()) + "/manifest.json").find("\"head_log_index\":1"), std::string::npos);

  auto s = db->primary_replication_status();
  EXPECT_EQ(s->head_log_index, 1u);
  ASSERT_TRUE(s->last_token);
  EXPECT_EQ(s->last_token->log_index, 1u);
  EXPECT_EQ(s->append_attempts, 1u);
  EXPECT_EQ(s->append_successes, 1u);
  EXPECT_EQ(s->append_failures, 0u);
  ASSERT_TRUE(SingleFileDb::close(std::move(db)));
}

TEST(PrimaryEngine, WithoutTheRoleThereIsNoTokenAndNoSidecar) {
  ScratchDir dir;
  SingleFileOpenOptions o = primary_options();
  o.replication_role = ReplicationRole::Disabled;
  auto db = open_ok(dir.file(), o);
  EXPECT_FALSE(db->primary_replication_status());
  EXPECT_FALSE(commit_keys(*db, {"a"}));
  auto r = db->primary_run_retention();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid replication state: database is not opened in primary role");
  ASSERT_TRUE(SingleFileDb::close(std::move(db)));
  EXPECT_FALSE(std::filesystem::exists(sidecar_of(dir.file())));
}

// Each sync mode: the commits' tokens count up, the log holds each transaction once in
// commit order after close (the relaxed modes queue frames until then), and a reopen
// continues the indexes.
TEST(PrimaryEngine, CommitsAreLoggedInOrderInEverySyncMode) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ScratchDir dir;
    std::vector<std::string> expect;
    for (int round = 0; round < 2; ++round) {
      auto db = open_ok(dir.file(), primary_options(mode));
      for (int i = 0; i < 5; ++i) {
        const std::string k = "k" + std::to_string(round * 5 + i);
        auto t = commit_keys(*db, {k, k + "b"});
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, (CommitToken{1, uint64_t(round * 5 + i + 1)}));
        expect.push_back(k + "," + k + "b");
      }
      ASSERT_TRUE(SingleFileDb::close(std::move(db)));
    }
    const auto log = read_log(sidecar_of(dir.file()));
    EXPECT_EQ(logged_keys(log), expect);
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].index, i + 1);
      EXPECT_EQ(log[i].flags, mode == SyncMode::Full ? 0 : 1);
      EXPECT_TRUE(log[i].records_ok);
    }
  }
}

TEST(PrimaryEngine, ReadOnlyEmptyAndBulkTransactions) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), primary_options());
  ASSERT_TRUE(db->begin(true));
  auto ro = db->commit();
  ASSERT_TRUE(ro);
  EXPECT_FALSE(*ro);  // a read-only transaction is not logged

  ASSERT_TRUE(db->begin());
  auto empty = db->commit();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (CommitToken{1, 1}));  // a write transaction with no change still is

  ASSERT_TRUE(db->begin(false, true));
  ASSERT_TRUE(db->create_node("x"));
  ASSERT_TRUE(db->create_node("y"));
  auto bulk = db->commit();
  ASSERT_TRUE(bulk);
  EXPECT_EQ(*bulk, (CommitToken{1, 2}));
  const auto log = read_log(sidecar_of(dir.file()));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].types.empty());
  EXPECT_EQ(log[1].keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(log[1].records_ok);
  ASSERT_TRUE(SingleFileDb::close(std::move(db)));
}

TEST(PrimaryEngine, GroupCommitStaysOffOnAPrimary) {
  ScratchDir dir;
  SingleFileOpenOptions o = primary_options(SyncMode::Normal);
  o.group_commit_enabled = true;
  o.group_commit_window_ms = 50;
  auto db = open_ok(dir.file(), o);
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(commit_keys(*db, {std::to_string(i)}), (CommitToken{1, i}));
  ASSERT_TRUE(SingleFileDb::close(std::move(db)));
  EXPECT_EQ(read_log(sidecar_of(dir.file())).size(), 3u);
}

TEST(PrimaryEngine, PromotionStartsTheNextEpochForCommits) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), primary_options());
  EXPECT_EQ(commit_keys(*db, {"a"}), (CommitToken{1, 1}));
  auto e = db->primary_promote_to_next_epoch();
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(*e, 2u);
  EXPECT_EQ(commit_keys(*db, {"b"}), (CommitToken{2, 2}));
  ASSERT_TRUE(db->primary_report_replica_progress("r1", 2, 1));
  auto ret = db->primary_run_retention();
  ASSERT_TRUE(ret) << ret.error().to_string();
  auto page = db->export_replication_log_transport_json(std::nullopt, 10, 1 << 20, false);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_NE(page->find("\"frame_count\":2"), std::string::npos) << *page;
  auto snap = db->export_replication_snapshot_transport_json(false);
  ASSERT_TRUE(snap) << snap.error().to_string();
  EXPECT_NE(snap->find("\"epoch\":2"), std::string::npos) << *snap;
  ASSERT_TRUE(SingleFileDb::close(std::move(db)));
}

// A sidecar belongs to one database file: another file is refused on it while the first
// is open in this process and after it closed, and the log holds the first file's
// commits alone. (A second process meets the primary lock first.)
TEST(PrimaryEngine, AnotherFileOnTheSidecarIsRefused) {
  ScratchDir dir;
  SingleFileOpenOptions o = primary_options();
  o.replication_sidecar_path = dir.file("side");
  auto a = open_ok(dir.file("a.zentoq"), o);
  const std::string refused = fmt::format(
      "Invalid replication state: replication sidecar {} belongs to the database file {}, not to {}: open that file "
      "as primary, or give this database a replication_sidecar_path of its own",
      dir.file("side"), replication::canonical_or_original(dir.file("a.zentoq")),
      replication::canonical_or_original(dir.path().string()) + "/b.zentoq");
  for (bool a_open : {true, false}) {
    if (a_open) {
      for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(commit_keys(*a, {std::to_string(i)}), (CommitToken{1, i}));
    } else {
      ASSERT_TRUE(SingleFileDb::close(std::move(a)));
    }
    auto b = SingleFileDb::open(dir.file("b.zentoq"), o);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), refused);
  }
  a = open_ok(dir.file("a.zentoq"), o);
  for (uint64_t i = 4; i <= 6; ++i) EXPECT_EQ(commit_keys(*a, {std::to_string(i)}), (CommitToken{1, i}));
  ASSERT_TRUE(SingleFileDb::close(std::move(a)));
  EXPECT_EQ(logged_keys(read_log(dir.file("side"))), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// The catch-up at open leaves out what the log never carries: the transactions of a
// file from before its sidecar existed, and those holding only name definitions; and it
// finds the newest logged transaction of its own file behind another file's frames.
TEST(PrimaryEngine, CatchUpAppendsOnlyWhatTheLogLacks) {
  ScratchDir dir;
  SingleFileOpenOptions plain = primary_options();
  plain.replication_role = ReplicationRole::Disabled;
  {
    auto db = open_ok(dir.file(), plain);
    commit_keys(*db, {"before"});
    db.reset();  // no checkpoint: the WAL keeps it
  }
  {
    auto db = open_ok(dir.file(), primary_options());
    EXPECT_EQ(db->primary_replication_status()->head_log_index, 0u);
    EXPECT_EQ(commit_keys(*db, {"a"}), (CommitToken{1, 1}));
    ASSERT_TRUE(db->get_or_create_label("L"));
    ASSERT_TRUE(db->get_or_create_propkey("p"));
    db.reset();
  }
  {
    auto db = open_ok(dir.file(), primary_options());
    EXPECT_EQ(db->primary_replication_status()->head_log_index, 1u);
    ASSERT_TRUE(SingleFileDb::close(std::move(db)));
  }
  EXPECT_EQ(logged_keys(read_log(sidecar_of(dir.file()))), (std::vector<std::string>{"a"}));

  // A file reopened on a sidecar of its own name finds its newest frame and appends
  // nothing.
  SingleFileOpenOptions shared = primary_options();
  shared.replication_sidecar_path = dir.file("side");
  auto a = open_ok(dir.file("a.zentoq"), shared);
  commit_keys(*a, {"a1"});
  commit_keys(*a, {"a2"});
  a.reset();
  a = open_ok(dir.file("a.zentoq"), shared);
  ASSERT_TRUE(SingleFileDb::close(std::move(a)));
  EXPECT_EQ(logged_keys(read_log(dir.file("side"))), (std::vector<std::string>{"a1", "a2"}));
}

// A commit the log could never carry is rolled back before its Commit record: nothing
// of it exists afterwards, not even after a reopen, and no log index is used.
TEST(PrimaryEngine, UnloggableCommitsAreRolledBack) {
  ScratchDir dir;
  SingleFileOpenOptions o = primary_options();
  o.replication_sidecar_path = dir.file("side");
  o.wal_size = 1 << 20;
  auto a = open_ok(dir.file("a.zentoq"), o);

  // A bulk batch whose payload is just above the frame limit.
  const uint32_t key = *a->get_or_create_propkey("blob");
  ASSERT_TRUE(a->begin(false, true));
  auto node = a->create_node("big");
  ASSERT_TRUE(node);
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(a->set_node_prop(*node, key, PropertyValue::of_string(std::string(1 << 20, 'x'))));
  auto big = a->commit();
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().to_string().starts_with("Invalid replication state: frame payload too large: "))
      << big.error().to_string();
  EXPECT_FALSE(a->get_node_by_key("big"));
  auto s = a->primary_replication_status();
  EXPECT_EQ(s->append_attempts, 1u);
  EXPECT_EQ(s->append_failures, 1u);
  EXPECT_EQ(commit_keys(*a, {"small"}), (CommitToken{1, 1}));

  // Another primary of this process promoting the log fences a: its writes are refused
  // before they commit.
  replication::PrimaryOptions other_options;
  other_options.sidecar_path = dir.file("side");
  auto other = replication::PrimaryReplication::open(dir.file("a.zentoq"), other_options);
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_EQ((*other)->promote_to_next_epoch(), 2u);
  ASSERT_TRUE(a->begin());
  ASSERT_TRUE(a->create_node("stale"));
  auto stale = a->commit();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "Invalid replication state: stale primary is fenced for writes");
  EXPECT_FALSE(a->get_node_by_key("stale"));
  EXPECT_EQ(a->primary_promote_to_next_epoch(), 2u);  // the adopted epoch; nothing changes
  a.reset();
  o.replication_role = ReplicationRole::Disabled;
  a = open_ok(dir.file("a.zentoq"), o);
  EXPECT_FALSE(a->get_node_by_key("stale"));
  EXPECT_FALSE(a->get_node_by_key("big"));
  EXPECT_TRUE(a->get_node_by_key("small"));
}
