// zentoq against SQLite, engine against library, in one process on one machine, with the
// machine's own limits measured first (machine.h). One table per workload:
//
//   1. bulk load        N keyed nodes with one integer property and E edges, one transaction
//   2. commits          one node (key + integer property) per transaction, per sync mode
//   3. point reads      key lookup, out-edges of a degree-10 node, property read
//   4. open             a file whose WAL holds the whole load; a file with the image only
//   5. checkpoint       folding the loaded graph into the image
//   6. compaction       20% of the nodes deleted with their edges, then optimize (raw and
//                       zstd), checkpoint + vacuum and an overlapping move, against VACUUM
//
// SQLite runs in WAL journal mode on nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, val
// INTEGER) and edges(src, type, dst) with indexes on (src, type, dst) and (dst, type, src),
// through prepared statements. Both sides use 4096-byte pages, neither checkpoints on its
// own, and syncs and written bytes are counted on both sides: zentoq's through the
// platform seam, SQLite's through a pass-through VFS.
//
// Options (command line, else environment, else default):
//   --nodes=N         ZENTOQ_BENCH_NODES   1000000
//   --edges=N         ZENTOQ_BENCH_EDGES   5000000   (at most 10 per node)
//   --reps=N          ZENTOQ_BENCH_REPS    3         (commits and reads; medians are reported)
//   --load-reps=N     ZENTOQ_BENCH_LOAD_REPS 1       (load, open and checkpoint cycles)
//   --reads=N         ZENTOQ_BENCH_READS   200000    (per read kind and repetition)
//   --commit-secs=S   ZENTOQ_BENCH_COMMIT_SECS 1.0   (per sync mode and repetition)
//   --dir=PATH        ZENTOQ_BENCH_DIR     $TMPDIR or /tmp, + "/zentoq-bench"
//   --only=LIST       workloads to run, e.g. "1,3" (3 to 6 need the load of 1)
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <thread>

#include <fmt/format.h>

#include "core/header/header.h"
#include "core/single_file/single_file_db.h"
#include "core/wal/record.h"
#include "machine.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

using namespace zentoq;
using bench::format_bytes_rate;
using bench::format_duration;
using bench::median;
using bench::seconds_since;

// Both engines get the same generated graph and face the same checks. main registers the counting
// VFS, sizes the WAL from the data set and runs the load cycle, whose last pair of open databases
// goes on to the point reads and then to the compaction, which alters the graph and therefore
// comes last. The workloads collect samples in vectors and turn their medians into tables, which
// main prints in number order. I/O figures are differences between two snapshots of a global
// counter per engine. Failed calls and wrong answers add to two global error counts, which decide
// the exit code after a run.
constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kMiB = 1ull << 20;
// Edges per full group, and so the out-degree the read checks expect. The spacing in DataSet::dst
// and the limits in parse_options are built on it as well.
constexpr uint32_t kDegree = 10;
// SQLite's page cache per connection, in KiB (negative = KiB for the pragma): large
// enough that the load's B-trees stay in memory, as zentoq keeps its delta in memory.
constexpr int64_t kSqliteCacheKiB = 1 << 20;

// ---------------------------------------------------------------------------------------
// Options

struct Options {
  uint64_t nodes = 1'000'000;
  uint64_t edges = 5'000'000;
  int reps = 3;
  int load_reps = 1;
  uint64_t reads = 200'000;
  double commit_secs = 1.0;
  std::string dir;
  // The numbers are the workload numbers of the tables; --only replaces the whole set.
  std::set<int> only{1, 2, 3, 4, 5, 6};
};

// The whole text has to be used up, so "5k", an empty string or a leading space gives nullopt,
// while "1e6" is read as 1000000. Writing the test as !(v >= 0) rejects NaN along with negative
// values.
std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0)) return std::nullopt;
  return v;
}

// Gathers name and value pairs first, the environment before the command line, and applies them in
// that order, so the later one wins: ZENTOQ_BENCH_REPS=5 with --reps=2 ends as 2. On a false
// return the reason has been printed and main exits with 2.
bool parse_options(int argc, char** argv, Options& o) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::vector<std::pair<std::string, std::string>> given;
  // The name "only" is not in this list, so the workload choice comes from the command line alone.
  for (const char* name : {"nodes", "edges", "reps", "load-reps", "reads", "commit-secs", "dir"}) {
    std::string env_name = "ZENTOQ_BENCH_" + std::string(name);
    // Turns "load-reps" into ZENTOQ_BENCH_LOAD_REPS. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    for (auto& c : env_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto v = env(env_name.c_str())) given.emplace_back(name, *v);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string_view::npos) {
      fmt::print(stderr, "unknown argument {} (options are --name=value)\n", a);
      return false;
    }
    // For "--reps=3" the equals sign is at index 6, so the name is the four characters from index
    // 2 and the value is "3".
    given.emplace_back(std::string(a.substr(2, eq - 2)), std::string(a.substr(eq + 1)));
  }
  for (const auto& [name, value] : given) {
    if (name == "dir") {
      o.dir = value;
      continue;
    }
    if (name == "only") {
      o.only.clear();
      // Digits are picked one at a time and other characters are skipped, so "1,3" and "13" mean
      // the same. A list without a digit from 1 to 6 leaves the set empty, and no workload runs.
      for (char c : value) {
        if (c >= '1' && c <= '6') o.only.insert(c - '0');
      }
      continue;
    }
    // The values of dir and only are not numbers, so both are handled before this point.
    auto v = parse_number(value);
    if (!v) {
      fmt::print(stderr, "--{}: not a number: {}\n", name, value);
      return false;
    }
    // Fractions are cut off by the casts. The repetition counts and the read count are raised to
    // at least 1, so that the medians have a sample to work on.
    if (name == "nodes")
      o.nodes = static_cast<uint64_t>(*v);
    else if (name == "edges")
      o.edges = static_cast<uint64_t>(*v);
    else if (name == "reps")
      o.reps = std::max(1, static_cast<int>(*v));
    else if (name == "load-reps")
      o.load_reps = std::max(1, static_cast<int>(*v));
    else if (name == "reads")
      o.reads = std::max<uint64_t>(1, static_cast<uint64_t>(*v));
    else if (name == "commit-secs")
      o.commit_secs = *v;
    else {
      fmt::print(stderr, "unknown option --{}\n", name);
      return false;
    }
  }
  // The data set relies on these limits: at most ten edges per node gives each group its own
  // source, at least ten edges gives one full group to draw from, and 100 nodes are enough for ten
  // distinct destinations.
  if (o.nodes < 100 || o.edges > o.nodes * kDegree || o.edges < kDegree) {
    fmt::print(stderr, "need nodes >= 100 and 10 <= edges <= 10 * nodes\n");
    return false;
  }
  if (o.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    o.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentoq-bench";
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The data set, generated the same way for both sides.
//
// Node i (1..N) has key "k<i>" and property val = i. Edges come in groups of ten: group g
// leaves node src(g) (odd ids first, then even ones) for ten distinct destinations, with
// edge types 1..4 in turn. So every node of the first E/10 groups has out-degree 10.

struct DataSet {
  uint64_t nodes;
  uint64_t edges;

  // Rounds up, so a last group with fewer than ten edges is included: 25 edges make 3 groups, of
  // which full_groups() counts 2.
  uint64_t groups() const { return (edges + kDegree - 1) / kDegree; }
  // Checks and reads draw their sources from these groups, because the last group may have fewer
  // than ten edges.
  uint64_t full_groups() const { return edges / kDegree; }
  // With 100 nodes, half is 50: groups 0 to 49 leave nodes 1, 3, up to 99, and group 50 starts
  // again at node 2. Distinct groups get distinct sources as long as there are no more groups than
  // nodes.
  uint64_t src(uint64_t g) const {
    const uint64_t half = (nodes + 1) / 2;
    return g < half ? 1 + 2 * g : 2 + 2 * (g - half);
  }
  // The source is hashed to a starting point, and the ten destinations follow at a fixed step.
  // With 100 nodes the step is 11 and the largest offset 9 * 11 = 99, still below the node count,
  // so the offsets differ modulo it. The result lies in 1 to nodes.
  uint64_t dst(uint64_t g, uint32_t j) const {
    uint64_t h = src(g) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return 1 + (h + j * (nodes / kDegree + 1)) % nodes;
  }
  // Ten edges give the indexes 0 1 2 3 0 1 2 3 0 1. SQLite stores the index plus 1, and zentoq
  // uses it to look up the id of the type "e1" to "e4".
  static uint32_t etype_index(uint32_t j) { return j % 4; }
};

// "k<i>" into a caller's buffer.
std::string_view node_key(uint64_t i, std::array<char, 24>& buf) {
  // The returned view points into buf and holds until the next call with the same buffer. The 24
  // bytes have room for the letter and the 20 digits of the largest 64-bit number.
  buf[0] = 'k';
  auto [p, ec] = std::to_chars(buf.data() + 1, buf.data() + buf.size(), i);
  return {buf.data(), static_cast<size_t>(p - buf.data())};
}

// A fixed sequence of pseudo-random numbers (xorshift64*), the same on every run.
struct Rng {
  // The seed must not be zero: the shifts would keep the state at zero and next() would return 0
  // for ever.
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // n must not be zero. The slight bias of the modulo doesn't matter for picking sample nodes.
  uint64_t below(uint64_t n) { return next() % n; }
};

// ---------------------------------------------------------------------------------------
// I/O counting. zentoq: every write and sync passes the fault-injection seam. SQLite: a
// VFS that forwards everything to the default one and counts xWrite and xSync.

struct IoCount {
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> write_bytes{0};

  // Plain copies of the counters, so that two of them can be subtracted to get the I/O of one
  // step.
  struct Snap {
    uint64_t syncs, writes, write_bytes;
  };
  // The three loads are separate, so the result is consistent as a set only while no write or sync
  // is under way.
  Snap snap() const { return {syncs.load(), writes.load(), write_bytes.load()}; }
};

// Raised by the hook of install_zentoq_counter; its SQLite counterpart below is raised by x_write
// and x_sync.
IoCount g_zq_io;
IoCount g_sq_io;

// The hook observes and answers with a default-constructed decision. It reaches its counters as
// globals, so it captures nothing that could go out of scope. main removes the plan again once the
// databases are closed.
void install_zentoq_counter() {
  platform::FaultPlan plan;
  plan.on_io = [](const platform::IoEvent& e) {
    // Directory syncs are a separate operation of the seam and are not counted here.
    if (e.op == platform::IoOp::Sync) g_zq_io.syncs.fetch_add(1, std::memory_order_relaxed);
    if (e.op == platform::IoOp::Write) {
      g_zq_io.writes.fetch_add(1, std::memory_order_relaxed);
      g_zq_io.write_bytes.fetch_add(e.length, std::memory_order_relaxed);
    }
    return platform::FaultDecision{};
  };
  platform::install_fault_plan(std::move(plan));
}

namespace counting_vfs {

constexpr const char* kName = "zq-counting";

// The real file's state follows this header in the same allocation (szOsFile covers both).
struct File {
  // Has to stay the first member: SQLite passes back a pointer to it, and R() casts that pointer
  // to the whole struct.
  sqlite3_file base;
  // Points just behind this struct, into the same block that SQLite allocated, so it needs no
  // freeing of its own.
  sqlite3_file* real;
};

// Set by register_vfs; x_open calls through it, so registration has to come first.
sqlite3_vfs* g_root = nullptr;
// Has static storage because SQLite keeps the pointer after registration.
sqlite3_vfs g_vfs;

// Valid only for files that x_open set up, since it trusts the layout of File.
sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), b, n, o); }
// Counts before forwarding, so the requested size is recorded whatever the real write returns.
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  g_sq_io.writes.fetch_add(1, std::memory_order_relaxed);
  g_sq_io.write_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return R(f)->pMethods->xWrite(R(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); }
// Counts calls to xSync, whichever file they are for: WAL, database or journal.
int x_sync(sqlite3_file* f, int flags) {
  g_sq_io.syncs.fetch_add(1, std::memory_order_relaxed);
  return R(f)->pMethods->xSync(R(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); }
int x_lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
int x_unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return R(f)->pMethods->xFileControl(R(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
int x_device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
int x_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return R(f)->pMethods->xShmMap(R(f), pg, sz, extend, pp);
}
int x_shm_lock(sqlite3_file* f, int off, int n, int flags) { return R(f)->pMethods->xShmLock(R(f), off, n, flags); }
void x_shm_barrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); }
// Hands out pointers into the real file's memory mapping, so the wrapper must not copy or buffer
// anything here.
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) { return R(f)->pMethods->xFetch(R(f), o, n, pp); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return R(f)->pMethods->xUnfetch(R(f), o, p); }

// Only the entries the real file offers are forwarded (a journal has no shared memory).
sqlite3_io_methods g_methods[4];

// SQLite supplies f as a block of szOsFile bytes. The wrapper takes the front of it and lets the
// default VFS open the real file in the rest.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* cf = reinterpret_cast<File*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  // A null method table tells SQLite that there is nothing to close, which is the right answer if
  // the real open leaves its own table empty.
  cf->base.pMethods = nullptr;
  const int rc = g_root->xOpen(g_root, name, cf->real, flags, out_flags);
  // The test is on the method table and not on rc: SQLite calls xClose even after a failed open if
  // the table is set, and that call then has to reach the real file.
  if (cf->real->pMethods) {
    // Picks the table for the real file's version, capped at 3 because the wrappers go no further.
    // A version 1 file gets a table without the shared-memory and mapping entries, so SQLite
    // doesn't call what the file lacks.
    const int v = std::min(cf->real->pMethods->iVersion, 3);
    cf->base.pMethods = &g_methods[v];
  }
  return rc;
}

// Must run before the first Sqlite object, whose constructor asks for this VFS by name.
void register_vfs() {
  g_root = sqlite3_vfs_find(nullptr);
  // Copying the default VFS keeps its other entries, such as deleting files or reading the clock,
  // so xOpen is the only function that has to be replaced.
  g_vfs = *g_root;
  g_vfs.zName = kName;
  g_vfs.pNext = nullptr;
  // SQLite allocates this many bytes per file. Without the root's share, the real file's state
  // would be written past the end of the block.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_root->szOsFile;
  g_vfs.xOpen = x_open;
  // The index into g_methods is the interface version, so entry 0 stays unused.
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& m = g_methods[v];
    m = sqlite3_io_methods{};
    m.iVersion = v;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device;
    if (v >= 2) {
      m.xShmMap = x_shm_map;
      m.xShmLock = x_shm_lock;
      m.xShmBarrier = x_shm_barrier;
      m.xShmUnmap = x_shm_unmap;
    }
    if (v >= 3) {
      m.xFetch = x_fetch;
      m.xUnfetch = x_unfetch;
    }
  }
  // The 0 leaves the default VFS in place; connections get the counting one by asking for its
  // name.
  sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace counting_vfs

// ---------------------------------------------------------------------------------------
// Small RAII wrappers around SQLite. Every failed call is counted in `errors`.

uint64_t g_sq_errors = 0;
// Collects failed zentoq calls and wrong answers. The run goes on after an error, and main reports
// the sum at the end.
uint64_t g_zq_errors = 0;

// Counts each failure but prints while the count is at most five, so that an error inside a loop
// of a million steps doesn't flood the output.
void sq_fail(sqlite3* db, std::string_view what) {
  ++g_sq_errors;
  if (g_sq_errors <= 5) fmt::print(stderr, "SQLite error in {}: {}\n", what, db ? sqlite3_errmsg(db) : "?");
}

// Unwraps a result, or counts the error and returns the fallback, which is a value-initialized T
// unless given: 0 for an id, null for a database pointer. Callers therefore carry on with that
// value, and those that need a database test for null.
template <typename T>
T zq_check(Result<T> r, std::string_view what, T fallback = T{}) {
  if (r) return std::move(*r);
  ++g_zq_errors;
  if (g_zq_errors <= 5) fmt::print(stderr, "zentoq error in {}: {}\n", what, r.error().to_string());
  return fallback;
}
// The counterpart of zq_check for calls that return a status without a value.
bool zq_ok(const Status& st, std::string_view what) {
  if (st) return true;
  ++g_zq_errors;
  if (g_zq_errors <= 5) fmt::print(stderr, "zentoq error in {}: {}\n", what, st.error().to_string());
  return false;
}

// Owns one prepared statement. The cycle is bind, step until it returns false or enough rows are
// read, then reset before the next bind; run() does the stepping and the reset in one call.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) sq_fail(db, sql);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1, unlike the columns in column(), which count from 0. Returning the
  // statement lets the calls be chained.
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    // SQLITE_STATIC means that SQLite doesn't copy the text, so the caller's buffer must stay
    // unchanged until the statement has been stepped and reset. The loops here refill their key
    // buffer only after that.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // Steps once; true when a row came back. An error is counted.
  bool step() {
    // False stands for the end of the rows as well as for an error; the error shows up in the
    // count.
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) sq_fail(db_, sqlite3_sql(s_));
    return false;
  }
  // Meaningful only after step() returned true and before the next step or reset.
  int64_t column(int i) const { return sqlite3_column_int64(s_, i); }
  // A SELECT left in the middle of its rows holds its read transaction open, and SQLite refuses
  // new bindings until the reset.
  void reset() { sqlite3_reset(s_); }
  // Steps to the end, reset; returns the rows seen.
  uint64_t run() {
    uint64_t n = 0;
    while (step()) ++n;
    // Resetting here leaves the statement ready for the next bind, so callers of run() need no
    // reset of their own.
    reset();
    return n;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    // Naming the VFS here is what puts the connection's I/O through the counters.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, counting_vfs::kName) !=
        SQLITE_OK) {
      sq_fail(db_, "open");
    }
  }
  // The v2 close accepts a connection that still has statements and finishes when the last one is
  // finalized. run_commits needs this: it drops its connection while the prepared INSERT is still
  // in scope.
  ~Sqlite() { sqlite3_close_v2(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ++g_sq_errors;
      fmt::print(stderr, "SQLite error in {}: {}\n", sql, err ? err : "?");
    }
    // SQLite allocates the message, so it has to be given back through its own function; a null
    // pointer is accepted.
    sqlite3_free(err);
  }
  // The per-connection settings every SQLite connection here uses.
  void configure(std::string_view synchronous) {
    // The journal mode is stored in the database file, while the settings after it belong to the
    // connection, so they are made again at each open.
    exec("PRAGMA journal_mode=WAL");
    exec(fmt::format("PRAGMA synchronous={}", synchronous));
    exec(fmt::format("PRAGMA cache_size=-{}", kSqliteCacheKiB));
    // Without automatic checkpoints the WAL keeps the whole load, and folding it is left to the
    // checkpoint that workload 5 times.
    exec("PRAGMA wal_autocheckpoint=0");
    // Leave the WAL in place at close, so that an open can be measured against it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

void remove_sqlite_files(const std::string& path) {
  // Results are ignored because some of the four files usually don't exist.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)platform::remove_file(path + suffix);
}

// Gives 0 when the file cannot be opened or measured, so a missing file and an empty one look the
// same in the tables.
uint64_t file_size(const std::string& path) {
  auto f = platform::File::open(path, platform::OpenMode::ReadOnly);
  if (!f) return 0;
  auto n = f->size();
  return n ? *n : 0;
}

// ---------------------------------------------------------------------------------------
// zentoq side

// Bytes of WAL frames that the load writes, so the WAL area can hold it in one transaction.
uint64_t bulk_wal_bytes(const DataSet& d) {
  // Encodes one sample of each record to learn its framed size, then multiplies. The buffer is
  // cleared in between, so that its size covers one record at a time.
  std::array<char, 24> kb;
  std::vector<uint8_t> p;
  // The last node stands for all nodes, since its id is the largest and its key has the most
  // digits.
  record::encode_create_node(p, d.nodes, node_key(d.nodes, kb));
  const uint64_t create = WalRecord::frame_size(p.size());
  p.clear();
  record::encode_set_node_prop(p, d.nodes, 1, PropertyValue::of_int(static_cast<int64_t>(d.nodes)));
  const uint64_t prop = WalRecord::frame_size(p.size());
  p.clear();
  record::encode_edge(p, record::EdgeTriple{1, 1, 1});
  const uint64_t edge = WalRecord::frame_size(p.size());
  // Two empty frames are added on top. main then adds 4 MiB, takes four thirds and rounds up to
  // whole MiB: 296 MiB of frames become 300, then a WAL of 400 MiB, whose three quarters are the
  // 300 again.
  return d.nodes * (create + prop) + d.edges * edge + 2 * WalRecord::frame_size(0);
}

SingleFileOpenOptions zq_options(SyncMode mode, uint64_t wal_size) {
  SingleFileOpenOptions o;
  o.page_size = kPageSize;
  o.wal_size = wal_size;
  o.sync_mode = mode;
  // Both kinds of checkpoint are off, so the WAL still holds the full load when its open is timed
  // and no fold falls into a measured commit.
  o.auto_checkpoint = false;
  o.background_checkpoint = false;
  return o;
}

// Null after a failed open, which has been counted by then; callers must test the pointer.
std::unique_ptr<SingleFileDb> zq_open(const std::string& path, const SingleFileOpenOptions& o) {
  return zq_check(SingleFileDb::open(path, o), "open");
}

// Leaves db null and accepts a null pointer, so main can call it when no load took place.
void zq_close(std::unique_ptr<SingleFileDb>& db) {
  if (db) zq_ok(SingleFileDb::close(std::move(db)), "close");
  db.reset();
}

struct Ids {
  uint32_t val = 0;
  std::array<uint32_t, 4> etypes{};
};

// Must run on the file before the bulk load, which refers to these ids. They are used again after
// the file is closed and reopened.
Ids zq_names(SingleFileDb& db) {
  Ids ids;
  ids.val = zq_check(db.get_or_create_propkey("val"), "propkey");
  for (uint32_t t = 0; t < 4; ++t) ids.etypes[t] = zq_check(db.get_or_create_etype(fmt::format("e{}", t + 1)), "etype");
  return ids;
}

// Spot checks of the loaded graph; a wrong answer counts as an error.
void zq_verify(const SingleFileDb& db, const DataSet& d, const Ids& ids) {
  // The same seed and the same order of draws as in sq_verify, so both engines are asked about the
  // same nodes and sources.
  Rng rng{7};
  std::array<char, 24> kb;
  for (int i = 0; i < 100; ++i) {
    const uint64_t n = 1 + rng.below(d.nodes);
    const auto got = db.get_node_by_key(node_key(n, kb));
    const auto prop = db.get_node_prop(n, ids.val);
    // Drawn from the full groups, because the check below expects exactly ten out-edges.
    const uint64_t g = rng.below(d.full_groups());
    const auto out = db.get_out_edges(d.src(g));
    const bool ok =
        got == n && prop && prop->as_int() && *prop->as_int() == static_cast<int64_t>(n) && out.size() == kDegree;
    if (!ok) {
      ++g_zq_errors;
      if (g_zq_errors <= 5) fmt::print(stderr, "zentoq: wrong answer for node {} / source {}\n", n, d.src(g));
    }
  }
}

// One bulk transaction holding the whole data set. Returns its seconds (begin to commit).
double zq_bulk_load(SingleFileDb& db, const DataSet& d, const Ids& ids) {
  std::array<char, 24> kb;
  const uint64_t start = platform::monotonic_ns();
  // The second argument asks for a bulk transaction.
  zq_check(db.begin(false, true), "begin bulk");
  for (uint64_t i = 1; i <= d.nodes; ++i) {
    const uint64_t id = zq_check(db.create_node(node_key(i, kb)), "create_node");
    // The edges below use the data set's node numbers as ids, so ids that didn't come out as 1, 2,
    // 3 and so on would connect the wrong nodes.
    if (id != i) ++g_zq_errors;
    zq_ok(db.set_node_prop(id, ids.val, PropertyValue::of_int(static_cast<int64_t>(i))), "set_node_prop");
  }
  for (uint64_t g = 0; g < d.groups(); ++g) {
    const uint64_t s = d.src(g);
    // The second condition cuts the last group short: with 25 edges, group 2 stops after j = 4.
    for (uint32_t j = 0; j < kDegree && g * kDegree + j < d.edges; ++j) {
      zq_ok(db.add_edge(s, ids.etypes[DataSet::etype_index(j)], d.dst(g, j)), "add_edge");
    }
  }
  // The commit belongs to the measured time, as the COMMIT does on the SQLite side.
  zq_check(db.commit(), "commit");
  return seconds_since(start);
}

// ---------------------------------------------------------------------------------------
// SQLite side

void sq_schema(Sqlite& s) {
  s.exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, val INTEGER)");
  s.exec("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)");
  // Covers the out-edge query completely: it finds src, and type and dst come out of the index
  // already in the requested order.
  s.exec("CREATE INDEX edges_out ON edges(src, type, dst)");
  s.exec("CREATE INDEX edges_in ON edges(dst, type, src)");
}

double sq_bulk_load(Sqlite& s, const DataSet& d) {
  // Both statements are prepared before the clock starts, so the time covers execution alone.
  Stmt ins_node(s.get(), "INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)");
  Stmt ins_edge(s.get(), "INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)");
  std::array<char, 24> kb;
  const uint64_t start = platform::monotonic_ns();
  s.exec("BEGIN");
  for (uint64_t i = 1; i <= d.nodes; ++i) {
    const auto n = static_cast<int64_t>(i);
    // The id is given explicitly so that the edges can refer to it, and the key is held in kb
    // until run() has reset the statement.
    ins_node.bind(1, n).bind(2, node_key(i, kb)).bind(3, n).run();
  }
  for (uint64_t g = 0; g < d.groups(); ++g) {
    const auto src = static_cast<int64_t>(d.src(g));
    for (uint32_t j = 0; j < kDegree && g * kDegree + j < d.edges; ++j) {
      ins_edge.bind(1, src)
          .bind(2, static_cast<int64_t>(1 + DataSet::etype_index(j)))
          .bind(3, static_cast<int64_t>(d.dst(g, j)))
          .run();
    }
  }
  s.exec("COMMIT");
  return seconds_since(start);
}

// The three prepared queries, shared by the checks and the timed reads. It must be destroyed
// before its connection is expected to close for good, as its statements keep the connection
// alive.
struct SqReads {
  Stmt by_key;
  Stmt out_edges;
  Stmt prop;
  explicit SqReads(sqlite3* db)
      : by_key(db, "SELECT id FROM nodes WHERE key = ?"),
        out_edges(db, "SELECT type, dst FROM edges WHERE src = ? ORDER BY type, dst"),
        prop(db, "SELECT val FROM nodes WHERE id = ?") {}
};

void sq_verify(Sqlite& s, const DataSet& d) {
  SqReads q(s.get());
  Rng rng{7};
  std::array<char, 24> kb;
  for (int i = 0; i < 100; ++i) {
    const uint64_t n = 1 + rng.below(d.nodes);
    q.by_key.bind(1, node_key(n, kb));
    // The node numbers start at 1, so -1 for a missing row can't pass the comparison below.
    const int64_t got = q.by_key.step() ? q.by_key.column(0) : -1;
    // The query was stepped once and not to its end, so it has to be reset by hand before the next
    // bind.
    q.by_key.reset();
    q.prop.bind(1, static_cast<int64_t>(n));
    const int64_t val = q.prop.step() ? q.prop.column(0) : -1;
    q.prop.reset();
    const uint64_t g = rng.below(d.full_groups());
    const uint64_t out = q.out_edges.bind(1, static_cast<int64_t>(d.src(g))).run();
    if (got != static_cast<int64_t>(n) || val != static_cast<int64_t>(n) || out != kDegree) {
      ++g_sq_errors;
      if (g_sq_errors <= 5) fmt::print(stderr, "SQLite: wrong answer for node {} / source {}\n", n, d.src(g));
    }
  }
}

// Opening as an application does: the connection, its settings and the first query.
// SQLite reads its WAL (and rebuilds the WAL index) at the first query, not at open.
std::unique_ptr<Sqlite> sq_open_and_query(const std::string& path, std::string_view synchronous) {
  auto s = std::make_unique<Sqlite>(path);
  s->configure(synchronous);
  Stmt q(s->get(), "SELECT val FROM nodes WHERE id = 1");
  // Node 1 exists in each loaded file, so no row means that the open failed or the data is gone.
  if (!q.step()) ++g_sq_errors;
  // The query is finalized on return, so the caller gets a connection without an open read.
  return s;
}

// A value the optimiser must compute.
volatile int64_t g_sink;
// A write to a volatile object counts as visible behaviour, so the values that sq_out reads can't
// be optimised away.
void benchmark_sink(int64_t v) { g_sink = v; }

// ---------------------------------------------------------------------------------------
// Tables

std::string fmt_rate(double per_s, std::string_view unit) {
  // 2500000 becomes "2.50M", 45600 becomes "45.6k", and smaller rates are printed as whole
  // numbers.
  if (per_s >= 1e6) return fmt::format("{:.2f}M {}/s", per_s / 1e6, unit);
  if (per_s >= 1e3) return fmt::format("{:.1f}k {}/s", per_s / 1e3, unit);
  return fmt::format("{:.0f} {}/s", per_s, unit);
}
// Ratios are formed so that above 1 favours zentoq. A zero or NaN prints as a dash, because the
// comparison is false for both.
std::string fmt_ratio(double r) { return r > 0 ? fmt::format("{:.2f}x", r) : "-"; }
// Decimal megabytes, unlike the WAL and cache sizes, which are given in MiB.
std::string fmt_mb(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// Collects formatted text and prints it in one go, since the column widths are known only when the
// last row is in.
struct Table {
  std::string title;
  std::vector<std::array<std::string, 5>> rows;
  std::vector<std::string> notes;

  void row(std::string measure, std::string zq, std::string sq, std::string ratio, std::string bound) {
    rows.push_back({std::move(measure), std::move(zq), std::move(sq), std::move(ratio), std::move(bound)});
  }
  // Adds a note with the verdict. A missed target is reported but doesn't change the exit code,
  // which depends on the error counts.
  void target(std::string_view what, double value, double goal) {
    notes.push_back(
        fmt::format("target {} >= {:.2f}: {:.2f} -> {}", what, goal, value, value >= goal ? "met" : "MISSED"));
  }
  void print() const {
    std::array<std::string, 5> head{"measure", "zentoq", "SQLite", "zentoq/SQLite", "machine bound"};
    std::array<size_t, 5> w{};
    for (size_t c = 0; c < 5; ++c) {
      // The width starts from the heading, so a column of short values is still as wide as its
      // title.
      w[c] = head[c].size();
      for (const auto& r : rows) w[c] = std::max(w[c], r[c].size());
    }
    fmt::print("\n{}\n", title);
    auto line = [&](const std::array<std::string, 5>& r) {
      // The width of each of the first four columns is passed as an argument. The last column ends
      // the line and needs no padding.
      fmt::print("  {:<{}}  {:>{}}  {:>{}}  {:>{}}  {}\n", r[0], w[0], r[1], w[1], r[2], w[2], r[3], w[3], r[4]);
    };
    line(head);
    for (const auto& r : rows) line(r);
    for (const auto& n : notes) fmt::print("  {}\n", n);
  }
};

// ---------------------------------------------------------------------------------------
// Workloads

struct LoadSamples {
  // The vectors here get one entry per load cycle, in seconds, bytes or number of syncs; the
  // tables use their medians.
  std::vector<double> zq_load, sq_load;
  std::vector<double> zq_load_syncs, sq_load_syncs;
  std::vector<double> zq_load_bytes, sq_load_bytes;
  std::vector<double> zq_open_wal, sq_open_wal;
  std::vector<double> zq_wal_bytes, sq_wal_bytes;
  std::vector<double> zq_ckpt, sq_ckpt;
  std::vector<double> zq_ckpt_bytes, sq_ckpt_bytes;
  std::vector<double> zq_image_bytes, sq_db_bytes;
  std::vector<double> zq_open_image, sq_open_image;
};

struct Loaded {
  // Null when the load cycle stopped early; main skips the workloads that need both databases in
  // that case.
  std::unique_ptr<SingleFileDb> zq;
  std::unique_ptr<Sqlite> sq;
  Ids ids;
  // Only chooses the wording of the title in run_reads.
  bool checkpointed = false;
};

// Workloads 1, 4 and 5 on fresh files, once per repetition. The files of the last
// repetition stay open for the point reads.
Loaded run_load_cycle(const Options& o, const DataSet& d, const SingleFileOpenOptions& zopt, LoadSamples& out) {
  Loaded keep;
  for (int r = 0; r < o.load_reps; ++r) {
    // The files of earlier cycles are deleted at the end of their cycle, so the disk holds at most
    // two data sets at a time.
    const bool last = r + 1 == o.load_reps;
    const std::string zpath = fmt::format("{}/load_{}.zentoq", o.dir, r);
    const std::string spath = fmt::format("{}/load_{}.sqlite", o.dir, r);
    (void)platform::remove_file(zpath);
    remove_sqlite_files(spath);

    // zentoq: load, reopen with the full WAL, checkpoint, reopen with the image.
    {
      auto db = zq_open(zpath, zopt);
      // Gives up on the remaining cycles, with the samples taken so far left in out.
      if (!db) return keep;
      // The names are created before the first snapshot, so their writes are not charged to the
      // load.
      const Ids ids = zq_names(*db);
      const auto io0 = g_zq_io.snap();
      out.zq_load.push_back(zq_bulk_load(*db, d, ids));
      const auto io1 = g_zq_io.snap();
      out.zq_load_syncs.push_back(static_cast<double>(io1.syncs - io0.syncs));
      out.zq_load_bytes.push_back(static_cast<double>(io1.write_bytes - io0.write_bytes));
      // Closing makes the next open read the file anew and replay the WAL, which is what is timed
      // there.
      zq_close(db);

      uint64_t start = platform::monotonic_ns();
      db = zq_open(zpath, zopt);
      out.zq_open_wal.push_back(seconds_since(start));
      if (!db) return keep;
      // Read right after the open, before the checkpoint folds the WAL into the image.
      out.zq_wal_bytes.push_back(static_cast<double>(db->header().wal_head));
      // The check runs outside the timed steps but before the checkpoint, so it tests the graph
      // that was rebuilt from the WAL.
      zq_verify(*db, d, ids);

      const auto c0 = g_zq_io.snap();
      start = platform::monotonic_ns();
      const bool ok = zq_ok(db->checkpoint(), "checkpoint");
      out.zq_ckpt.push_back(seconds_since(start));
      const auto c1 = g_zq_io.snap();
      out.zq_ckpt_bytes.push_back(static_cast<double>(c1.write_bytes - c0.write_bytes));
      // The image is counted in whole pages, so this is its size on disk.
      out.zq_image_bytes.push_back(static_cast<double>(db->header().snapshot_page_count) * kPageSize);
      zq_close(db);
      start = platform::monotonic_ns();
      db = zq_open(zpath, zopt);
      out.zq_open_image.push_back(seconds_since(start));
      if (!db) return keep;
      // Asks the same questions again, this time of the graph as read from the image.
      zq_verify(*db, d, ids);
      keep.checkpointed = ok;
      // The last database is moved out and stays open; ids go along, since the reads need the
      // property key.
      if (last) {
        keep.zq = std::move(db);
        keep.ids = ids;
      } else {
        zq_close(db);
        (void)platform::remove_file(zpath);
      }
    }

    // SQLite: the same steps.
    {
      auto s = std::make_unique<Sqlite>(spath);
      // FULL matches the sync mode that main chose for zentoq's load.
      s->configure("FULL");
      sq_schema(*s);
      // Taken after the schema is in place, so creating the tables and indexes is not charged to
      // the load.
      const auto io0 = g_sq_io.snap();
      out.sq_load.push_back(sq_bulk_load(*s, d));
      const auto io1 = g_sq_io.snap();
      out.sq_load_syncs.push_back(static_cast<double>(io1.syncs - io0.syncs));
      out.sq_load_bytes.push_back(static_cast<double>(io1.write_bytes - io0.write_bytes));
      // Closes the connection. configure() turned off the checkpoint at close, so the -wal file
      // still holds the load.
      s.reset();
      out.sq_wal_bytes.push_back(static_cast<double>(file_size(spath + "-wal")));

      uint64_t start = platform::monotonic_ns();
      // The first query is part of the time, because this is where SQLite does the work that the
      // zentoq open does up front.
      s = sq_open_and_query(spath, "FULL");
      out.sq_open_wal.push_back(seconds_since(start));
      sq_verify(*s, d);

      const auto c0 = g_sq_io.snap();
      start = platform::monotonic_ns();
      // TRUNCATE copies the WAL into the database and cuts the WAL file to zero, so the next open
      // sees the database file alone.
      s->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      out.sq_ckpt.push_back(seconds_since(start));
      const auto c1 = g_sq_io.snap();
      out.sq_ckpt_bytes.push_back(static_cast<double>(c1.write_bytes - c0.write_bytes));
      out.sq_db_bytes.push_back(static_cast<double>(file_size(spath)));
      s.reset();
      start = platform::monotonic_ns();
      s = sq_open_and_query(spath, "FULL");
      out.sq_open_image.push_back(seconds_since(start));
      sq_verify(*s, d);
      if (last) {
        keep.sq = std::move(s);
      } else {
        s.reset();
        remove_sqlite_files(spath);
      }
    }
    fmt::print(stderr, "  load cycle {}/{} done\n", r + 1, o.load_reps);
  }
  return keep;
}

// "median of 3" or "1 run".
std::string runs(int n) { return n == 1 ? "1 run" : fmt::format("median of {}", n); }

// Builds tables 1, 4 and 5 from the medians. The caller has to pass samples from at least one
// complete cycle. Ratios of times are SQLite over zentoq, so 6 s against 2 s gives 3.00x.
void add_load_tables(const Options& o, const DataSet& d, const bench::MachineFigures& m, const LoadSamples& s,
                     uint64_t wal_size, std::map<int, Table>& tables) {
  // Rows are what a user inserts; records are what the WAL carries, with two per node, one for the
  // node and one for its property. The default size gives 6 million rows and 7 million records.
  const double rows = static_cast<double>(d.nodes + d.edges);
  const double records = static_cast<double>(2 * d.nodes + d.edges);
  // What one row (record) costs, counted in dependent random memory reads.
  auto in_reads = [&](double secs, double per) { return secs / per / m.random_read_s; };
  {
    Table t;
    t.title = fmt::format("1. Bulk load: {} keyed nodes with one integer property, {} edges, one transaction ({})",
                          d.nodes, d.edges, runs(o.load_reps));
    const double zt = median(s.zq_load), st = median(s.sq_load);
    const double zb = median(s.zq_load_bytes), sb = median(s.sq_load_bytes);
    t.row("time", format_duration(zt), format_duration(st), "", "");
    // With 6 million rows in 3 s, a row costs 500 ns; if a random memory read takes 100 ns, the
    // last column shows 5.0.
    t.row("rows/s (nodes + edges)", fmt_rate(rows / zt, "rows"), fmt_rate(rows / st, "rows"), fmt_ratio(st / zt),
          fmt::format("per row {:.1f} / {:.1f} random memory reads", in_reads(zt, rows), in_reads(st, rows)));
    // The last column gives the time the disk alone would need for these bytes, a lower bound to
    // hold against the load time above.
    t.row("bytes written", fmt_mb(zb), fmt_mb(sb), "",
          fmt::format("seq write {}: {} / {}", format_bytes_rate(m.seq_write_bytes_per_s),
                      format_duration(zb / m.seq_write_bytes_per_s), format_duration(sb / m.seq_write_bytes_per_s)));
    t.row("syncs", fmt::format("{:.0f}", median(s.zq_load_syncs)), fmt::format("{:.0f}", median(s.sq_load_syncs)), "",
          "");
    t.target("bulk load rows/s zentoq/SQLite", st / zt, 3.0);
    t.notes.push_back(
        fmt::format("zentoq: begin(bulk), create_node + set_node_prop per node, add_edge per edge, "
                    "commit; sync full, WAL {} MiB",
                    wal_size / kMiB));
    t.notes.push_back("SQLite: BEGIN, prepared INSERTs, COMMIT; synchronous=FULL, indexes created before the load");
    tables[1] = std::move(t);
  }
  {
    Table t;
    t.title = fmt::format("4. Open ({})", runs(o.load_reps));
    const double zw = median(s.zq_open_wal), sw = median(s.sq_open_wal);
    const double zwb = median(s.zq_wal_bytes), swb = median(s.sq_wal_bytes);
    t.row("open, WAL holds the load: time", format_duration(zw), format_duration(sw), fmt_ratio(sw / zw), "");
    t.row("  WAL bytes", fmt_mb(zwb), fmt_mb(swb), "", "");
    // A replay has to checksum the WAL, so the share of the plain CRC-32 rate tells how much the
    // rest costs: 500 MB in 1 s against 2 GB/s is 25%.
    t.row("  WAL rate", format_bytes_rate(zwb / zw), format_bytes_rate(swb / sw), "",
          fmt::format("CRC-32 {}: zentoq at {:.0f}%", format_bytes_rate(m.crc32_bytes_per_s),
                      100 * zwb / zw / m.crc32_bytes_per_s));
    t.row("  records replayed/s", fmt_rate(records / zw, "rec"), "", "",
          fmt::format("per record {:.1f} random memory reads", in_reads(zw, records)));
    {
      const double zi = median(s.zq_open_image), si = median(s.sq_open_image);
      const double zib = median(s.zq_image_bytes);
      t.row("open, image only: time", format_duration(zi), format_duration(si), fmt_ratio(si / zi), "");
      t.row("  image bytes / SQLite file bytes", fmt_mb(zib), fmt_mb(median(s.sq_db_bytes)), "", "");
      // SQLite has no figure here, because its open doesn't read the whole file.
      t.row("  image rate (parse + CRC)", format_bytes_rate(zib / zi), "", "",
            fmt::format("CRC-32 {}: zentoq at {:.0f}%", format_bytes_rate(m.crc32_bytes_per_s),
                        100 * zib / zi / m.crc32_bytes_per_s));
      t.target("image open rate / CRC-32 rate", zib / zi / m.crc32_bytes_per_s, 0.5);
    }
    t.notes.push_back("zentoq: SingleFileDb::open (maps and checks the image, replays the WAL into memory)");
    t.notes.push_back(
        "SQLite: open + pragmas + first query (SQLite reads lazily; with a WAL it rebuilds the WAL "
        "index at the first query)");
    tables[4] = std::move(t);
  }
  {
    Table t;
    t.title = fmt::format("5. Checkpoint of the loaded graph ({})", runs(o.load_reps));
    {
      const double zc = median(s.zq_ckpt), sc = median(s.sq_ckpt);
      const double zib = median(s.zq_image_bytes), zcb = median(s.zq_ckpt_bytes), scb = median(s.sq_ckpt_bytes);
      t.row("time", format_duration(zc), format_duration(sc), fmt_ratio(sc / zc), "");
      t.row("rows/s folded", fmt_rate(rows / zc, "rows"), fmt_rate(rows / sc, "rows"), fmt_ratio(sc / zc), "");
      // SQLite has no separate image, hence the dash; its bytes written go into the rate of the
      // next row instead.
      t.row("image bytes / bytes written", fmt::format("{} / {}", fmt_mb(zib), fmt_mb(zcb)),
            fmt::format("- / {}", fmt_mb(scb)), "", "");
      t.row("image write rate", format_bytes_rate(zib / zc), format_bytes_rate(scb / sc), "",
            fmt::format("seq write {}: zentoq at {:.0f}%", format_bytes_rate(m.seq_write_bytes_per_s),
                        100 * zib / zc / m.seq_write_bytes_per_s));
      t.target("checkpoint image rate / sequential write rate", zib / zc / m.seq_write_bytes_per_s, 0.3);
      t.notes.push_back(
          "zentoq: SingleFileDb::checkpoint right after the open of workload 4 (the whole graph in "
          "the delta)");
      t.notes.push_back("SQLite: PRAGMA wal_checkpoint(TRUNCATE) right after its open");
    }
    tables[5] = std::move(t);
  }
}

// Workload 2: one node per transaction, per sync mode, on fresh files. The two sides
// take turns, and the sync latency is sampled between their turns, so that a disk shared
// with other work slows both alike and the ceiling is read at the same moment.
Table run_commits(const Options& o) {
  struct Mode {
    SyncMode zq;
    const char* zq_name;
    const char* sq_name;
  };
  constexpr std::array<Mode, 3> modes{
      {{SyncMode::Full, "full", "FULL"}, {SyncMode::Normal, "normal", "NORMAL"}, {SyncMode::Off, "off", "OFF"}}};
  // Stops a turn that commits very fast, as with sync off, before its time is up.
  constexpr uint64_t kMaxCommits = 100'000;
  // These commits run before the first snapshot, so the first allocations and file growth are not
  // measured.
  constexpr uint64_t kWarmup = 200;
  constexpr uint64_t kWalSize = 128 * kMiB;

  struct Burst {
    double rate, syncs, writes;
  };
  // Commits for up to commit_secs; the I/O counted by `io` is divided per commit.
  auto burst = [&](auto&& one, const IoCount& io) {
    // The snapshots enclose the whole turn, and the counter passed in has to belong to the engine
    // that one() drives.
    const auto io0 = io.snap();
    uint64_t n = 0;
    const uint64_t start = platform::monotonic_ns();
    double secs = 0;
    while (n < kMaxCommits && secs < o.commit_secs) {
      one();
      // The clock is read after every 16th commit to keep its cost out of the result. A turn may
      // thus run a little past its limit, so the time is taken once more after the loop.
      if (++n % 16 == 0) secs = seconds_since(start);
    }
    secs = seconds_since(start);
    const auto io1 = io.snap();
    const auto per = [n](uint64_t a, uint64_t b) { return static_cast<double>(b - a) / static_cast<double>(n); };
    // With 3000 commits in 1.5 s and 6000 syncs, this returns a rate of 2000 and 2 syncs per
    // commit.
    return Burst{static_cast<double>(n) / secs, per(io0.syncs, io1.syncs), per(io0.writes, io1.writes)};
  };

  Table t;
  t.title = fmt::format("2. Single-node commits: one node (key + integer property) per transaction ({})", runs(o.reps));
  // Filled once per mode, for the two targets at the end.
  std::map<SyncMode, double> ratio;
  for (const Mode& mode : modes) {
    const std::string zpath = fmt::format("{}/commits_{}.zentoq", o.dir, mode.zq_name);
    const std::string spath = fmt::format("{}/commits_{}.sqlite", o.dir, mode.zq_name);
    (void)platform::remove_file(zpath);
    remove_sqlite_files(spath);
    auto db = zq_open(zpath, zq_options(mode.zq, kWalSize));
    if (!db) return t;
    const uint32_t val = zq_check(db->get_or_create_propkey("val"), "propkey");
    auto s = std::make_unique<Sqlite>(spath);
    s->configure(mode.sq_name);
    sq_schema(*s);
    Stmt ins(s->get(), "INSERT INTO nodes(key, val) VALUES(?, ?)");

    std::array<char, 24> kb;
    // The counters run on through the warm-up and all turns, so no key repeats; the key column is
    // UNIQUE and a repeat would fail.
    uint64_t zq_next = 1, sq_next = 1;
    auto zq_one = [&] {
      zq_check(db->begin(), "begin");
      const uint64_t id = zq_check(db->create_node(node_key(zq_next, kb)), "create_node");
      zq_ok(db->set_node_prop(id, val, PropertyValue::of_int(static_cast<int64_t>(zq_next))), "set_node_prop");
      zq_check(db->commit(), "commit");
      ++zq_next;
    };
    auto sq_one = [&] {
      // There is no BEGIN, so SQLite wraps each INSERT in a transaction of its own.
      ins.bind(1, node_key(sq_next, kb)).bind(2, static_cast<int64_t>(sq_next)).run();
      ++sq_next;
    };
    for (uint64_t i = 0; i < kWarmup; ++i) {
      // The two sides also alternate here, one commit each.
      zq_one();
      sq_one();
    }
    std::vector<double> zr, sr, zs, ss, zw, sw, lat;
    for (int r = 0; r < o.reps; ++r) {
      const Burst z = burst(zq_one, g_zq_io);
      const Burst q = burst(sq_one, g_sq_io);
      zr.push_back(z.rate), zs.push_back(z.syncs), zw.push_back(z.writes);
      sr.push_back(q.rate), ss.push_back(q.syncs), sw.push_back(q.writes);
      // Sampled after each pair of turns, and only in full mode, where the ceiling is computed
      // from it.
      if (mode.zq == SyncMode::Full) lat.push_back(bench::sync_latency_s(o.dir, true, 50));
    }
    zq_close(db);
    s.reset();
    (void)platform::remove_file(zpath);
    remove_sqlite_files(spath);

    const double z = median(zr), q = median(sr), zsync = median(zs), qsync = median(ss);
    // Here the inputs are rates and not times, so zentoq goes on top for the ratio to keep its
    // meaning.
    ratio[mode.zq] = z / q;
    std::string bound = "no sync: system calls and CPU";
    if (mode.zq == SyncMode::Full) {
      // Each sync costs at least one fdatasync; more syncs per commit, lower ceiling.
      const double l = median(lat);
      // The ceiling is one over the sync time per commit: at 1 ms per fdatasync, two syncs per
      // commit allow 500 commits per second and one sync allows 1000.
      bound = fmt::format("fdatasync {} (sampled between turns): ceiling zentoq {}, SQLite {}", format_duration(l),
                          fmt_rate(1 / (zsync * l), "c"), fmt_rate(1 / (qsync * l), "c"));
    }
    t.row(fmt::format("{} / synchronous={}", mode.zq_name, mode.sq_name), fmt_rate(z, "commits"),
          fmt_rate(q, "commits"), fmt_ratio(z / q), bound);
    t.row("  latency per commit", format_duration(1 / z), format_duration(1 / q), "", "");
    t.row("  syncs per commit", fmt::format("{:.2f}", zsync), fmt::format("{:.2f}", qsync), "", "");
    t.row("  write calls per commit", fmt::format("{:.2f}", median(zw)), fmt::format("{:.2f}", median(sw)), "", "");
  }
  t.target("\"normal\" commits/s zentoq/SQLite NORMAL", ratio[SyncMode::Normal], 1.0);
  t.target("\"full\" commits/s zentoq/SQLite FULL", ratio[SyncMode::Full], 0.5);
  t.notes.push_back(
      fmt::format("zentoq: begin, create_node, set_node_prop, commit; WAL {} MiB, group commit off, "
                  "no automatic checkpoint; up to {} commits or {:.1f} s per turn",
                  kWalSize / kMiB, kMaxCommits, o.commit_secs));
  t.notes.push_back(
      "SQLite: one INSERT per autocommit transaction (nodes with its UNIQUE key index), "
      "wal_autocheckpoint=0");
  return t;
}

// Workload 3: point reads on the loaded graph (the image after a checkpoint, where the
// build has one; otherwise the graph replayed into memory from the WAL).
Table run_reads(const Options& o, const DataSet& d, const bench::MachineFigures& m, Loaded& l) {
  // The inputs are drawn once, before any timing, and both engines and all repetitions use them,
  // so the generator costs nothing in the results.
  Rng rng{42};
  std::vector<uint64_t> nodes(o.reads), sources(o.reads);
  std::vector<std::string> keys(o.reads);
  std::array<char, 24> kb;
  for (uint64_t i = 0; i < o.reads; ++i) {
    nodes[i] = 1 + rng.below(d.nodes);
    // Copied into a string because node_key writes the next key over the same buffer.
    keys[i] = std::string(node_key(nodes[i], kb));
    // Sources come from full groups, so each read has to return ten edges.
    sources[i] = d.src(rng.below(d.full_groups()));
  }
  SqReads q(l.sq->get());
  SingleFileDb& db = *l.zq;

  // Each returns the seconds of one pass over the prepared inputs; a wrong answer is an error.
  auto zq_key = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      // The comparison checks the answer and at the same time keeps the compiler from dropping the
      // lookup.
      if (db.get_node_by_key(keys[i]) != nodes[i]) ++g_zq_errors;
    }
    return seconds_since(start);
  };
  auto zq_out = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      if (db.get_out_edges(sources[i]).size() != kDegree) ++g_zq_errors;
    }
    return seconds_since(start);
  };
  auto zq_prop = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      auto v = db.get_node_prop(nodes[i], l.ids.val);
      if (!v || !v->as_int() || *v->as_int() != static_cast<int64_t>(nodes[i])) ++g_zq_errors;
    }
    return seconds_since(start);
  };
  auto sq_key = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      q.by_key.bind(1, keys[i]);
      // A missing row fails the first test, so column() is not read without a row.
      if (!q.by_key.step() || q.by_key.column(0) != static_cast<int64_t>(nodes[i])) ++g_sq_errors;
      q.by_key.reset();
    }
    return seconds_since(start);
  };
  auto sq_out = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      q.out_edges.bind(1, static_cast<int64_t>(sources[i]));
      uint64_t n = 0;
      while (q.out_edges.step()) {
        // Reads both columns, so that the cost of decoding a row is part of SQLite's time.
        benchmark_sink(q.out_edges.column(0) + q.out_edges.column(1));
        ++n;
      }
      q.out_edges.reset();
      if (n != kDegree) ++g_sq_errors;
    }
    return seconds_since(start);
  };
  auto sq_prop = [&] {
    const uint64_t start = platform::monotonic_ns();
    for (uint64_t i = 0; i < o.reads; ++i) {
      q.prop.bind(1, static_cast<int64_t>(nodes[i]));
      if (!q.prop.step() || q.prop.column(0) != static_cast<int64_t>(nodes[i])) ++g_sq_errors;
      q.prop.reset();
    }
    return seconds_since(start);
  };

  Table t;
  t.title =
      fmt::format("3. Point reads on the loaded {}-node graph{} ({} random reads per kind, {})", d.nodes,
                  l.checkpointed ? ", checkpointed" : " (NOT checkpointed: all in the delta)", o.reads, runs(o.reps));
  // The lambdas differ in type, so std::function is used to put them into one array. It is called
  // once per pass of many reads, which makes its overhead irrelevant.
  struct Kind {
    const char* name;
    std::function<double()> zq, sq;
  };
  const std::array<Kind, 3> kinds{{{"key lookup", zq_key, sq_key},
                                   {"out-edges of a degree-10 node", zq_out, sq_out},
                                   {"property read", zq_prop, sq_prop}}};
  double worst = 1e30;
  for (const auto& k : kinds) {
    // The times of the warm-up passes are thrown away, but wrong answers in them still count as
    // errors.
    k.zq();  // warm-up: page cache, mappings, allocator
    k.sq();
    std::vector<double> zs, ss;
    for (int r = 0; r < o.reps; ++r) {
      zs.push_back(k.zq());
      ss.push_back(k.sq());
    }
    const double n = static_cast<double>(o.reads);
    // With 200000 reads in a median of 0.1 s, the rate is 2 million per second.
    const double zr = n / median(zs), sr = n / median(ss);
    // The target applies to the weakest kind: ratios of 5, 3.2 and 8 are judged as 3.2.
    worst = std::min(worst, zr / sr);
    t.row(
        k.name, fmt_rate(zr, "ops"), fmt_rate(sr, "ops"), fmt_ratio(zr / sr),
        fmt::format("per op {:.1f} / {:.1f} random memory reads", 1 / zr / m.random_read_s, 1 / sr / m.random_read_s));
  }
  t.target("point reads zentoq/SQLite (each kind)", worst, 3.0);
  t.notes.push_back(fmt::format("machine bound: one random memory read costs {}; zentoq reads without a transaction",
                                format_duration(m.random_read_s)));
  t.notes.push_back(
      fmt::format("SQLite: prepared SELECTs, page cache {} MiB (the whole file), warm", kSqliteCacheKiB / 1024));
  return t;
}

// ---------------------------------------------------------------------------------------
// Workload 6

// Bytes the allocator has handed out and not taken back (small blocks and mapped large
// ones): the heap in use, whatever the allocator keeps cached.
uint64_t heap_in_use() {
  // uordblks counts bytes in use in the heap proper, and hblkhd the large blocks that were mapped
  // separately, so the sum covers both kinds.
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct Measured {
  double secs = 0;
  // Growth over the starting level, so the memory that the loaded databases already held is not
  // included.
  double peak_growth = 0;  // heap bytes in use above the level at the start
};

// Runs `f` while a thread samples the heap in use every 0.5 ms.
Measured measured(const std::function<void()>& f) {
  const uint64_t base = heap_in_use();
  // Starts at the base level, so the growth is 0 and not negative when f frees memory.
  std::atomic<uint64_t> peak{base};
  std::atomic<bool> stop{false};
  std::jthread sampler([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // A plain load and store is enough, because the sampler is the only thread that changes peak
      // while f runs.
      peak.store(std::max(peak.load(), heap_in_use()));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const uint64_t start = platform::monotonic_ns();
  f();
  // Taken before the sampler is stopped, so its last sleep is not added to the time.
  const double secs = seconds_since(start);
  stop = true;
  // Must come before the final sample below, which writes peak from this thread.
  sampler.join();
  // One more reading catches memory that f still holds at its end, even if f was shorter than the
  // sampling interval.
  peak.store(std::max(peak.load(), heap_in_use()));
  return {secs, static_cast<double>(peak.load() - base)};
}

// Deletes nodes 5, 10, 15 and so on in one transaction, edges before their node. An edge from 10
// to 5 is skipped at node 5 and removed at node 10, as one of its out-edges, so no edge is deleted
// twice.
void zq_delete_fifth(SingleFileDb& db, const DataSet& d) {
  zq_check(db.begin(), "begin");
  for (uint64_t n = 5; n <= d.nodes; n += 5) {
    for (const EdgeEnd& e : db.get_out_edges(n)) zq_ok(db.delete_edge(n, e.etype, e.node), "delete_edge");
    for (const EdgeEnd& e : db.get_in_edges(n)) {
      // An edge between two deleted nodes went with its source.
      if (e.node % 5 != 0) zq_ok(db.delete_edge(e.node, e.etype, n), "delete_edge");
    }
    zq_ok(db.delete_node(n), "delete_node");
  }
  zq_check(db.commit(), "commit");
}

uint64_t image_bytes(const SingleFileDb& db) { return db.header().snapshot_page_count * kPageSize; }

// The steps build on one another: each one starts from the file layout the previous one left, so
// changing their order changes what is measured. The loaded graph loses a fifth of its nodes here,
// and the point reads must be finished by then.
Table run_compaction(const Options& o, const DataSet& d, const bench::MachineFigures& m, Loaded& l) {
  SingleFileDb& db = *l.zq;
  Sqlite& sq = *l.sq;
  const std::string zpath = db.path();
  // Rebuilds the name that run_load_cycle gave to the last cycle's file, so the two patterns have
  // to stay the same.
  const std::string spath = fmt::format("{}/load_{}.sqlite", o.dir, o.load_reps - 1);
  zq_delete_fifth(db, d);
  sq.exec("BEGIN");
  // The condition covers both ends, which matches the out-edges and in-edges that zq_delete_fifth
  // removes.
  sq.exec("DELETE FROM edges WHERE src % 5 = 0 OR dst % 5 = 0");
  sq.exec("DELETE FROM nodes WHERE id % 5 = 0");
  sq.exec("COMMIT");
  // Folds the deletes into the database first, so that this work isn't charged to VACUUM.
  sq.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const Measured sv = measured([&] { sq.exec("VACUUM"); });
  const double sfile = static_cast<double>(file_size(spath));

  CompressionSettings zstd;
  zstd.enabled = true;
  std::map<std::string, Measured> r;
  // The zentoq deletes are still in the delta at this point, so the first optimize call takes them
  // in as well.
  r["raw"] = measured([&] { zq_ok(db.optimize(CompressionSettings{}), "optimize"); });
  // Read now, because the later steps replace the image.
  const double raw_image = static_cast<double>(image_bytes(db));
  r["shrink"] = measured([&] { zq_ok(db.vacuum(true, std::nullopt), "vacuum"); });
  const double raw_file = static_cast<double>(file_size(zpath));
  r["zstd"] = measured([&] { zq_ok(db.optimize(zstd), "optimize"); });
  const double zstd_image = static_cast<double>(image_bytes(db));
  // The zstd image lies behind the raw one it replaced: vacuum moves it down.
  r["move"] = measured([&] { zq_ok(db.vacuum(true, std::nullopt), "vacuum"); });
  // The checkpoint's image (uncompressed here) goes behind the current one again.
  r["ckpt"] = measured([&] { zq_ok(db.checkpoint(), "checkpoint"); });
  r["vacuum"] = measured([&] { zq_ok(db.vacuum(true, std::nullopt), "vacuum"); });
  const double ckpt_file = static_cast<double>(file_size(zpath));
  // The size of the image that the next vacuum moves; the throughput figures below are based on
  // it.
  const double moved = static_cast<double>(image_bytes(db));
  // Two pages less WAL: the image's new pages overlap its old ones, so it moves twice.
  r["overlap"] = measured([&] { zq_ok(db.vacuum(true, 14 * kPageSize), "vacuum"); });
  for (uint64_t n = 1; n <= d.nodes; n += d.nodes / 97 + 1) {
    // The two sides are equal exactly when the answer is wrong: a multiple of 5 that still exists,
    // or another node that is gone.
    if (db.node_exists(n) == (n % 5 == 0)) ++g_zq_errors;
  }

  Table t;
  t.title = fmt::format("6. Compaction after deleting 20% of the nodes with their edges ({} nodes, {} edges, 1 run)",
                        d.nodes, d.edges);
  auto vs = [&](const char* name, double z) {
    // The rows compare with the same single VACUUM time. The ratio is VACUUM over zentoq, so above
    // 1 means zentoq took less time.
    t.row(name, format_duration(z), format_duration(sv.secs), fmt_ratio(sv.secs / z), "");
  };
  vs("optimize(), raw sections vs VACUUM", r["raw"].secs);
  vs("optimize(), zstd level 3 vs VACUUM", r["zstd"].secs);
  // A checkpoint leaves its image behind the current one, so the vacuum that moves it down is
  // added to compare complete work with complete work.
  vs("checkpoint() + vacuum() vs VACUUM", r["ckpt"].secs + r["vacuum"].secs);
  t.row("  vacuum() alone (image moved down)", format_duration(r["vacuum"].secs), format_duration(sv.secs),
        fmt_ratio(sv.secs / r["vacuum"].secs),
        fmt::format("{} at {}, seq write {}", fmt_mb(moved), format_bytes_rate(moved / r["vacuum"].secs),
                    format_bytes_rate(m.seq_write_bytes_per_s)));
  vs("  vacuum() after optimize(zstd), image moved down", r["move"].secs);
  vs("  vacuum() shrinking the WAL, raw image", r["shrink"].secs);
  // The image is written twice in this case, so the rate counts its size twice: 100 MB in 0.5 s is
  // 400 MB/s.
  t.row("  overlapping two-step move", format_duration(r["overlap"].secs), "", "",
        fmt::format("{} twice at {}, seq write {}", fmt_mb(moved), format_bytes_rate(2 * moved / r["overlap"].secs),
                    format_bytes_rate(m.seq_write_bytes_per_s)));
  t.row("file, raw image after vacuum() vs after VACUUM", fmt_mb(raw_file), fmt_mb(sfile), fmt_ratio(sfile / raw_file),
        "");
  t.row("file, checkpoint() + vacuum()", fmt_mb(ckpt_file), fmt_mb(sfile), fmt_ratio(sfile / ckpt_file), "");
  t.row("image raw / zstd", fmt_mb(raw_image), fmt_mb(zstd_image), "",
        fmt::format("zstd ratio {:.2f}x", raw_image / zstd_image));
  // The second string is the key into r and has to match a name stored above: operator[] on a map
  // would add a zero entry for an unknown key, and the row would show no growth.
  for (const auto& [name, key] :
       std::initializer_list<std::pair<const char*, const char*>>{{"optimize raw", "raw"},
                                                                  {"optimize zstd", "zstd"},
                                                                  {"checkpoint", "ckpt"},
                                                                  {"vacuum, shrinking", "shrink"},
                                                                  {"vacuum, moving", "vacuum"},
                                                                  {"vacuum, overlapping", "overlap"}}) {
    t.row(fmt::format("peak memory growth, {}", name), fmt_mb(r[key].peak_growth), fmt_mb(sv.peak_growth), "", "");
  }
  t.target("optimize (raw) time VACUUM/zentoq", sv.secs / r["raw"].secs, 1.0);
  t.target("vacuum time VACUUM/zentoq", sv.secs / r["vacuum"].secs, 2.0);
  t.target("file size SQLite after VACUUM / zentoq raw", sfile / raw_file, 1.0);
  t.notes.push_back(
      "zentoq: one transaction of delete_edge/delete_node; SQLite: two DELETE statements, then "
      "wal_checkpoint(TRUNCATE); then VACUUM once on the same data");
  t.notes.push_back(
      "peak memory: growth of the heap in use (mallinfo2: small and mapped blocks) over the call, "
      "sampled every 0.5 ms by a thread; SQLite's page cache comes from the same heap");
  return t;
}

}  // namespace

// Exits with 2 for bad options or a directory that can't be created, with 1 when calls or answers
// were wrong, and with 0 otherwise.
int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  // An error from the lookup is treated like a missing directory, so creating it gets a try either
  // way.
  if (auto k = platform::path_kind(o.dir); !k || *k == platform::PathKind::Missing) {
    if (!platform::make_directory(o.dir)) {
      fmt::print(stderr, "cannot create {}\n", o.dir);
      return 2;
    }
  }
  counting_vfs::register_vfs();
  const DataSet d{o.nodes, o.edges};

  // Runs before the counter is installed and before the load, so the limits are measured on an
  // otherwise idle process.
  const bench::MachineFigures m = bench::measure_machine(o.dir);
  bench::print_machine(m, o.dir);

  // A transaction writes into the primary region, three quarters of the WAL area.
  const uint64_t wal_size = ((bulk_wal_bytes(d) + 4 * kMiB) * 4 / 3 + kMiB - 1) / kMiB * kMiB;
  fmt::print(
      "\nzentoq: engine API in process, page size {}, WAL {} MiB for the load, cache off, "
      "no automatic checkpoint, image sections uncompressed\n",
      kPageSize, wal_size / kMiB);
  fmt::print("SQLite {}: in process, journal_mode=WAL, page_size 4096, cache_size {} MiB, wal_autocheckpoint=0\n",
             sqlite3_libversion(), kSqliteCacheKiB / 1024);

  // Progress goes to stderr, so the machine figures are flushed first to appear ahead of it when
  // stdout is buffered.
  std::fflush(stdout);
  install_zentoq_counter();
  std::map<int, Table> tables;
  // Workload 2 makes its own files; the other five work on what the load cycle produces.
  const bool need_load =
      o.only.contains(1) || o.only.contains(3) || o.only.contains(4) || o.only.contains(5) || o.only.contains(6);
  Loaded loaded;
  if (need_load) {
    LoadSamples samples;
    loaded = run_load_cycle(o, d, zq_options(SyncMode::Full, wal_size), samples);
    // SQLite's first sample is taken after the zentoq half of a cycle has gone through, and its
    // half has no early exit, so one entry in sq_load means that the medians have data.
    if (!samples.zq_load.empty() && !samples.sq_load.empty()) add_load_tables(o, d, m, samples, wal_size, tables);
  }
  if (o.only.contains(2)) tables[2] = run_commits(o);
  if (o.only.contains(3) && loaded.zq && loaded.sq) tables[3] = run_reads(o, d, m, loaded);
  // Has to stay behind the point reads, since it deletes nodes that they look up.
  if (o.only.contains(6) && loaded.zq && loaded.sq) tables[6] = run_compaction(o, d, m, loaded);
  for (const auto& [n, t] : tables) {
    // The load cycle fills tables 1, 4 and 5 together, so those that weren't asked for are left
    // out here. The map's order puts the tables in number order.
    if (o.only.contains(n)) t.print();
  }

  // The databases are closed before their files are removed, and while the fault plan is still
  // installed.
  zq_close(loaded.zq);
  loaded.sq.reset();
  platform::clear_fault_plan();
  // Goes through all cycles, so files left by a cycle that stopped early are removed too. The
  // directory itself stays.
  for (int r = 0; r < o.load_reps; ++r) {
    (void)platform::remove_file(fmt::format("{}/load_{}.zentoq", o.dir, r));
    remove_sqlite_files(fmt::format("{}/load_{}.sqlite", o.dir, r));
  }
  fmt::print("\nerrors: zentoq {}, SQLite {}\n", g_zq_errors, g_sq_errors);
  return g_zq_errors + g_sq_errors == 0 ? 0 : 1;
}
