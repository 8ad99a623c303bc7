// zq_replica_driver: the replica child of the replication campaign, started by fork and
// exec so that each replica is a process of its own with nothing inherited but its
// arguments.
//
//   zq_replica_driver REPLICA_DB SOURCE_DB SEED ROUNDS [RESEED_FIRST [POINT HIT]]
//
// Opens REPLICA_DB as a replica of SOURCE_DB and runs ROUNDS catch-up calls of a few
// frames each, reseeding whenever its status demands it (and once at the start when
// RESEED_FIRST is 1). With POINT, the process ends (exit 137) at the HIT-th pass of that
// crash point. Exit codes: 0 all rounds run; 2 the replica did not open; 4 the close
// failed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "platform/fault.h"
#include "reliability/replication_support.h"
#include "replication/replica.h"

using namespace zentoq;

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  const std::string replica = argv[1];
  const std::string source = argv[2];
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  const uint64_t rounds = std::strtoull(argv[4], nullptr, 10);
  const bool reseed_first = argc > 5 && std::string_view(argv[5]) == "1";
  if (argc > 7) {
    const std::string point = argv[6];
    const uint64_t hit = std::strtoull(argv[7], nullptr, 10);
    platform::FaultPlan plan;
    plan.exit_code = reliability::kCrashExit;
    plan.on_crash_point = [point, hit, seen = uint64_t{0}](std::string_view name) mutable {
      platform::FaultDecision d;
      if (name == point && ++seen == hit) d.action = platform::FaultAction::Crash;
      return d;
    };
    platform::install_fault_plan(std::move(plan));
  }
  auto opened = SingleFileDb::open(replica, reliability::replica_options(source));
  if (!opened) return 2;
  SingleFileDb& db = **opened;
  if (reseed_first) (void)db.replica_reseed_from_source();
  for (uint64_t r = 0; r < rounds; ++r) {
    auto applied = db.replica_catch_up_once(1 + rng() % 8);
    if (!applied || *applied == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    // The source may be moving: a reseed that cannot see it stand still fails and is
    // tried again on a later round.
    if (db.replica_replication_status()->needs_reseed) (void)db.replica_reseed_from_source();
  }
  return SingleFileDb::close(std::move(*opened)) ? 0 : 4;
}
