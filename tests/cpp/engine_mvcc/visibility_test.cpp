// Snapshot reads through the engine: a transaction that began before a commit keeps
// seeing the state committed before it began; one that begins afterwards sees the new
// state; a commit that changes nothing leaves no version behind.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

constexpr uint32_t kP = 1;
constexpr uint32_t kQ = 2;
constexpr uint32_t kT = 1;

// Committed before every case: a (key "a", p = 1, label 4) -> b (type 1, q = 10), and c.
struct Graph {
  uint64_t a = 0, b = 0, c = 0;
};

Graph seed(SingleFileDb& db) {
  Graph g;
  EXPECT_TRUE(db.begin().has_value());
  g.a = *db.create_node("a");
  g.b = *db.create_node("b");
  g.c = *db.create_node();
  expect_ok(db.add_edge(g.a, kT, g.b));
  expect_ok(db.set_node_prop(g.a, kP, PropertyValue::of_int(1)));
  expect_ok(db.add_node_label(g.a, 4));
  expect_ok(db.set_edge_prop(g.a, kT, g.b, kQ, PropertyValue::of_int(10)));
  EXPECT_EQ(commit_error(db), "");
  return g;
}

std::string render(const std::optional<PropertyValueMap>& props) {
  if (!props) return "absent";
  std::map<uint32_t, int64_t> sorted;
  for (const auto& [k, v] : *props) sorted[k] = v.as_int() ? *v.as_int() : -999;
  return fmt::format("{}", sorted);
}

std::string render_edges(const std::vector<EdgeEnd>& edges) {
  std::vector<std::string> out;
  for (const EdgeEnd& e : edges) out.push_back(fmt::format("{}:{}", e.etype, e.node));
  return fmt::format("{}", out);
}

// Everything a reader sees of the seeded graph, in one text.
std::string observe(SingleFileDb& db, const Graph& g) {
  std::vector<std::string> list;
  for (const EdgeKey& e : db.list_edges()) list.push_back(fmt::format("{}-{}-{}", e.src, e.etype, e.dst));
  std::sort(list.begin(), list.end());
  return fmt::format(
      "exists={}{}{} key={} bykey={} props={} labels={} out={} in={} edge={} eprops={} nodes={} edges={}",
      db.node_exists(g.a), db.node_exists(g.b), db.node_exists(g.c), db.get_node_key(g.a).value_or("-"),
      db.get_node_by_key("a").value_or(0), render(db.get_node_props(g.a)), db.get_node_labels(g.a),
      render_edges(db.get_out_edges(g.a)), render_edges(db.get_in_edges(g.b)), db.edge_exists(g.a, kT, g.b),
      render(db.get_edge_props(g.a, kT, g.b)), db.node_ids(), list);
}

struct VisibilityCase {
  const char* name;
  std::function<void(SingleFileDb&, const Graph&)> change;
};

const VisibilityCase kCases[] = {
    {"set_property",
     [](SingleFileDb& db, const Graph& g) { expect_ok(db.set_node_prop(g.a, kP, PropertyValue::of_int(2))); }},
    {"delete_property", [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_node_prop(g.a, kP)); }},
    {"add_label", [](SingleFileDb& db, const Graph& g) { expect_ok(db.add_node_label(g.a, 9)); }},
    {"remove_label", [](SingleFileDb& db, const Graph& g) { expect_ok(db.remove_node_label(g.a, 4)); }},
    {"delete_node", [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_node(g.a)); }},
    {"create_node", [](SingleFileDb& db, const Graph&) { EXPECT_TRUE(db.create_node("n").has_value()); }},
    {"add_edge", [](SingleFileDb& db, const Graph& g) { expect_ok(db.add_edge(g.c, kT, g.b)); }},
    {"delete_edge", [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_edge(g.a, kT, g.b)); }},
    {"set_edge_property",
     [](SingleFileDb& db, const Graph& g) {
       expect_ok(db.set_edge_prop(g.a, kT, g.b, kQ, PropertyValue::of_int(11)));
     }},
    {"everything_at_once",
     [](SingleFileDb& db, const Graph& g) {
       expect_ok(db.set_node_prop(g.a, kP, PropertyValue::of_int(3)));
       expect_ok(db.set_edge_prop(g.a, kT, g.b, kQ, PropertyValue::of_int(12)));
       expect_ok(db.remove_node_label(g.a, 4));
       expect_ok(db.add_edge(g.c, kT, g.b));
       expect_ok(db.delete_node(g.b));
     }},
};

// Variants: the seed still in the delta or folded into the snapshot by a checkpoint; and
// a background checkpoint folding the change too while the old reader stays open.
struct Variant {
  const char* name;
  bool seed_in_snapshot;
  bool checkpoint_after_change;
};

void PrintTo(const VisibilityCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class Visibility : public ::testing::TestWithParam<std::tuple<VisibilityCase, Variant>> {};

TEST_P(Visibility, OldReaderKeepsItsView) {
  const auto& [c, variant] = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);
  if (variant.seed_in_snapshot) {
    ASSERT_TRUE(db->checkpoint().has_value());
  }
  Worker old_reader, writer, new_reader;
  const std::string before = old_reader.run([&] {
    EXPECT_TRUE(db->begin().has_value());
    return observe(*db, g);
  });
  writer.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    c.change(*db, g);
    EXPECT_EQ(commit_error(*db), "");
  });
  const std::string after_plain = observe(*db, g);
  EXPECT_NE(before, after_plain) << "the change must be visible to a new reader";
  if (variant.checkpoint_after_change) {
    auto st = db->background_checkpoint();
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    EXPECT_TRUE(db->TEST_has_snapshot());
    EXPECT_EQ(observe(*db, g), after_plain);
  }
  EXPECT_EQ(old_reader.run([&] { return observe(*db, g); }), before);
  EXPECT_EQ(new_reader.run([&] {
    EXPECT_TRUE(db->begin(true).has_value());
    return observe(*db, g);
  }),
            after_plain);
  // Once the old reader is gone and the collector has run, the state reads the same.
  old_reader.run([&] { EXPECT_TRUE(db->rollback().has_value()); });
  new_reader.run([&] { EXPECT_TRUE(db->rollback().has_value()); });
  {
    auto tm = db->mvcc_manager()->tx_manager().lock();
    auto chains = db->mvcc_manager()->chains().lock();
    auto gc = db->mvcc_manager()->gc().lock();
    mvcc::run_pass(tm, chains, gc, platform::unix_time_ms() + 3'600'000);
  }
  EXPECT_EQ(chain_count(*db), 0u);
  EXPECT_EQ(observe(*db, g), after_plain);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Visibility,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Variant{"delta", false, false}, Variant{"snapshot", true, false},
                                         Variant{"folded_meanwhile", true, true})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// A commit whose changes leave the committed state as it was publishes nothing, even with
// a reader open.
TEST(MvccEngine, UnchangedValuesMakeNoVersion) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);
  Worker reader, writer;
  reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  writer.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(g.a, kP, PropertyValue::of_int(1)));
    expect_ok(db->add_node_label(g.a, 4));
    expect_ok(db->remove_node_label(g.b, 4));
    expect_ok(db->delete_node_prop(g.b, kP));
    expect_ok(db->set_edge_prop(g.a, kT, g.b, kQ, PropertyValue::of_int(10)));
    EXPECT_EQ(commit_error(*db), "");
  });
  EXPECT_EQ(chain_count(*db), 0u);
  writer.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(g.a, kP, PropertyValue::of_int(5)));
    EXPECT_EQ(commit_error(*db), "");
  });
  EXPECT_EQ(chain_count(*db), 1u);
}

// A key that has a chain gets a version at every commit, also with no other transaction
// open: otherwise a later reader would take the chain's older version for the current one.
TEST(MvccEngine, ChainsFollowCommitsMadeAlone) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);
  Worker reader, writer;
  auto set = [&](int64_t v) {
    writer.run([&] {
      ASSERT_TRUE(db->begin().has_value());
      expect_ok(db->set_node_prop(g.a, kP, PropertyValue::of_int(v)));
      expect_ok(db->set_edge_prop(g.a, kT, g.b, kQ, PropertyValue::of_int(v)));
      EXPECT_EQ(commit_error(*db), "");
    });
  };
  reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  set(2);
  reader.run([&] { EXPECT_TRUE(db->rollback().has_value()); });
  set(3);
  reader.run([&] {
    EXPECT_TRUE(db->begin(true).has_value());
    EXPECT_EQ(render(db->get_node_props(g.a)), "{1: 3}");
    EXPECT_EQ(render(db->get_edge_props(g.a, kT, g.b)), "{2: 3}");
    EXPECT_TRUE(db->rollback().has_value());
  });
  EXPECT_EQ(render(db->get_node_props(g.a)), "{1: 3}");
}

// Versions published for readers that are gone by now leave the state reading as it
// would without MVCC: an edge removed while a reader was open, then added again, finds
// its old properties, as the layers hold them.
TEST(MvccEngine, ReaddedEdgeReadsAsWithoutMvcc) {
  std::string seen[2];
  for (const bool mvcc : {false, true}) {
    ScratchDir dir;
    SingleFileOpenOptions o = mvcc_options();
    o.mvcc = mvcc;
    auto db = open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    const Graph g = seed(*db);
    Worker reader, writer;
    reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
    writer.run([&] {
      ASSERT_TRUE(db->begin().has_value());
      expect_ok(db->delete_edge(g.a, kT, g.b));
      EXPECT_EQ(commit_error(*db), "");
    });
    EXPECT_EQ(reader.run([&] { return render(db->get_edge_props(g.a, kT, g.b)); }), mvcc ? "{2: 10}" : "absent");
    reader.run([&] { EXPECT_TRUE(db->rollback().has_value()); });
    writer.run([&] {
      ASSERT_TRUE(db->begin().has_value());
      expect_ok(db->add_edge(g.a, kT, g.b));
      EXPECT_EQ(commit_error(*db), "");
    });
    seen[mvcc] = observe(*db, g);
  }
  EXPECT_EQ(seen[1], seen[0]);
}

// A transaction that begins while a commit is between its validation and its merge gets
// a start timestamp at or below that commit's, so it must not see the commit's changes,
// although it was not open when the commit was validated.
TEST(MvccEngine, BeginDuringCommitInFlight) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);

  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  platform::FaultPlan plan;
  plan.on_crash_point = [&](std::string_view name) {
    if (name == commit_crash_points::kBeforeApply) {
      std::unique_lock lk(mu);
      reached = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    return platform::FaultDecision{};
  };
  FaultPlanScope faults(std::move(plan));

  Worker writer, reader;
  std::thread commit_thread([&] {
    writer.run([&] {
      ASSERT_TRUE(db->begin().has_value());
      expect_ok(db->set_node_prop(g.a, kP, PropertyValue::of_int(2)));
      EXPECT_EQ(commit_error(*db), "");
    });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  // Read-only: its begin does no I/O, which the paused commit point would block.
  reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  commit_thread.join();
  EXPECT_EQ(reader.run([&] { return render(db->get_node_props(g.a)); }), "{1: 1}");
  EXPECT_EQ(render(db->get_node_props(g.a)), "{1: 2}");
}

// A commit that fails after its validation leaves the in-flight list before its commit
// lock is released: a commit merged after it is then seen by every transaction that
// begins afterwards, as it would be had the failed commit never been validated.
TEST(MvccEngine, FailedCommitLeavesFlightBeforeTheNextCommit) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);
  // A checkpoint whose zeroing of the old WAL frames fails (small_options(): the WAL area
  // is pages 1..16): the next commit zeroes them before it logs.
  auto in_wal = [](const platform::IoEvent& ev) {
    return ev.op == platform::IoOp::Write && ev.offset >= 4096 && ev.offset < 17 * 4096;
  };
  {
    bool header_written = false, zeroing_failed = false;
    FaultPlanScope faults([&](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      if (!header_written) {
        header_written = ev.op == platform::IoOp::Write && ev.offset == 0;
      } else if (!zeroing_failed && in_wal(ev)) {
        zeroing_failed = true;
        d.action = platform::FaultAction::Fail;
      }
      return d;
    });
    EXPECT_FALSE(db->checkpoint().has_value());
    ASSERT_TRUE(zeroing_failed);
  }

  // An old reader, so that commits publish versions.
  Worker old_reader, failing, next;
  old_reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  failing.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(g.a, kP, PropertyValue::of_int(5)));
  });
  next.run([&] {
    ASSERT_TRUE(db->begin().has_value());
    expect_ok(db->set_node_prop(g.c, kP, PropertyValue::of_int(2)));
  });

  std::mutex mu;
  std::condition_variable cv;
  bool zeroing = true, reached = false, released = false;
  platform::FaultPlan plan;
  plan.on_io = [&](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    std::lock_guard lk(mu);
    if (zeroing && in_wal(ev)) d.action = platform::FaultAction::Fail;
    return d;
  };
  plan.on_crash_point = [&](std::string_view name) {
    platform::FaultDecision d;
    if (name == commit_crash_points::kAfterFailure) {
      d.pause = [&] {
        std::unique_lock lk(mu);
        zeroing = false;
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      };
    }
    return d;
  };
  FaultPlanScope faults(std::move(plan));
  std::thread commit_thread([&] { failing.run([&] { EXPECT_NE(commit_error(*db), ""); }); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  // While the failed commit is on its way out: another commit, then a new transaction.
  next.run([&] { EXPECT_EQ(commit_error(*db), ""); });
  const std::string seen = next.run([&] {
    EXPECT_TRUE(db->begin(true).has_value());
    return render(db->get_node_props(g.c));
  });
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  commit_thread.join();
  EXPECT_EQ(seen, "{1: 2}");
  EXPECT_EQ(old_reader.run([&] { return render(db->get_node_props(g.c)); }), "{}");
  EXPECT_EQ(render(db->get_node_props(g.a)), "{1: 1}");
}

// A read outside any transaction shows a commit whole or not at all, also one that merges
// after the read has fixed its view and before it takes its locks: here the commit
// changes a property that has a chain and one that has none.
TEST(MvccEngine, ReadOutsideTransactionSeesCommitsWhole) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), mvcc_options());
  ASSERT_TRUE(db);
  const Graph g = seed(*db);
  Worker old_reader, writer, reader;
  auto commit_props = [&](std::initializer_list<std::pair<uint32_t, int64_t>> props) {
    writer.run([&] {
      ASSERT_TRUE(db->begin().has_value());
      for (const auto& [key, value] : props) expect_ok(db->set_node_prop(g.a, key, PropertyValue::of_int(value)));
      EXPECT_EQ(commit_error(*db), "");
    });
  };
  // p of a gets a chain (committed while a reader was open; the collector is asleep).
  old_reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
  commit_props({{kP, 2}});
  old_reader.run([&] { EXPECT_TRUE(db->commit().has_value()); });
  ASSERT_GT(chain_count(*db), 0u);

  std::mutex mu;
  std::condition_variable cv;
  bool armed = true, reached = false, released = false;
  platform::FaultPlan plan;
  plan.on_crash_point = [&](std::string_view name) {
    platform::FaultDecision d;
    if (name == read_crash_points::kBeforeLocks && std::exchange(armed, false)) {
      d.pause = [&] {
        std::unique_lock lk(mu);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      };
    }
    return d;
  };
  FaultPlanScope faults(std::move(plan));
  std::string seen;
  std::thread read_thread([&] { seen = reader.run([&] { return render(db->get_node_props(g.a)); }); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  commit_props({{kP, 3}, {kQ, 30}});
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  read_thread.join();
  EXPECT_EQ(seen, "{1: 3, 2: 30}");
}

// Keys a node takes after a reader began, after a (committed) deletion of a: the reader
// still finds by key the nodes it sees, and only those, whatever became of the key since,
// with or without a checkpoint folding it all. Each case takes `key` over in a commit of
// its own and returns the node that holds it now, if any.
struct KeyReuseCase {
  const char* name;
  const char* key;
  std::function<std::optional<uint64_t>(SingleFileDb&, const Graph&)> take_over;
};

TEST(MvccEngine, OldReaderFindsAKeyTakenOverAfterIt) {
  const KeyReuseCase cases[] = {
      {"new_node_deleted_again", "a",
       [](SingleFileDb& db, const Graph&) -> std::optional<uint64_t> {
         const auto again = db.create_node("a");
         EXPECT_TRUE(again.has_value());
         EXPECT_EQ(commit_error(db), "");
         EXPECT_TRUE(db.begin().has_value());
         if (again) expect_ok(db.delete_node(*again));
         return std::nullopt;
       }},
      // c, which the reader sees without a key, is replaced under its id by a node with one.
      {"id_of_a_seen_node_reused", "a",
       [](SingleFileDb& db, const Graph& g) -> std::optional<uint64_t> {
         expect_ok(db.delete_node(g.c));
         EXPECT_EQ(db.create_node_with_id(g.c, "a"), g.c);
         return g.c;
       }},
      {"id_of_a_seen_node_reused_with_a_new_key", "z",
       [](SingleFileDb& db, const Graph& g) -> std::optional<uint64_t> {
         expect_ok(db.delete_node(g.c));
         EXPECT_EQ(db.create_node_with_id(g.c, "z"), g.c);
         return g.c;
       }},
  };
  for (const KeyReuseCase& c : cases) {
    for (const bool checkpoint : {false, true}) {
      SCOPED_TRACE(fmt::format("{} checkpoint={}", c.name, checkpoint));
      ScratchDir dir;
      auto db = open_ok(dir.file(), mvcc_options());
      ASSERT_TRUE(db);
      const Graph g = seed(*db);
      Worker old_reader, writer;
      old_reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
      const std::optional<uint64_t> holder = writer.run([&] {
        EXPECT_TRUE(db->begin().has_value());
        expect_ok(db->delete_node(g.a));
        EXPECT_EQ(commit_error(*db), "");
        EXPECT_TRUE(db->begin().has_value());
        const std::optional<uint64_t> now = c.take_over(*db, g);
        EXPECT_EQ(commit_error(*db), "");
        return now;
      });
      if (checkpoint) {
        ASSERT_TRUE(db->background_checkpoint().has_value());
      }
      EXPECT_EQ(db->get_node_by_key(c.key), holder);
      const std::optional<uint64_t> seen = std::string_view(c.key) == "a" ? std::optional(g.a) : std::nullopt;
      EXPECT_EQ(old_reader.run([&] { return db->get_node_by_key(c.key); }), seen);
      EXPECT_EQ(old_reader.run([&] { return db->get_node_key(g.a); }), "a");
      EXPECT_EQ(old_reader.run([&] { return db->get_node_key(g.c); }), std::nullopt);
    }
  }
}

// Two nodes carry the key "k", the later one (b) having taken it from a, when a reader
// begins; then one of them is deleted. The reader still finds b by the key, wherever the
// two lived (delta or image) and whether or not a checkpoint folds the deletion; a reader
// that begins afterwards finds the one left.
struct KeyHolderCase {
  const char* name;
  bool a_in_image;
  bool b_in_image;
  bool delete_b;
};

TEST(MvccEngine, OldReaderFindsTheKeyHolderItSawWhenOneGoes) {
  const KeyHolderCase cases[] = {
      {"both_in_delta_newer_deleted", false, false, true}, {"both_in_delta_older_deleted", false, false, false},
      {"older_in_image_newer_deleted", true, false, true}, {"older_in_image_older_deleted", true, false, false},
      {"both_in_image_newer_deleted", true, true, true},   {"both_in_image_older_deleted", true, true, false},
  };
  for (const KeyHolderCase& c : cases) {
    for (const bool checkpoint : {false, true}) {
      SCOPED_TRACE(fmt::format("{} checkpoint={}", c.name, checkpoint));
      ScratchDir dir;
      auto db = open_ok(dir.file(), mvcc_options());
      ASSERT_TRUE(db);
      EXPECT_TRUE(db->begin().has_value());
      const auto made_a = db->create_node("k");
      EXPECT_EQ(commit_error(*db), "");
      if (c.a_in_image) {
        ASSERT_TRUE(db->checkpoint().has_value());
      }
      EXPECT_TRUE(db->begin().has_value());
      const auto made_b = db->create_node("k");
      EXPECT_EQ(commit_error(*db), "");
      if (c.b_in_image) {
        ASSERT_TRUE(db->checkpoint().has_value());
      }
      {
        ASSERT_TRUE(made_a.has_value() && made_b.has_value());
      }
      const std::optional<uint64_t> a = *made_a, b = *made_b;
      Worker old_reader;
      EXPECT_EQ(old_reader.run([&] {
        EXPECT_TRUE(db->begin(true).has_value());
        return db->get_node_by_key("k");
      }),
                b);
      EXPECT_TRUE(db->begin().has_value());
      expect_ok(db->delete_node(c.delete_b ? *b : *a));
      EXPECT_EQ(commit_error(*db), "");
      if (checkpoint) {
        ASSERT_TRUE(db->background_checkpoint().has_value());
      }
      EXPECT_EQ(old_reader.run([&] { return db->get_node_by_key("k"); }), b);
      EXPECT_EQ(db->get_node_by_key("k"), c.delete_b ? a : b);
    }
  }
}

// A node deleted while a reader is open: the reader keeps seeing the node as it was when
// it began. Its deletion's merge drops the delta's record of the node and of its edges'
// properties, which held what a commit had taken from what the snapshot holds; and it
// keeps there what the deleting transaction wrote to the node afterwards (writes do not
// ask whether the node exists).
struct DeletedNodeCase {
  const char* name;
  // Committed before the reader begins (after a checkpoint).
  std::function<void(SingleFileDb&, const Graph&)> before;
  // The deleting transaction.
  std::function<void(SingleFileDb&, const Graph&)> deleting;
};

TEST(MvccEngine, OldReaderSeesADeletedNodeAsItWas) {
  const DeletedNodeCase cases[] = {
      {"removed_before_the_reader",
       [](SingleFileDb& db, const Graph& g) {
         expect_ok(db.delete_node_prop(g.a, kP));
         expect_ok(db.remove_node_label(g.a, 4));
       },
       [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_node(g.a)); }},
      {"edge_property_removed_before_the_reader",
       [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_edge_prop(g.a, kT, g.b, kQ)); },
       [](SingleFileDb& db, const Graph& g) { expect_ok(db.delete_node(g.a)); }},
      {"written_after_the_deletion", [](SingleFileDb&, const Graph&) {},
       [](SingleFileDb& db, const Graph& g) {
         expect_ok(db.delete_node(g.a));
         expect_ok(db.set_node_prop(g.a, kQ, PropertyValue::of_int(5)));
         expect_ok(db.add_node_label(g.a, 9));
       }},
  };
  for (const DeletedNodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto db = open_ok(dir.file(), mvcc_options());
    ASSERT_TRUE(db);
    const Graph g = seed(*db);
    ASSERT_TRUE(db->checkpoint().has_value());
    Worker old_reader, writer;
    auto commit = [&](const std::function<void(SingleFileDb&, const Graph&)>& change) {
      writer.run([&] {
        ASSERT_TRUE(db->begin().has_value());
        change(*db, g);
        EXPECT_EQ(commit_error(*db), "");
      });
    };
    auto seen_by_old = [&] {
      return old_reader.run([&] {
        return fmt::format("{} {} {} {} {} {} {} {}", render(db->get_node_props(g.a)), db->get_node_labels(g.a),
                           db->get_node_prop(g.a, kP).has_value(), db->get_node_prop(g.a, kQ).has_value(),
                           db->node_has_label(g.a, 4), db->node_has_label(g.a, 9),
                           render(db->get_edge_props(g.a, kT, g.b)), db->get_edge_prop(g.a, kT, g.b, kQ).has_value());
      });
    };
    commit(c.before);
    old_reader.run([&] { EXPECT_TRUE(db->begin(true).has_value()); });
    const std::string before = seen_by_old();
    commit(c.deleting);
    EXPECT_FALSE(db->node_exists(g.a));
    EXPECT_EQ(seen_by_old(), before);
  }
}

}  // namespace
}  // namespace zentoq::test
