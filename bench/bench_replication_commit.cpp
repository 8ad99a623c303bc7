// The commit overhead of replication: single-record commits (one keyed node per
// transaction) per second with p50 and p99 latency, replication disabled against a
// primary, in each sync mode, with device flushes and writes per commit counted through
// the platform seam. The peer is SQLite in WAL mode at the matching `synchronous` level,
// alone and shipping its changes the way it can without extra software: after each
// commit the bytes appended to its -wal file are copied into a shipped file, synced
// under FULL.
//
// Options (environment): ZENTOQ_BENCH_COMMIT_SECS (default 1.0 per case),
// ZENTOQ_BENCH_DIR (default $TMPDIR or /tmp, + "/zentoq-bench-repl").
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "machine.h"
#include "platform/fault.h"
#include "platform/system.h"

using namespace zentoq;

namespace {

struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double syncs = 0;   // per commit
  double writes = 0;  // per commit
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Runs `commit` for `secs` seconds (after a short warm-up); then counts syncs and writes
// over `counted` more commits through `count`.
Figures measure(double secs, const std::function<bool(uint64_t)>& commit,
                const std::function<std::pair<uint64_t, uint64_t>()>& count) {
  Figures f;
  uint64_t i = 0;
  for (; i < 50; ++i) {
    if (!commit(i)) return f;
  }
  std::vector<double> lat;
  const uint64_t start = platform::monotonic_ns();
  uint64_t now = start;
  while (now - start < static_cast<uint64_t>(secs * 1e9)) {
    const uint64_t t0 = now;
    if (!commit(i++)) return f;
    now = platform::monotonic_ns();
    lat.push_back(static_cast<double>(now - t0) / 1e9);
  }
  f.rate = static_cast<double>(lat.size()) / (static_cast<double>(now - start) / 1e9);
  f.p50 = percentile(lat, 0.5);
  f.p99 = percentile(lat, 0.99);
  constexpr uint64_t kCounted = 300;
  const auto before = count();
  for (uint64_t k = 0; k < kCounted; ++k) {
    if (!commit(i++)) return f;
  }
  const auto after = count();
  f.syncs = static_cast<double>(after.first - before.first) / kCounted;
  f.writes = static_cast<double>(after.second - before.second) / kCounted;
  return f;
}

// ---- zentoq

std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_writes{0};

std::pair<uint64_t, uint64_t> io_counts() { return {g_syncs.load(), g_writes.load()}; }

Figures zentoq_commits(const std::string& dir, SyncMode mode, bool primary, double secs) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SingleFileOpenOptions o;
  o.sync_mode = mode;
  o.wal_size = 64ull << 20;
  if (primary) o.replication_role = ReplicationRole::Primary;
  auto db = SingleFileDb::open(dir + "/g.zentoq", o);
  if (!db) {
    fmt::print("open failed: {}\n", db.error().to_string());
    return {};
  }
  SingleFileDb& e = **db;
  auto commit = [&](uint64_t i) {
    if (!e.begin()) return false;
    if (!e.create_node(fmt::format("key{}", i))) return false;
    return e.commit().has_value();
  };
  Figures f = measure(secs, commit, io_counts);
  (void)SingleFileDb::close(std::move(*db));
  std::filesystem::remove_all(dir);
  return f;
}

// ---- SQLite

Figures sqlite_commits(const std::string& dir, SyncMode mode, bool ship, double secs) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/g.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return {};
  const char* level = mode == SyncMode::Full ? "FULL" : mode == SyncMode::Normal ? "NORMAL" : "OFF";
  const std::string setup = fmt::format(
      "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous={}; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE);",
      level);
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return {};
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO nodes(key) VALUES(?)", -1, &insert, nullptr);
  // The shipped copy of the WAL: what a follower would receive.
  const int wal = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  const int shipped = ::open((dir + "/shipped.wal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  uint64_t shipped_to = 0;
  uint64_t ship_syncs = 0;
  uint64_t ship_writes = 0;
  std::vector<char> buf;
  auto commit = [&](uint64_t i) {
    const std::string key = fmt::format("key{}", i);
    sqlite3_bind_text(insert, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    sqlite3_reset(insert);
    if (!ship) return true;
    struct stat st{};
    if (::fstat(wal, &st) != 0) return false;
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    if (end > shipped_to) {
      buf.resize(end - shipped_to);
      if (::pread(wal, buf.data(), buf.size(), static_cast<off_t>(shipped_to)) != static_cast<ssize_t>(buf.size())) {
        return false;
      }
      if (::write(shipped, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return false;
      ++ship_writes;
      shipped_to = end;
      if (mode == SyncMode::Full) {
        if (::fdatasync(shipped) != 0) return false;
        ++ship_syncs;
      }
    }
    return true;
  };
  // SQLite's own I/O is not counted here (see bench_vs_sqlite for its VFS counter); the
  // shipping's is.
  Figures f = measure(secs, commit, [&] { return std::pair<uint64_t, uint64_t>{ship_syncs, ship_writes}; });
  sqlite3_finalize(insert);
  sqlite3_close(db);
  ::close(wal);
  ::close(shipped);
  std::filesystem::remove_all(dir);
  return f;
}

void print_row(const char* mode, const char* what, const Figures& f) {
  fmt::print("{:<7} {:<26} {:>10.0f} {:>10} {:>10} {:>8.2f} {:>8.2f}\n", mode, what, f.rate,
             bench::format_duration(f.p50), bench::format_duration(f.p99), f.syncs, f.writes);
}

}  // namespace

int main() {
  const char* secs_env = std::getenv("ZENTOQ_BENCH_COMMIT_SECS");
  const double secs = secs_env ? std::atof(secs_env) : 1.0;
  const char* dir_env = std::getenv("ZENTOQ_BENCH_DIR");
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(dir_env ? dir_env : tmp ? tmp : "/tmp") + "/zentoq-bench-repl";

  platform::FaultPlan plan;
  plan.on_io = [](const platform::IoEvent& e) {
    if (e.op == platform::IoOp::Sync || e.op == platform::IoOp::DirSync)
      g_syncs.fetch_add(1, std::memory_order_relaxed);
    if (e.op == platform::IoOp::Write) g_writes.fetch_add(1, std::memory_order_relaxed);
    return platform::FaultDecision{};
  };
  platform::ScopedFaultPlan counting(std::move(plan));

  fmt::print(
      "single-record commits, {:.1f} s per case (syncs and writes per commit: zentoq through the seam, "
      "SQLite's shipping only)\n",
      secs);
  fmt::print("{:<7} {:<26} {:>10} {:>10} {:>10} {:>8} {:>8}\n", "mode", "variant", "commits/s", "p50", "p99", "syncs",
             "writes");
  struct Mode {
    SyncMode mode;
    const char* name;
  };
  for (const Mode& m : {Mode{SyncMode::Full, "full"}, Mode{SyncMode::Normal, "normal"}, Mode{SyncMode::Off, "off"}}) {
    const Figures off = zentoq_commits(base, m.mode, false, secs);
    const Figures on = zentoq_commits(base, m.mode, true, secs);
    const Figures sq = sqlite_commits(base, m.mode, false, secs);
    const Figures sq_ship = sqlite_commits(base, m.mode, true, secs);
    print_row(m.name, "zentoq, no replication", off);
    print_row(m.name, "zentoq primary", on);
    print_row(m.name, "SQLite WAL", sq);
    print_row(m.name, "SQLite WAL + shipping", sq_ship);
    fmt::print("{:<7} primary / unreplicated {:.2f}x, primary / SQLite with shipping {:.2f}x\n", m.name,
               off.rate > 0 ? on.rate / off.rate : 0, sq_ship.rate > 0 ? on.rate / sq_ship.rate : 0);
  }
  std::filesystem::remove_all(base);
  return 0;
}
