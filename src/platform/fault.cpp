#include "platform/fault.h"

#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zentoq::platform {

namespace {

// What a write or truncate replaced, so a power cut can put it back.
struct Undo {
  uint64_t old_size;           // file length before the operation
  uint64_t offset;             // first byte whose old content is kept
  std::vector<uint8_t> bytes;  // old content from `offset` (only the part below old_size)
  uint64_t length = 0;         // bytes written; UINT64_MAX for a truncate
  // The file written: the path may name another file by the time of the cut (a file
  // made without a name carries the name it will get; until then the path is not it).
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A directory entry made or moved and not yet made durable.
struct NameUndo {
  std::string dir;    // its directory, as sync_directory names it
  std::string name;   // the entry made (a link) or the rename's target
  std::string from;   // a rename's source; empty for a link
  std::string stash;  // where the file a rename replaced is kept; empty when none
};

struct SeamState {
  std::mutex mu;
  FaultPlan plan;
  std::map<std::string, std::vector<Undo>> unsynced;  // by path, oldest first
  std::vector<NameUndo> unsynced_names;               // oldest first
  uint64_t stashes = 0;
};

void drop_names(SeamState& s) {
  for (const NameUndo& u : s.unsynced_names) {
    if (!u.stash.empty()) ::unlink(u.stash.c_str());
  }
  s.unsynced_names.clear();
}

std::atomic<bool> g_active{false};

SeamState& state() {
  static SeamState* s = new SeamState();  // never destroyed: used from atexit paths too
  return *s;
}

Undo capture(int fd, uint64_t offset, uint64_t length) {
  Undo u{};
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  u.old_size = known ? static_cast<uint64_t>(st.st_size) : 0;
  u.device = known ? static_cast<uint64_t>(st.st_dev) : 0;
  u.inode = known ? static_cast<uint64_t>(st.st_ino) : 0;
  u.offset = offset;
  u.length = length;
  if (offset < u.old_size) {
    uint64_t n = std::min(length, u.old_size - offset);
    u.bytes.resize(n);
    ssize_t got = ::pread(fd, u.bytes.data(), n, static_cast<off_t>(offset));
    u.bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  return u;
}

// One unsynced write taken piece by piece (FaultPlan::unsynced_piece_bytes): each piece
// the plan keeps raises `kept_end`, each other one gets its old bytes back (zeros past
// the file's old end). Returns whether some piece was undone.
bool undo_pieces(int fd, const std::string& path, const Undo& u, const FaultPlan& plan, uint64_t& kept_end) {
  const uint64_t piece = plan.unsynced_piece_bytes;
  const uint64_t end = u.offset + u.length;
  bool undone = false;
  for (uint64_t at = u.offset; at < end;) {
    const uint64_t next = std::min(end, (at / piece + 1) * piece);
    if (plan.keep_unsynced(path, at, next - at)) {
      kept_end = std::max(kept_end, next);
    } else {
      undone = true;
      std::vector<uint8_t> old(next - at, 0);
      const uint64_t held_end = u.offset + u.bytes.size();
      if (at < held_end) {
        const uint64_t n = std::min(next, held_end) - at;
        std::copy_n(u.bytes.begin() + static_cast<std::ptrdiff_t>(at - u.offset), n, old.begin());
      }
      (void)::pwrite(fd, old.data(), old.size(), static_cast<off_t>(at));
    }
    at = next;
  }
  return undone;
}

[[noreturn]] void end_process(int code) {
  // No destructors, no buffered output: this is a crash.
  ::_exit(code);
}

}  // namespace

void install_fault_plan(FaultPlan plan) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.plan = std::move(plan);
  s.unsynced.clear();
  drop_names(s);
  g_active.store(true, std::memory_order_release);
}

void clear_fault_plan() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  g_active.store(false, std::memory_order_release);
  s.plan = FaultPlan{};
  s.unsynced.clear();
  drop_names(s);
}

bool fault_plan_active() { return g_active.load(std::memory_order_acquire); }

void power_cut(int exit_code) {
  auto& s = state();
  // Taken and never released: the process ends here.
  s.mu.lock();
  for (auto it = s.unsynced_names.rbegin(); it != s.unsynced_names.rend(); ++it) {
    if (it->from.empty()) {
      (void)::unlink(it->name.c_str());
      continue;
    }
    (void)::rename(it->name.c_str(), it->from.c_str());
    if (!it->stash.empty()) (void)::rename(it->stash.c_str(), it->name.c_str());
  }
  for (auto& [path, undos] : s.unsynced) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    // A kept write's bytes stay, and the file is never cut below its end.
    uint64_t kept_end = 0;
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
      if (it->device != static_cast<uint64_t>(st.st_dev) || it->inode != static_cast<uint64_t>(st.st_ino)) continue;
      if (s.plan.unsynced_piece_bytes != 0 && s.plan.keep_unsynced && it->length != UINT64_MAX) {
        if (undo_pieces(fd, path, *it, s.plan, kept_end)) {
          (void)::ftruncate(fd, static_cast<off_t>(std::max(it->old_size, kept_end)));
        }
        continue;
      }
      if (s.plan.keep_unsynced && it->length != UINT64_MAX && s.plan.keep_unsynced(path, it->offset, it->length)) {
        kept_end = std::max(kept_end, it->offset + it->length);
        continue;
      }
      if (!it->bytes.empty()) {
        (void)::pwrite(fd, it->bytes.data(), it->bytes.size(), static_cast<off_t>(it->offset));
      }
      (void)::ftruncate(fd, static_cast<off_t>(std::max(it->old_size, kept_end)));
    }
    ::close(fd);
  }
  end_process(exit_code);
}

void crash_point(std::string_view name) {
  if (!fault_plan_active()) return;
  FaultDecision d;
  int code;
  bool power;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.plan.on_crash_point) return;
    d = s.plan.on_crash_point(name);
    code = s.plan.exit_code;
    power = s.plan.track_unsynced;
  }
  if (d.action == FaultAction::Crash) end_process(code);
  if (d.action == FaultAction::PowerCut) {
    if (power) power_cut(code);
    end_process(code);
  }
  if (d.pause) d.pause();
}

namespace seam {

bool proc_hidden() {
  if (!fault_plan_active()) return false;
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.plan.without_proc;
}

FaultDecision before_io(const IoEvent& ev) {
  if (!fault_plan_active()) return {};
  FaultDecision d;
  int code;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.plan.on_io) return {};
    d = s.plan.on_io(ev);
    code = s.plan.exit_code;
  }
  if (d.action == FaultAction::Crash) end_process(code);
  if (d.action == FaultAction::PowerCut) power_cut(code);
  return d;
}

void note_write(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  if (!fault_plan_active()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.plan.track_unsynced || length == 0) return;
  s.unsynced[path].push_back(capture(fd, offset, length));
}

void note_truncate(int fd, const std::string& path, uint64_t new_length) {
  if (!fault_plan_active()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.plan.track_unsynced) return;
  Undo u = capture(fd, new_length, UINT64_MAX);
  s.unsynced[path].push_back(std::move(u));
}

void note_sync(const std::string& path) {
  if (!fault_plan_active()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.unsynced.erase(path);
}

void note_link(const std::string& path) {
  if (!fault_plan_active()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.plan.track_unsynced || !s.plan.track_unsynced_names) return;
  s.unsynced_names.push_back({parent_directory(path), path, {}, {}});
}

bool note_rename(const std::string& from, const std::string& to) {
  if (!fault_plan_active()) return false;
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.plan.track_unsynced || !s.plan.track_unsynced_names) return false;
  NameUndo u{parent_directory(to), to, from, {}};
  const std::string stash = to + ".power-cut-" + std::to_string(++s.stashes);
  if (::link(to.c_str(), stash.c_str()) == 0) u.stash = stash;
  s.unsynced_names.push_back(std::move(u));
  return true;
}

void forget_rename() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.unsynced_names.empty()) return;
  if (!s.unsynced_names.back().stash.empty()) ::unlink(s.unsynced_names.back().stash.c_str());
  s.unsynced_names.pop_back();
}

void note_dir_sync(const std::string& dir) {
  if (!fault_plan_active()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::erase_if(s.unsynced_names, [&](const NameUndo& u) {
    if (u.dir != dir) return false;
    if (!u.stash.empty()) ::unlink(u.stash.c_str());
    return true;
  });
}

}  // namespace seam
}  // namespace zentoq::platform
