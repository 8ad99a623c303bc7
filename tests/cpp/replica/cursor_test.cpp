// Replica open (the refusal table, the sidecar and cursor defaults), the cursor file and
// the four state changes.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "platform/fault.h"
#include "replica_fixture.h"
#include "replication/progress.h"

using namespace zentoq;
using namespace zentoq::test;
using replication::ReplicaCursorState;
using replication::ReplicaReplication;

namespace {

// One row of the table. The set function receives the three paths already filled with valid values
// and spoils what its case needs; want builds the expected text afterwards, because the messages
// quote paths inside a directory that exists just for that run.
struct Refusal {
  const char* name;
  // (replica db, source db, source sidecar) from the scratch directory.
  std::function<void(const ScratchDir&, std::string&, std::optional<std::string>&, std::optional<std::string>&)> set;
  std::string (*want)(const ScratchDir&);
};

// Gives the path and creates nothing; a test that needs the source to exist writes the file
// itself.
std::string source_of(const ScratchDir& d) { return d.file("source.zentoq"); }

}  // namespace

TEST(ReplicaOpen, RefusalTable) {
  const std::vector<Refusal> cases = {
      {"no source", [](auto&, auto&, auto& src, auto&) { src.reset(); },
       [](const ScratchDir&) { return std::string("replica source db path is not configured"); }},
      {"missing source", [](auto& d, auto&, auto& src, auto&) { src = d.file("nope.zentoq"); },
       [](const ScratchDir& d) { return "replica source db path does not exist: " + d.file("nope.zentoq"); }},
      {"directory", [](auto& d, auto&, auto& src, auto&) { src = d.path().string(); },
       [](const ScratchDir& d) { return "replica source db path must be a file: " + d.path().string(); }},
      {"own file via link",
       [](auto& d, auto& db, auto& src, auto&) {
         // The replica path becomes the source file and the source a link to it. The two strings
         // differ, so the refusal depends on comparing what the paths resolve to.
         db = source_of(d);
         std::filesystem::create_symlink(source_of(d), d.file("link.zentoq"));
         src = d.file("link.zentoq");
       },
       [](const ScratchDir&) { return std::string("replica source db path must differ from replica db path"); }},
      {"own file via relative spelling",
       [](auto& d, auto& db, auto& src, auto&) {
         // Here the same file is spelled relative to the working directory, so again a plain
         // string comparison would miss the match.
         db = source_of(d);
         src = std::filesystem::relative(source_of(d)).string();
       },
       [](const ScratchDir&) { return std::string("replica source db path must differ from replica db path"); }},
      {"source sidecar is a file",
       [](auto& d, auto&, auto&, auto& side) {
         // The source sidecar may be absent, but something that exists there and is not a
         // directory is refused.
         spit(d.file("side.file"), "x");
         side = d.file("side.file");
       },
       [](const ScratchDir& d) { return "replica source sidecar path must be a directory: " + d.file("side.file"); }},
      {"source sidecar is the local sidecar", [](auto& d, auto& db, auto&, auto& side) { side = db + ".replication"; },
       [](const ScratchDir&) {
         return std::string("replica source sidecar path must differ from local sidecar path");
       }},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the links and files of one row out of the next.
    ScratchDir dir;
    // The content is no database. The expected texts concern paths alone, so the file just has to
    // exist.
    spit(source_of(dir), "not opened");
    std::string db = dir.file("replica.zentoq");
    std::optional<std::string> src = source_of(dir);
    std::optional<std::string> side;
    c.set(dir, db, src, side);
    SingleFileOpenOptions o = replica_options("");
    // Assigned as an optional, so that the "no source" row can pass no path at all.
    o.replication_source_db_path = src;
    o.replication_source_sidecar_path = side;
    // Taken after set has run: in the two "own file" rows the replica path is the source, which
    // exists already. The check below therefore asks for unchanged existence, not for absence.
    const bool existed = std::filesystem::exists(db);
    auto opened = SingleFileDb::open(db, o);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), DbErrorKind::InvalidReplicationState) << c.name;
    EXPECT_EQ(opened.error().text(), c.want(dir)) << c.name;
    EXPECT_EQ(std::filesystem::exists(db), existed) << c.name << ": a refused open creates no file";
  }
}

// The open creates the replica's own sidecar directory but neither the source's sidecar nor a
// cursor file; the status still reports the default source sidecar path, the source path plus
// ".replication".
TEST(ReplicaOpen, MissingSourceSidecarIsAcceptedAndNotCreated) {
  ScratchDir dir;
  spit(source_of(dir), "");
  auto db = open_ok(dir.file("r.zentoq"), replica_options(source_of(dir)));
  ASSERT_TRUE(db);
  EXPECT_FALSE(std::filesystem::exists(source_of(dir) + ".replication"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("r.zentoq.replication")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.zentoq.replication/replica-cursor.json")));
  auto s = db->replica_replication_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source_sidecar_path, source_of(dir) + ".replication");
  // The replica id is the canonical path of the local sidecar directory. It is also the key under
  // which the replica's progress is looked up in the source sidecar.
  EXPECT_EQ(db->replica_replication()->replica_id(),
            std::filesystem::canonical(dir.file("r.zentoq.replication")).string());
}

// A missing key takes its default and an unknown key is passed over, whatever value it holds. The
// array form is positional: [2, 9, "e"] gives epoch 2, index 9 and error "e", and the fields after
// those keep their defaults.
TEST(ReplicaCursor, DecodeForms) {
  struct Case {
    const char* text;
    ReplicaCursorState want;
  };
  ReplicaCursorState three;
  three.applied_epoch = 3;
  ReplicaCursorState arr;
  arr.applied_epoch = 2;
  arr.applied_log_index = 9;
  arr.last_error = "e";
  const Case cases[] = {
      {R"({"applied_epoch":3})", three},
      {R"({"applied_epoch":3,"other":[1,{"x":null}]})", three},
      {R"( [2, 9, "e"] )", arr},
      {R"({})", ReplicaCursorState{}},
  };
  for (const auto& c : cases) {
    auto s = ReplicaCursorState::decode(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.want) << c.text;
  }
  ReplicaCursorState full;
  full.applied_epoch = 1;
  // The quote inside the error has to be escaped by encode and restored by decode for the round
  // trip to hold.
  full.last_error = "q\"x";
  full.needs_reseed = true;
  full.transient_missing_attempts = 4;
  EXPECT_EQ(ReplicaCursorState::decode(full.encode()), full);
  // Pins the exact bytes: defaults are written out rather than omitted, an absent error becomes
  // null, and the key order is fixed.
  EXPECT_EQ(ReplicaCursorState{}.encode(),
            R"({"applied_epoch":0,"applied_log_index":0,"last_error":null,"needs_reseed":false,)"
            R"("transient_missing_attempts":0,"transient_missing_epoch":0,"transient_missing_log_index":0})");
}

// A repeated key, an empty file and text cut off in the middle of a key each fail the open.
// Falling back to a default cursor would hide that the recorded position was lost, so the error is
// returned and the file's bytes stay as they were.
TEST(ReplicaCursor, DamagedFileFailsTheOpenAndIsLeftAsItWas) {
  for (const std::string& text : {std::string(R"({"applied_epoch":1,"applied_epoch":2})"), std::string(""),
                                  std::string(R"({"applied_epoch":1,"appl)")}) {
    ScratchDir dir;
    spit(source_of(dir), "");
    std::filesystem::create_directories(dir.file("r.zentoq.replication"));
    const std::string cursor = dir.file("r.zentoq.replication/replica-cursor.json");
    spit(cursor, text);
    auto db = SingleFileDb::open(dir.file("r.zentoq"), replica_options(source_of(dir)));
    ASSERT_FALSE(db) << text;
    EXPECT_EQ(db.error().kind(), DbErrorKind::Serialization);
    EXPECT_TRUE(db.error().text().starts_with("decode replica cursor state failed: ")) << db.error().text();
    EXPECT_EQ(slurp(cursor), text);
  }
}

// Drives ReplicaReplication directly, without opening a database, so that each state change can be
// checked both in memory through cursor() and in the stored file through on_disk().
class ReplicaState : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(source_of(dir), "");
    auto r = ReplicaReplication::open(dir.file("r.zentoq"), std::nullopt, source_of(dir), std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    rep = *r;
  }
  std::string cursor_file() const { return dir.file("r.zentoq.replication/replica-cursor.json"); }
  // Dereferences the decoded result unchecked, so a test may call it only once a state change has
  // stored a cursor file.
  ReplicaCursorState on_disk() const { return *ReplicaCursorState::decode(slurp(cursor_file())); }

  ScratchDir dir;
  std::shared_ptr<ReplicaReplication> rep;
};

TEST_F(ReplicaState, AdvanceCursor) {
  // Puts an error on record first, so that the advance starts from a state that is not clean.
  ASSERT_TRUE(rep->record_error("boom", false));
  ASSERT_TRUE(rep->advance_cursor(1, 5));
  EXPECT_EQ(on_disk(), at(1, 5));
  auto progress = replication::ReplicaProgressEnvelope::load(source_of(dir) + ".replication");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at(rep->replica_id()), (replication::ReplicaProgress{1, 5}));
  ASSERT_TRUE(rep->record_error("x", false));
  EXPECT_TRUE(rep->advance_cursor(1, 5)) << "an equal cursor is accepted and clears the error";
  EXPECT_TRUE(rep->cursor().clean());
  // Positions compare by epoch first and by index within an epoch: 1:4 is behind 1:5 and refused,
  // while 2:0 below is ahead of it although its index is smaller.
  auto back = rep->advance_cursor(1, 4);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "attempted to move replica cursor backwards: 1:5 -> 1:4");
  EXPECT_TRUE(rep->advance_cursor(2, 0)) << "any index of a higher epoch";
  EXPECT_EQ(on_disk(), at(2, 0));
}

TEST_F(ReplicaState, MissesCountToEightThenDemandReseed) {
  for (uint32_t n = 1; n <= 7; ++n) {
    DbError e = rep->record_missing_frames(1, 4, "gap");
    EXPECT_EQ(e.text(), fmt::format("replica missing frames after 1:4 (gap); transient retry {}/8", n));
    EXPECT_EQ(on_disk().transient_missing_attempts, n);
    if (n == 3) {
      // Another position starts the count again.
      EXPECT_EQ(rep->record_missing_frames(1, 5, "other").text(),
                "replica missing frames after 1:5 (other); transient retry 1/8");
      // The miss at 1:5 has replaced the count for 1:4, so returning to 1:4 starts at 1 as well.
      // Three misses bring it back to 3, and the outer loop goes on with 4/8 at n = 4.
      for (uint32_t k = 1; k <= 3; ++k) (void)rep->record_missing_frames(1, 4, "gap");
      EXPECT_EQ(on_disk().transient_missing_attempts, 3u);
    }
  }
  // The eighth miss in a row at 1:4. Instead of "8/8" the call demands a reseed, and the count
  // goes back to 0 because needs_reseed now carries the outcome.
  DbError e = rep->record_missing_frames(1, 4, "gap");
  EXPECT_EQ(e.to_string(), "Invalid replication state: replica needs reseed: gap");
  const ReplicaCursorState s = on_disk();
  EXPECT_TRUE(s.needs_reseed);
  EXPECT_EQ(s.transient_missing_attempts, 0u);
  EXPECT_EQ(s.last_error, "replica needs reseed: gap");
}

TEST_F(ReplicaState, ClearOfACleanStateWritesNothing) {
  ASSERT_TRUE(rep->advance_cursor(1, 1));
  struct stat before{};
  ASSERT_EQ(::stat(cursor_file().c_str(), &before), 0);
  ASSERT_TRUE(rep->clear_error_state());
  struct stat after{};
  ASSERT_EQ(::stat(cursor_file().c_str(), &after), 0);
  // The cursor is written to a temporary file that takes the place of the old one, so a store
  // would show as a new inode; the times would also reveal a write in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(ReplicaState, FailedStoreLeavesFileAndMemory) {
  ASSERT_TRUE(rep->advance_cursor(1, 2));
  const std::string before = slurp(cursor_file());
  // A copy of the state in memory, to compare after the failed calls.
  const ReplicaCursorState mem = rep->cursor();
  {
    platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      // Matching a part of the name catches the temporary file as well as the final one, and no
      // operation is singled out, so whichever step of the store comes first fails.
      if (std::string_view(ev.path).find("replica-cursor.json") != std::string_view::npos) {
        d.action = platform::FaultAction::Fail;
      }
      return d;
    });
    EXPECT_FALSE(rep->advance_cursor(1, 3));
    EXPECT_FALSE(rep->record_error("x", true));
    // This call returns an error even when it succeeds in counting. The kind tells the cases
    // apart: Io means the store failed and the miss was not counted.
    DbError e = rep->record_missing_frames(1, 3, "gap");
    EXPECT_EQ(e.kind(), DbErrorKind::Io);
  }
  EXPECT_EQ(slurp(cursor_file()), before);
  // Memory may change only after the file has been stored; otherwise the running replica would be
  // ahead of what a reopen finds.
  EXPECT_EQ(rep->cursor(), mem);
}

TEST_F(ReplicaState, FailedProgressReportLeavesTheCursorAdvanced) {
  // The source sidecar cannot be created: a file stands where its parent would be.
  ScratchDir other;
  spit(other.file("s"), "");
  auto r = ReplicaReplication::open(other.file("r"), std::nullopt, other.file("s"), other.file("blocked/side"));
  ASSERT_TRUE(r);
  // Written after the open, which accepts a source sidecar that does not exist yet. From here on
  // the directory "blocked/side" cannot be created, so the progress report fails.
  spit(other.file("blocked"), "a file");
  auto st = (*r)->advance_cursor(1, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbErrorKind::Io);
  // The cursor is stored before progress is reported, so the error concerns the report alone and
  // the advance to 1:7 stands. A caller must not take the failure to mean that the cursor did not
  // move.
  EXPECT_EQ((*r)->cursor(), at(1, 7));
}

// Only a reseed, which sets the cursor where its copy of the graph stands, ends a reseed
// demand: no other change of the state takes it back, whatever it writes.
TEST_F(ReplicaState, AReseedDemandStaysUntilTheReseed) {
  const std::vector<std::pair<const char*, std::function<void(ReplicaReplication&)>>> changes = {
      {"advance", [](ReplicaReplication& r) { EXPECT_TRUE(r.advance_cursor(1, 9)); }},
      {"clear", [](ReplicaReplication& r) { EXPECT_TRUE(r.clear_error_state()); }},
      {"error without reseed", [](ReplicaReplication& r) { EXPECT_TRUE(r.record_error("later", false)); }},
      {"miss", [](ReplicaReplication& r) { (void)r.record_missing_frames(1, 9, "gap"); }},
      {"database behind",
       [](ReplicaReplication& r) { EXPECT_TRUE(r.match_database(record::ReplicaPosition{1, 9, ""})); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // The reseat also ends the demand left by the previous change, so each one is tested against a
    // demand made just before it.
    ASSERT_TRUE(rep->reseat_cursor(1, 4, ""));
    ASSERT_TRUE(rep->record_error("replica needs reseed: test", true));
    change(*rep);
    EXPECT_TRUE(rep->cursor().needs_reseed);
    EXPECT_TRUE(on_disk().needs_reseed);
  }
  // Moves the cursor back from at least 1:4 to 1:2, which advance_cursor would refuse: a reseat
  // takes the position as given.
  ASSERT_TRUE(rep->reseat_cursor(1, 2, ""));
  EXPECT_TRUE(rep->cursor().clean());
  EXPECT_EQ(on_disk(), at(1, 2));
}

// The cursor against the position the database has committed.
TEST_F(ReplicaState, CursorFollowsTheDatabase) {
  // Each case starts with the cursor at 1:5 of one log; held is what the database reports, and
  // want_index is the cursor's index afterwards.
  struct Case {
    const char* name;
    record::ReplicaPosition held;
    uint64_t want_index;
    bool reseed;
  };
  const std::string log = "0123456789abcdef0123456789abcd7f";
  // The log is compared before the position: 1:9 of another log demands a reseed, while 1:8 of the
  // same log moves the cursor up. Within one log the epoch decides first, so 2:1 is ahead of 1:5
  // and 0:9 is behind it. A demand leaves the index at 5.
  const Case cases[] = {
      {"equal", {1, 5, log}, 5, false},
      {"database ahead: the cursor moves up", {1, 8, log}, 8, false},
      {"database in a later epoch", {2, 1, log}, 1, false},
      {"cursor ahead", {1, 3, log}, 5, true},
      {"cursor in a later epoch", {0, 9, log}, 5, true},
      {"another log", {1, 5, "ffffffffffffffffffffffffffffff00"}, 5, true},
      {"another log, database ahead", {1, 9, "ffffffffffffffffffffffffffffff00"}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rep->reseat_cursor(1, 5, log));
    // Succeeds even when the two do not agree; the demand for a reseed is found in the state, not
    // in the result.
    ASSERT_TRUE(rep->match_database(c.held));
    const ReplicaCursorState s = on_disk();
    EXPECT_EQ(s, rep->cursor());
    EXPECT_EQ(s.applied_log_index, c.want_index);
    EXPECT_EQ(s.needs_reseed, c.reseed);
    if (c.reseed) {
      EXPECT_TRUE(s.last_error->starts_with("replica needs reseed: " + cursor_file())) << *s.last_error;
      // A demand already on record is not written again.
      struct stat before{};
      ASSERT_EQ(::stat(cursor_file().c_str(), &before), 0);
      ASSERT_TRUE(rep->match_database(c.held));
      struct stat after{};
      ASSERT_EQ(::stat(cursor_file().c_str(), &after), 0);
      // The same inode shows that the second call with the same position did not replace the file.
      EXPECT_EQ(before.st_ino, after.st_ino);
    } else {
      EXPECT_TRUE(s.clean());
    }
  }
  // A database that recorded nothing leaves the cursor alone.
  ASSERT_TRUE(rep->reseat_cursor(1, 5, log));
  // With no position there is nothing to compare, so the call neither moves the cursor nor fails.
  ASSERT_TRUE(rep->match_database(std::nullopt));
  EXPECT_EQ(rep->cursor().applied_log_index, 5u);
}
