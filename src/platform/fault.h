// The fault-injection seam. Tests install a FaultPlan; every file write, sync, truncate
// and rename done through platform/file.h asks it first. With no plan installed the
// check is one relaxed atomic load.
//
// Crash points: the engine marks the places where a crash is interesting with
// crash_point("name"); a plan can end the process there.
//
// Power cut: with `track_unsynced` on, the seam keeps the previous bytes of every write
// not yet made durable by a sync of the same file; power_cut() puts those bytes back
// (newest first) and then ends the process, which is what a machine that lost power
// before its caches reached the disk would leave behind. With `track_unsynced_names`
// on as well, names made (publish_unnamed) or moved (rename_path) and not yet made
// durable by a sync of their directory are undone first, newest first: a new name goes,
// a renamed file takes its old name back and the file it replaced returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zentoq::platform {

// Clone and CopyRange are the first two steps of a whole-file copy (fs_ops.h).
enum class IoOp { Write, Sync, Truncate, Rename, DirSync, Read, Clone, CopyRange };

struct IoEvent {
  IoOp op;
  std::string_view path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

enum class FaultAction {
  Proceed,
  Fail,        // the operation fails with `error_number` and changes nothing
  ShortWrite,  // a write stores only `short_bytes`, then fails with `error_number`
  Crash,       // the process ends at once (_exit), before the operation
  PowerCut,    // unsynced writes are dropped, then the process ends
};

struct FaultDecision {
  FaultAction action = FaultAction::Proceed;
  int error_number = 5;  // EIO
  uint64_t short_bytes = 0;
  // At a crash point, with Proceed: run by the thread that reached it once the seam has
  // let go of the plan (other threads' I/O and crash points go on meanwhile), before
  // that thread goes on. A test makes a step slow with it, or holds it there.
  std::function<void()> pause = nullptr;
};

struct FaultPlan {
  // Consulted before each I/O operation.
  std::function<FaultDecision(const IoEvent&)> on_io;
  // Consulted at each named crash point.
  std::function<FaultDecision(std::string_view name)> on_crash_point;
  bool track_unsynced = false;
  int exit_code = 137;
  // A power cut that reaches the disk in part: unsynced writes for which this returns
  // true (path, offset, length) stay, the others are undone. Unset: all are undone.
  std::function<bool(std::string_view path, uint64_t offset, uint64_t length)> keep_unsynced;
  // Also undo directory entries not made durable (see the header comment).
  bool track_unsynced_names = false;
  // A power cut that reaches the disk page by page, as a page cache writes back: when
  // not 0, each unsynced write is taken in pieces of this many bytes (aligned in the
  // file), and keep_unsynced decides on each piece; an undone piece gets back what it
  // held before the write (zeros where the file did not reach). So a later page of a
  // run may stay while an earlier one is lost.
  uint64_t unsynced_piece_bytes = 0;
  // Behave as a system where /proc is not mounted (a container may have none): no
  // descriptor can be reached through /proc/self/fd (file.h, descriptor_path).
  bool without_proc = false;
};

void install_fault_plan(FaultPlan plan);
void clear_fault_plan();
bool fault_plan_active();

// Installs a plan for the lifetime of this object and clears it afterwards, also when a
// test fails early. The one guard tests and benchmarks use.
class ScopedFaultPlan {
 public:
  explicit ScopedFaultPlan(FaultPlan plan) { install_fault_plan(std::move(plan)); }
  // A plan that decides on I/O operations only.
  explicit ScopedFaultPlan(std::function<FaultDecision(const IoEvent&)> on_io)
      : ScopedFaultPlan(FaultPlan{std::move(on_io), {}, false, 137, {}}) {}
  ~ScopedFaultPlan() { clear_fault_plan(); }
  ScopedFaultPlan(const ScopedFaultPlan&) = delete;
  ScopedFaultPlan& operator=(const ScopedFaultPlan&) = delete;
};

// Marks a place in the engine where a crash is worth testing.
void crash_point(std::string_view name);

// Restores the bytes of unsynced writes and ends the process with `exit_code`.
[[noreturn]] void power_cut(int exit_code);

// Used by file.cpp.
namespace seam {
// Whether the installed plan hides /proc.
bool proc_hidden();
FaultDecision before_io(const IoEvent& ev);
void note_write(int fd, const std::string& path, uint64_t offset, uint64_t length);
void note_truncate(int fd, const std::string& path, uint64_t new_length);
void note_sync(const std::string& path);
// A name given to a file (a link). Call after it is made.
void note_link(const std::string& path);
// A rename about to happen: the file now at `to` (if any) is kept aside so that a power
// cut can bring it back. Returns whether it noted anything; after a failed rename, call
// forget_rename() when it did.
bool note_rename(const std::string& from, const std::string& to);
void forget_rename();
void note_dir_sync(const std::string& dir);
}  // namespace seam

}  // namespace zentoq::platform
