// The I/O-fault campaign, in-process. A run of the workload on a copy of a template file
// first counts the engine's writes, syncs, truncates and renames; then, for each k, the
// same run gets an error at the k-th of them: EIO, ENOSPC, a write that stores half its
// bytes (or only its first 512-byte sector) and then fails, or a disk that fails every
// operation from the k-th on. The engine must report the error (no failure turned into
// success), keep every commit it acknowledged, and leave a file that opens, holds a
// whole prefix of the workload and takes further commits.
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "platform/fault.h"
#include "reliability/campaign.h"
#include "reliability/verify.h"

namespace zentoq::reliability {

namespace {

enum class FaultKind { Eio, Enospc, ShortWrite, TornWrite, DeadDisk };

const char* fault_name(FaultKind k) {
  switch (k) {
    case FaultKind::Eio:
      return "EIO";
    case FaultKind::Enospc:
      return "ENOSPC";
    case FaultKind::ShortWrite:
      return "short write";
    case FaultKind::TornWrite:
      return "torn write";
    case FaultKind::DeadDisk:
      return "EIO from here on";
  }
  return "?";
}

const char* op_name(platform::IoOp op) {
  switch (op) {
    case platform::IoOp::Write:
      return "write";
    case platform::IoOp::Sync:
      return "sync";
    case platform::IoOp::Truncate:
      return "truncate";
    case platform::IoOp::Rename:
      return "rename";
    case platform::IoOp::DirSync:
      return "directory sync";
    case platform::IoOp::Read:
      return "read";
    case platform::IoOp::Clone:
      return "clone";
    case platform::IoOp::CopyRange:
      return "copy range";
  }
  return "?";
}

struct FaultState {
  uint64_t seen = 0;
  uint64_t fired = 0;
  std::vector<platform::IoOp> ops;  // the kinds of the operations counted
};

// Counts the mutating operations; with a fault, injects it at operation `at` (from 1).
void install(std::shared_ptr<FaultState> st, std::optional<FaultKind> kind, uint64_t at) {
  platform::FaultPlan plan;
  plan.on_io = [st, kind, at](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op == platform::IoOp::Read) return d;
    ++st->seen;
    st->ops.push_back(ev.op);
    if (!kind) return d;
    const bool hit = *kind == FaultKind::DeadDisk ? st->seen >= at : st->seen == at;
    if (!hit) return d;
    ++st->fired;
    switch (*kind) {
      case FaultKind::Eio:
      case FaultKind::DeadDisk:
        d.action = platform::FaultAction::Fail;
        d.error_number = EIO;
        break;
      case FaultKind::Enospc:
        d.action = platform::FaultAction::Fail;
        d.error_number = ENOSPC;
        break;
      case FaultKind::ShortWrite:
        d.action = platform::FaultAction::ShortWrite;
        d.error_number = EIO;
        d.short_bytes = ev.length / 2;
        break;
      case FaultKind::TornWrite:
        // Only the first sector reached the file. Sectors are the unit a device writes
        // whole; the header's fields and CRC lie in the first one.
        d.action = platform::FaultAction::ShortWrite;
        d.error_number = EIO;
        d.short_bytes = std::min<uint64_t>(ev.length, 512);
        break;
    }
    return d;
  };
  platform::install_fault_plan(std::move(plan));
}

struct PlanScope {
  ~PlanScope() { platform::clear_fault_plan(); }
};

class FaultSession {
 public:
  FaultSession(const Profile& profile, const CampaignSize& size, Summary& out)
      : profile_(profile), size_(size), seed_(size.seed * 7777 + std::hash<std::string>{}(profile.name)), out_(out) {}

  void run() {
    template_ = dir_.file("template.zq");
    work_ = dir_.file("work.zq");
    // The template has a history: checkpoints, reopens, a WAL with records.
    Runner maker(template_, profile_, ModelCache(seed_).at(0), {}, false);
    if (Status st = maker.open(); !st) return out_.fail(where("template") + " open failed: " + st.error().to_string());
    if (Status st = maker.run(size_.fault_tx); !st)
      return out_.fail(where("template") + " run failed: " + st.error().to_string());
    if (Status st = maker.close(); !st)
      return out_.fail(where("template") + " close failed: " + st.error().to_string());
    base_ = maker.model();

    auto counted = std::make_shared<FaultState>();
    if (!one_run(counted, std::nullopt, 0)) return;
    const std::vector<platform::IoOp> ops = counted->ops;
    for (uint64_t k = 1; k <= ops.size(); k += size_.fault_stride) {
      for (FaultKind kind :
           {FaultKind::Eio, FaultKind::Enospc, FaultKind::ShortWrite, FaultKind::TornWrite, FaultKind::DeadDisk}) {
        const bool short_kind = kind == FaultKind::ShortWrite || kind == FaultKind::TornWrite;
        if (short_kind && ops[k - 1] != platform::IoOp::Write) continue;
        if (kind == FaultKind::Enospc && ops[k - 1] == platform::IoOp::Rename) continue;
        if (!one_run(std::make_shared<FaultState>(), kind, k, ops)) return;
      }
    }
  }

 private:
  std::string where(const std::string& what) const {
    return fmt::format("[{} seed {} {}]", profile_.name, seed_, what);
  }

  // One run from a fresh copy of the template; false ends the session.
  bool one_run(std::shared_ptr<FaultState> st, std::optional<FaultKind> kind, uint64_t at,
               const std::vector<platform::IoOp>& ops = {}) {
    const std::string label = kind ? fmt::format("{} at operation {}", fault_name(*kind), at) : "counting run";
    std::filesystem::copy_file(template_, work_, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> errors;
    RunnerEvents events;
    events.error = [&](const std::string& e) { errors.push_back(e); };
    Runner runner(work_, profile_, base_, std::move(events), true);
    bool close_failed = false;
    {
      PlanScope scope;
      install(st, kind, at);
      if (runner.open()) {
        (void)runner.run(size_.fault_tx);
        close_failed = !runner.close();
      }
    }
    if (kind) {
      ++out_.fault_runs;
      out_.faults_injected += st->fired;
    }
    const std::string w =
        where(label + (kind && at <= st->ops.size() ? fmt::format(" ({})", op_name(st->ops[at - 1])) : ""));
    if (!kind && !errors.empty()) {
      out_.fail(w + " failed without a fault: " + errors.front());
      return false;
    }
    // Automatic checkpoints report their failures as a warning only, by design, and a
    // checkpoint that cannot give back the space past its image (truncate) has lost
    // nothing and goes on.
    const bool may_stay_silent = profile_.auto_checkpoint || (kind && ops[at - 1] == platform::IoOp::Truncate);
    if (kind && st->fired > 0 && errors.empty() && !close_failed && !may_stay_silent) {
      out_.fail(w + " the fault was not reported by any operation");
    }
    ModelCache cache(seed_);
    auto found = verify_file(work_, profile_, cache, runner.confirmed(), runner.model().applied, true);
    if (!found) {
      std::string errs;
      for (size_t i = 0; i < errors.size() && i < 3; ++i) errs += "; after: " + errors[i];
      out_.fail(w + " " + found.error() + errs);
      return false;
    }
    out_.acks_checked += runner.confirmed() - base_.applied;
    if (size_.verbose) {
      std::fputs(
          fmt::format("{} fired {} errors {} close {} -> {} transactions (confirmed {}, applied {})\n", w, st->fired,
                      errors.size(), close_failed ? "failed" : "ok", *found, runner.confirmed(), runner.model().applied)
              .c_str(),
          stderr);
    }
    // The file takes new commits after the fault.
    Runner next(work_, profile_, cache.at(*found), {}, false);
    Status cont = next.open();
    if (cont) cont = next.run(2);
    if (Status c = next.close(); cont && !c) cont = c;
    if (!cont) {
      out_.fail(w + " the file does not take new commits: " + cont.error().to_string());
      return false;
    }
    auto again = verify_file(work_, profile_, cache, next.model().applied, next.model().applied);
    if (!again) {
      out_.fail(w + " after new commits: " + again.error());
      return false;
    }
    return true;
  }

  const Profile& profile_;
  const CampaignSize& size_;
  const uint64_t seed_;
  Summary& out_;
  ScratchDir dir_;
  std::string template_;
  std::string work_;
  Model base_;
};

}  // namespace

void run_fault_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out) {
  // One thread runs the workload here: configurations that differ only in their number
  // of threads are run once.
  for (const Profile& p : profiles) {
    if (p.threads <= 1) FaultSession(p, size, out).run();
  }
}

}  // namespace zentoq::reliability
