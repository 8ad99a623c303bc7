// replica-progress.json: decoding rules, reports that move backwards, reset, and two
// processes recording at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "files.h"
#include "replication/progress.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;
using namespace zentoq::test;

// Drives the replica progress file through its text decoder and through load, record and reset
// calls on a sidecar directory. The table feeds strings straight to the decoder, while the later
// tests go through the disk and compare the exact bytes left there. State lives in the one JSON
// file, so each record call has to merge its entry into what other callers wrote. The last test
// forks two writers and checks that neither loses the other's entry.
TEST(Progress, DecodeTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    // Compared only when the error is empty; failing rows leave it blank.
    ReplicaProgressMap map;
  };
  // Accepted rows show that field order is free, unknown fields are skipped, a repeated replica id
  // keeps its last entry even if that is lower (index 3 after 5), and arrays stand for objects by
  // position. Error columns count the characters consumed: the second "version" key ends at column
  // 22.
  const Case cases[] = {
      {R"({"version":1,"replicas":{}})", "", {}},
      {R"({"replicas":{"a":{"epoch":1,"applied_log_index":5},"a":{"epoch":2,"applied_log_index":3}},"version":1,"x":0})",
       "",
       {{"a", {2, 3}}}},
      {R"([1,{"b":[4,9]}])", "", {{"b", {4, 9}}}},
      {R"({"version":1,"version":1,"replicas":{}})",
       "Serialization error: decode replica progress envelope: duplicate field `version` at line 1 column 22",
       {}},
      {R"({"version":1,"replicas":{"a":{"epoch":-1,"applied_log_index":0}}})",
       "Serialization error: decode replica progress envelope: invalid value: integer `-1`, expected u64 at line 1 "
       "column 40",
       {}},
      {R"({"version":1,"replicas":[]})",
       "Serialization error: decode replica progress envelope: invalid type: sequence, expected a map at line 1 column "
       "24",
       {}},
      {R"({"version":2,"replicas":{}})", "Version mismatch: file requires version 2, we support 1", {}},
  };
  for (const auto& c : cases) {
    auto m = ReplicaProgressEnvelope::decode_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
      EXPECT_EQ(*m, c.map) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().to_string(), c.error);
    }
  }
}

TEST(Progress, RecordLowerThenReset) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  // The directory does not exist yet: a missing file loads as an empty map, not as an error.
  auto empty = ReplicaProgressEnvelope::load(side);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The quote in the id must come out escaped in the file and unescaped in the loaded map.
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "r\"1", 1, 50));
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "r\"1", 1, 20));
  auto m = ReplicaProgressEnvelope::load(side);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ReplicaProgressMap{{"r\"1", {1, 20}}}));
  EXPECT_EQ(slurp(side + "/replica-progress.json"),
            R"({"version":1,"replicas":{"r\"1":{"epoch":1,"applied_log_index":20}}})");
  ASSERT_TRUE(ReplicaProgressEnvelope::reset(side));
  EXPECT_EQ(slurp(side + "/replica-progress.json"), R"({"version":1,"replicas":{}})");
  // A damaged file fails a load and stays as it was; a report replaces it with a fresh
  // document of its own entry.
  {
    std::ofstream(side + "/replica-progress.json") << "{";
  }
  EXPECT_FALSE(ReplicaProgressEnvelope::load(side));
  EXPECT_EQ(slurp(side + "/replica-progress.json"), "{");
  // Recording has to create a usable document here, although the load just above failed on the
  // same bytes.
  EXPECT_TRUE(ReplicaProgressEnvelope::record_progress(side, "x", 1, 1));
  EXPECT_EQ(slurp(side + "/replica-progress.json"),
            R"({"version":1,"replicas":{"x":{"epoch":1,"applied_log_index":1}}})");
}

TEST(Progress, TwoProcessesKeepBothEntries) {
  ScratchDir dir(true);
  const std::string side = dir.file("side");
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    if (kids[k] == 0) {
      const std::string id = k == 0 ? "one" : "two";
      for (uint64_t i = 1; i <= 1000; ++i) {
        if (!ReplicaProgressEnvelope::record_progress(side, id, 1, i)) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  // The file always parses while both write.
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(side + "/replica-progress.json");
    // Until a child's first record lands there is no file to read, which is not a failure.
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    // A writer that truncated and rewrote the file in place could be caught halfway, and an empty
    // or partial document does not decode.
    ASSERT_TRUE(ReplicaProgressEnvelope::decode_text(ss.str())) << ss.str();
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto m = ReplicaProgressEnvelope::load(side);
  ASSERT_TRUE(m);
  // An unlocked read-modify-write could put back the other child's older entry, leaving it below
  // 1000 or absent.
  EXPECT_EQ(*m, (ReplicaProgressMap{{"one", {1, 1000}}, {"two", {1, 1000}}}));
}
