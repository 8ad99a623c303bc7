// The replication campaign, primary side. Each cycle runs a primary in a forked child
// (its own scratch directory on a memory file system, the sidecar shared by path) and
// checks what it left once it is gone:
//
//   - killed at every named crash point of the append, the open-time repair, retention,
//     promotion, the progress store and the manifest replacement, and at random
//     moments, in the full and the normal sync mode, while the child commits, runs
//     retention, reports replica progress and promotes; in the full mode also a power
//     cut (unsynced writes dropped) at each of those points;
//   - stopped by RLIMIT_FSIZE (SIGXFSZ ignored) at every byte offset of a frame and of a
//     relaxed flush, then the limit lifted and more appends made;
//   - two primary processes started together on one sidecar: one is refused (LockFailed)
//     and wins once the other has exited;
//   - a primary forked without exec: the child is refused as a primary of the file and
//     its copy writes nothing; a primary killed while its forked child lives leaves its
//     file and sidecar free;
//   - two primaries of one process on one sidecar, committing in turn.
//
// After every cycle the primary reopens (an incomplete last frame is cut) and: within
// the log, indexes are contiguous and each appears once, epochs never go back; every
// frame's transaction is in the database file; every acknowledged token has its frame;
// the next commit continues after the last frame.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/fault.h"
#include "reliability/campaign.h"
#include "reliability/replication_support.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/segment.h"

namespace zentoq::reliability {

namespace {

namespace fs = std::filesystem;

struct Frame {
  uint64_t epoch = 0;
  uint64_t index = 0;
  std::vector<uint8_t> payload;
};

// Every whole frame of every segment in the sidecar, by segment id then file order;
// reading stops at a frame that does not read.
std::vector<Frame> read_log(const std::string& sidecar) {
  std::vector<std::string> segments;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sidecar, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("segment-") && name.ends_with(".rlog")) segments.push_back(e.path().string());
  }
  std::sort(segments.begin(), segments.end());  // fixed-width ids sort as text
  std::vector<Frame> out;
  for (const std::string& path : segments) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    auto reader = replication::SegmentReader::over(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    for (;;) {
      auto frame = replication::ReplicationFrame::read(reader);
      if (!frame || !*frame) break;
      out.push_back(Frame{(*frame)->epoch, (*frame)->log_index, std::move((*frame)->payload)});
    }
  }
  return out;
}

// Indexes contiguous from the first retained frame, each once; epochs never go back.
bool log_in_sequence(const std::vector<Frame>& log, std::string& why) {
  for (size_t k = 1; k < log.size(); ++k) {
    if (log[k].index != log[k - 1].index + 1 || log[k].epoch < log[k - 1].epoch) {
      why = fmt::format("frame {} is ({}, {}) after ({}, {})", k, log[k].epoch, log[k].index, log[k - 1].epoch,
                        log[k - 1].index);
      return false;
    }
  }
  return true;
}

// The workload key a frame's transaction created ("rk<cycle>-<6-digit n>"), found in
// its WAL records; empty when there is none.
std::string key_in(const Frame& f, uint64_t cycle) {
  const std::string prefix = fmt::format("rk{}-", cycle);
  const std::string_view text(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  const size_t at = text.find(prefix);
  if (at == std::string_view::npos || text.size() - at < prefix.size() + 6) return {};
  return std::string(text.substr(at, prefix.size() + 6));
}

// One acknowledged commit, as the child reports it.
struct Ack {
  uint64_t epoch = 0;
  uint64_t index = 0;
  uint64_t n = 0;  // the workload key's number
};

// The child's workload: commits of one keyed node each, with retention, progress reports
// and a promotion now and then; each acknowledged commit is written to `ack_fd`.
[[noreturn]] void run_primary_child(const std::string& db, const SingleFileOpenOptions& o, uint64_t cycle,
                                    uint64_t commits, int ack_fd) {
  auto opened = SingleFileDb::open(db, o);
  if (!opened) ::_exit(2);
  SingleFileDb& e = **opened;
  for (uint64_t n = 0; n < commits; ++n) {
    if (!e.begin()) ::_exit(3);
    auto id = e.create_node(fmt::format("rk{}-{:06}", cycle, n));
    if (!id || !e.set_node_prop(*id, 1, PropertyValue::of_string(std::string(40 + n % 50, 'v')))) ::_exit(4);
    auto token = e.commit();
    if (!token || !*token) ::_exit(5);
    const Ack ack{(*token)->epoch, (*token)->log_index, n};
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(6);
    if (n % 5 == 4 && !e.primary_run_retention()) ::_exit(7);
    if (n % 4 == 1 && !e.primary_report_replica_progress("replica-1", ack.epoch, ack.index > 2 ? ack.index - 2 : 0)) {
      ::_exit(8);
    }
    if (n % 9 == 8 && !e.primary_promote_to_next_epoch()) ::_exit(9);
  }
  ::_exit(SingleFileDb::close(std::move(*opened)) ? 0 : 10);
}

std::vector<Ack> read_acks(int fd) {
  std::vector<Ack> acks;
  Ack a;
  while (::read(fd, &a, sizeof a) == sizeof a) acks.push_back(a);
  return acks;
}

// The checks after a cycle: the primary reopens (its catch-up logs what the recovered WAL
// holds beyond the log) and commits once more, then closes, which writes the frames it
// still queues in the relaxed modes; then the log is in sequence; every frame's
// transaction is in the file; every acknowledged commit is in the file and has its frame;
// the commit after the reopen is the log's last frame.
void check_after(const std::string& w, const std::string& db, const std::string& sidecar,
                 const SingleFileOpenOptions& o, uint64_t cycle, const std::vector<Ack>& acks, Summary& out) {
  const std::string marker = fmt::format("rk{}-{:06}", cycle, 999999);
  std::optional<CommitToken> next;
  {
    auto opened = SingleFileDb::open(db, o);
    if (!opened) return out.fail(fmt::format("{} reopen as primary: {}", w, opened.error().to_string()));
    SingleFileDb& e = **opened;
    if (!e.begin() || !e.create_node(marker)) return out.fail(w + " commit after reopen");
    auto token = e.commit();
    if (!token || !*token) {
      out.fail(fmt::format("{} commit after reopen: {}", w, token ? "no token" : token.error().to_string()));
    } else {
      next = **token;
    }
    if (!SingleFileDb::close(std::move(*opened))) return out.fail(w + " close after the commit after reopen");
  }
  auto opened = SingleFileDb::open(db, o);
  if (!opened) return out.fail(fmt::format("{} second reopen as primary: {}", w, opened.error().to_string()));
  SingleFileDb& e = **opened;
  const std::vector<Frame> log = read_log(sidecar);
  out.replication_frames_checked += log.size();
  std::string why;
  if (!log_in_sequence(log, why)) out.fail(fmt::format("{} log out of sequence: {}", w, why));
  std::set<std::pair<uint64_t, uint64_t>> present;
  std::set<std::string> keys;
  for (const Frame& f : log) {
    present.emplace(f.epoch, f.index);
    const std::string key = key_in(f, cycle);
    if (key.empty() || !e.get_node_by_key(key)) {
      out.fail(fmt::format("{} frame ({}, {}) names no transaction of the file ({})", w, f.epoch, f.index, key));
    }
    if (!key.empty() && !keys.insert(key).second) out.fail(fmt::format("{} transaction {} logged twice", w, key));
  }
  const uint64_t floor = log.empty() ? UINT64_MAX : log.front().index;
  for (const Ack& a : acks) {
    ++out.acks_checked;
    if (!e.get_node_by_key(fmt::format("rk{}-{:06}", cycle, a.n)))
      out.fail(fmt::format("{} acknowledged commit {} lost", w, a.n));
    if (a.index >= floor && !present.contains({a.epoch, a.index})) {
      out.fail(fmt::format("{} acknowledged token ({}, {}) has no frame", w, a.epoch, a.index));
    }
  }
  if (next && (log.empty() || log.back().epoch != next->epoch || log.back().index != next->log_index ||
               key_in(log.back(), cycle) != marker)) {
    out.fail(fmt::format("{} the commit after reopen got ({}, {}) but is not the log's last frame", w, next->epoch,
                         next->log_index));
  }
  (void)SingleFileDb::close(std::move(*opened));
}

constexpr const char* kPoints[] = {
    "replication.append.after_segment_write",      "replication.append.after_segment_sync",
    "replication.append.before_manifest_store",    "replication.atomic_write.before_rename",
    "replication.retention.before_manifest_store", "replication.promote.before_manifest_store",
    "replication.progress.before_store",           "replication.open.before_tail_cut",
    "replication.open.before_manifest_repair",
};

// A child killed at the `hit`-th pass of `point` (nullptr: SIGKILL after `delay`).
void kill_cycle(const std::string& dir_path, uint64_t cycle, SyncMode mode, const char* point, uint64_t hit,
                std::chrono::microseconds delay, uint64_t commits, Summary& out, bool power_cut = false) {
  const std::string db = fmt::format("{}/k{}.zq", dir_path, cycle);
  const std::string sidecar = db + ".replication";
  const std::string w =
      fmt::format("[replication cycle {} {} {}{}#{}]", cycle, mode == SyncMode::Full ? "full" : "normal",
                  power_cut ? "power cut at " : "", point ? point : "random", hit);
  const SingleFileOpenOptions o = primary_options(sidecar, mode);
  // The open's repair points are only passed when there is something to repair: a first
  // child leaves a torn tail (killed after its segment write) for the second to repair.
  const bool open_point = point && std::string_view(point).starts_with("replication.open.");
  std::vector<Ack> acks;
  for (int run = 0; run < (open_point ? 2 : 1); ++run) {
    int fds[2];
    if (::pipe(fds) != 0) return out.fail(w + " pipe");
    const pid_t pid = ::fork();
    if (pid < 0) return out.fail(w + " fork");
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(60);
      if (open_point && run == 0) {
        // Before the tail cut: the third segment write stops after 10 bytes and the
        // process dies before it can cut them back (a torn frame). Before the manifest
        // repair: the third append dies after its frame is synced, before the manifest
        // is stored (a lagging manifest).
        platform::FaultPlan plan;
        if (std::string_view(point) == "replication.open.before_tail_cut") {
          plan.on_io = [writes = 0, torn = false](const platform::IoEvent& ev) mutable {
            platform::FaultDecision d;
            if (!ev.path.ends_with(".rlog")) return d;
            if (torn) {
              d.action = platform::FaultAction::Crash;
            } else if (ev.op == platform::IoOp::Write && ++writes == 3) {
              d.action = platform::FaultAction::ShortWrite;
              d.short_bytes = 10;
              torn = true;
            }
            return d;
          };
        } else {
          plan.on_crash_point = [seen = 0](std::string_view name) mutable {
            platform::FaultDecision d;
            if (name == "replication.append.after_segment_sync" && ++seen == 3) d.action = platform::FaultAction::Crash;
            return d;
          };
        }
        platform::install_fault_plan(std::move(plan));
        run_primary_child(db, o, cycle, commits, fds[1]);
      }
      const char* at = point;
      const uint64_t at_hit = hit;
      if (at) {
        // A power cut also drops every write not yet synced.
        platform::FaultPlan plan;
        plan.track_unsynced = power_cut;
        plan.on_crash_point = [at, at_hit, power_cut, seen = uint64_t{0}](std::string_view name) mutable {
          platform::FaultDecision d;
          if (name == at && ++seen == at_hit)
            d.action = power_cut ? platform::FaultAction::PowerCut : platform::FaultAction::Crash;
          return d;
        };
        platform::install_fault_plan(std::move(plan));
      }
      run_primary_child(db, o, cycle, commits, fds[1]);
    }
    ::close(fds[1]);
    if (!point) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    }
    std::vector<Ack> got = read_acks(fds[0]);
    ::close(fds[0]);
    acks.insert(acks.end(), got.begin(), got.end());
    const int status = reap(pid, std::chrono::seconds(60));
    if (status == -1) return out.fail(w + " the primary hung");
    const bool crashed = (WIFEXITED(status) && WEXITSTATUS(status) == 137) || (WIFSIGNALED(status));
    if (run == (open_point ? 1 : 0)) {
      if (crashed)
        ++out.replication_kills[fmt::format("{}{}", power_cut ? "power cut at " : "", point ? point : "random")];
      // Every point is passed in the full mode; the normal mode writes the segment in
      // batches, so a short workload may pass some points never (a clean cycle then).
      if (point && !crashed && mode == SyncMode::Full) {
        out.fail(fmt::format("{} the crash point was not reached (status {})", w, status));
      }
    }
  }
  ++out.replication_cycles;
  check_after(w, db, sidecar, o, cycle, acks, out);
}

// RLIMIT_FSIZE stops a segment write `cut` bytes into the next frame (full mode) or into
// a relaxed flush; the limit is lifted and more appends follow. Checked at the level of
// the primary's log, which has no database file that the limit would also stop.
void short_write_cycle(const std::string& dir_path, uint64_t cycle, replication::LogSync sync, uint64_t cut,
                       Summary& out) {
  const std::string db = fmt::format("{}/s{}", dir_path, cycle);
  const std::string sidecar = db + ".replication";
  const std::string w = fmt::format("[replication short write {} {} at {}]", cycle,
                                    sync == replication::LogSync::Full ? "full" : "relaxed", cut);
  replication::PrimaryOptions po;
  po.sync = sync;
  po.sidecar_path = sidecar;
  auto batch = [](uint64_t n) { return std::vector<uint8_t>(24 + n % 7, static_cast<uint8_t>(n)); };
  int fds[2];
  if (::pipe(fds) != 0) return out.fail(w + " pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return out.fail(w + " fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(30);
    ::signal(SIGXFSZ, SIG_IGN);
    auto p = replication::PrimaryReplication::open(db, po);
    if (!p) ::_exit(2);
    auto ack = [&](uint64_t n) {
      auto t = (*p)->append_commit(n, batch(n));
      if (!t) return false;
      const Ack a{t->epoch, t->log_index, n};
      return ::write(fds[1], &a, sizeof a) == sizeof a;
    };
    for (uint64_t n = 0; n < 3; ++n) {
      if (!ack(n)) ::_exit(3);
    }
    if (!(*p)->flush_segment()) ::_exit(4);
    const uint64_t size = fs::file_size(sidecar + "/" + replication::segment_file_name(1));
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t hard = lim.rlim_max;
    lim.rlim_cur = size + cut;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Full mode writes at once: the append fails. Relaxed mode queues it: the flush fails.
    const bool stopped = sync == replication::LogSync::Full ? !ack(3) : (ack(3), !(*p)->flush_segment());
    lim.rlim_cur = hard;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    for (uint64_t n = 4; n < 7; ++n) {
      if (!ack(n)) ::_exit(5);
    }
    if (!(*p)->flush_segment()) ::_exit(6);
    ::_exit(stopped ? 0 : 7);
  }
  ::close(fds[1]);
  const std::vector<Ack> acks = read_acks(fds[0]);
  ::close(fds[0]);
  const int status = reap(pid, std::chrono::seconds(30));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return out.fail(fmt::format("{} the primary child failed (status {})", w, status));
  }
  ++out.replication_short_writes;
  ++out.replication_cycles;
  // Every frame once, in order, with the bytes appended; every acknowledged one present.
  const std::vector<Frame> log = read_log(sidecar);
  out.replication_frames_checked += log.size();
  std::string why;
  if (!log_in_sequence(log, why)) out.fail(fmt::format("{} log out of sequence: {}", w, why));
  if (log.size() != 7) out.fail(fmt::format("{} the log holds {} frames, not 7", w, log.size()));
  for (size_t k = 0; k < log.size(); ++k) {
    const auto& pl = log[k].payload;
    const std::vector<uint8_t> want = batch(k);
    const bool same = pl.size() == want.size() + replication::kCommitPayloadHeaderBytes &&
                      std::equal(want.begin(), want.end(), pl.end() - static_cast<ptrdiff_t>(want.size()));
    if (!same) out.fail(fmt::format("{} frame {} does not hold the batch appended", w, k));
  }
  for (const Ack& a : acks) {
    ++out.acks_checked;
    if (a.index == 0 || a.index > log.size() || log[a.index - 1].index != a.index) {
      out.fail(fmt::format("{} acknowledged index {} has no frame", w, a.index));
    }
  }
  auto p = replication::PrimaryReplication::open(db, po);
  if (!p) return out.fail(fmt::format("{} reopen: {}", w, p.error().to_string()));
  auto t = (*p)->append_commit(99, batch(99));
  if (!t || t->log_index != log.size() + 1) out.fail(w + " the next append does not follow the log");
}

// Two primary processes of one database file and its sidecar, started together: one is
// refused with LockFailed and keeps trying; it wins once the other has exited. Both
// processes' commits end up in the one log, in sequence.
void racing_primaries(const std::string& dir_path, uint64_t round, SyncMode mode, Summary& out) {
  const std::string sidecar = fmt::format("{}/race{}.replication", dir_path, round);
  const std::string w = fmt::format("[replication race {}]", round);
  const std::string db = fmt::format("{}/race{}.zq", dir_path, round);
  // The file exists before the race: what races is the primary open, not the file's
  // creation.
  {
    auto made = SingleFileDb::open(db, primary_options(sidecar, mode));
    if (!made) return out.fail(fmt::format("{} create: {}", w, made.error().to_string()));
    (void)SingleFileDb::close(std::move(*made));
  }
  int go[2];
  if (::pipe(go) != 0) return out.fail(w + " pipe");
  // The refused one says so; the winner holds the sidecar until it has (or 10 s have
  // passed): on a busy machine the other may start only after a short hold has ended.
  int refusals[2];
  if (::pipe(refusals) != 0) return out.fail(w + " pipe");
  pid_t pids[2];
  for (int c = 0; c < 2; ++c) {
    pids[c] = ::fork();
    if (pids[c] < 0) return out.fail(w + " fork");
    if (pids[c] == 0) {
      ::alarm(30);
      ::close(go[1]);
      char b;
      (void)!::read(go[0], &b, 1);  // both start when the pipe closes
      bool refused = false;
      Result<std::unique_ptr<SingleFileDb>> opened = fail(DbError::internal("not opened"));
      for (;;) {
        opened = SingleFileDb::open(db, primary_options(sidecar, mode));
        if (opened) break;
        if (opened.error().kind() != DbErrorKind::LockFailed) ::_exit(2);
        if (!refused) (void)!::write(refusals[1], "r", 1);
        refused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (int n = 0; n < 3; ++n) {
        if (!(*opened)->begin() || !(*opened)->create_node(fmt::format("race{}-{}", c, n))) ::_exit(3);
        auto t = (*opened)->commit();
        if (!t || !*t) ::_exit(4);
      }
      if (!refused) {
        struct pollfd pfd = {refusals[0], POLLIN, 0};
        if (::poll(&pfd, 1, 10000) == 1) (void)!::read(refusals[0], &b, 1);
      }
      ::_exit(SingleFileDb::close(std::move(*opened)) ? (refused ? 11 : 10) : 5);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(refusals[0]);
  ::close(refusals[1]);
  int codes[2];
  for (int c = 0; c < 2; ++c) {
    const int status = reap(pids[c], std::chrono::seconds(30));
    codes[c] = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::sort(codes, codes + 2);
  if (codes[0] != 10 || codes[1] != 11) {
    return out.fail(
        fmt::format("{} expected one primary refused then winning, got exit codes {} and {}", w, codes[0], codes[1]));
  }
  const std::vector<Frame> log = read_log(sidecar);
  out.replication_frames_checked += log.size();
  std::string why;
  if (!log_in_sequence(log, why)) out.fail(fmt::format("{} log out of sequence: {}", w, why));
  if (log.size() != 6) out.fail(fmt::format("{} the log holds {} frames, not 6", w, log.size()));
  ++out.replication_races;
}

// A primary forked without exec: the child is refused as a primary of the same file and
// never touches the inherited handle; the parent's log goes on in sequence, each frame
// once.
void forked_primary(const std::string& dir_path, uint64_t round, SyncMode mode, Summary& out) {
  const std::string db = fmt::format("{}/forked{}.zq", dir_path, round);
  const std::string sidecar = db + ".replication";
  const std::string w = fmt::format("[replication forked primary {}]", round);
  const SingleFileOpenOptions o = primary_options(sidecar, mode);
  auto opened = SingleFileDb::open(db, o);
  if (!opened) return out.fail(fmt::format("{} open: {}", w, opened.error().to_string()));
  auto commit_one = [&](uint64_t n) {
    if (!(*opened)->begin() || !(*opened)->create_node(fmt::format("rk{}-{:06}", 900000 + round, n))) return false;
    auto t = (*opened)->commit();
    return t && *t;
  };
  for (uint64_t n = 0; n < 3; ++n) {
    if (!commit_one(n)) return out.fail(w + " commit before the fork");
  }
  const pid_t pid = ::fork();
  if (pid < 0) return out.fail(w + " fork");
  if (pid == 0) {
    ::alarm(20);
    auto again = SingleFileDb::open(db, o);
    ::_exit(!again && again.error().kind() == DbErrorKind::LockFailed ? 0 : 1);
  }
  const int status = reap(pid, std::chrono::seconds(25));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) out.fail(w + " the forked child was not refused");
  for (uint64_t n = 3; n < 6; ++n) {
    if (!commit_one(n)) return out.fail(w + " commit after the fork");
  }
  (void)SingleFileDb::close(std::move(*opened));
  const std::vector<Frame> log = read_log(sidecar);
  out.replication_frames_checked += log.size();
  std::string why;
  if (!log_in_sequence(log, why)) out.fail(fmt::format("{} log out of sequence: {}", w, why));
  if (log.size() != 6) out.fail(fmt::format("{} the log holds {} frames, not 6", w, log.size()));

  // A primary killed while a child it forked lives on: its file and its sidecar are
  // free at once (the child's copies of the locked descriptors hold no lock).
  const auto held = start_holder_with_forked_child([&] {
    auto r = SingleFileDb::open(db, o);
    return r && (*r)->begin() && (*r)->create_node(fmt::format("rk{}-{:06}", 900000 + round, 6)) && (*r)->commit();
  });
  if (!held) return out.fail(w + " the killed primary did not start");
  ::kill(held->holder, SIGKILL);
  reap(held->holder, std::chrono::seconds(20));
  {
    auto after = SingleFileDb::open(db, o);
    if (!after) {
      out.fail(fmt::format("{} primary refused after its holder was killed, its forked child alive: {}", w,
                           after.error().to_string()));
    } else {
      (void)SingleFileDb::close(std::move(*after));
    }
  }
  ::kill(held->grandchild, SIGKILL);
  ++out.replication_races;
}

// Two database files of one process on one sidecar: the second is refused while the
// first is open and after it closed, and commits nothing there; the first's log goes on
// in sequence, every token handed out naming its own frame.
void two_primaries_in_process(const std::string& dir_path, uint64_t round, SyncMode mode, Summary& out) {
  const std::string sidecar = fmt::format("{}/pair{}.replication", dir_path, round);
  const std::string w = fmt::format("[replication two in-process primaries {}]", round);
  const std::string first = fmt::format("{}/pair{}-0.zq", dir_path, round);
  const std::string second = fmt::format("{}/pair{}-1.zq", dir_path, round);
  std::set<std::pair<uint64_t, uint64_t>> tokens;
  auto commit_some = [&](SingleFileDb& e, int from) {
    for (int n = from; n < from + 6; ++n) {
      if (!e.begin() || !e.create_node(fmt::format("pair0-{}", n))) return out.fail(w + " begin");
      auto t = e.commit();
      if (!t || !*t) return out.fail(fmt::format("{} commit {}: {}", w, n, t ? "no token" : t.error().to_string()));
      if (!tokens.emplace((*t)->epoch, (*t)->log_index).second) {
        out.fail(fmt::format("{} token ({}, {}) handed out twice", w, (*t)->epoch, (*t)->log_index));
      }
    }
  };
  auto refused = [&](const char* when) {
    auto other = SingleFileDb::open(second, primary_options(sidecar, mode));
    if (other || !other.error().to_string().contains("belongs to the database file")) {
      out.fail(fmt::format("{} the second file was not refused {}: {}", w, when,
                           other ? "opened" : other.error().to_string()));
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    auto opened = SingleFileDb::open(first, primary_options(sidecar, mode));
    if (!opened) return out.fail(fmt::format("{} open: {}", w, opened.error().to_string()));
    refused("beside the first");
    commit_some(**opened, pass * 6);
    (void)SingleFileDb::close(std::move(*opened));
    refused("after the first closed");
  }
  const std::vector<Frame> log = read_log(sidecar);
  out.replication_frames_checked += log.size();
  std::string why;
  if (!log_in_sequence(log, why)) out.fail(fmt::format("{} log out of sequence: {}", w, why));
  if (log.size() != tokens.size()) {
    out.fail(fmt::format("{} the log holds {} frames for {} tokens", w, log.size(), tokens.size()));
  }
  for (const Frame& f : log) {
    out.acks_checked += tokens.contains({f.epoch, f.index});
    if (!tokens.contains({f.epoch, f.index}))
      out.fail(fmt::format("{} frame ({}, {}) has no token", w, f.epoch, f.index));
  }
  ++out.replication_races;
}

}  // namespace

void run_replication_campaign(const CampaignSize& size, Summary& out) {
  ScratchDir dir;
  const std::string root = dir.file("");
  std::mt19937_64 rng(size.seed ^ 0x5EB1CA7Eu);
  const uint64_t commits = std::max<uint64_t>(12, size.tx_per_cycle);
  uint64_t cycle = 0;
  const uint64_t rounds = std::max<uint64_t>(1, size.cycles / 8);
  for (uint64_t round = 0; round < rounds; ++round) {
    for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
      for (const char* point : kPoints) {
        // The open's repair needs a torn frame, which the full mode's writes leave.
        if (mode != SyncMode::Full && std::string_view(point).starts_with("replication.open.")) continue;
        // Hits the workload passes in every run: promotions are the rarest (every 9th commit).
        const std::string_view name(point);
        const uint64_t hit = name.starts_with("replication.open.")      ? 1
                             : name.starts_with("replication.promote.") ? 1 + rng() % std::max<uint64_t>(1, commits / 9)
                                                                        : 1 + rng() % 3;
        kill_cycle(root, cycle++, mode, point, hit, {}, commits, out);
        // Full mode: every acknowledged token's frame and commit survive a power cut too.
        if (mode == SyncMode::Full && !name.starts_with("replication.open.")) {
          kill_cycle(root, cycle++, mode, point, hit, {}, commits, out, true);
        }
      }
      kill_cycle(root, cycle++, mode, nullptr, 0, std::chrono::microseconds(200 + rng() % 6000), commits, out);
      racing_primaries(root, cycle++, mode, out);
      forked_primary(root, cycle++, mode, out);
      two_primaries_in_process(root, cycle++, mode, out);
    }
  }
  // A frame is 32 header bytes, 16 payload header bytes and the batch: every cut inside
  // the first frame after the limit, a sample of them in a bounded run.
  const uint64_t frame = 32 + 16 + 24 + 3;
  const uint64_t stride = size.cycles >= 48 ? 1 : 7;
  for (auto sync : {replication::LogSync::Full, replication::LogSync::Relaxed}) {
    for (uint64_t cut = 0; cut < frame; cut += stride) short_write_cycle(root, cycle++, sync, cut, out);
  }
}

}  // namespace zentoq::reliability
