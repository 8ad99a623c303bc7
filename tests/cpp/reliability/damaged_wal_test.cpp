// Opening a file whose WAL scan stops at a damaged frame before the header's WAL head:
// the database opens with the transactions before the damage, and the commits made on
// it afterwards must survive the next open. (Found by the damage campaign: new records
// went behind the damaged frame, where no later scan reaches.)
//
// The last frame (the last transaction's Commit record) has no intact frame after it,
// but the close synced it and page 0 says so: damage there is refused as well, not cut
// as a torn tail with the synced transaction.
#include <gtest/gtest.h>
#include <filesystem>

#include <fstream>

#include "core/header/header.h"
#include "core/single_file/single_file_db.h"
#include "reliability/campaign.h"

namespace zentoq::reliability {
namespace {

struct Case {
  const char* name;
  SyncMode mode;
  uint64_t flip_at;          // byte of the damaged transaction's first frame
  bool last_commit = false;  // or of the last frame: the last transaction's Commit record
};

// A Commit record: 24 bytes of framing, no payload.
constexpr uint64_t kCommitFrameBytes = 24;

class DamagedWal : public ::testing::TestWithParam<Case> {};

SingleFileOpenOptions opts(SyncMode mode) {
  SingleFileOpenOptions o;
  o.wal_size = 64 * 1024;
  o.sync_mode = mode;
  o.auto_checkpoint = false;
  return o;
}

void commit_node(SingleFileDb& db, const char* key) {
  ASSERT_TRUE(db.begin().has_value());
  ASSERT_TRUE(db.create_node(key).has_value());
  ASSERT_TRUE(db.commit().has_value());
}

void flip_byte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x10);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}

TEST_P(DamagedWal, CommitsMadeAfterOpeningSurviveTheNextOpen) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("db.zq");
  uint64_t damaged = 0;
  {
    auto db = SingleFileDb::open(path, opts(c.mode));
    ASSERT_TRUE(db.has_value());
    commit_node(**db, "a");
    const DbHeader h = (*db)->header();
    damaged = h.wal_start_page * h.page_size + h.wal_head + c.flip_at;
    commit_node(**db, "b");
    commit_node(**db, "c");
    if (c.last_commit) {
      const DbHeader last = (*db)->header();
      damaged = last.wal_start_page * last.page_size + last.wal_head - kCommitFrameBytes + c.flip_at;
    }
    ASSERT_TRUE(SingleFileDb::close(std::move(*db)).has_value());
  }
  flip_byte(path, damaged);
  {
    // Intact frames follow the damaged one: a strict open refuses and leaves the file.
    const auto before = std::filesystem::file_size(path);
    auto refused = SingleFileDb::open(path, opts(c.mode));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DbErrorKind::InvalidWal);
    EXPECT_EQ(std::filesystem::file_size(path), before);
  }
  {
    SingleFileOpenOptions salvage = opts(c.mode);
    salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(path, salvage);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("WAL damaged at offset"), std::string::npos);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_TRUE((*db)->get_node_by_key("a"));
    EXPECT_EQ((*db)->get_node_by_key("b").has_value(), c.last_commit) << "the scan stops at the damaged frame";
    EXPECT_FALSE((*db)->get_node_by_key("c"));
    commit_node(**db, "d");
    ASSERT_TRUE(SingleFileDb::close(std::move(*db)).has_value());
  }
  auto db = SingleFileDb::open(path, opts(c.mode));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE((*db)->get_node_by_key("a"));
  EXPECT_TRUE((*db)->get_node_by_key("d")) << "an acknowledged commit was lost";
  EXPECT_EQ((*db)->get_node_by_key("b").has_value(), c.last_commit);
  EXPECT_FALSE((*db)->get_node_by_key("c")) << "records behind the damage came back";
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedWal,
                         ::testing::Values(Case{"full_length_field", SyncMode::Full, 0},
                                           Case{"full_crc_field", SyncMode::Full, 5},
                                           Case{"normal_type_byte", SyncMode::Normal, 8},
                                           Case{"off_tx_id", SyncMode::Off, 12},
                                           Case{"full_last_commit_length", SyncMode::Full, 0, true},
                                           Case{"normal_last_commit_type", SyncMode::Normal, 4, true},
                                           Case{"off_last_commit_crc", SyncMode::Off, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::reliability
