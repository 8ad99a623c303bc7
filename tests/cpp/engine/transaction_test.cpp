// Transactions: one per thread, read-only and bulk kinds, rollback, TxGuard, and the
// writers' behaviour inside them.
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;
using T = WalRecordType;

// Reduces scanned records to their types, in log order. Tests compare the whole list, so a
// surplus, missing or misplaced record fails them as surely as a wrong one.
std::vector<T> types_of(const std::vector<WalRecord>& rs) {
  std::vector<T> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

// The refused second begin must not disturb the first transaction: its id stays current and the
// node created before the refusal still commits.
TEST(TransactionTest, BeginTwiceKeepsTheFirst) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  auto id = db->begin();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(db->create_node("a").has_value());
  auto again = db->begin();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Transaction already in progress");
  EXPECT_EQ(db->current_tx()->tx_id, *id);
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_TRUE(db->get_node_by_key("a").has_value());
}

TEST(TransactionTest, OperationsWithoutATransaction) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  // Calls that return a value are wrapped so that all fit one Status signature. ZQ_TRY passes
  // their error on, and the value itself is dropped.
  const std::pair<const char*, std::function<Status()>> ops[] = {
      {"commit",
       [&]() -> Status {
         ZQ_TRY(db->commit());
         return {};
       }},
      {"rollback", [&] { return db->rollback(); }},
      {"create_node",
       [&]() -> Status {
         ZQ_TRY(db->create_node("k"));
         return {};
       }},
      {"add_edge", [&] { return db->add_edge(1, 1, 2); }},
      {"set_node_prop", [&] { return db->set_node_prop(1, 1, PropertyValue::of_int(1)); }},
      {"define_label",
       [&]() -> Status {
         ZQ_TRY(db->define_label("L"));
         return {};
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto st = op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "No active transaction");
  }
  EXPECT_FALSE(db->has_transaction());
  // Refused calls must leave the header as a new file has it. A counter above 0 would mean that
  // one of them got as far as a commit.
  EXPECT_EQ(db->header().change_counter, 0u);
}

TEST(TransactionTest, ReadOnlyTransactionsWriteNothing) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin(true).has_value());
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"create_node",
       [&]() -> Status {
         ZQ_TRY(db->create_node("k"));
         return {};
       }},
      {"add_edge", [&] { return db->add_edge(1, 1, 2); }},
      {"set_node_prop", [&] { return db->set_node_prop(1, 1, PropertyValue::null()); }},
      {"define_label",
       [&]() -> Status {
         ZQ_TRY(db->define_label("L"));
         return {};
       }},
  };
  for (const auto& [name, op] : writes) {
    SCOPED_TRACE(name);
    auto st = op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "Database is read-only");
  }
  // Checked while the read-only transaction is still open: neither its begin nor the refused
  // writes may leave it counted as a writer.
  EXPECT_EQ(db->TEST_active_writers(), 0u);
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->header().change_counter, 0u);
  EXPECT_EQ(test::disk_header(dir.file()).change_counter, 0u);
  // The threshold is tiny, so even one small record in the WAL would be enough to ask for a
  // checkpoint.
  EXPECT_FALSE(db->should_checkpoint(1e-12)) << "nothing reached the WAL";
  // Read-only and bulk exclude each other. The earlier transaction has been committed by now, so
  // this refusal cannot come from one still being open.
  EXPECT_FALSE(db->begin(true, true).has_value());
}

TEST(TransactionTest, RollbackLeavesRecordsThatRecoveryDrops) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  const uint64_t first = *db->begin();
  ASSERT_TRUE(db->create_node("gone").has_value());
  ASSERT_TRUE(db->rollback().has_value());
  EXPECT_FALSE(db->get_node_by_key("gone").has_value());
  EXPECT_EQ(*db->begin(), first + 1) << "a rolled-back transaction uses up its id";
  ASSERT_TRUE(db->commit().has_value());
  test::close_ok(std::move(db));

  test::RawFile f(dir.file());
  // An ordinary transaction logs as it goes, so the dropped create stays in the file between its
  // Begin and Rollback. The second transaction changed nothing, yet it still writes a Begin and a
  // Commit.
  EXPECT_EQ(types_of(f.scan()), (std::vector<T>{T::Begin, T::CreateNode, T::Rollback, T::Begin, T::Commit}));
  db = test::open_ok(dir.file());
  EXPECT_FALSE(db->get_node_by_key("gone").has_value());
  EXPECT_EQ(db->node_ids().size(), 0u);
}

TEST(TransactionTest, BulkTransactionIsBufferedUntilCommit) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  // Runs with a cache configured, so the reads below, both inside the transaction and after its
  // commit, must be right with one in place.
  o.cache = CacheOptions{};
  auto db = test::open_ok(dir.file(), o);
  ASSERT_TRUE(db->begin(false, true).has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->create_node("n" + std::to_string(i)).has_value());
  ASSERT_TRUE(db->add_edge(1, 1, 2).has_value());
  EXPECT_FALSE(db->should_checkpoint(1e-12)) << "the WAL head moves only at commit";
  // Ids start at 1 and n0 is created first, so n3, the fourth node, has id 4.
  EXPECT_EQ(db->get_node_by_key("n3"), 4u) << "the transaction reads its own writes";
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->get_node_by_key("n3"), 4u);

  // A rolled-back bulk transaction leaves nothing in the WAL.
  ASSERT_TRUE(db->begin(false, true).has_value());
  // Starts after a successful commit, so the scan below can tell the two apart: the log must end
  // at the first transaction's Commit, without even a Begin for this one.
  ASSERT_TRUE(db->create_node("dropped").has_value());
  ASSERT_TRUE(db->rollback().has_value());
  test::close_ok(std::move(db));

  test::RawFile f(dir.file());
  // Eight records: one Begin, five creates, one edge and one Commit. An ordinary rollback would
  // have added its own Begin, CreateNode and Rollback after them.
  EXPECT_EQ(types_of(f.scan()), (std::vector<T>{T::Begin, T::CreateNode, T::CreateNode, T::CreateNode, T::CreateNode,
                                                T::CreateNode, T::AddEdge, T::Commit}));
  db = test::open_ok(dir.file());
  EXPECT_EQ(db->node_ids(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(db->edge_exists(1, 1, 2));
}

TEST(TransactionTest, BulkRefusals) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.mvcc = true;
  auto db = test::open_ok(dir.file(), o);
  auto r = db->begin(false, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: bulk load requires MVCC disabled");
  EXPECT_FALSE(db->has_transaction());
  // Both reasons to refuse apply here, since MVCC is still on. The read-only error is the one
  // reported, so that check takes precedence over the MVCC one.
  r = db->begin(true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::ReadOnly);
  EXPECT_FALSE(db->has_transaction());
}

TEST(TransactionTest, BulkTooLargeForTheWalLeavesOnlyItsBegin) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin(false, true).has_value());
  const std::string big(4000, 'x');
  // The writes succeed because they are only buffered; the size is first tested at commit. All
  // sixteen set the same property, yet each still counts towards the log: 16 * 4000 is 64,000
  // bytes of values, while a single one would fit.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(db->set_node_prop(1, 1, PropertyValue::of_string(big)).has_value());
  auto r = db->commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::WalBufferFull);
  // A failed commit ends the transaction; the caller has nothing left to roll back or retry.
  EXPECT_FALSE(db->has_transaction());
  EXPECT_FALSE(db->get_node_props(1).has_value());
  test::close_ok(std::move(db));
  test::RawFile f(dir.file());
  // The Begin has no Commit after it, so replay on the next open ignores it and the node's
  // properties stay absent.
  EXPECT_EQ(types_of(f.scan()), (std::vector<T>{T::Begin}));
  db = test::open_ok(dir.file());
  EXPECT_FALSE(db->get_node_props(1).has_value());
}

// A write the WAL cannot take fails alone: the transaction stays open and usable, the
// failed change is not recorded, and the node id it drew is not handed out again.
TEST(TransactionTest, AFailedWalAppendLeavesTheTransactionUsable) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t a = *db->create_node("a");
  // Sized so that one value fits in the WAL and two, 80,000 bytes, do not. The first write must
  // succeed for the second to fail on what is left.
  const std::string big(40000, 'x');
  ASSERT_TRUE(db->set_node_prop(a, 1, PropertyValue::of_string(big)).has_value());
  auto full = db->set_node_prop(a, 2, PropertyValue::of_string(big));
  ASSERT_FALSE(full.has_value());
  // The transaction alone outgrows the region: the text says so, the kind stays.
  EXPECT_EQ(full.error().kind(), DbErrorKind::WalBufferFull);
  EXPECT_TRUE(full.error().to_string().starts_with("Transaction needs at least ")) << full.error().to_string();
  // An existing file keeps its WAL size: the advice is one for the file at hand.
  EXPECT_TRUE(full.error().to_string().ends_with(" (an existing file keeps the wal_size it was created with)"))
      << full.error().to_string();
  // Fails for lack of room as well: the first value leaves less than this key needs, but still
  // enough for the short record of "b" and the Commit.
  auto failed_node = db->create_node(std::string(10000, 'k'));
  ASSERT_FALSE(failed_node.has_value());
  EXPECT_TRUE(db->has_transaction());
  const uint64_t b = *db->create_node("b");
  // With a = 1, the failed create draws 2 and b gets 3. The gap is permanent, as the id list after
  // the reopen shows.
  EXPECT_EQ(b, a + 2) << "the failed create used up an id";
  ASSERT_TRUE(db->commit().has_value());
  // Only property 1 is there. The refused property 2 must be missing from memory now and from the
  // replayed state below, or the two would differ.
  EXPECT_EQ(db->get_node_props(a)->size(), 1u);
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  EXPECT_EQ(db->node_ids(), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(db->get_node_props(a)->size(), 1u);
}

TEST(TransactionTest, EachThreadHasItsOwnTransaction) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t mine = *db->create_node("main");
  std::optional<uint64_t> other_tx;
  // Both flags start at the value that fails the test. A failed ASSERT inside the lambda returns
  // only from the lambda, so an early exit must not look like success.
  bool other_sees_mine = true;
  bool other_still_open = false;
  std::thread t([&] {
    EXPECT_FALSE(db->has_transaction());
    EXPECT_EQ(db->create_node("x").error().kind(), DbErrorKind::NoTransaction);
    other_tx = *db->begin();
    ASSERT_TRUE(db->create_node("other").has_value());
    // The main thread's node is still uncommitted at this point, so the other thread must not see
    // it.
    other_sees_mine = db->node_exists(mine);
    ASSERT_TRUE(db->rollback().has_value());
    // Left open on purpose: the thread ends with this transaction neither committed nor rolled
    // back, which is what the count after the join relies on.
    other_tx = *db->begin();
    other_still_open = db->has_transaction();
  });
  // The join comes before the checks because the flags are plain variables written by the other
  // thread, and because the thread's exit is what ends its transaction.
  t.join();
  EXPECT_FALSE(other_sees_mine);
  EXPECT_TRUE(other_still_open);
  EXPECT_FALSE(db->get_node_by_key("other").has_value());
  EXPECT_TRUE(db->has_transaction());
  EXPECT_EQ(db->open_transaction_count(), 1u) << "the other thread's transaction ended with the thread";
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->get_node_by_key("main"), mine);
}

TEST(TransactionTest, TxGuardRollsBackOnlyItsOwnTransaction) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  {
    // The guard is given the id of the transaction it protects. Nothing commits here, so leaving
    // the scope must roll the node back.
    TxGuard g(*db, *db->begin());
    ASSERT_TRUE(db->create_node("guarded").has_value());
  }
  EXPECT_FALSE(db->has_transaction());
  EXPECT_FALSE(db->get_node_by_key("guarded").has_value());

  {
    TxGuard g(*db, *db->begin());
    ASSERT_TRUE(db->rollback().has_value());
    // The guard is still armed when the scope ends, but the open transaction has a different id.
    // Rolling back whatever is open would lose "later".
    ASSERT_TRUE(db->begin().has_value());  // another transaction, not the guarded one
    ASSERT_TRUE(db->create_node("later").has_value());
  }
  ASSERT_TRUE(db->has_transaction());
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_TRUE(db->get_node_by_key("later").has_value());

  {
    TxGuard g(*db, *db->begin());
    ASSERT_TRUE(db->create_node("committed").has_value());
    ASSERT_TRUE(g.commit().has_value());
    EXPECT_FALSE(g.armed());
    // Begun inside the guard's scope, so that the destructor runs while a transaction is open and
    // would show if it still acted.
    ASSERT_TRUE(db->begin().has_value());
  }
  EXPECT_TRUE(db->has_transaction()) << "a disarmed guard leaves the next transaction alone";
  ASSERT_TRUE(db->rollback().has_value());

  {
    // A commit that fails disarms too: the thread has no transaction afterwards.
    TxGuard g(*db, *db->begin(false, true));
    // 20 * 4000 is 80,000 bytes of values, more than the WAL can take, so the commit below fails.
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(db->set_node_prop(1, 1, PropertyValue::of_string(std::string(4000, 'y'))).has_value());
    EXPECT_FALSE(g.commit().has_value());
    EXPECT_FALSE(db->has_transaction());
    ASSERT_TRUE(db->begin().has_value());
  }
  EXPECT_TRUE(db->has_transaction());
}

TEST(TransactionTest, LabelDefinitions) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  EXPECT_EQ(*db->define_label("Person"), 1u);
  EXPECT_EQ(*db->define_label("Person"), 1u);
  // Goes straight to the edge type table instead of through a define call on the database, so no
  // definition is logged and the name is gone after the reopen below.
  EXPECT_EQ(*db->etypes().get_or_create("knows"), 1u) << "each kind counts from 1";
  EXPECT_EQ(*db->define_label("City"), 2u);
  ASSERT_TRUE(db->rollback().has_value());
  EXPECT_EQ(db->get_label_id("City"), 2u) << "a rollback does not undo a definition";
  EXPECT_EQ(db->get_label_name(1), "Person");
  ASSERT_TRUE(db->begin().has_value());
  EXPECT_EQ(*db->define_label("Kept"), 3u);
  ASSERT_TRUE(db->commit().has_value());
  test::close_ok(std::move(db));

  test::RawFile f(dir.file());
  size_t definitions = 0;
  for (const auto& r : f.scan()) definitions += r.type == T::DefineLabel;
  // Person, City and Kept make three. The second define of Person found the name already there and
  // added no record.
  EXPECT_EQ(definitions, 3u) << "a known name logs nothing";

  // Definitions are committed on their own, so a name survives its definer's rollback
  // (once known in memory, it must be known after a reopen too).
  db = test::open_ok(dir.file());
  EXPECT_EQ(db->get_label_id("Person"), 1u);
  EXPECT_EQ(db->get_label_id("City"), 2u);
  EXPECT_EQ(db->get_label_id("Kept"), 3u);
  EXPECT_FALSE(db->get_etype_id("knows").has_value());
  // Labels 1 to 3 were replayed, so the next one is 4. A lower value would give a new name an id
  // already in use.
  EXPECT_EQ(db->labels().next_id(), 4u);
}

// An empty key and no key are the same, before and after a reopen.
TEST(TransactionTest, AnEmptyKeyIsNoKey) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t id = *db->create_node("");
  // Run at three stages, because the answer comes from different places: the open transaction's
  // own changes, the committed state, and the state replayed from the file.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(db->node_exists(id));
    EXPECT_FALSE(db->get_node_key(id).has_value());
    EXPECT_FALSE(db->get_node_by_key("").has_value());
  };
  check("pending");
  ASSERT_TRUE(db->commit().has_value());
  check("committed");
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  check("reopened");
}

// Transaction ids come from page 0's counter and grow by one per draw (recovery and the
// MVCC manager tell transactions apart by them). The last id is handed out once; then a
// begin, and a name's definition, are refused instead of wrapping the counter to 0 or
// handing one id to several transactions.
TEST(TransactionTest, TransactionIdsEndWithAnError) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::string exhausted = "Internal error: transaction ids exhausted";
  for (const bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "plain");
    ScratchDir dir;
    SingleFileOpenOptions o = test::small_options();
    o.mvcc = mvcc;
    // Creates the file and closes it, so that there is a valid header to edit while no database
    // has it open.
    test::close_ok(test::open_ok(dir.file(), o));
    {
      test::RawFile f(dir.file());
      // Leaves two ids to draw: begin takes kMax - 2, label "L" commits under kMax - 1, and the
      // counter then stands at kMax, where "M" is refused.
      f.header.next_tx_id = kMax - 2;
      f.write_header();
    }
    auto db = test::open_ok(dir.file(), o);
    EXPECT_EQ(db->begin().value_or(0), kMax - 2);
    ASSERT_TRUE(db->create_node("a").has_value());
    EXPECT_EQ(db->define_label("L").value_or(0), 1u) << "the definition commits with id " << kMax - 1;
    auto label = db->define_label("M");
    EXPECT_EQ(label ? "" : label.error().to_string(), exhausted);
    // The open transaction already has its id, so running out must not stop it from committing.
    ASSERT_TRUE(db->commit().has_value());
    // Two rounds, because a refused begin that still advanced the counter would wrap it to 0 and
    // let the second one through.
    for (int round = 0; round < 2; ++round) {
      auto again = db->begin();
      EXPECT_EQ(again ? std::to_string(*again) : again.error().to_string(), exhausted);
      // Should a begin wrongly succeed, this closes it, so the next round reports on ids again and
      // not on a transaction already in progress.
      if (again) (void)db->rollback();
    }
    test::close_ok(std::move(db));
    // The counter on disk rests at kMax. A wrapped value would let the next open hand out old ids
    // again.
    EXPECT_EQ(test::RawFile(dir.file()).header.next_tx_id, kMax);
    db = test::open_ok(dir.file(), o);
    EXPECT_TRUE(db->get_node_by_key("a").has_value());
    EXPECT_EQ(db->get_label_id("L"), 1u);
    EXPECT_FALSE(db->get_label_id("M").has_value());
    auto reopened = db->begin();
    EXPECT_EQ(reopened ? std::to_string(*reopened) : reopened.error().to_string(), exhausted);
  }
}

}  // namespace
}  // namespace zentoq
