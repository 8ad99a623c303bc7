// The replica side of replication, each figure beside what bounds or rivals it:
//
//   1. catch-up rate: records/s and frames/s that replica_catch_up_once applies from a
//      backlog (single-record frames, 100-record frames), in sync full and normal, with
//      and without a resume point, beside the primary's commit rate in the same mode;
//   2. bringing a copy current: 100k keyed rows, then K single-row commits; our catch-up
//      of K frames against SQLite's backup API and against copying the -wal file;
//   3. bootstrap and reseed of N nodes with 5 edges and 3 properties each, empty and
//      equal replica (time and peak RSS, each run in a child process), beside our own
//      bulk-load rate and SQLite's backup API over the same rows.
//
// Options: --dir=PATH (default /dev/shm when present: the CPU cost, not the disk's),
// --frames=N (single-record backlog, default 100000), --nodes=N (largest bootstrap,
// default 100000), --only=123 (the sections to run).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "machine.h"
#include "platform/system.h"
#include "replication/replica.h"

using namespace zentoq;

namespace {

std::string g_dir;

void check(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "bench_replica: {} failed\n", what);
    std::exit(1);
  }
}

template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "bench_replica: {}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void must(Status s, std::string_view what) {
  if (!s) {
    fmt::print(stderr, "bench_replica: {}: {}\n", what, s.error().to_string());
    std::exit(1);
  }
}

SingleFileOpenOptions options(SyncMode sync, ReplicationRole role, const std::string& source = {}) {
  SingleFileOpenOptions o;
  o.sync_mode = sync;
  o.wal_size = 64ull << 20;
  o.replication_role = role;
  if (role == ReplicationRole::Replica) o.replication_source_db_path = source;
  return o;
}

std::unique_ptr<SingleFileDb> open(const std::string& path, SingleFileOpenOptions o) {
  return must(SingleFileDb::open(path, std::move(o)), "open " + path);
}

void fresh(const std::string& sub) {
  std::filesystem::remove_all(g_dir + "/" + sub);
  std::filesystem::create_directories(g_dir + "/" + sub);
}

// ---- 1. catch-up rate ---------------------------------------------------------------

// Commits `frames` transactions of `per_frame` CreateNode records; records/s.
double primary_commits(const std::string& path, SyncMode sync, uint64_t frames, uint64_t per_frame) {
  auto db = open(path, options(sync, ReplicationRole::Primary));
  const uint64_t t0 = platform::monotonic_ns();
  for (uint64_t f = 0; f < frames; ++f) {
    must(db->begin(false, false), "begin");
    for (uint64_t r = 0; r < per_frame; ++r) must(db->create_node(std::nullopt), "create");
    must(db->commit(), "commit");
  }
  const double secs = bench::seconds_since(t0);
  must(SingleFileDb::close(std::move(db)), "close");
  return static_cast<double>(frames * per_frame) / secs;
}

// Applies the whole backlog in calls of `per_call` frames; seconds.
double replica_applies(const std::string& path, const std::string& source, SyncMode sync, uint64_t per_call,
                       bool resume, uint64_t expect) {
  auto db = open(path, options(sync, ReplicationRole::Replica, source));
  replication::ReplicaReplication* r = db->replica_replication();
  uint64_t applied = 0;
  const uint64_t t0 = platform::monotonic_ns();
  for (;;) {
    if (!resume) {
      // What the first call after a reopen sees: no resume point, the segment read from
      // its start.
      std::lock_guard lk(r->resume_mutex());
      r->resume_point().reset();
    }
    const uint64_t n = must(db->replica_catch_up_once(per_call), "catch-up");
    if (n == 0) break;
    applied += n;
  }
  const double secs = bench::seconds_since(t0);
  check(applied == expect, "catch-up count");
  must(SingleFileDb::close(std::move(db)), "close replica");
  return secs;
}

void catch_up_rates(uint64_t single_frames) {
  fmt::print("\n1. catch-up rate (records/s; frames applied in calls of 1000)\n");
  fmt::print("{:<10} {:<18} {:>14} {:>16} {:>16} {:>8}\n", "sync", "backlog", "primary commit", "replica resume",
             "no resume point", "ratio");
  struct Shape {
    uint64_t frames, per_frame;
  };
  for (SyncMode sync : {SyncMode::Full, SyncMode::Normal}) {
    for (Shape s : {Shape{single_frames, 1}, Shape{single_frames / 100, 100}}) {
      fresh("c");
      const std::string src = g_dir + "/c/primary.zentoq";
      const double commit_rate = primary_commits(src, sync, s.frames, s.per_frame);
      const double records = static_cast<double>(s.frames * s.per_frame);
      const double with = replica_applies(g_dir + "/c/r1.zentoq", src, sync, 1000, true, s.frames);
      // Without a resume point every call reads the segment from its start: quadratic,
      // so only a tenth of the backlog is measured that way and scaled per record.
      const double without = replica_applies(g_dir + "/c/r2.zentoq", src, sync, 1000, false, s.frames);
      fmt::print("{:<10} {:>7} x {:>3} rec {:>14.0f} {:>16.0f} {:>16.0f} {:>7.2f}x\n",
                 sync == SyncMode::Full ? "full" : "normal", s.frames, s.per_frame, commit_rate, records / with,
                 records / without, (records / with) / commit_rate);
      fmt::print("{:<10} {:<18} {:>14} {:>16.0f} {:>16.0f}   (frames/s)\n", "", "", "", s.frames / with,
                 s.frames / without);
    }
  }
}

// ---- 2. bringing a copy current --------------------------------------------------------

sqlite3* sq_open(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  return db;
}

void sq_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}: {}\n", sql, err ? err : "?");
    std::exit(1);
  }
}

void sq_insert_rows(sqlite3* db, uint64_t from, uint64_t n, bool one_tx) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO rows(k, v) VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
  if (one_tx) sq_exec(db, "BEGIN");
  for (uint64_t i = from; i < from + n; ++i) {
    const std::string key = fmt::format("key-{}", i);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(i));
    check(sqlite3_step(st) == SQLITE_DONE, "insert");
    sqlite3_reset(st);
  }
  if (one_tx) sq_exec(db, "COMMIT");
  sqlite3_finalize(st);
}

double sq_backup(sqlite3* from, const std::string& to) {
  std::filesystem::remove(to);
  const uint64_t t0 = platform::monotonic_ns();
  sqlite3* dst = sq_open(to);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", from, "main");
  check(b && sqlite3_backup_step(b, -1) == SQLITE_DONE, "backup");
  sqlite3_backup_finish(b);
  sqlite3_close(dst);
  return bench::seconds_since(t0);
}

void copy_current(uint64_t rows) {
  fmt::print("\n2. bringing a copy current after {} keyed rows and K single-row commits (ms)\n", rows);
  fmt::print("{:>6} {:>12} {:>14} {:>14} {:>10}\n", "K", "our catch-up", "sqlite backup", "sqlite wal copy",
             "backup/ours");
  for (uint64_t k : {uint64_t{1}, uint64_t{100}, uint64_t{10000}}) {
    fresh("k");
    const std::string src = g_dir + "/k/primary.zentoq";
    auto p = open(src, options(SyncMode::Full, ReplicationRole::Primary));
    must(p->begin(false, false), "begin");
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t id = must(p->create_node(fmt::format("key-{}", i)), "create");
      must(p->set_node_prop(id, 1, PropertyValue::of_int(static_cast<int64_t>(i))), "prop");
    }
    must(p->commit(), "commit");
    auto r = open(g_dir + "/k/replica.zentoq", options(SyncMode::Full, ReplicationRole::Replica, src));
    must(r->replica_reseed_from_source(), "bootstrap");
    for (uint64_t i = 0; i < k; ++i) {
      must(p->begin(false, false), "begin");
      const uint64_t id = must(p->create_node(fmt::format("new-{}", i)), "create");
      must(p->set_node_prop(id, 1, PropertyValue::of_int(static_cast<int64_t>(i))), "prop");
      must(p->commit(), "commit");
    }
    uint64_t t0 = platform::monotonic_ns();
    uint64_t applied = 0;
    for (uint64_t n; (n = must(r->replica_catch_up_once(100000), "catch-up")) > 0;) applied += n;
    const double ours = bench::seconds_since(t0);
    check(applied == k, "caught up");
    must(SingleFileDb::close(std::move(r)), "close");
    must(SingleFileDb::close(std::move(p)), "close");

    const std::string sq = g_dir + "/k/sq.db";
    sqlite3* db = sq_open(sq);
    sq_exec(db, "PRAGMA journal_mode=WAL");
    sq_exec(db, "PRAGMA wal_autocheckpoint=0");
    sq_exec(db, "CREATE TABLE rows(k TEXT PRIMARY KEY, v INTEGER)");
    sq_insert_rows(db, 0, rows, true);
    sq_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::copy_file(sq, g_dir + "/k/base.db");  // the copy as it stood before the K commits
    sq_insert_rows(db, rows, k, false);
    const double backup = sq_backup(db, g_dir + "/k/backup.db");
    // The -wal file copied beside the older copy of the database, then opened (and read,
    // which replays the WAL index).
    t0 = platform::monotonic_ns();
    const std::string target = g_dir + "/k/walcopy.db";
    std::filesystem::copy_file(g_dir + "/k/base.db", target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(sq + "-wal", target + "-wal", std::filesystem::copy_options::overwrite_existing);
    sqlite3* c = sq_open(target);
    sq_exec(c, "SELECT count(*) FROM rows");
    sqlite3_close(c);
    const double walcopy = bench::seconds_since(t0);
    sqlite3_close(db);
    fmt::print("{:>6} {:>12.2f} {:>14.2f} {:>14.2f} {:>9.1f}x\n", k, ours * 1e3, backup * 1e3, walcopy * 1e3,
               backup / ours);
  }
}

// ---- 3. bootstrap and reseed -------------------------------------------------------------

// Runs `body` in a child; (seconds it reports, peak RSS in MiB).
std::pair<double, double> in_child(const std::function<double()>& body) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const double secs = body();
    (void)!::write(fds[1], &secs, sizeof secs);
    ::_exit(0);
  }
  double secs = 0;
  (void)!::read(fds[0], &secs, sizeof secs);
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child");
  return {secs, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

void bootstrap(uint64_t nodes) {
  fresh("b");
  const std::string src = g_dir + "/b/primary.zentoq";
  const uint64_t records = nodes * (1 + 5 + 3);
  // Our bulk load of the same graph: the rate the bootstrap is held against.
  auto [load_secs, load_rss] = in_child([&] {
    auto p = open(src, options(SyncMode::Full, ReplicationRole::Primary));
    const uint64_t t0 = platform::monotonic_ns();
    must(p->begin(false, true), "bulk");
    for (uint64_t i = 0; i < nodes; ++i) must(p->create_node(fmt::format("key-{}", i)), "create");
    for (uint64_t i = 1; i <= nodes; ++i) {
      for (uint32_t k = 1; k <= 3; ++k) must(p->set_node_prop(i, k, PropertyValue::of_int(int64_t(i * k))), "prop");
      for (uint64_t e = 1; e <= 5; ++e) must(p->add_edge(i, 1, (i + e * 7919) % nodes + 1), "edge");
    }
    must(p->commit(), "commit");
    const double secs = bench::seconds_since(t0);
    must(SingleFileDb::close(std::move(p)), "close");
    return secs;
  });
  SingleFileOpenOptions ro = options(SyncMode::Full, ReplicationRole::Replica, src);
  ro.wal_size = 256ull << 20;  // the whole copy is one local transaction
  const std::string rep = g_dir + "/b/replica.zentoq";
  auto reseed = [&] {
    return in_child([&] {
      auto r = open(rep, ro);
      const uint64_t t0 = platform::monotonic_ns();
      must(r->replica_reseed_from_source(), "reseed");
      const double secs = bench::seconds_since(t0);
      must(SingleFileDb::close(std::move(r)), "close");
      return secs;
    });
  };
  const auto empty = reseed();
  const auto equal = reseed();

  const std::string sq = g_dir + "/b/sq.db";
  sqlite3* db = sq_open(sq);
  sq_exec(db, "PRAGMA journal_mode=WAL");
  sq_exec(db, "CREATE TABLE nodes(id INTEGER PRIMARY KEY, k TEXT UNIQUE, p1 INTEGER, p2 INTEGER, p3 INTEGER)");
  sq_exec(db, "CREATE TABLE edges(src INTEGER, t INTEGER, dst INTEGER, PRIMARY KEY(src, t, dst)) WITHOUT ROWID");
  sq_exec(db, "BEGIN");
  sqlite3_stmt* n = nullptr;
  sqlite3_stmt* e = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?,?,?,?,?)", -1, &n, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO edges VALUES(?,1,?)", -1, &e, nullptr);
  for (uint64_t i = 1; i <= nodes; ++i) {
    const std::string key = fmt::format("key-{}", i - 1);
    sqlite3_bind_int64(n, 1, int64_t(i));
    sqlite3_bind_text(n, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    for (int k = 1; k <= 3; ++k) sqlite3_bind_int64(n, 2 + k, int64_t(i * k));
    sqlite3_step(n);
    sqlite3_reset(n);
    for (uint64_t j = 1; j <= 5; ++j) {
      sqlite3_bind_int64(e, 1, int64_t(i));
      sqlite3_bind_int64(e, 2, int64_t((i + j * 7919) % nodes + 1));
      sqlite3_step(e);
      sqlite3_reset(e);
    }
  }
  sqlite3_finalize(n);
  sqlite3_finalize(e);
  sq_exec(db, "COMMIT");
  sqlite3_close(db);
  const auto backup = in_child([&] {
    sqlite3* from = sq_open(sq);
    const double secs = sq_backup(from, g_dir + "/b/backup.db");
    sqlite3_close(from);
    return secs;
  });
  const double load_rate = records / load_secs;
  fmt::print(
      "{:>7} nodes  bulk load {:>6.0f} ms ({:>8.0f} rec/s)  bootstrap empty {:>6.0f} ms {:>6.0f} MiB "
      "({:>8.0f} rec/s, {:.2f}x of load)  equal {:>6.0f} ms {:>6.0f} MiB  sqlite backup {:>6.0f} ms "
      "{:>5.0f} MiB\n",
      nodes, load_secs * 1e3, load_rate, empty.first * 1e3, empty.second, records / empty.first,
      (records / empty.first) / load_rate, equal.first * 1e3, equal.second, backup.first * 1e3, backup.second);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  uint64_t frames = 100000;
  uint64_t nodes = 100000;
  std::string only = "123";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--dir=")) g_dir = a.substr(6);
    if (a.starts_with("--frames=")) frames = std::stoull(a.substr(9));
    if (a.starts_with("--nodes=")) nodes = std::stoull(a.substr(8));
    if (a.starts_with("--only=")) only = a.substr(7);
  }
  g_dir += "/zq_bench_replica_" + std::to_string(::getpid());
  std::filesystem::create_directories(g_dir);
  fmt::print("bench_replica in {} (fsync there: {:.1f} us)\n", g_dir, bench::sync_latency_s(g_dir, false, 50) * 1e6);
  // The bootstraps first: their children are forked from a parent that has not grown yet.
  if (only.find('3') != std::string::npos) {
    fmt::print("\n3. bootstrap and reseed (N nodes, 5 edges and 3 properties each; peak RSS of the child)\n");
    for (uint64_t n : {nodes / 10, nodes}) bootstrap(n);
  }
  if (only.find('1') != std::string::npos) catch_up_rates(frames);
  if (only.find('2') != std::string::npos) copy_current(100000);
  std::filesystem::remove_all(g_dir);
  return 0;
}
