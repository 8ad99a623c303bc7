// Shared pieces of the replica tests: a source database with a primary sidecar written
// through PrimaryReplication directly, WAL record batches made by the record encoders,
// hand-made segment frames, and a replica opened on the source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/single_file/single_file_db.h"
#include "core/wal/record.h"
#include "replication/files.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/replica.h"
#include "replication/segment.h"
#include "support/engine_fixture.h"
#include "support/scratch_dir.h"
#include "util/checksum.h"

namespace zentoq::test {

// The engine tests' small options with a WAL that holds the tests' reseeds.
inline SingleFileOpenOptions plain_options() { return test::small_options(256 * 1024); }

inline SingleFileOpenOptions replica_options(const std::string& source) {
  SingleFileOpenOptions o = plain_options();
  o.replication_role = ReplicationRole::Replica;
  o.replication_source_db_path = source;
  return o;
}

// Runs `body` in one committed write transaction.
template <typename Body>
void write_tx(SingleFileDb& db, Body&& body) {
  auto tx = db.begin(false, false);
  ASSERT_TRUE(tx) << tx.error().to_string();
  body();
  auto c = db.commit();
  ASSERT_TRUE(c) << c.error().to_string();
}

inline void must(const Status& s) { ASSERT_TRUE(s) << s.error().to_string(); }

// A batch of WAL records as a primary's commit carries them.
class Batch {
 public:
  Batch& add(WalRecordType type, const std::vector<uint8_t>& payload) {
    WalRecord::encode_frame_into(type, 1, payload, bytes_);
    return *this;
  }
  Batch& create_node(uint64_t id, std::string_view key = "") {
    std::vector<uint8_t> p;
    record::encode_create_node(p, id, key);
    return add(WalRecordType::CreateNode, p);
  }
  Batch& set_node_prop(uint64_t id, uint32_t key, const PropertyValue& v) {
    std::vector<uint8_t> p;
    record::encode_set_node_prop(p, id, key, v);
    return add(WalRecordType::SetNodeProp, p);
  }
  Batch& add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
    std::vector<uint8_t> p;
    record::encode_edge(p, {src, etype, dst});
    return add(WalRecordType::AddEdge, p);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A source database file (replication disabled) and a primary sidecar beside it,
// written through PrimaryReplication.
struct Source {
  explicit Source(const ScratchDir& dir, replication::PrimaryOptions o = {}) : path(dir.file("source.zentoq")) {
    auto db = SingleFileDb::open(path, plain_options());
    EXPECT_TRUE(db.has_value());
    if (db) {
      EXPECT_TRUE(SingleFileDb::close(std::move(*db)));
    }
    auto p = replication::PrimaryReplication::open(path, o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    if (p) primary = std::move(*p);
    sidecar = path + ".replication";
  }
  replication::CommitToken append(const Batch& b) {
    auto t = primary->append_commit(1, std::vector<uint8_t>(b.bytes()));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
    return t ? *t : replication::CommitToken{};
  }
  std::string segment(uint64_t id) const { return replication::join(sidecar, replication::segment_file_name(id)); }
  std::string manifest() const { return replication::join(sidecar, "manifest.json"); }

  std::string path;
  std::string sidecar;
  std::unique_ptr<replication::PrimaryReplication> primary;
};

// One whole frame with the given payload (its CRC checked).
inline std::string frame_bytes(uint64_t epoch, uint64_t index, const std::vector<uint8_t>& payload) {
  replication::ReplicationFrameHeader h;
  h.epoch = epoch;
  h.log_index = index;
  h.payload_len = static_cast<uint32_t>(payload.size());
  h.payload_crc32 = crc32(payload);
  const auto head = h.encode();
  return std::string(head.begin(), head.end()) + std::string(payload.begin(), payload.end());
}

// The commit payload of a batch.
inline std::vector<uint8_t> commit_payload(const std::vector<uint8_t>& batch) {
  const auto head = replication::encode_commit_payload_header(1, static_cast<uint32_t>(batch.size()));
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), batch.begin(), batch.end());
  return out;
}

// A sidecar written by hand: frames in segment 1 and a manifest that lists them.
inline void hand_made_log(const std::string& sidecar, const std::vector<std::string>& frames, uint64_t epoch,
                          uint64_t head, uint64_t floor = 0) {
  std::filesystem::create_directories(sidecar);
  std::string seg;
  for (const auto& f : frames) seg += f;
  spit(replication::join(sidecar, replication::segment_file_name(1)), seg);
  replication::ReplicationManifest m;
  m.epoch = epoch;
  m.head_log_index = head;
  m.retained_floor = floor;
  m.active_segment_id = 1;
  m.segments = {replication::SegmentMeta{1, 1, 0, seg.size()}};
  ASSERT_TRUE(replication::ReplicationManifest::store(replication::join(sidecar, "manifest.json"), m));
}

// A clean cursor state at (epoch, log index).
inline replication::ReplicaCursorState at(uint64_t epoch, uint64_t log_index) {
  replication::ReplicaCursorState s;
  s.applied_epoch = epoch;
  s.applied_log_index = log_index;
  return s;
}

// The cursor state without its log id, which the tests of the log id look at apart.
inline replication::ReplicaCursorState cursor_of(const SingleFileDb& db) {
  replication::ReplicaCursorState s = db.replica_replication()->cursor();
  s.log_id.clear();
  return s;
}

}  // namespace zentoq::test
