// The bounded reliability campaign that CI runs: for every engine configuration, crash
// cycles (SIGKILL, every crash point, the n-th write or sync, power cuts), injected I/O
// errors at every operation of a short workload, and damaged files. The long campaign
// is `make reliability`.
#include <gtest/gtest.h>

#include <vector>

#include "reliability/alloc_guard.h"
#include "reliability/campaign.h"

namespace zentoq::reliability {
namespace {

// Sanitizer builds run the same checks on fewer cycles.
#if defined(ZENTOQ_SANITIZED)
constexpr uint64_t kScale = 3;
#else
constexpr uint64_t kScale = 1;
#endif

CampaignSize ci_size() {
  CampaignSize s;
  s.seed = 20261212;
  s.sessions = 1;
  s.cycles = 48 / kScale;
  s.tx_per_cycle = 24;
  s.fault_tx = 12;
  s.fault_stride = kScale;
  s.damage_rounds = 150 / kScale;
  s.compact_rounds = 2;
  s.compact_io_samples = 4 / kScale;
  return s;
}

void expect_clean(const Summary& s) {
  EXPECT_TRUE(s.failures.empty()) << s.text();
  if (s.failures.empty()) std::fputs(s.text().c_str(), stdout);
}

std::vector<Profile> single_threaded() {
  std::vector<Profile> ps;
  for (const Profile& p : default_profiles()) {
    if (p.threads <= 1) ps.push_back(p);
  }
  return ps;
}

std::string test_name(const ::testing::TestParamInfo<Profile>& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
}

class Crashes : public ::testing::TestWithParam<Profile> {};
class IoFaults : public ::testing::TestWithParam<Profile> {};
class CompactCrashes : public ::testing::TestWithParam<Profile> {};

TEST_P(Crashes, AcknowledgedCommitsSurvive) {
  Summary s;
  run_crash_campaign({GetParam()}, ci_size(), s);
  expect_clean(s);
  EXPECT_GT(s.cycles, 0u);
  EXPECT_GT(s.acks_checked + (GetParam().mode == SyncMode::Off ? 1u : 0u), 0u);
  EXPECT_FALSE(s.points_crashed.empty()) << "no cycle stopped at a crash point";
}

// Crashes and power cuts inside vacuum and optimize, at their I/O operations and crash
// points; an operation that returned has made every earlier commit durable.
TEST_P(CompactCrashes, LoseNothingAcknowledged) {
  Summary s;
  run_compact_campaign({GetParam()}, ci_size(), s);
  expect_clean(s);
  EXPECT_GT(s.compact_cycles, 0u);
  EXPECT_GT(s.compact_acked, 0u);
  for (const char* point : {"vacuum.after_header_sync", "vacuum.after_truncate", "optimize.after_header_sync"}) {
    EXPECT_TRUE(s.points_crashed.contains(point)) << point;
  }
}

TEST_P(IoFaults, AreReportedAndLoseNothingAcknowledged) {
  Summary s;
  run_fault_campaign({GetParam()}, ci_size(), s);
  expect_clean(s);
  EXPECT_GT(s.faults_injected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Crashes, ::testing::ValuesIn(default_profiles()), test_name);
INSTANTIATE_TEST_SUITE_P(Profiles, CompactCrashes, ::testing::ValuesIn(default_profiles()), test_name);
INSTANTIATE_TEST_SUITE_P(Profiles, IoFaults, ::testing::ValuesIn(single_threaded()), test_name);

// The damage campaign relies on the watch seeing every operator new.
TEST(AllocationWatch, SeesLargeRequestsOnly) {
  AllocationWatch watch(1 << 20);
  std::vector<char> small(1 << 10);
  EXPECT_EQ(watch.largest_over_limit(), 0u);
  std::vector<char> large(3 << 20);
  EXPECT_EQ(watch.largest_over_limit(), size_t{3} << 20);
}

TEST(Damage, DamagedFilesOpenUpToTheDamageOrFailCleanly) {
  Summary s;
  run_damage_campaign(ci_size(), s);
  expect_clean(s);
  EXPECT_GT(s.damaged_opened, 0u);
  EXPECT_GT(s.damaged_refused, 0u);
}

TEST(Sharing, WritersAreRefusedAndReadersSeeWholeStates) {
  Summary s;
  run_sharing_campaign(ci_size(), s);
  expect_clean(s);
  EXPECT_GT(s.sharing_checks, 0u);
  EXPECT_GT(s.sharing_reads, 0u);
}

TEST(Replication, PrimaryKillsShortWritesAndRacingPrimariesKeepTheLogInSequence) {
  Summary s;
  CampaignSize size = ci_size();
  size.cycles = 8;  // one round: every crash point in both modes, a sample of the cuts
  size.tx_per_cycle = 20;
  run_replication_campaign(size, s);
  expect_clean(s);
  EXPECT_GT(s.replication_cycles, 0u);
  EXPECT_FALSE(s.replication_kills.empty());
  EXPECT_GT(s.replication_short_writes, 0u);
  EXPECT_GT(s.replication_races, 0u);
}

// Replica children killed at each of their crash points and at random moments beside a
// primary child (also killed), torn segments, I/O faults on the cursor and progress
// files: the replica equals the primary, or says it needs a reseed, or shows an error
// while the damage lasts; never a clean status over a different graph.
TEST(Replication, ReplicaNeverSilentlyDiffers) {
  Summary s;
  CampaignSize size = ci_size();
  size.cycles = 24;  // each crash point and fault kind twice per sync mode
  size.tx_per_cycle = 14;
  size.fault_stride = kScale;
  run_replica_campaign(size, s);
  expect_clean(s);
  EXPECT_EQ(s.silent_divergences, 0u);
  EXPECT_GT(s.replica_comparisons, 0u);
  EXPECT_GT(s.replica_faults, 0u);
  EXPECT_GT(s.reseeds_forced, 0u);
  EXPECT_GT(s.replica_errors_recorded, 0u);
  EXPECT_GT(s.replica_attacks, 0u);
  EXPECT_GT(s.attack_reseeds, 0u);
  EXPECT_GT(s.tokens_checked, 0u);
  for (const char* point :
       {"replica.catch_up.after_local_commit", "replica.cursor.after_store", "replica.reseed.after_local_commit"}) {
    EXPECT_GT(s.replica_kills[std::string("replica: ") + point], 0u) << point;
  }
}

}  // namespace
}  // namespace zentoq::reliability
