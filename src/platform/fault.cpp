#include "platform/fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zentoq::platform {

namespace {

// What a write or truncate replaced, so a power cut can put it back.
struct Undo {
  uint64_t old_size;           // file length before the operation
  uint64_t offset;             // first byte whose old content is kept
  std::vector<uint8_t> bytes;  // old content from `offset` (only the part below old_size)
  uint64_t length = 0;         // bytes written; UINT64_MAX for a truncate
};

struct SeamState {
  std::mutex mu;
  FaultPlan plan;
  std::map<std::string, std::vector<Undo>> unsynced;  // by path, oldest first
};

std::atomic<bool> g_active{false};

SeamState& state() {
  static SeamState* s = new SeamState();  // never destroyed: used from atexit paths too
  return *s;
}

Undo capture(int fd, uint64_t offset, uint64_t length) {
  Undo u{};
  struct stat st;
  u.old_size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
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
  g_active.store(true, std::memory_order_release);
}

void clear_fault_plan() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  g_active.store(false, std::memory_order_release);
  s.plan = FaultPlan{};
  s.unsynced.clear();
}

bool fault_plan_active() { return g_active.load(std::memory_order_acquire); }

void power_cut(int exit_code) {
  auto& s = state();
  // Taken and never released: the process ends here.
  s.mu.lock();
  for (auto& [path, undos] : s.unsynced) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // A kept write's bytes stay, and the file is never cut below its end.
    uint64_t kept_end = 0;
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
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
}

namespace seam {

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

}  // namespace seam
}  // namespace zentoq::platform
