// The reliability campaigns: crashes (process kills, crash points, the n-th write or
// sync, power cuts), injected I/O errors, and damaged files. Each campaign adds what it
// did and every invariant it saw broken to a Summary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cpp/support/scratch_dir_at.h"
#include "reliability/runner.h"

namespace zentoq::reliability {

struct Summary {
  uint64_t cycles = 0;                   // crash cycles (child runs) checked
  uint64_t kills = 0;                    // SIGKILL at a random moment
  uint64_t point_crashes = 0;            // crash at a named crash point
  uint64_t io_crashes = 0;               // crash before the n-th write, sync, truncate or rename
  uint64_t power_cuts = 0;               // unsynced writes dropped, then the crash
  std::set<std::string> points_seen;     // crash points the workloads pass
  std::set<std::string> points_crashed;  // crash points a cycle stopped at
  uint64_t faults_injected = 0;          // I/O errors and short writes injected in-process
  uint64_t fault_runs = 0;
  uint64_t compact_cycles = 0;  // crash cycles stopped inside a vacuum or optimize
  uint64_t compact_acked = 0;   // vacuums and optimizes that returned, then a power cut
  uint64_t acks_checked = 0;    // acknowledged commits found again after a crash or fault
  uint64_t damaged_files = 0;
  uint64_t damaged_opened = 0;   // opened (with the data up to the damage)
  uint64_t damaged_refused = 0;  // refused with a clean error
  uint64_t sharing_checks = 0;   // sharing cases run (two writers; a reader beside a writer; a forked child)
  uint64_t sharing_reads = 0;    // read-only opens checked beside a checkpointing writer
  // The replication campaign (replication_campaign.cpp).
  uint64_t replication_cycles = 0;                    // primary children run and checked
  std::map<std::string, uint64_t> replication_kills;  // per crash point; "random" = SIGKILL at a random moment
  uint64_t replication_short_writes = 0;              // segment writes stopped by RLIMIT_FSIZE
  uint64_t replication_races = 0;                     // racing and forked primaries
  uint64_t replication_frames_checked = 0;            // log frames checked after a cycle
  // Its replica half (replica_campaign.cpp).
  uint64_t replica_cycles = 0;                    // primary and replica children run and checked
  std::map<std::string, uint64_t> replica_kills;  // "replica: <crash point>", "replica: random", "primary: random"
  uint64_t replica_faults = 0;                    // I/O errors and short writes on the replica's files
  uint64_t torn_tails_cut = 0;                    // torn or stray segment tails the primary's reopen cut
  uint64_t replica_comparisons = 0;               // replica graphs compared with the primary's
  uint64_t reseeds_forced = 0;                    // reseeds a status demanded (or new sidecars needed)
  uint64_t replica_errors_recorded = 0;           // errors a replica's status showed (or a primary's open)
  uint64_t silent_divergences = 0;                // clean status, different graph: must stay 0
  uint64_t replica_attacks = 0;                   // sidecar attacks (manifest, cursor, sidecar replaced)
  uint64_t attack_refusals = 0;                   // primary opens that refused an attacked sidecar
  uint64_t attack_reseeds = 0;                    // reseeds a replica demanded after an attack
  uint64_t tokens_checked = 0;                    // tokens checked never to be handed out twice
  std::vector<std::string> failures;

  void fail(std::string what);
  std::string text() const;
  std::string replication_text() const;
};

struct CampaignSize {
  uint64_t seed = 1;
  uint64_t sessions = 1;  // fresh database files per profile
  uint64_t cycles = 12;   // crash cycles per session
  uint64_t tx_per_cycle = 24;
  uint64_t fault_tx = 16;       // transactions of one fault run
  uint64_t fault_stride = 1;    // every n-th operation index gets a fault
  uint64_t damage_rounds = 40;  // damaged copies per source file
  // Vacuum and optimize: rounds of the four operations, each crashed at its I/O
  // operations (`compact_io_samples` of them spread over the operation, 0 = every one)
  // and at each of its crash points, with and without a power cut.
  uint64_t compact_rounds = 2;
  uint64_t compact_io_samples = 4;
  uint64_t compact_tx = 5;       // transactions before each operation
  bool compact_backups = false;  // a backup (with its checkpoint) as a fifth operation
  bool compact_imports = false;  // and a JSON import (sync mode full only)
  bool verbose = false;          // one line per cycle or run on standard error
};

// The engine configurations the campaigns run.
std::vector<Profile> default_profiles();

void run_crash_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out);
void run_fault_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out);
void run_damage_campaign(const CampaignSize& size, Summary& out);
// Crashes and power cuts inside vacuum and optimize, and as asked inside a backup or a
// JSON import (crash_campaign.cpp).
void run_compact_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out);
void run_sharing_campaign(const CampaignSize& size, Summary& out);
// The vector readers (VEC1, IVF and IVF-PQ images, store JSON) on valid and damaged
// inputs under the allocation watch (vector_reader_campaign.cpp); the inputs read.
uint64_t run_vector_reader_campaign(const CampaignSize& size, Summary& out);
// The primary of the replication log killed at its named points and at random moments,
// stopped by RLIMIT_FSIZE inside segment writes, raced by another primary process and
// forked without exec.
void run_replication_campaign(const CampaignSize& size, Summary& out);
// The replica beside it: replica children killed at their crash points and at random
// moments beside a primary child, torn segments, I/O faults on the replica's files;
// after each cycle the replica equals the primary, or says it needs a reseed (which
// makes it equal), or shows an error while the damage lasts.
void run_replica_campaign(const CampaignSize& size, Summary& out);

// A child process that runs `setup` (say, opens the file and commits) and then forks a
// grandchild (no exec) and waits to be killed. The pids of both once the grandchild says
// it is ready (after its fork handlers ran), or nothing when the child failed (it is
// reaped then). Both end by themselves within 20 s.
struct HolderWithChild {
  int holder = -1;
  int grandchild = -1;
};
std::optional<HolderWithChild> start_holder_with_forked_child(const std::function<bool()>& setup);

// A fresh directory for one campaign's files (on a memory file system when there is
// one: the seam, not the disk, decides what a crash keeps), removed by the destructor.
class ScratchDir : public test::ScratchDirAt {
 public:
  ScratchDir();
};

}  // namespace zentoq::reliability
