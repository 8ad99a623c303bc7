// Damage to the replication sidecar: manifest.json, replica-progress.json and a segment,
// each cut at every length and with every byte changed. Every reader answers with the
// values written or a clear error, leaves the file as it found it, never crashes and
// never makes one allocation sized from a damaged count.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "reliability/alloc_guard.h"
#include "replication/manifest.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/progress.h"
#include "replication/segment.h"
#include "support/scratch_dir.h"

namespace zentoq::reliability {
namespace {

using replication::PrimaryReplication;
using replication::ReplicaProgressEnvelope;
using replication::ReplicaProgressMap;
using replication::ReplicationManifest;

constexpr size_t kMaxAllocation = size_t{64} << 20;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Every damaged form of `good`: each shorter length, and each byte xor-ed with masks
// that turn a digit into another digit or a letter, a mark into another mark or a
// letter, and set the top bit.
std::vector<std::string> damaged_forms(const std::string& good) {
  std::vector<std::string> out;
  for (size_t n = 0; n < good.size(); ++n) out.push_back(good.substr(0, n));
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {0x01, 0x40, 0x80}) {
      std::string d = good;
      d[i] = static_cast<char>(d[i] ^ mask);
      out.push_back(std::move(d));
    }
  }
  return out;
}

bool clear_error(const DbError& e) {
  static const std::set<DbErrorKind> kinds = {DbErrorKind::Serialization, DbErrorKind::VersionMismatch,
                                              DbErrorKind::CrcMismatch};
  return kinds.contains(e.kind()) && !e.to_string().empty();
}

// (epoch, log index, payload) of the whole frames a segment holds, read as a replica
// reads them; stops at the first frame that does not read.
std::vector<std::tuple<uint64_t, uint64_t, std::vector<uint8_t>>> frames_of(const std::string& bytes) {
  std::vector<std::tuple<uint64_t, uint64_t, std::vector<uint8_t>>> out;
  auto reader = replication::SegmentReader::over(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  for (;;) {
    auto f = replication::ReplicationFrame::read(reader);
    if (!f || !*f) return out;
    out.emplace_back((*f)->epoch, (*f)->log_index, std::move((*f)->payload));
  }
}

ReplicationManifest three_segments() {
  ReplicationManifest m = ReplicationManifest::fresh();
  m.head_log_index = 41;
  m.retained_floor = 9;
  m.active_segment_id = 3;
  m.segments = {{1, 1, 20, 4096}, {2, 21, 40, 4100}, {3, 41, 41, 230}};
  return m;
}

TEST(SidecarDamage, ManifestReadsAsWrittenOrFailsClearly) {
  test::ScratchDir dir;
  const std::string path = dir.file("manifest.json");
  const ReplicationManifest good = three_segments();
  ASSERT_TRUE(ReplicationManifest::store(path, good));
  uint64_t refused = 0, form = 0;
  for (const std::string& d : damaged_forms(slurp(path))) {
    // Through the file for a sample (the file is left as found), in memory otherwise.
    const bool through_file = form++ % 16 == 0;
    if (through_file) spit(path, d);
    AllocationWatch watch(kMaxAllocation);
    auto m = through_file ? ReplicationManifest::load(path) : ReplicationManifest::decode(d);
    EXPECT_EQ(watch.largest_over_limit(), 0u);
    if (m) {
      // Only a change the checksum cannot see reads: the envelope's own white space, or
      // the "log_id" key's name damaged into one that readers skip (the log then has no
      // id, a primary's open gives it a new one, and its replicas reseed).
      ReplicationManifest without_id = good;
      without_id.log_id.clear();
      EXPECT_TRUE(*m == good || *m == without_id) << d;
    } else {
      EXPECT_TRUE(clear_error(m.error())) << d << ": " << m.error().to_string();
      ++refused;
    }
    if (through_file) {
      EXPECT_EQ(slurp(path), d);
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(SidecarDamage, ProgressFailsClearlyAndARecordStartsAFreshDocument) {
  test::ScratchDir dir;
  const std::string side = dir.file("g.replication");
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "replica-a", 2, 17));
  ASSERT_TRUE(ReplicaProgressEnvelope::record_progress(side, "replica-b", 2, 9));
  const std::string path = side + "/" + std::string(replication::kProgressFile);
  const std::string good = slurp(path);
  ASSERT_FALSE(good.empty());
  uint64_t refused = 0;
  for (const std::string& d : damaged_forms(good)) {
    spit(path, d);
    AllocationWatch watch(kMaxAllocation);
    auto m = ReplicaProgressEnvelope::load(side);
    if (m) continue;  // no checksum here: a changed id or digit still reads
    EXPECT_TRUE(clear_error(m.error())) << d << ": " << m.error().to_string();
    ++refused;
    // The file is advice: a report over one it cannot read starts a fresh document.
    const Status st = ReplicaProgressEnvelope::record_progress(side, "replica-c", 3, 1);
    EXPECT_TRUE(st) << d << ": " << st.error().to_string();
    auto fresh = ReplicaProgressEnvelope::load(side);
    ASSERT_TRUE(fresh) << d;
    EXPECT_EQ(*fresh, (replication::ReplicaProgressMap{{"replica-c", {3, 1}}})) << d;
    EXPECT_EQ(watch.largest_over_limit(), 0u);
  }
  EXPECT_GT(refused, good.size());
}

// A segment of three frames, each byte changed in turn: the primary's open either
// refuses with a clear error and changes nothing, or opens on a log whose frames are the
// ones written (a damaged last frame is a torn tail and is cut), and appends after them.
TEST(SidecarDamage, SegmentOpensOnTheFramesWrittenOrFailsUntouched) {
  test::ScratchDir dir;
  const std::string db = dir.file("g"), side = dir.file("g.replication");
  replication::PrimaryOptions o;
  o.sync = replication::LogSync::Full;
  {
    auto p = PrimaryReplication::open(db, o);
    ASSERT_TRUE(p) << p.error().to_string();
    for (uint64_t tx = 1; tx <= 3; ++tx) ASSERT_TRUE((*p)->append_commit(tx, std::vector<uint8_t>(20, uint8_t(tx))));
  }
  const std::string seg = side + "/" + replication::segment_file_name(1);
  const std::string manifest = side + "/manifest.json";
  const std::string good = slurp(seg), good_manifest = slurp(manifest);
  const auto written = frames_of(good);
  ASSERT_EQ(written.size(), 3u);
  uint64_t opened = 0, refused = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      std::string d = good;
      d[i] = static_cast<char>(d[i] ^ mask);
      spit(seg, d);
      spit(manifest, good_manifest);
      AllocationWatch watch(kMaxAllocation);
      auto p = PrimaryReplication::open(db, o);
      EXPECT_EQ(watch.largest_over_limit(), 0u) << "byte " << i;
      if (!p) {
        ++refused;
        EXPECT_FALSE(p.error().to_string().empty());
        EXPECT_EQ(slurp(seg), d) << "byte " << i;
        EXPECT_EQ(slurp(manifest), good_manifest) << "byte " << i;
        continue;
      }
      ++opened;
      // The frames that stay are the first ones written, in sequence; the next append
      // follows them.
      const auto kept = frames_of(slurp(seg));
      ASSERT_LE(kept.size(), written.size()) << "byte " << i;
      for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], written[k]) << "byte " << i << " frame " << k;
      auto token = (*p)->append_commit(9, std::vector<uint8_t>(5, 9));
      ASSERT_TRUE(token) << "byte " << i << ": " << token.error().to_string();
      EXPECT_EQ(token->log_index, kept.size() + 1) << "byte " << i;
    }
  }
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace zentoq::reliability
