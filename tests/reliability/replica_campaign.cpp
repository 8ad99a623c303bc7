// The replication campaign, replica side. A primary and its replica, each in its own
// scratch directory on a memory file system (the replica reads the primary's sidecar by
// path), go through cycles:
//
//   - the primary, a forked child, runs the scripted workload (with vectors, retention
//     and promotions) while a replica child (zq_replica_driver, forked and exec'd) loops
//     over catch-up and reseeds when its status demands it;
//   - either is killed: the replica at each of its named crash points (after the local
//     commit of a frame, before the cursor file's rename, after the cursor store, before
//     the progress store and its rename, after the local commit of a reseed) and at
//     random moments, the primary at random moments (in the full mode also by a power
//     cut after a frame's write, before its sync), or both;
//   - the primary's active segment is torn afterwards: 1 to 3 stray bytes appended, the
//     tail extended with zeros, or a byte flipped in an old frame.
//
// After each cycle the primary reopens (an incomplete last frame is cut; a damaged frame
// before the end is a clear open error: the cycle records it, starts new sidecars and
// reseeds). Then the replica catches up within a bound and exactly one of these holds:
// its graph equals the primary's (compared by ids); its status demands a reseed, and the
// reseed makes it equal; or its status holds an error while the damage is still there,
// and it is equal once the damage is gone. A clean status with a different graph is a
// silent divergence and fails the cycle, as do a crash or a hang.
//
// In-process runs inject EIO, ENOSPC and short writes through the seam at each write,
// sync and rename of the replica's cursor file and of its progress report (once, and
// from then on), during a catch-up and during a reseed: a call that succeeds leaves a
// clean status and the primary's graph; once the fault is gone the replica converges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fault.h"
#include "platform/paths.h"
#include "reliability/campaign.h"
#include "reliability/replication_support.h"
#include "reliability/verify.h"
#include "reliability/workload.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "replication/replica.h"
#include "replication/segment.h"

namespace zentoq::reliability {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uint32_t kVectorKey = 9;
// Property keys of the float values the vector steps write beside their vectors.
constexpr uint32_t kFloatKey = 40;

PropertyValue float_value(double d) {
  PropertyValue v;
  v.v = d;
  return v;
}

// The replica's crash points; the last needs a reseed, which a source that stands still
// lets succeed.
constexpr const char* kReplicaPoints[] = {
    "replica.catch_up.after_local_commit", "replica.cursor.before_rename",       "replica.cursor.after_store",
    "replication.progress.before_store",   "replication.progress.before_rename", "replica.reseed.after_local_commit",
};

enum class Torn { None, StrayBytes, ZeroTail, FlippedByte };

const char* torn_name(Torn t) {
  switch (t) {
    case Torn::None:
      return "";
    case Torn::StrayBytes:
      return " +stray bytes";
    case Torn::ZeroTail:
      return " +zero tail";
    case Torn::FlippedByte:
      return " +flipped byte";
  }
  return "";
}

// One primary and its replica.
struct Pair {
  std::string primary;  // database file; its sidecar beside it
  std::string sidecar;
  std::string replica;  // database file in a directory of its own
  SyncMode mode = SyncMode::Full;
  std::string label;
};

// One cycle's faults.
struct CycleKind {
  const char* replica_point = nullptr;  // crash point of the replica child
  bool kill_replica = false;            // SIGKILL at a random moment
  bool kill_primary = false;
  Torn torn = Torn::None;
};

std::vector<CycleKind> cycle_kinds() {
  std::vector<CycleKind> kinds;
  for (const char* p : kReplicaPoints) kinds.push_back({p, false, false, Torn::None});
  kinds.push_back({nullptr, true, false, Torn::StrayBytes});
  kinds.push_back({nullptr, false, true, Torn::None});
  kinds.push_back({nullptr, true, true, Torn::ZeroTail});
  kinds.push_back({nullptr, false, false, Torn::FlippedByte});
  kinds.push_back({nullptr, true, false, Torn::ZeroTail});
  kinds.push_back({nullptr, false, true, Torn::StrayBytes});
  return kinds;
}

// A vector write of workload step `i` (some steps delete one): the graph's vectors, which
// the scripted workload has none of.
Status vector_step(SingleFileDb& e, const std::string& ns, uint64_t i) {
  const std::vector<uint64_t> ids = e.nodes_with_key_prefix(ns);
  if (ids.empty()) return {};
  ZQ_TRY(e.begin());
  // Values equal by IEEE comparison to what they replace, or NaNs of another payload:
  // a replica that compared them so would keep the old ones.
  const float zero = i % 2 == 0 ? -0.0f : 0.0f;
  const float v[] = {zero, 0.5f, -1.25f, static_cast<float>(ids.size())};
  const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000000} | (i % 5 + 1));
  const uint64_t node = ids[i % ids.size()];
  Status s =
      i % 9 == 6 ? e.delete_node_vector(ids[(i / 3) % ids.size()], kVectorKey) : e.set_node_vector(node, kVectorKey, v);
  if (s) s = e.set_node_prop(node, kFloatKey, float_value(i % 3 == 0 ? zero : 0.0));
  if (s) s = e.set_node_prop(node, kFloatKey + 1, float_value(nan));
  if (!s) {
    (void)e.rollback();
    return s;
  }
  ZQ_TRY(e.commit());
  return {};
}

// The primary child: `commits` workload transactions of namespace "c<cycle>/", with
// vector writes, now and then a promotion, and (with `retention`) retention runs.
[[noreturn]] void run_primary(const Pair& p, uint64_t seed, uint64_t cycle, uint64_t commits, bool retention) {
  auto opened = SingleFileDb::open(p.primary, primary_options(p.sidecar, p.mode));
  if (!opened) ::_exit(2);
  SingleFileDb& e = **opened;
  const std::string ns = fmt::format("c{}/", cycle);
  ModelCache cache(seed ^ (cycle * 0x9E3779B97F4A7C15ull), ns);
  for (uint64_t i = 0; i < commits; ++i) {
    if (!run_tx(e, plan_tx(cache.at(i))).status) ::_exit(3);
    if (i % 3 == 0 && !vector_step(e, ns, i)) ::_exit(4);
    if (retention && i % 5 == 4 && !e.primary_run_retention()) ::_exit(5);
    if (i % 11 == 10 && !e.primary_promote_to_next_epoch()) ::_exit(6);
  }
  ::_exit(SingleFileDb::close(std::move(*opened)) ? 0 : 7);
}

pid_t start_driver(const Pair& p, uint64_t seed, uint64_t rounds, bool reseed_first, const char* point, uint64_t hit) {
  std::vector<std::string> args = {
      ZQ_REPLICA_DRIVER, p.replica, p.primary, std::to_string(seed), std::to_string(rounds), reseed_first ? "1" : "0"};
  if (point) {
    args.emplace_back(point);
    args.push_back(std::to_string(hit));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string active_segment(const Pair& p) {
  auto m = replication::ReplicationManifest::load(replication::join(p.sidecar, replication::kManifestFile));
  if (!m) return {};
  return replication::join(p.sidecar, replication::segment_file_name(m->active_segment_id));
}

uint64_t length_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Where the damage went, to take it away again.
struct Damage {
  std::string path;
  uint64_t offset = 0;
  uint8_t original = 0;
  bool flipped = false;
};

// Tears the active segment; nothing happens to an empty one (or, for a flipped byte, to
// one of a single frame: its frame is the last, and a damaged last frame is a torn one).
Damage tear(const Pair& p, Torn torn, std::mt19937_64& rng) {
  Damage d;
  d.path = active_segment(p);
  const uint64_t len = length_of(d.path);
  if (torn == Torn::None || d.path.empty() || len == 0) return d;
  const int fd = ::open(d.path.c_str(), O_RDWR);
  if (fd < 0) return d;
  if (torn == Torn::StrayBytes) {
    const uint8_t stray[3] = {'R', 0x4C, 0x01};
    (void)!::pwrite(fd, stray, 1 + rng() % 3, static_cast<off_t>(len));
  } else if (torn == Torn::ZeroTail) {
    (void)!::ftruncate(fd, static_cast<off_t>(len + 1 + rng() % 200));
  } else {
    // A byte inside a frame before the last one: somewhere in its header or payload.
    std::vector<uint8_t> bytes(len);
    if (::pread(fd, bytes.data(), len, 0) == static_cast<ssize_t>(len)) {
      auto reader = replication::SegmentReader::over(bytes);
      std::vector<uint64_t> ends;
      for (;;) {
        auto f = replication::ReplicationFrame::read(reader);
        if (!f || !*f) break;
        ends.push_back(reader.offset());
      }
      if (ends.size() >= 2) {
        // A relaxed mode's frames carry no checksum: a changed payload length there
        // reads as a frame torn at the end of the file, which nothing can tell from
        // one; the damage goes into the payload, whose WAL records carry their own.
        const uint64_t frame = rng() % (ends.size() - 1);
        const uint64_t start = (frame == 0 ? 0 : ends[frame - 1]) + (p.mode == SyncMode::Full ? 0 : 32);
        d.offset = start + rng() % (ends[frame] - start);
        d.original = bytes[d.offset];
        const uint8_t flipped = d.original ^ static_cast<uint8_t>(1u << (rng() % 8));
        d.flipped = ::pwrite(fd, &flipped, 1, static_cast<off_t>(d.offset)) == 1;
      }
    }
  }
  ::close(fd);
  return d;
}

void undo(const Damage& d) {
  if (!d.flipped) return;
  const int fd = ::open(d.path.c_str(), O_RDWR);
  if (fd < 0) return;
  (void)!::pwrite(fd, &d.original, 1, static_cast<off_t>(d.offset));
  ::close(fd);
}

// Reopens the primary and closes it: the open's repair runs, and the close writes the
// frames a relaxed mode still queues.
Status reopen_primary(const Pair& p) {
  ZQ_TRY_ASSIGN(std::unique_ptr<SingleFileDb> db, SingleFileDb::open(p.primary, primary_options(p.sidecar, p.mode)));
  return SingleFileDb::close(std::move(db));
}

// Catch-up calls until one applies nothing or fails, at most `bound` of them.
void catch_up(SingleFileDb& r, int bound = 40) {
  for (int n = 0; n < bound; ++n) {
    auto applied = r.replica_catch_up_once(64);
    if (!applied || *applied == 0) return;
  }
}

// The primary's graph against the replica's; a difference behind a clean status is a
// silent divergence.
void compare(const std::string& w, const SingleFileDb& primary, const SingleFileDb& replica, Summary& out) {
  ++out.replica_comparisons;
  const std::string diff = compare_engines(primary, replica);
  if (diff.empty()) return;
  ++out.silent_divergences;
  out.fail(fmt::format("{} silent divergence: the replica's status is clean but its graph differs: {}", w, diff));
}

void compare_with_file(const std::string& w, const Pair& p, const SingleFileDb& replica, Summary& out) {
  SingleFileOpenOptions o;
  o.wal_size = primary_options(p.sidecar, p.mode).wal_size;
  o.read_only = true;
  o.create_if_missing = false;
  auto primary = SingleFileDb::open(p.primary, o);
  if (!primary)
    return out.fail(fmt::format("{} the primary's file does not open read-only: {}", w, primary.error().to_string()));
  compare(w, **primary, replica, out);
  (void)SingleFileDb::close(std::move(*primary));
}

// A replica whose status demands it is reseeded (the primary stands still: the reseed
// must succeed) and caught up again. Returns the status after that.
replication::ReplicaReplicationStatus settle(const std::string& w, SingleFileDb& r, Summary& out) {
  catch_up(r);
  auto st = *r.replica_replication_status();
  if (st.needs_reseed) {
    ++out.reseeds_forced;
    if (Status s = r.replica_reseed_from_source(); !s)
      out.fail(fmt::format("{} the demanded reseed failed: {}", w, s.error().to_string()));
    catch_up(r);
    st = *r.replica_replication_status();
    if (st.needs_reseed || st.last_error) {
      out.fail(
          fmt::format("{} after the reseed the status is not clean: {}", w, st.last_error.value_or("needs reseed")));
    }
  }
  return st;
}

// The replica after a cycle. `damaged`: the primary's log still holds the damage, so an
// error in the status is a right answer.
void check_replica(const std::string& w, const Pair& p, bool damaged, bool reseed_first, Summary& out) {
  auto opened = SingleFileDb::open(p.replica, replica_options(p.primary));
  if (!opened) return out.fail(fmt::format("{} the replica does not reopen: {}", w, opened.error().to_string()));
  SingleFileDb& r = **opened;
  if (reseed_first) {
    ++out.reseeds_forced;
    if (Status s = r.replica_reseed_from_source(); !s)
      out.fail(fmt::format("{} the reseed failed: {}", w, s.error().to_string()));
  }
  const auto st = settle(w, r, out);
  if (st.last_error) {
    ++out.replica_errors_recorded;
    if (!damaged) out.fail(fmt::format("{} an error stays recorded with no fault present: {}", w, *st.last_error));
  } else if (!st.needs_reseed) {
    compare_with_file(w, p, r, out);
  }
  if (Status s = SingleFileDb::close(std::move(*opened)); !s)
    out.fail(fmt::format("{} replica close: {}", w, s.error().to_string()));
}

// The replica reads a log whose primary has not reopened yet: whatever it answers, it
// does not crash; an error it records is counted.
void probe_replica(const Pair& p, Summary& out) {
  auto opened = SingleFileDb::open(p.replica, replica_options(p.primary));
  if (!opened) return;
  catch_up(**opened, 3);
  if (auto st = (*opened)->replica_replication_status(); st && st->last_error) ++out.replica_errors_recorded;
  (void)SingleFileDb::close(std::move(*opened));
}

bool killed_by_us(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

void replica_cycle(const Pair& p, uint64_t seed, uint64_t cycle, const CycleKind& k, uint64_t commits,
                   std::mt19937_64& rng, Summary& out) {
  // A reseed runs only against a source that stands still: the replica then starts
  // after the primary child has finished.
  const bool reseed_point = k.replica_point && std::string_view(k.replica_point).starts_with("replica.reseed.");
  // In the full mode every other primary kill is a power cut after a frame's write,
  // before its sync: the replica may have read the frame that the cut then takes away.
  const bool power_cut = k.kill_primary && p.mode == SyncMode::Full && cycle % 2 == 0;
  const uint64_t cut_at = 1 + rng() % commits;
  const std::string w = fmt::format("[replica cycle {} {} {}{}{}{}]", cycle, p.label,
                                    k.replica_point ? k.replica_point : "", k.kill_replica ? "replica killed " : "",
                                    !k.kill_primary ? ""
                                    : power_cut     ? "primary power cut"
                                                    : "primary killed",
                                    torn_name(k.torn));
  const pid_t primary = ::fork();
  if (primary < 0) return out.fail(w + " fork");
  if (primary == 0) {
    ::alarm(60);
    if (power_cut) {
      platform::FaultPlan plan;
      plan.track_unsynced = true;
      plan.exit_code = kCrashExit;
      plan.on_crash_point = [cut_at, seen = uint64_t{0}](std::string_view name) mutable {
        platform::FaultDecision d;
        if (name == "replication.append.after_segment_write" && ++seen == cut_at)
          d.action = platform::FaultAction::PowerCut;
        return d;
      };
      platform::install_fault_plan(std::move(plan));
    }
    // Retention soon leaves a replica below the floor, and the reseed that follows
    // passes over the catch-up's crash points: none while the replica is to stop there.
    run_primary(p, seed, cycle, commits, !k.replica_point || reseed_point);
  }
  int primary_status = 0;
  if (reseed_point) primary_status = reap(primary, milliseconds(60000));
  // The first pass: a relaxed primary's frames reach the replica in bursts, and the
  // retention behind them soon demands a reseed instead.
  const uint64_t hit = 1;
  const pid_t replica = start_driver(p, seed + cycle, 150, reseed_point, k.replica_point, hit);
  if (replica < 0) return out.fail(w + " fork of the replica");
  if (k.kill_primary && !power_cut) {
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    ::kill(primary, SIGKILL);
  }
  if (k.kill_replica) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
    ::kill(replica, SIGKILL);
  }
  if (!reseed_point) primary_status = reap(primary, milliseconds(60000));
  const int replica_status = reap(replica, milliseconds(60000));
  ++out.replica_cycles;
  if (primary_status == -1) return out.fail(w + " the primary hung");
  if (replica_status == -1) return out.fail(w + " the replica hung");
  const bool primary_cut = power_cut && WIFEXITED(primary_status) && WEXITSTATUS(primary_status) == kCrashExit;
  const bool primary_ok = (WIFEXITED(primary_status) && WEXITSTATUS(primary_status) == 0) || primary_cut ||
                          (k.kill_primary && killed_by_us(primary_status));
  if (!primary_ok) return out.fail(fmt::format("{} the primary child failed (status {:#x})", w, primary_status));
  if (k.kill_primary && killed_by_us(primary_status)) ++out.replica_kills["primary: random"];
  if (primary_cut) ++out.replica_kills["primary: power cut after a frame's write"];
  const bool replica_crashed = WIFEXITED(replica_status) && WEXITSTATUS(replica_status) == kCrashExit;
  if (replica_crashed && k.replica_point) ++out.replica_kills[fmt::format("replica: {}", k.replica_point)];
  if (k.kill_replica && killed_by_us(replica_status)) ++out.replica_kills["replica: random"];
  const bool replica_ok = (WIFEXITED(replica_status) && WEXITSTATUS(replica_status) == 0) ||
                          (replica_crashed && k.replica_point) || (k.kill_replica && killed_by_us(replica_status));
  if (!replica_ok) return out.fail(fmt::format("{} the replica child failed (status {:#x})", w, replica_status));

  const Damage damage = tear(p, k.torn, rng);
  if (k.torn != Torn::None) probe_replica(p, out);
  const uint64_t before = length_of(damage.path);
  Status reopened = reopen_primary(p);
  bool new_sidecars = false;
  if (!reopened && damage.flipped) {
    // A damaged frame before the end: a clear open error. The damaged log is put aside,
    // both sides start new sidecars, and the replica is reseeded.
    ++out.replica_errors_recorded;
    std::error_code ec;
    fs::rename(p.sidecar, fmt::format("{}.damaged-{}", p.sidecar, cycle), ec);
    fs::remove_all(replication::default_sidecar_path(p.replica), ec);
    new_sidecars = true;
    reopened = reopen_primary(p);
  }
  if (!reopened) return out.fail(fmt::format("{} the primary does not reopen: {}", w, reopened.error().to_string()));
  if (!new_sidecars && length_of(damage.path) < before) ++out.torn_tails_cut;
  if (damage.flipped && !new_sidecars) {
    // The primary opened over the damage (its frame carries no checksum in a relaxed
    // mode): the replica may report it, then converges once it is gone.
    check_replica(w + " (damage present)", p, true, false, out);
    undo(damage);
    if (Status s = reopen_primary(p); !s)
      return out.fail(fmt::format("{} reopen after the repair: {}", w, s.error().to_string()));
  }
  check_replica(w, p, false, new_sidecars, out);
}

// ---- I/O faults on the replica's cursor file and progress report

struct FaultCase {
  const char* name;
  platform::FaultAction action;
  int error_number;
  bool persistent;  // every matching operation from the n-th on fails
};

constexpr FaultCase kFaultCases[] = {
    {"EIO", platform::FaultAction::Fail, EIO, false},
    {"ENOSPC", platform::FaultAction::Fail, ENOSPC, false},
    {"short write", platform::FaultAction::ShortWrite, EIO, false},
    {"EIO from then on", platform::FaultAction::Fail, EIO, true},
};

void replica_fault_runs(const std::string& root, SyncMode mode, uint64_t seed, uint64_t stride, Summary& out) {
  const std::string label = mode == SyncMode::Full ? "full" : "normal";
  Pair p;
  p.mode = mode;
  fs::create_directories(fmt::format("{}/fp-{}", root, label));
  fs::create_directories(fmt::format("{}/fr-{}", root, label));
  p.primary = fmt::format("{}/fp-{}/p.zq", root, label);
  p.sidecar = p.primary + ".replication";
  p.replica = fmt::format("{}/fr-{}/r.zq", root, label);
  SingleFileOpenOptions po = primary_options(p.sidecar, mode);
  po.replication_retention_min_entries = 1u << 30;  // retention here only writes queued frames out
  auto primary = SingleFileDb::open(p.primary, po);
  if (!primary)
    return out.fail(fmt::format("[replica faults {}] primary open: {}", label, primary.error().to_string()));
  SingleFileDb& e = **primary;
  const std::string ns = "f/";
  ModelCache cache(seed, ns);
  uint64_t applied = 0;
  auto commit_some = [&](uint64_t n) {
    for (uint64_t k = 0; k < n; ++k, ++applied) {
      if (!run_tx(e, plan_tx(cache.at(applied))).status || !vector_step(e, ns, applied)) return false;
    }
    return static_cast<bool>(e.primary_run_retention());
  };
  if (!commit_some(3)) return out.fail(fmt::format("[replica faults {}] primary commits failed", label));
  auto replica = SingleFileDb::open(p.replica, replica_options(p.primary));
  if (!replica) return out.fail(fmt::format("[replica faults {}] replica: {}", label, replica.error().to_string()));
  SingleFileDb& r = **replica;
  catch_up(r);
  const std::string local_sidecar = replication::default_sidecar_path(p.replica);
  auto matches = [&](const platform::IoEvent& ev) {
    if (ev.op == platform::IoOp::DirSync) return ev.path == local_sidecar || ev.path == p.sidecar;
    if (ev.op != platform::IoOp::Write && ev.op != platform::IoOp::Sync && ev.op != platform::IoOp::Rename)
      return false;
    return ev.path.find(replication::kCursorFile) != std::string_view::npos ||
           ev.path.find("replica-progress.json") != std::string_view::npos;
  };
  for (bool reseed : {false, true}) {
    for (const FaultCase& fc : kFaultCases) {
      for (uint64_t n = 0;; n += stride) {
        const std::string w =
            fmt::format("[replica faults {} {} {} at operation {}]", label, reseed ? "reseed" : "catch-up", fc.name, n);
        if (!commit_some(2)) return out.fail(w + " primary commits failed");
        uint64_t seen = 0;
        bool fired = false;
        Status result;
        {
          platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
            platform::FaultDecision d;
            if (!matches(ev)) return d;
            const uint64_t at = seen++;
            if (at == n || (fc.persistent && at > n)) {
              fired = true;
              d.action = fc.action;
              d.error_number = fc.error_number;
              d.short_bytes = ev.length / 2;
            }
            return d;
          });
          if (reseed) {
            result = r.replica_reseed_from_source();
          } else if (auto a = r.replica_catch_up_once(64); !a) {
            result = fail(std::move(a).error());
          }
        }
        if (!fired) break;  // past the call's last operation
        ++out.replica_faults;
        const auto st = *r.replica_replication_status();
        if (result) {
          // Success is a promise: a clean status and the primary's graph.
          if (st.last_error || st.needs_reseed) {
            out.fail(fmt::format("{} the call succeeded yet the status holds {}", w,
                                 st.last_error.value_or("needs reseed")));
          } else {
            compare(w, e, r, out);
          }
        } else if (st.last_error || st.needs_reseed) {
          ++out.replica_errors_recorded;
        }
        const auto after = settle(w, r, out);
        if (after.last_error) {
          out.fail(fmt::format("{} an error stays recorded once the fault is gone: {}", w, *after.last_error));
        } else {
          compare(w + " (fault gone)", e, r, out);
        }
      }
    }
  }
  (void)SingleFileDb::close(std::move(*replica));
  (void)SingleFileDb::close(std::move(*primary));
}

// ---- attacks on the sidecars between sessions

std::string file_text(const std::string& path) {
  auto text = platform::read_whole_file(path);
  return text ? std::string(text->text()) : std::string();
}

enum class Attack {
  DeleteManifest,
  FreshManifest,
  OlderManifest,
  EditCursor,
  ReplaceSidecar,
  EditCursorInsideLog,
  OlderReplicaFile
};
constexpr std::pair<Attack, const char*> kAttacks[] = {
    {Attack::DeleteManifest, "manifest deleted"},
    {Attack::FreshManifest, "manifest replaced by a new sidecar's"},
    {Attack::OlderManifest, "manifest replaced by an older copy"},
    {Attack::EditCursor, "replica cursor raised"},
    {Attack::ReplaceSidecar, "sidecar replaced under the replica"},
    {Attack::EditCursorInsideLog, "replica cursor raised inside the log"},
    {Attack::OlderReplicaFile, "replica database replaced by an older copy"},
};

// Between sessions of a primary, its sidecar or the replica's cursor is attacked: the
// manifest deleted, replaced by a new sidecar's or by an older copy of its own, the
// cursor raised past the head or by a frame inside the log, the whole sidecar replaced,
// the replica's database file replaced by a copy from before its last catch-up. After each attack the primary
// either refuses to open (the sidecar is then moved aside and a new log starts) or goes
// on; the replica either equals the primary bit for bit or demands a reseed, after which
// it does. Across every reopen, no (log, log index) is handed out twice.
void replica_attack_runs(const std::string& root, SyncMode mode, uint64_t seed, uint64_t rounds, Summary& out) {
  const std::string label = mode == SyncMode::Full ? "full" : "normal";
  Pair p;
  p.mode = mode;
  fs::create_directories(fmt::format("{}/ap-{}", root, label));
  fs::create_directories(fmt::format("{}/ar-{}", root, label));
  p.primary = fmt::format("{}/ap-{}/p.zq", root, label);
  p.sidecar = p.primary + ".replication";
  p.replica = fmt::format("{}/ar-{}/r.zq", root, label);
  const std::string manifest = replication::join(p.sidecar, replication::kManifestFile);
  const std::string cursor = replication::join(replication::default_sidecar_path(p.replica), replication::kCursorFile);
  std::mt19937_64 rng(seed ^ 0xA77AC4u);
  const std::string ns = "a/";
  ModelCache cache(seed, ns);
  uint64_t step = 0;
  std::set<std::pair<std::string, uint64_t>> handed_out;
  // One session of the primary: `n` workload steps, every token checked; false when the
  // open is refused (`why` then holds its text).
  auto session = [&](const std::string& w, uint64_t n, std::string& why) {
    auto opened = SingleFileDb::open(p.primary, primary_options(p.sidecar, mode));
    if (!opened) {
      why = opened.error().to_string();
      return false;
    }
    SingleFileDb& e = **opened;
    auto m = replication::ReplicationManifest::load(manifest);
    const std::string log_id = m ? m->log_id : "";
    auto check_token = [&] {
      auto st = e.primary_replication_status();
      if (!st || !st->last_token) return;
      ++out.tokens_checked;
      if (!handed_out.emplace(log_id, st->last_token->log_index).second) {
        out.fail(fmt::format("{} token {}:{} of log {} handed out twice", w, st->last_token->epoch,
                             st->last_token->log_index, log_id));
      }
    };
    for (uint64_t k = 0; k < n; ++k, ++step) {
      if (!run_tx(e, plan_tx(cache.at(step))).status) out.fail(w + " primary commit failed");
      check_token();
      if (!vector_step(e, ns, step)) out.fail(w + " primary vector step failed");
      check_token();
    }
    if (Status s = SingleFileDb::close(std::move(*opened)); !s)
      out.fail(w + " primary close: " + s.error().to_string());
    return true;
  };
  std::string why;
  if (!session(fmt::format("[replica attacks {}]", label), 3, why))
    return out.fail(fmt::format("[replica attacks {}] primary open: {}", label, why));
  for (uint64_t round = 0; round < rounds; ++round) {
    const auto [attack, name] = kAttacks[round % std::size(kAttacks)];
    const std::string w = fmt::format("[replica attack {} {} {}]", label, round, name);
    const std::string older = file_text(manifest);
    if (!session(w, 2 + rng() % 4, why)) return out.fail(w + " primary open: " + why);
    // The replica's file as it was before the catch-up below, for the attack that puts
    // it back.
    const std::string older_replica = p.replica + ".older";
    if (attack == Attack::OlderReplicaFile) {
      std::error_code copied;
      fs::copy_file(p.replica, older_replica, fs::copy_options::overwrite_existing, copied);
      if (copied) return out.fail(w + " copy of the replica: " + copied.message());
    }
    {
      auto replica = SingleFileDb::open(p.replica, replica_options(p.primary));
      if (!replica) return out.fail(w + " replica open: " + replica.error().to_string());
      (void)settle(w + " before", **replica, out);
      compare_with_file(w + " before", p, **replica, out);
      (void)SingleFileDb::close(std::move(*replica));
    }
    ++out.replica_attacks;
    std::error_code ec;
    switch (attack) {
      case Attack::DeleteManifest:
        fs::remove(manifest, ec);
        break;
      case Attack::FreshManifest:
        (void)replication::ReplicationManifest::store(manifest, replication::ReplicationManifest::fresh());
        break;
      case Attack::OlderManifest:
        (void)replication::write_file_atomically(manifest, older);
        break;
      case Attack::EditCursor: {
        auto state = replication::ReplicaCursorState::decode(file_text(cursor));
        if (!state) return out.fail(w + " cursor: " + state.error().to_string());
        // Past what the next session appends: a cursor inside the log is not detectable.
        state->applied_log_index += 20 + rng() % 1000;
        (void)replication::ReplicaCursorState::store(cursor, *state);
        break;
      }
      case Attack::ReplaceSidecar:
        fs::remove_all(p.sidecar, ec);
        break;
      case Attack::EditCursorInsideLog: {
        auto state = replication::ReplicaCursorState::decode(file_text(cursor));
        if (!state) return out.fail(w + " cursor: " + state.error().to_string());
        // Within what the next session appends: frames the replica never applied would
        // be skipped, and only its database can tell.
        state->applied_log_index += 1;
        (void)replication::ReplicaCursorState::store(cursor, *state);
        break;
      }
      case Attack::OlderReplicaFile:
        fs::copy_file(older_replica, p.replica, fs::copy_options::overwrite_existing, ec);
        if (ec) return out.fail(w + " restoring the older replica: " + ec.message());
        break;
    }
    if (!session(w, 1 + rng() % 3, why)) {
      // Refused: the log's description is gone or false. Put aside, a new log begins.
      ++out.attack_refusals;
      fs::rename(p.sidecar, fmt::format("{}.attacked-{}", p.sidecar, round), ec);
      if (!session(w, 1 + rng() % 3, why)) return out.fail(w + " primary open on a new sidecar: " + why);
    }
    auto replica = SingleFileDb::open(p.replica, replica_options(p.primary));
    if (!replica) return out.fail(w + " replica open: " + replica.error().to_string());
    SingleFileDb& r = **replica;
    catch_up(r);
    auto st = *r.replica_replication_status();
    if (st.needs_reseed) {
      ++out.attack_reseeds;
      ++out.reseeds_forced;
      if (Status s = r.replica_reseed_from_source(); !s) out.fail(w + " reseed: " + s.error().to_string());
      catch_up(r);
      st = *r.replica_replication_status();
    }
    if (st.needs_reseed || st.last_error) {
      out.fail(fmt::format("{} the replica's status is not clean: {}", w, st.last_error.value_or("needs reseed")));
    } else {
      compare_with_file(w, p, r, out);
    }
    (void)SingleFileDb::close(std::move(*replica));
  }
}

}  // namespace

void run_replica_campaign(const CampaignSize& size, Summary& out) {
  ScratchDir dir;
  const std::string root = dir.file("");
  std::mt19937_64 rng(size.seed ^ 0x2E91CA5Eu);
  const std::vector<CycleKind> kinds = cycle_kinds();
  const uint64_t commits = std::max<uint64_t>(12, size.tx_per_cycle);
  const uint64_t cycles = std::max<uint64_t>(kinds.size(), size.cycles);
  uint64_t cycle = 0;
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    for (uint64_t session = 0; session < size.sessions; ++session) {
      Pair p;
      p.mode = mode;
      p.label = mode == SyncMode::Full ? "full" : "normal";
      const std::string pd = fmt::format("{}/p{}-{}", root, p.label, session);
      const std::string rd = fmt::format("{}/r{}-{}", root, p.label, session);
      fs::create_directories(pd);
      fs::create_directories(rd);
      p.primary = pd + "/primary.zq";
      p.sidecar = p.primary + ".replication";
      p.replica = rd + "/replica.zq";
      if (Status s = reopen_primary(p); !s)
        return out.fail(fmt::format("[replica {}] primary create: {}", p.label, s.error().to_string()));
      for (uint64_t c = 0; c < cycles; ++c) {
        replica_cycle(p, size.seed, cycle++, kinds[c % kinds.size()], commits, rng, out);
      }
    }
    replica_fault_runs(root, mode, size.seed, std::max<uint64_t>(1, size.fault_stride), out);
    replica_attack_runs(root, mode, size.seed, std::max<uint64_t>(std::size(kAttacks), size.cycles / 2), out);
  }
}

}  // namespace zentoq::reliability
