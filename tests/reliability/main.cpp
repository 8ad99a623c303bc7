// reliability_campaign: the long crash, power-cut, I/O-fault and damage campaign
// (`make reliability`). The CI runs a bounded one (tests/cpp/reliability).
//
//   reliability_campaign [--seed N] [--sessions N] [--cycles N] [--tx N]
//                        [--fault-tx N] [--fault-stride N] [--damage N]
//                        [--only crash|compact|fault|damage|sharing|vectors|replication] [--verbose]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "reliability/campaign.h"

using namespace zentoq::reliability;

namespace {

constexpr const char* kUsage =
    "usage: reliability_campaign [--seed N] [--sessions N] [--cycles N] [--tx N] [--fault-tx N]\n"
    "                            [--fault-stride N] [--damage N] [--only "
    "crash|compact|fault|damage|sharing|vectors|replication] [--verbose]\n";

// A bad command line: the reason and the usage on standard error, exit status 2.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "reliability_campaign: %s\n", why);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Parses the whole of text as a decimal number. A missing value, an empty one, trailing characters
// as in "12x" and a value too large for the type all end in usage(), which does not return.
uint64_t number(const char* flag, const char* text) {
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an older error would otherwise reject
  // a good number.
  errno = 0;
  const unsigned long long v = text ? std::strtoull(text, &end, 10) : 0;
  // The null test must come first: with no text, strtoull was not called and end is still null.
  if (!text || *text == '\0' || *end != '\0' || errno != 0) usage(fmt::format("{} needs a number", flag).c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  CampaignSize size;
  // Defaults of the long run, which the flags below override. In the replica campaign, 4 sessions
  // of 80 cycles in each of two sync modes make 640 cycles.
  size.sessions = 4;
  size.cycles = 80;
  size.tx_per_cycle = 40;
  size.fault_tx = 24;
  // With a stride of 1, the fault campaign tries every counted operation.
  size.fault_stride = 1;
  size.damage_rounds = 600;
  size.compact_rounds = 4;
  size.compact_io_samples = 0;
  size.compact_backups = true;
  size.compact_imports = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Null when the flag is the last argument: number() then reports the missing value, and --only
    // falls through to the unknown-argument error.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Asked for: the usage on standard output, and success.
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(a, "--verbose")) {
      size.verbose = true;
      continue;
    }
    // Steps over the value, so a flag that takes none must be handled above this line, or it would
    // swallow the next argument.
    ++i;
    // The fault stride is raised to at least 1, because the fault loops advance by it and would
    // never end at 0.
    if (!std::strcmp(a, "--seed"))
      size.seed = number(a, v);
    else if (!std::strcmp(a, "--sessions"))
      size.sessions = number(a, v);
    else if (!std::strcmp(a, "--cycles"))
      size.cycles = number(a, v);
    else if (!std::strcmp(a, "--tx"))
      size.tx_per_cycle = number(a, v);
    else if (!std::strcmp(a, "--fault-tx"))
      size.fault_tx = number(a, v);
    else if (!std::strcmp(a, "--fault-stride"))
      size.fault_stride = std::max<uint64_t>(1, number(a, v));
    else if (!std::strcmp(a, "--damage"))
      size.damage_rounds = number(a, v);
    else if (!std::strcmp(a, "--only") && v)
      only = v;
    else
      usage(fmt::format("unknown argument {}", a).c_str());
  }
  if (!only.empty() && only != "crash" && only != "compact" && only != "fault" && only != "damage" &&
      only != "sharing" && only != "vectors" && only != "replication") {
    usage("--only takes crash, compact, fault, damage, sharing, vectors or replication");
  }

  const auto profiles = default_profiles();
  Summary summary;
  // The campaigns share one summary, and a failure recorded in one does not keep the next from
  // running.
  if (only.empty() || only == "crash") run_crash_campaign(profiles, size, summary);
  if (only.empty() || only == "compact") run_compact_campaign(profiles, size, summary);
  if (only.empty() || only == "fault") run_fault_campaign(profiles, size, summary);
  if (only.empty() || only == "damage") run_damage_campaign(size, summary);
  if (only.empty() || only == "sharing") run_sharing_campaign(size, summary);
  if (only.empty() || only == "vectors") {
    const uint64_t n = run_vector_reader_campaign(size, summary);
    std::fputs(fmt::format("vector readers: {} inputs read under the allocation watch\n", n).c_str(), stdout);
  }
  if (only.empty() || only == "replication") {
    run_replication_campaign(size, summary);
    run_replica_campaign(size, summary);
  }
  std::fputs(fmt::format("reliability campaign (seed {})\n{}", size.seed, summary.text()).c_str(), stdout);
  // Status 1 means recorded failures, distinct from the 2 of a bad command line.
  return summary.failures.empty() ? 0 : 1;
}
