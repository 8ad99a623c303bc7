// Opening: new file layout, option checks and their texts, existing-file checks, the
// read-only engine that never writes.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

struct NewFileCase {
  uint64_t page_size;
  uint64_t wal_size;
  uint64_t wal_pages;
};

class NewFileTest : public ::testing::TestWithParam<NewFileCase> {};

TEST_P(NewFileTest, LayoutOfANewFile) {
  ScratchDir dir;
  const auto& c = GetParam();
  SingleFileOpenOptions o = test::small_options();
  o.page_size = c.page_size;
  o.wal_size = c.wal_size;
  auto db = test::open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  test::close_ok(std::move(db));

  const auto bytes = test::file_bytes(dir.file());
  EXPECT_EQ(bytes.size(), (c.wal_pages + 1) * c.page_size);
  auto h = header::parse_header(std::span<const uint8_t>(bytes).first(4096));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->page_size, c.page_size);
  EXPECT_EQ(h->wal_start_page, 1u);
  EXPECT_EQ(h->wal_page_count, c.wal_pages);
  EXPECT_EQ(h->total_pages, c.wal_pages + 1);
  EXPECT_EQ(h->next_tx_id, 1u);
  EXPECT_EQ(h->snapshot_page_count, 0u);
  EXPECT_EQ(h->change_counter, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewFileTest,
                         ::testing::Values(NewFileCase{4096, 4194304, 1024}, NewFileCase{4096, 4194305, 1025},
                                           NewFileCase{4096, 1, 1}, NewFileCase{65536, 3 * 65536, 3},
                                           NewFileCase{8192, 100000, 13}));

struct RefusalCase {
  const char* name;
  uint64_t page_size;
  uint64_t wal_size;
  const char* text;
  uint64_t traversal_cache_entries = 5000;
};

// Refused before anything exists on disk.
TEST(OpenTest, BadPageAndWalSizesLeaveNoFile) {
  const RefusalCase cases[] = {
      {"2048", 2048, 65536, "Internal error: Invalid page size: 2048. Must be power of 2 between 4KB and 64KB"},
      {"6144", 6144, 65536, "Internal error: Invalid page size: 6144. Must be power of 2 between 4KB and 64KB"},
      {"131072", 131072, 65536, "Internal error: Invalid page size: 131072. Must be power of 2 between 4KB and 64KB"},
      {"0", 0, 65536, "Internal error: Invalid page size: 0. Must be power of 2 between 4KB and 64KB"},
      {"empty wal", 4096, 0, "Internal error: Must allocate at least 1 page"},
      {"wal reaching 1 GiB", 4096, 262144ull * 4096,
       "Internal error: WAL size 1073741824 needs 262144 pages of 4096 bytes, which would reach the reserved "
       "lock-byte page at 1 GiB; at most 262143 pages (1073737728 bytes) are allowed"},
      {"wal one byte over", 65536, 16383ull * 65536 + 1,
       "Internal error: WAL size 1073676289 needs 16384 pages of 65536 bytes, which would reach the reserved "
       "lock-byte page at 1 GiB; at most 16383 pages (1073676288 bytes) are allowed"},
      {"empty traversal cache", 4096, 65536, "Internal error: LRU cache max_size must be greater than 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SingleFileOpenOptions o = test::small_options();
    o.page_size = c.page_size;
    o.wal_size = c.wal_size;
    o.cache = CacheOptions{};
    o.cache->traversal_cache = TraversalCacheConfig{c.traversal_cache_entries, 100};
    auto db = SingleFileDb::open(dir.file(), o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().to_string(), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir.file()));
  }
}

TEST(OpenTest, LargestWalBeforeTheLockBytePageIsAccepted) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.page_size = 65536;
  o.wal_size = 16383ull * 65536;  // pages 1..16383; the lock-byte page is 16384
  auto db = test::open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->create_node("k").has_value());
  ASSERT_TRUE(db->commit().has_value());
}

TEST(OpenTest, WalSizeMismatchNamesBothPageCounts) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 4194305;
  test::close_ok(test::open_ok(dir.file(), o));
  o.wal_size = 4194304;
  auto db = SingleFileDb::open(dir.file(), o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            "Invalid snapshot: WAL size mismatch: header has 1025 pages, options require 1024 pages");
}

TEST(OpenTest, MissingFile) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.create_if_missing = false;
  auto db = SingleFileDb::open(dir.file(), o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "Invalid database path: Database does not exist at " + dir.file());

  o.create_if_missing = true;
  o.read_only = true;
  db = SingleFileDb::open(dir.file(), o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), DbErrorKind::ReadOnly);
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
}

TEST(OpenTest, ReplicaRoleIsRefusedBeforeTheFileIsTouched) {
  for (auto role : {ReplicationRole::Replica}) {
    ScratchDir dir;
    SingleFileOpenOptions o = test::small_options();
    o.replication_role = role;
    auto db = SingleFileDb::open(dir.file(), o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidReplicationState);
    EXPECT_NE(db.error().to_string().find(replication_role_name(role)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file()));
  }
}

// An existing file is never truncated or recreated, whatever it holds, and a name that
// only looks missing (a dangling link) is not created through.
TEST(OpenTest, ExistingFilesAreNeverRecreated) {
  ScratchDir d2;
  std::ofstream(d2.file()) << "not a database";
  auto db = SingleFileDb::open(d2.file(), test::small_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidMagic);
  EXPECT_EQ(test::file_bytes(d2.file()).size(), 14u);

  const std::string link = d2.file("link.zentoq");
  ASSERT_EQ(::symlink(d2.file("target.zentoq").c_str(), link.c_str()), 0);
  db = SingleFileDb::open(link, test::small_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), DbErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(d2.file("target.zentoq")));
}

// Two openers that both find the path missing: the one that links its new file second
// opens the first one's file, as if it had come later, instead of failing. The other
// opener's file is put in place (and, in one case, locked as its writer holds it) just
// before this opener links its own.
TEST(OpenTest, AFileCreatedMeanwhileIsOpened) {
  struct Case {
    const char* name;
    bool other_holds_it;
  };
  for (const Case c : {Case{"closed", false}, Case{"still held", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string other = dir.file("other.zentoq");
    {
      auto db = test::open_ok(other);
      ASSERT_TRUE(db->begin().has_value());
      ASSERT_TRUE(db->create_node("theirs").has_value());
      ASSERT_TRUE(db->commit().has_value());
      test::close_ok(std::move(db));
    }
    std::optional<platform::File> held_file;
    platform::WriterLock held_lock;
    bool placed = false;
    Result<std::unique_ptr<SingleFileDb>> db;
    {
      // The hook runs inside the seam: it may not do I/O that asks the seam again.
      platform::ScopedFaultPlan plan([&](const platform::IoEvent& e) {
        if (e.op == platform::IoOp::Rename && e.path == dir.file() && !placed) {
          placed = true;
          std::filesystem::copy_file(other, dir.file());
          if (c.other_holds_it) {
            held_file = platform::File::open(dir.file(), platform::OpenMode::ReadWrite).value();
            held_lock = platform::WriterLock::acquire(*held_file, dir.file()).value();
          }
        }
        return platform::FaultDecision{};
      });
      db = SingleFileDb::open(dir.file(), test::small_options());
    }
    ASSERT_TRUE(placed);
    if (c.other_holds_it) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().to_string(), "Failed to acquire lock: Database is locked by another writer: " + dir.file());
      held_lock.release();
      held_file.reset();
      db = SingleFileDb::open(dir.file(), test::small_options());
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_TRUE((*db)->get_node_by_key("theirs").has_value());
    test::close_ok(std::move(*db));
    // Nothing of the second file is left beside the first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

TEST(OpenTest, HeaderWithPageSizeZeroIsRefused) {
  ScratchDir dir;
  test::close_ok(test::open_ok(dir.file()));
  {
    test::RawFile f(dir.file());
    f.header.page_size = 0;
    f.write_header();
  }
  auto db = SingleFileDb::open(dir.file(), test::small_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "Invalid snapshot: Header page size 0 is not a power of 2 between 4KB and 64KB");
}

// The file's page size governs; the options' one only has to be valid.
TEST(OpenTest, ExistingFileKeepsItsOwnPageSize) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.page_size = 8192;
  o.wal_size = 8 * 8192;
  auto db = test::open_ok(dir.file(), o);
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t id = *db->create_node("x");
  ASSERT_TRUE(db->commit().has_value());
  test::close_ok(std::move(db));

  o.page_size = 4096;
  db = test::open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->page_size(), 8192u);
  EXPECT_EQ(db->get_node_by_key("x"), id);
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->create_node("y").has_value());
  ASSERT_TRUE(db->commit().has_value());
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file(), o);
  EXPECT_TRUE(db->get_node_by_key("y").has_value());
}

TEST(OpenTest, CacheOptions) {
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  auto db = test::open_ok(dir.file(), o);
  EXPECT_FALSE(db->cache_is_enabled());
  EXPECT_FALSE(db->cache_stats().has_value());
  test::close_ok(std::move(db));

  o.cache = CacheOptions{};
  db = test::open_ok(dir.file(), o);
  EXPECT_TRUE(db->cache_is_enabled());
  ASSERT_TRUE(db->cache_stats().has_value());
  EXPECT_EQ(db->cache_stats()->property.max_size, 20000u);
  test::close_ok(std::move(db));

  o.cache->property_cache = PropertyCacheConfig{0, 10};
  auto bad = SingleFileDb::open(dir.file(), o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Internal error: LRU cache max_size must be greater than 0");
}

// A read-only engine never writes its file: not at open, not at close, not even when it
// folds the WAL regions of an interrupted background checkpoint (in memory only).
TEST(OpenTest, ReadOnlyEngineWritesNothing) {
  ScratchDir dir;
  test::file_with_node(dir.file(), "committed");
  test::commit_in_secondary_region(dir.file(), 50, 77, "secondary");
  const auto before = test::file_bytes(dir.file());
  ::chmod(dir.file().c_str(), 0444);
  SingleFileOpenOptions o = test::small_options();
  o.read_only = true;
  for (int round = 0; round < 2; ++round) {
    auto db = test::open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->get_node_by_key("committed").has_value());
    EXPECT_EQ(db->get_node_by_key("secondary"), 77u);
    EXPECT_EQ(db->begin().error().kind(), DbErrorKind::ReadOnly);
    ASSERT_TRUE(db->begin(true).has_value());
    EXPECT_TRUE(db->commit().has_value());
    test::close_ok(std::move(db));
  }
  EXPECT_EQ(test::file_bytes(dir.file()), before);

  // A writable open folds the regions for good.
  ::chmod(dir.file().c_str(), 0644);
  auto db = test::open_ok(dir.file());
  EXPECT_EQ(db->get_node_by_key("secondary"), 77u);
  const DbHeader h = test::disk_header(dir.file());
  EXPECT_EQ(h.checkpoint_in_progress, 0);
  EXPECT_EQ(h.active_wal_region, 0);
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  EXPECT_EQ(db->get_node_by_key("secondary"), 77u);
  EXPECT_TRUE(db->get_node_by_key("committed").has_value());
}

// A header whose WAL area runs into the snapshot image (only a foreign writer makes one)
// is refused before anything is written: a writer would zero the image's pages as stale
// WAL bytes and append over them.
TEST(OpenTest, WalAreaOverlappingTheImageIsRefused) {
  ScratchDir dir;
  test::file_with_node(dir.file(), "imaged", true);
  const DbHeader good = test::disk_header(dir.file());
  ASSERT_EQ(good.snapshot_start_page, good.wal_start_page + good.wal_page_count);
  const auto original = test::file_bytes(dir.file());
  // (WAL start page, WAL page count): the area ends inside the image, or starts inside it.
  const std::pair<uint64_t, uint64_t> areas[] = {
      {good.wal_start_page, good.wal_page_count + 1},
      {good.snapshot_start_page, good.wal_page_count},
      {good.wal_start_page + 4, good.wal_page_count},
  };
  for (const auto& [start, count] : areas) {
    for (const SnapshotParseMode mode : {SnapshotParseMode::Strict, SnapshotParseMode::Salvage}) {
      {
        test::RawFile f(dir.file());
        f.header.wal_start_page = start;
        f.header.wal_page_count = count;
        f.write_header();
      }
      const auto before = test::file_bytes(dir.file());
      SingleFileOpenOptions o = test::small_options();
      o.wal_size_from_file = true;
      o.snapshot_parse_mode = mode;
      auto db = SingleFileDb::open(dir.file(), o);
      if (db) {
        ADD_FAILURE() << "opened a WAL area of " << count << " pages at page " << start;
        (void)SingleFileDb::close(std::move(*db), std::nullopt);
      } else {
        EXPECT_EQ(db.error().to_string(),
                  fmt::format("Invalid WAL: WAL area of {} pages at page {} overlaps the snapshot image of {} pages at "
                              "page {}",
                              count, start, good.snapshot_page_count, good.snapshot_start_page));
      }
      EXPECT_EQ(test::file_bytes(dir.file()), before) << "WAL area of " << count << " pages at page " << start;
    }
  }
  {
    std::ofstream out(dir.file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  auto db = test::open_ok(dir.file());
  EXPECT_TRUE(db->get_node_by_key("imaged").has_value());
}

// A header that gives the image fewer pages than its sections and CRC take (only a
// foreign writer makes one) is refused: a writer places WAL pages and later images, and
// cuts the file (vacuum), by the page count alone, and a read of the image's pages past
// a cut, through the shared mapping a writer reads it in, kills the process.
TEST(OpenTest, ImageLongerThanItsPagesIsRefused) {
  ScratchDir dir;
  {
    auto db = test::open_ok(dir.file());
    ASSERT_TRUE(db);
    for (int i = 0; i < 2000; ++i) {
      if (i % 50 == 0) {
        ASSERT_TRUE(db->begin().has_value());
      }
      ASSERT_TRUE(db->create_node(fmt::format("node-{}-{:016x}", i, uint64_t(i) * 0x9E3779B97F4A7C15ull)));
      if (i % 50 == 49) {
        ASSERT_TRUE(db->commit().has_value());
        ASSERT_TRUE(db->checkpoint().has_value());
      }
    }
    test::close_ok(std::move(db));
  }
  const DbHeader good = test::disk_header(dir.file());
  ASSERT_GE(good.snapshot_page_count, 4u);
  for (const uint64_t pages : {uint64_t{1}, good.snapshot_page_count / 2}) {
    for (const bool read_only : {false, true}) {
      {
        test::RawFile f(dir.file());
        f.header.snapshot_page_count = pages;
        f.write_header();
      }
      const auto before = test::file_bytes(dir.file());
      SingleFileOpenOptions o = test::small_options();
      o.read_only = read_only;
      auto db = SingleFileDb::open(dir.file(), o);
      if (db) {
        ADD_FAILURE() << "opened an image of " << good.snapshot_page_count << " pages named as " << pages
                      << (read_only ? " (read-only)" : "");
        (void)SingleFileDb::close(std::move(*db), std::nullopt);
      } else {
        EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidSnapshot) << db.error().to_string();
      }
      EXPECT_EQ(test::file_bytes(dir.file()), before) << pages << " pages";
    }
  }
  {
    test::RawFile f(dir.file());
    f.header.snapshot_page_count = good.snapshot_page_count;
    f.write_header();
  }
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->get_node_by_key("node-1999-" + fmt::format("{:016x}", uint64_t(1999) * 0x9E3779B97F4A7C15ull)));
}

}  // namespace
}  // namespace zentoq
