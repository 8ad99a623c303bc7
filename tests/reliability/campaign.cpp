/*
 * Gathers the outcome of a reliability campaign into a printable report and supplies what its runs
 * need: the database profiles, a scratch directory and a pair of processes that hold resources.
 * The report is built from counters and sets in Summary, with the replication part formatted
 * separately and spliced into the whole. The process helper forks twice and uses a pipe to learn
 * that the inner process is running. Profiles are built by copying earlier ones, so a change to
 * one carries over to those derived from it.
 */
#include "reliability/campaign.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

namespace zentoq::reliability {

void Summary::fail(std::string what) { failures.push_back(std::move(what)); }

// The totals are summed from the per-point maps while the lists are built, so they agree: points a
// with 2 and b with 3 print as "5 kills: a 2, b 3". The result ends in a newline, which is why
// text() places it without adding one.
std::string Summary::replication_text() const {
  uint64_t killed = 0;
  std::string per_point;
  for (const auto& [point, n] : replication_kills) {
    killed += n;
    per_point += fmt::format("{}{} {}", per_point.empty() ? "" : ", ", point, n);
  }
  uint64_t replica_killed = 0;
  std::string replica_points;
  for (const auto& [point, n] : replica_kills) {
    replica_killed += n;
    replica_points += fmt::format("{}{} {}", replica_points.empty() ? "" : ", ", point, n);
  }
  return fmt::format(
      "replication cycles run:    {} ({} kills{}; {} short segment writes; {} racing or forked primaries; "
      "{} log frames checked)\n"
      "replica cycles run:        {} ({} kills{}; {} I/O faults injected; {} torn tails cut; {} comparisons; "
      "{} reseeds forced; {} errors recorded; {} silent divergences)\n"
      "replica attacks run:       {} ({} refused by the primary's open; {} reseeds demanded; {} tokens checked "
      "unique)\n",
      replication_cycles, killed, per_point.empty() ? "" : ": " + per_point, replication_short_writes,
      replication_races, replication_frames_checked, replica_cycles, replica_killed,
      replica_points.empty() ? "" : ": " + replica_points, replica_faults, torn_tails_cut, replica_comparisons,
      reseeds_forced, replica_errors_recorded, silent_divergences, replica_attacks, attack_refusals, attack_reseeds,
      tokens_checked);
}

std::string Summary::text() const {
  std::string crashed;
  for (const auto& p : points_crashed) crashed += (crashed.empty() ? "" : ", ") + p;
  std::string missed;
  // Lists the points that were reached but never crashed at: with a, b and c seen and only b
  // crashed, this gives "a, c".
  for (const auto& p : points_seen) {
    if (!points_crashed.contains(p)) missed += (missed.empty() ? "" : ", ") + p;
  }
  std::string s = fmt::format(
      "crash cycles run:          {} ({} SIGKILL, {} at crash points, {} at I/O operations, {} power cuts)\n"
      "crash points covered:      {} of {} seen{}{}\n"
      "I/O faults injected:       {} in {} runs\n"
      "inside vacuum/optimize:    {} crash cycles, {} returned then a power cut\n"
      "acknowledged commits checked: {}\n"
      "damaged files opened:      {} ({} with the data up to the damage, {} refused with a clean error)\n"
      "sharing cases run:         {} ({} read-only opens beside a checkpointing writer)\n"
      "{}"
      "failures:                  {}\n",
      cycles, kills, point_crashes, io_crashes, power_cuts, points_crashed.size(), points_seen.size(),
      crashed.empty() ? "" : " (" + crashed + ")", missed.empty() ? "" : "; not crashed at: " + missed, faults_injected,
      fault_runs, compact_cycles, compact_acked, acks_checked, damaged_files, damaged_opened, damaged_refused,
      sharing_checks, sharing_reads, replication_text(), failures.size());
  for (const auto& f : failures) s += "  FAIL " + f + "\n";
  return s;
}

// On success both processes stay paused until they are killed or their 20 second alarms end them.
// The holder is the caller's child and must be reaped by it; the grandchild is not, so the caller
// can't wait for it with waitpid.
std::optional<HolderWithChild> start_holder_with_forked_child(const std::function<bool()>& setup) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t holder = ::fork();
  if (holder < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (holder == 0) {
    ::alarm(20);
    ::close(fds[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent. It also closes the
    // last write end of the pipe, so the parent's read returns 0 instead of blocking.
    if (!setup()) ::_exit(1);
    // The second fork comes after setup so that the grandchild inherits the descriptors setup left
    // open. Alarms are not inherited, hence a new one in the grandchild.
    if (::fork() == 0) {
      ::alarm(20);
      const pid_t self = ::getpid();
      (void)!::write(fds[1], &self, sizeof self);
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t grandchild = -1;
  // The parent has closed its own write end by now; otherwise this read could never see end of
  // file when setup fails. A full pid shows that the grandchild exists and has run.
  const bool ready = ::read(fds[0], &grandchild, sizeof grandchild) == sizeof grandchild && grandchild > 0;
  ::close(fds[0]);
  // The holder may have exited already, but its pid stays reserved until waitpid reaps it, so the
  // kill can't hit an unrelated process.
  if (!ready) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return std::nullopt;
  }
  return HolderWithChild{holder, grandchild};
}

std::vector<Profile> default_profiles() {
  std::vector<Profile> ps;
  Profile full;
  full.name = "full";
  ps.push_back(full);

  // auto_fg is copied from this one and keeps its 48 KiB WAL, automatic checkpoints and lack of
  // explicit ones; only the background flag differs.
  Profile auto_bg = full;
  auto_bg.name = "full-auto-background";
  auto_bg.auto_checkpoint = true;
  auto_bg.background = true;
  auto_bg.explicit_checkpoints = false;
  auto_bg.wal_size = 48 * 1024;
  ps.push_back(auto_bg);

  Profile auto_fg = auto_bg;
  auto_fg.name = "full-auto-blocking";
  auto_fg.background = false;
  ps.push_back(auto_fg);

  Profile normal = full;
  normal.name = "normal";
  normal.mode = SyncMode::Normal;
  ps.push_back(normal);

  Profile group = normal;
  group.name = "normal-group";
  group.group_commit = true;
  ps.push_back(group);

  // Concurrent committers: group commit shares flushes among them, and background
  // checkpoints run while other threads' transactions are open.
  Profile threads = group;
  threads.name = "normal-group-threads";
  threads.threads = 4;
  threads.group_window_ms = 1;
  threads.auto_checkpoint = true;
  threads.background = true;
  ps.push_back(threads);

  // Copied from full rather than from threads, so it gets neither the group commit settings nor
  // the automatic checkpoints set above.
  Profile full_threads = full;
  full_threads.name = "full-threads";
  full_threads.threads = 3;
  ps.push_back(full_threads);

  Profile mvcc = full;
  mvcc.name = "full-mvcc";
  mvcc.mvcc = true;
  ps.push_back(mvcc);

  Profile mvcc_threads = full_threads;
  mvcc_threads.name = "full-mvcc-threads";
  mvcc_threads.mvcc = true;
  ps.push_back(mvcc_threads);

  Profile off = full;
  off.name = "off";
  off.mode = SyncMode::Off;
  ps.push_back(off);
  // With several committers the switch of a background checkpoint carries their open
  // transactions into the secondary region, a quarter of the WAL: no shrinking there.
  for (Profile& p : ps) {
    // Done after every profile is in the list, so the final wal_size is used: 65536 bytes would
    // give 16 pages of 4096.
    if (p.threads > 1) p.min_wal_pages = p.wal_size / 4096;
  }
  return ps;
}

namespace {

// A directory named in the environment wins without being checked, and an empty value counts as
// unset. Next comes /dev/shm if it is a writable directory, then the system's temporary directory.
std::string scratch_base() {
  if (const char* env = std::getenv("ZENTOQ_RELIABILITY_DIR"); env && *env) return env;
  std::error_code ec;
  // The error_code overload makes a failed lookup read as false instead of throwing, so the
  // fallback below is reached.
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDirAt(scratch_base(), "zq_reliability") {}

}  // namespace zentoq::reliability
