// The replica's reseed and bootstrap: the copy of every kind of graph data, the diff
// against a replica that differs, the failures and their recording, and the source file
// left untouched.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/single_file/checkpoint/crash_points.h"
#include "platform/fault.h"
#include "replica_fixture.h"

using namespace zentoq;
using namespace zentoq::test;

namespace {

PropertyValue pv(auto v) {
  PropertyValue p;
  p.v = v;
  return p;
}

std::string value_text(const PropertyValue& v) {
  switch (v.tag()) {
    case PropTag::Null:
      return "null";
    case PropTag::Bool:
      return *v.as_bool() ? "true" : "false";
    case PropTag::Int:
      return std::to_string(*v.as_int());
    case PropTag::Float:
      return fmt::format("{}", *v.as_float());
    case PropTag::String:
      return "'" + *v.as_string() + "'";
    case PropTag::Vector:
      return fmt::format("{}", fmt::join(*v.as_vector(), ","));
  }
  return "?";
}

std::string props_text(const std::optional<PropertyValueMap>& m) {
  std::map<uint32_t, std::string> sorted;
  if (m) {
    for (const auto& [k, v] : *m) sorted[k] = value_text(v);
  }
  std::string out;
  for (const auto& [k, v] : sorted) out += fmt::format("{}={};", k, v);
  return out;
}

// Everything a reseed copies, by ids.
std::string dump(const SingleFileDb& db, std::initializer_list<uint32_t> vector_keys = {7}) {
  std::string out;
  for (uint64_t id : db.list_nodes()) {
    out += fmt::format("n{} key={} labels={} props={}", id, db.get_node_key(id).value_or("-"),
                       fmt::join(db.get_node_labels(id), ","), props_text(db.get_node_props(id)));
    for (uint32_t k : vector_keys) {
      if (auto v = db.get_node_vector(id, k); v && *v) out += fmt::format(" v{}={}", k, fmt::join(**v, ","));
    }
    out += "\n";
  }
  std::vector<EdgeKey> edges = db.list_edges();
  std::sort(edges.begin(), edges.end());
  for (const EdgeKey& e : edges) {
    out += fmt::format("e{}-{}-{} {}\n", e.src, e.etype, e.dst, props_text(db.get_edge_props(e.src, e.etype, e.dst)));
  }
  return out;
}

class Reseed : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_unique<Source>(dir);
    source->append(Batch());
    source->append(Batch());
  }
  void TearDown() override {
    if (db) close_ok(std::move(db));
  }
  // Writes the source's graph: every value type, labels, vectors, edges and their props.
  void fill_source(SingleFileOpenOptions o = plain_options()) {
    auto src = open_ok(source->path, o);
    ASSERT_TRUE(src);
    write_tx(*src, [&] {
      ASSERT_TRUE(src->create_node_with_id(1, "one"));
      ASSERT_TRUE(src->create_node_with_id(2, std::nullopt));
      ASSERT_TRUE(src->create_node_with_id(5, "five"));
      must(src->set_node_prop(1, 1, pv(std::monostate{})));
      must(src->set_node_prop(1, 2, pv(true)));
      must(src->set_node_prop(1, 3, pv(int64_t{-4})));
      must(src->set_node_prop(2, 4, pv(2.5)));
      must(src->set_node_prop(2, 5, pv(std::string("text"))));
      must(src->set_node_prop(5, 6, pv(std::vector<float>{1.5f, 2.5f})));
      must(src->add_node_label(1, 3));
      must(src->add_node_label(5, 4));
      must(src->set_node_vector(1, 7, std::vector<float>{1.0f, 0.0f}));
      must(src->set_node_vector(5, 7, std::vector<float>{0.0f, 1.0f}));
      must(src->add_edge(1, 2, 5));
      must(src->add_edge(5, 3, 1));
      must(src->set_edge_prop(1, 2, 5, 8, pv(int64_t{9})));
    });
    close_ok(std::move(src));
  }
  void open_replica(SingleFileOpenOptions o) { db = open_ok(dir.file("r.zentoq"), std::move(o)); }
  void open_replica() { open_replica(replica_options(source->path)); }
  // A source of `n` keyed nodes and a replica whose WAL is `wal_size` bytes.
  void keyed_nodes_and_replica_wal(uint64_t n, uint64_t wal_size) {
    auto src = open_ok(source->path, plain_options());
    write_tx(*src, [&] {
      for (uint64_t i = 1; i <= n; ++i) ASSERT_TRUE(src->create_node_with_id(i, fmt::format("node-{}", i)));
    });
    close_ok(std::move(src));
    SingleFileOpenOptions o = replica_options(source->path);
    o.wal_size = wal_size;
    open_replica(std::move(o));
  }
  std::string source_dump() {
    auto src = open_ok(source->path, plain_options());
    std::string d = dump(*src);
    close_ok(std::move(src));
    return d;
  }

  ScratchDir dir;
  std::unique_ptr<Source> source;
  std::unique_ptr<SingleFileDb> db;
};

}  // namespace

TEST_F(Reseed, EmptyReplicaGetsEverythingWithTheSameIds) {
  fill_source();
  const std::string want = source_dump();
  const std::string bytes = slurp(source->path);
  open_replica();
  auto st = db->replica_reseed_from_source();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(dump(*db), want);
  EXPECT_EQ(cursor_of(*db), at(1, 2));
  EXPECT_EQ(slurp(source->path), bytes) << "the source file is never written";
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.zentoq.replication/reseed-source.copy")));
  close_ok(std::move(db));
  open_replica();
  EXPECT_EQ(dump(*db), want);
}

// The private copy of the source holds its whole graph: it is readable by its owner only,
// whatever the umask and the source's mode, also where an earlier attempt left a copy.
TEST_F(Reseed, ThePrivateCopyIsReadableByItsOwnerOnly) {
  fill_source();
  ASSERT_EQ(::chmod(source->path.c_str(), 0600), 0);
  open_replica();
  const std::string copy = dir.file("r.zentoq.replication/reseed-source.copy");
  spit(copy, "left by a crash");
  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  const mode_t old_mask = ::umask(022);
  int seen_mode = -1;
  Status st;
  {
    platform::FaultPlan plan;
    plan.on_crash_point = [&](std::string_view name) {
      platform::FaultDecision d;
      if (name == "replica.reseed.after_local_commit") {
        d.pause = [&] {
          struct stat info;
          if (::stat(copy.c_str(), &info) == 0) seen_mode = static_cast<int>(info.st_mode & 07777);
        };
      }
      return d;
    };
    platform::ScopedFaultPlan scoped(std::move(plan));
    st = db->replica_reseed_from_source();
  }
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(seen_mode, 0600);
  EXPECT_EQ(db->get_node_key(1), "one");
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(Reseed, EqualReplicaWritesNoGraphRecordsAndClearsTheError) {
  fill_source();
  open_replica();
  ASSERT_TRUE(db->replica_reseed_from_source());
  ASSERT_TRUE(db->replica_replication()->record_error("old", true));
  // What a transaction that records the position alone costs in the WAL.
  uint64_t before = db->stats().wal_bytes;
  write_tx(*db, [&] { must(db->record_replica_position(*db->replica_applied_position())); });
  const uint64_t empty_tx = db->stats().wal_bytes - before;
  before = db->stats().wal_bytes;
  ASSERT_TRUE(db->replica_reseed_from_source());
  EXPECT_EQ(db->stats().wal_bytes - before, empty_tx);
  EXPECT_TRUE(cursor_of(*db).clean());
  EXPECT_EQ(dump(*db), source_dump());
}

TEST_F(Reseed, ExtraLocalDataIsRemovedAndOtherKeysRecreated) {
  fill_source();
  open_replica();
  write_tx(*db, [&] {
    ASSERT_TRUE(db->create_node_with_id(1, "other"));
    ASSERT_TRUE(db->create_node_with_id(2, std::nullopt));
    ASSERT_TRUE(db->create_node_with_id(9, "extra"));
    must(db->set_node_prop(2, 44, pv(int64_t{1})));
    must(db->add_node_label(2, 9));
    must(db->set_node_vector(2, 7, std::vector<float>{1.0f, 0.0f}));
    must(db->add_edge(2, 9, 1));
    must(db->set_edge_prop(2, 9, 1, 1, pv(int64_t{1})));
  });
  ASSERT_TRUE(db->replica_reseed_from_source());
  const std::string want = source_dump();
  EXPECT_EQ(dump(*db), want);
  close_ok(std::move(db));
  open_replica();
  EXPECT_EQ(dump(*db), want);
  EXPECT_EQ(db->get_node_key(1), "one");
}

// Values are compared by their bits: a NaN equal to the replica's bit for bit is left
// alone, while -0.0 over 0.0 (equal by IEEE comparison) is written.
TEST_F(Reseed, FloatsAreComparedByTheirBits) {
  auto src = open_ok(source->path, plain_options());
  write_tx(*src, [&] {
    ASSERT_TRUE(src->create_node_with_id(1, std::nullopt));
    must(src->set_node_prop(1, 1, pv(std::numeric_limits<double>::quiet_NaN())));
  });
  close_ok(std::move(src));
  open_replica();
  ASSERT_TRUE(db->replica_reseed_from_source());
  uint64_t before = db->stats().wal_bytes;
  write_tx(*db, [&] { must(db->record_replica_position(*db->replica_applied_position())); });
  const uint64_t empty_tx = db->stats().wal_bytes - before;
  before = db->stats().wal_bytes;
  ASSERT_TRUE(db->replica_reseed_from_source());
  EXPECT_EQ(db->stats().wal_bytes - before, empty_tx);

  src = open_ok(source->path, plain_options());
  write_tx(*src, [&] {
    must(src->set_node_prop(1, 1, pv(0.0)));
    must(src->set_node_vector(1, 7, std::vector<float>{0.0f, 1.0f}));
  });
  close_ok(std::move(src));
  ASSERT_TRUE(db->replica_reseed_from_source());
  src = open_ok(source->path, plain_options());
  write_tx(*src, [&] {
    must(src->set_node_prop(1, 1, pv(-0.0)));
    must(src->set_node_vector(1, 7, std::vector<float>{-0.0f, 1.0f}));
  });
  close_ok(std::move(src));
  ASSERT_TRUE(db->replica_reseed_from_source());
  EXPECT_TRUE(std::signbit(*db->get_node_prop(1, 1)->as_float()));
  auto v = db->get_node_vector(1, 7);
  ASSERT_TRUE(v && *v);
  EXPECT_TRUE(std::signbit((**v)[0]));
}

TEST_F(Reseed, MissingSourceFileOrManifestFailsAtOnceAndRecordsNothing) {
  open_replica();
  ASSERT_TRUE(db->replica_replication()->record_error("before", false));
  std::filesystem::remove(source->manifest());
  auto t0 = std::chrono::steady_clock::now();
  auto st = db->replica_reseed_from_source();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbErrorKind::Io);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(cursor_of(*db).last_error, "before");
  std::filesystem::remove(source->path);
  st = db->replica_reseed_from_source();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Invalid database path: Database does not exist at " + source->path);
  EXPECT_EQ(cursor_of(*db).last_error, "before");
}

// A cursor past everything the source's log holds (an edited cursor file, frames the log
// lost) counts positions the log will reuse: the reseed, whose copy makes the graph the
// source's, sets it back to the source's position, and catch-up goes on from there.
TEST_F(Reseed, CursorAheadIsSetBackToTheSourcePosition) {
  fill_source();
  open_replica();
  ASSERT_TRUE(db->replica_replication()->advance_cursor(1, 100));
  auto st = db->replica_reseed_from_source();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(cursor_of(*db).applied_epoch, 1u);
  EXPECT_EQ(cursor_of(*db).applied_log_index, 2u);
  EXPECT_TRUE(cursor_of(*db).clean());
  EXPECT_EQ(dump(*db), source_dump());
}

TEST_F(Reseed, CopyLargerThanTheWalFailsRecordedAndFitsALargerWal) {
  keyed_nodes_and_replica_wal(2000, 64 * 1024);
  auto st = db->replica_reseed_from_source();
  ASSERT_FALSE(st);
  // The copy's one transaction alone outgrows the region: the text says so.
  EXPECT_EQ(st.error().kind(), DbErrorKind::WalBufferFull);
  EXPECT_TRUE(st.error().to_string().starts_with("Transaction needs at least ")) << st.error().to_string();
  EXPECT_EQ(cursor_of(*db).last_error, st.error().to_string());
  EXPECT_TRUE(db->list_nodes().empty());
  close_ok(std::move(db));
  std::filesystem::remove(dir.file("r.zentoq"));
  SingleFileOpenOptions large = replica_options(source->path);
  large.wal_size = 1024 * 1024;
  open_replica(large);
  ASSERT_TRUE(db->replica_reseed_from_source());
  EXPECT_EQ(db->list_nodes().size(), 2000u);
}

// A copy that fits the WAL's region is not refused because earlier commits still fill
// the WAL: nothing but a checkpoint empties it, and a failed reseed commits nothing, so
// every later attempt would fail the same way.
TEST_F(Reseed, CopyThatFitsTheRegionIsNotRefusedForEarlierRecords) {
  keyed_nodes_and_replica_wal(300, 64 * 1024);
  // A local write that takes most of the region (the reseed then removes it).
  write_tx(*db, [&] {
    ASSERT_TRUE(db->create_node_with_id(1000, "local"));
    must(db->set_node_prop(1000, 1, pv(std::string(38 * 1024, 'x'))));
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto st = db->replica_reseed_from_source();
    ASSERT_TRUE(st) << "attempt " << attempt << ": " << st.error().to_string();
  }
  EXPECT_EQ(db->list_nodes().size(), 300u);
  EXPECT_FALSE(db->node_exists(1000));
  EXPECT_EQ(cursor_of(*db), at(1, 2));
}

// A source made with another page size and WAL size is copied all the same.
TEST_F(Reseed, SourceOfAnotherLayout) {
  std::filesystem::remove(source->path);
  SingleFileOpenOptions o = plain_options();
  o.page_size = 8192;
  o.wal_size = 1024 * 1024;
  fill_source(o);
  open_replica();
  ASSERT_TRUE(db->replica_reseed_from_source());
  auto src = open_ok(source->path, o);
  EXPECT_EQ(dump(*db), dump(*src));
  close_ok(std::move(src));
}

// The primary's head moves whenever the replica starts reading the source file, so every
// attempt sees the source move (deterministically, whatever the machine's load).
TEST(ReseedBusy, SourceThatKeepsCommittingGivesUpAfterTwentyAttempts) {
  ScratchDir mem(true);
  Source source(mem);
  auto db = open_ok(mem.file("r.zentoq"), replica_options(source.path));
  ASSERT_TRUE(db);
  int appends = 0;
  Status st;
  auto manifest = replication::ReplicationManifest::load(source.manifest());
  ASSERT_TRUE(manifest);
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The head moves by a write of manifest.json that does not pass through the seam
    // (whose lock the callback holds).
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Read && ev.offset == 0 && ev.path == source.path) {
        ++manifest->head_log_index;
        spit(source.manifest(), manifest->envelope_bytes());
        ++appends;
      }
      return platform::FaultDecision{};
    });
    st = db->replica_reseed_from_source();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_GE(appends, 40);
  EXPECT_TRUE(st.error().text().starts_with("source primary did not quiesce for snapshot bootstrap"))
      << st.error().to_string();
  // The sleeps between the twenty attempts: 10, 20, 40, 80, 160, then 320 ms.
  EXPECT_GE(took, std::chrono::milliseconds(4790));
  EXPECT_EQ(cursor_of(*db).last_error, st.error().to_string());
  EXPECT_FALSE(cursor_of(*db).needs_reseed);
  EXPECT_TRUE(db->list_nodes().empty());
  close_ok(std::move(db));
}

TEST_F(Reseed, NoReplicaRole) {
  auto plain = open_ok(dir.file("p.zentoq"), plain_options());
  auto st = plain->replica_reseed_from_source();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Invalid replication state: database is not opened in replica role");
  close_ok(std::move(plain));
}

// A source whose header shows a background checkpoint that never finished (its writer
// died after switching WAL regions) is copied, and its file stays byte for byte as it was.
TEST_F(Reseed, SourceWithAnInterruptedBackgroundCheckpointIsLeftUnchanged) {
  fill_source();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto src = SingleFileDb::open(source->path, plain_options());
    if (!src) ::_exit(2);
    auto tx = (*src)->begin(false, false);
    if (!tx || !(*src)->create_node_with_id(40, "late") || !(*src)->commit()) ::_exit(3);
    platform::FaultPlan plan;
    plan.on_crash_point = [](std::string_view name) {
      platform::FaultDecision d;
      if (name == checkpoint_crash_points::kAfterSwitchSync) d.action = platform::FaultAction::Crash;
      return d;
    };
    platform::install_fault_plan(std::move(plan));
    (void)(*src)->background_checkpoint();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 137) << "the child stops inside the checkpoint";
  const std::string bytes = slurp(source->path);
  open_replica();
  auto st = db->replica_reseed_from_source();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(slurp(source->path), bytes);
  EXPECT_EQ(db->get_node_key(40), "late");
  EXPECT_EQ(db->get_node_key(1), "one");
}
