/*
 * Tests the write-ahead log buffer, which frames records, keeps them in cached pages and writes
 * those pages to the file at a flush. Heads and tails are byte offsets from the start of the WAL
 * area, whose first three quarters are the primary region and whose rest is the secondary one;
 * appends go to the active region. The tests typically build a buffer from a database header,
 * append or write bytes through a pager, and compare cache, file and positions. Replaced
 * allocation operators measure heap use, and fault plans count or fail file operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>

#include "base/panic.h"
#include "core/wal/buffer.h"
#include "util/binary.h"
#include "util/debug_checks.h"
#include "wal_fixture.h"

// Counts heap allocations so that a test can show a warm append makes none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// This counter just grows, so tests compare two readings, while the largest size below is reset
// before a measured call. Relaxed ordering is enough because neither guards other data.
std::atomic<long> g_allocations{0};
std::atomic<size_t> g_largest_allocation{0};
}  // namespace
// Replaces the allocation function for the whole test program, so allocations outside the WAL code
// count as well.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. When the exchange fails, compare_exchange_weak reloads
  // seen, and the loop ends once n is stored or a value at least as large is there.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would pass for a lack of memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it has to go back through free. The
// sized form below needs the same, since the compiler may call either.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zentoq {
namespace {

using test::create_db;
using test::NewDb;
using test::ScopedFaultPlan;
using test::TempDir;
using Region = WalBuffer::Region;

// A commit has no payload, and its frame takes 24 bytes. Much of the position arithmetic in these
// tests counts on that size.
WalRecord commit(uint64_t tx) { return WalRecord{WalRecordType::Commit, 0, tx, {}}; }
// The name is built from the id, so records with different ids differ in their payload too. With a
// one-digit id the frame takes 48 bytes.
WalRecord node(uint64_t tx, uint64_t id) {
  WalRecord r{WalRecordType::CreateNode, 0, tx, {}};
  record::encode_create_node(r.payload, id, "node-" + std::to_string(id));
  return r;
}

DbHeader wal_header(uint64_t wal_pages) { return DbHeader::for_new_file(4096, wal_pages); }

// Gives each test a database whose regions are small enough to fill. The WAL area begins at file
// offset 4096, behind the header page, so position 0 in the log is byte 4096 of the file.
class WalBufferTest : public ::testing::Test {
 protected:
  // A new file with a 4-page WAL: primary 0..12288, secondary 12288..16384.
  void SetUp() override { db_.emplace(create_db(dir_.file("db"), 4096, 4)); }
  Pager& pager() { return db_->pager; }
  DbHeader header() const { return db_->header; }
  // Reads the file directly, past the buffer's cache, so a test can tell written bytes from bytes
  // that are still cached.
  std::vector<uint8_t> file_bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(pager().file().read_full_at(offset, out).has_value());
    return out;
  }

  TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the database goes before the
  // directory that holds its file.
  std::optional<NewDb> db_;
};

TEST(WalBufferSplitTest, RegionSizes) {
  struct Case {
    uint64_t pages;
    uint64_t primary;
    uint64_t secondary;
  };
  // The split is made in bytes, not in pages: a single page gives 3072 and 1024.
  const Case cases[] = {{4, 12288, 4096}, {256, 786432, 262144}, {1, 3072, 1024}, {3, 9216, 3072}, {0, 0, 0}};
  for (const Case& c : cases) {
    WalBuffer b = WalBuffer::from_header(wal_header(c.pages));
    EXPECT_EQ(b.area_offset(), 4096u);
    EXPECT_EQ(b.area_size(), c.pages * 4096);
    EXPECT_EQ(b.primary_size(), c.primary) << c.pages;
    EXPECT_EQ(b.secondary_start(), c.primary) << c.pages;
    EXPECT_EQ(b.secondary_size(), c.secondary) << c.pages;
  }
}

TEST(WalBufferSplitTest, HeadsFromTheHeader) {
  // 4 pages: secondary start 12288.
  struct Case {
    const char* name;
    uint8_t active;
    uint64_t wal_head, primary_head, secondary_head;
    uint64_t want_primary, want_secondary;
  };
  // A stored region head wins if it lies beyond the region's start: above 0 for the primary, above
  // 12288 for the secondary. Otherwise the active region takes wal_head, the secondary one just
  // when it is not below 12288, and an inactive region counts as empty. So a stored 12288 with
  // wal_head 13000 gives 13000, while wal_head 100 gives 12288.
  const Case cases[] = {
      {"primary active, no primary head stored", 0, 800, 0, 0, 800, 12288},
      {"primary active, primary head stored", 0, 800, 640, 0, 640, 12288},
      {"secondary active, no heads stored", 1, 13000, 0, 0, 0, 13000},
      {"secondary active, primary head stored", 1, 13000, 640, 0, 640, 13000},
      {"secondary head stored beyond the start", 1, 13000, 640, 12400, 640, 12400},
      {"secondary head stored at the start", 1, 13000, 640, 12288, 640, 13000},
      {"secondary active, wal head inside primary", 1, 100, 640, 0, 640, 12288},
      {"primary active keeps the stored secondary head", 0, 800, 0, 12400, 800, 12400},
  };
  for (const Case& c : cases) {
    DbHeader h = wal_header(4);
    h.active_wal_region = c.active;
    h.wal_head = c.wal_head;
    h.wal_tail = 8;
    h.wal_primary_head = c.primary_head;
    h.wal_secondary_head = c.secondary_head;
    WalBuffer b = WalBuffer::from_header(h);
    EXPECT_EQ(b.primary_head(), c.want_primary) << c.name;
    EXPECT_EQ(b.secondary_head(), c.want_secondary) << c.name;
    // head() keeps wal_head as stored, even where the region's own head differs, as with 800 and
    // 640.
    EXPECT_EQ(b.head(), c.wal_head) << c.name;
    EXPECT_EQ(b.tail(), 8u) << c.name;
    EXPECT_EQ(b.active_region(), c.active) << c.name;
    EXPECT_EQ(b.dirty_page_count(), 0u) << c.name;
  }
}

// Debug builds check the region invariants where they are established; positions that
// break one (only a damaged header can hold such) panic at a switch of the region.
TEST(WalBufferInvariantTest, BrokenPositionsPanicInDebugBuilds) {
  if constexpr (!kDebugChecks) GTEST_SKIP() << "release build";
  // 4 pages: primary 0..12288, secondary 12288..16384.
  struct Case {
    const char* want;
    uint8_t active;
    uint64_t wal_head, tail, secondary_head;
  };
  // Each row breaks one rule: 804 is 4 past a multiple of 8, 12296 lies beyond the primary end of
  // 12288, 16392 beyond the area's end of 16384, and tail 1600 beyond head 800.
  const Case cases[] = {
      {"a frame does not start at a multiple of 8", 0, 804, 0, 0},
      {"primary head beyond the primary region", 0, 12296, 0, 0},
      {"secondary head outside the secondary region", 1, 16392, 0, 16392},
      {"tail beyond the primary head", 0, 800, 1600, 0},
  };
  for (const Case& c : cases) {
    DbHeader h = wal_header(4);
    h.active_wal_region = c.active;
    h.wal_head = c.wal_head;
    h.wal_tail = c.tail;
    h.wal_secondary_head = c.secondary_head;
    // Stands outside the try block: building a buffer accepts these positions, and the panic has
    // to come from the switch.
    WalBuffer b = WalBuffer::from_header(h);
    try {
      if (c.active != 0) {
        b.activate_secondary();
      } else {
        b.activate_primary();
      }
      ADD_FAILURE() << "no panic: " << c.want;
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find(c.want), std::string::npos) << p.what();
    }
  }
  // The positions of a new file hold them.
  WalBuffer fresh = WalBuffer::from_header(wal_header(4));
  fresh.activate_secondary();
  fresh.activate_primary();
}

TEST_F(WalBufferTest, FullRegionMovesNothing) {
  struct Case {
    const char* name;
    uint8_t active;
    uint64_t region_head;  // stored head of the active region
    bool fits;             // a 24-byte frame
  };
  // 24 bytes left is an exact fit and 16 is refused. With a head past the end, an unsigned end
  // minus head would wrap to a huge amount of room. In the last row the secondary head becomes
  // 12288, with its whole region free, yet the append is refused: the room is judged from head(),
  // here 12264.
  const Case cases[] = {
      {"primary, 16 left", 0, 12288 - 16, false},          {"primary, 24 left", 0, 12288 - 24, true},
      {"primary, head past its end", 0, 12288 + 8, false}, {"secondary, 16 left", 1, 16384 - 16, false},
      {"secondary, 24 left", 1, 16384 - 24, true},         {"secondary, head below its start", 1, 12288 - 24, false},
  };
  for (const Case& c : cases) {
    DbHeader h = header();
    h.active_wal_region = c.active;
    h.wal_head = c.region_head;
    (c.active == 0 ? h.wal_primary_head : h.wal_secondary_head) = c.region_head;
    WalBuffer b = WalBuffer::from_header(h);
    // Read from the buffer rather than from the case, because from_header may have replaced the
    // stored head, as it does in the last row.
    const uint64_t ph = b.primary_head(), sh = b.secondary_head();
    auto r = b.append_record(commit(5), pager());
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << c.name;
      // The returned position is the head after the new frame, not the place where the frame
      // starts.
      EXPECT_EQ(*r, c.region_head + 24) << c.name;
      EXPECT_EQ(b.head(), c.region_head + 24) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), "WAL buffer full: checkpoint required before continuing writes");
    // A refused append must leave the positions as they were. A head moved without a frame behind
    // it would leave a gap at which a later scan stops.
    EXPECT_EQ(b.head(), c.region_head) << c.name;
    EXPECT_EQ(b.primary_head(), ph) << c.name;
    EXPECT_EQ(b.secondary_head(), sh) << c.name;
    EXPECT_EQ(b.dirty_page_count(), 0u) << c.name;
  }
}

TEST_F(WalBufferTest, AppendsStayInCacheUntilFlush) {
  WalBuffer b = WalBuffer::from_header(header());
  ASSERT_EQ(b.append_record(node(1, 1), pager()).value(), 48u);
  ASSERT_EQ(b.append_record(commit(1), pager()).value(), 72u);
  EXPECT_EQ(b.primary_head(), 72u);
  EXPECT_EQ(b.dirty_page_count(), 1u);
  // Pages are numbered from the start of the file: page 0 is the header and page 1 the first WAL
  // page.
  EXPECT_TRUE(b.is_dirty(1));
  EXPECT_EQ(file_bytes(4096, 72), std::vector<uint8_t>(72, 0));

  std::vector<uint8_t> frames = node(1, 1).encode();
  commit(1).encode_into(frames);
  // read_bytes takes a file offset and returns the cached frames, although the file still holds
  // zeros there.
  EXPECT_EQ(b.read_bytes(4096, 72, pager()).value(), frames);

  int writes = 0;
  {
    // A default FaultDecision lets the operation go ahead, so this plan merely counts writes while
    // it is in scope.
    ScopedFaultPlan plan([&](const platform::IoEvent& e) {
      if (e.op == platform::IoOp::Write) ++writes;
      return platform::FaultDecision{};
    });
    ASSERT_TRUE(b.flush(pager()).has_value());
    ASSERT_TRUE(b.flush(pager()).has_value());  // nothing left: no write
  }
  // Both frames share page 1, so the first flush needs a single write.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(b.dirty_page_count(), 0u);
  EXPECT_EQ(file_bytes(4096, 72), frames);
}

TEST_F(WalBufferTest, BytesSpanningPagesReadBackBeforeFlush) {
  WalBuffer b = WalBuffer::from_header(header());
  // File content next to the run must survive in the cached page.
  ASSERT_TRUE(pager().file().write_at(4096 + 100, std::vector<uint8_t>(8, 0x77)).has_value());
  std::vector<uint8_t> run(300);
  std::iota(run.begin(), run.end(), uint8_t{1});
  // Page 1 ends at 8192, so 196 of the 300 bytes go there and 104 go to page 2.
  const uint64_t at = 4096 + 3900;  // pages 1 and 2
  ASSERT_TRUE(b.write_bytes(at, run, pager()).has_value());
  EXPECT_EQ(b.dirty_page_count(), 2u);
  EXPECT_EQ(b.read_bytes(at, 300, pager()).value(), run);
  // These bytes were in the file before page 1 was cached, so seeing them shows that the page was
  // loaded before the run was laid over part of it.
  EXPECT_EQ(b.read_bytes(4096 + 100, 8, pager()).value(), std::vector<uint8_t>(8, 0x77));
  EXPECT_EQ(file_bytes(at, 300), std::vector<uint8_t>(300, 0));

  // Reading pages that are not cached does not cache them; an empty run touches nothing.
  EXPECT_EQ(b.read_bytes(4096 * 3, 5000, pager()).value(), std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(b.dirty_page_count(), 2u);
  EXPECT_TRUE(b.write_bytes(4096 * 4, {}, pager()).has_value());
  EXPECT_EQ(b.dirty_page_count(), 2u);

  ASSERT_TRUE(b.flush(pager()).has_value());
  EXPECT_EQ(file_bytes(at, 300), run);
  // The flush writes the cached page back; had it not been loaded first, these neighbouring bytes
  // would be lost from the file.
  EXPECT_EQ(file_bytes(4096 + 100, 8), std::vector<uint8_t>(8, 0x77));
}

// A frame that can't be accepted ends the log rather than failing the scan: the call succeeds and
// returns the records before it.
TEST_F(WalBufferTest, ScanStopsAtTheFirstBadOrEmptyFrame) {
  const std::vector<WalRecord> three = {node(1, 1), node(1, 2), commit(1)};
  std::vector<uint8_t> good;
  for (const auto& r : three) r.encode_into(good);
  const size_t second = three[0].encode().size();

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t want;
  };
  // A frame begins with its 4-byte length, and the type follows at byte 4. Zeros behind the last
  // frame read as length 0, the ordinary end of a log. The last case names 16344 bytes from offset
  // 48, which runs past the area's 16384.
  const Case cases[] = {
      {"three good frames, then zeros", [](auto&) {}, 3},
      {"first frame CRC", [](auto& f) { f[22] ^= 1; }, 0},
      {"second frame type", [&](auto& f) { f[second + 4] = 4; }, 1},
      {"second frame length zero", [&](auto& f) { std::fill_n(f.begin() + second, 4, 0); }, 1},
      {"second frame length past the area", [&](auto& f) { binary::write_u32_at(f, second, 0xFFFFFFF0); }, 1},
      {"second frame length to the area end + 8", [&](auto& f) { binary::write_u32_at(f, second, 16384 - second + 8); },
       1},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    DbHeader h = header();
    h.wal_head = 12288;  // the scan is bounded by the frames, not the head
    WalBuffer b = WalBuffer::from_header(h);
    ASSERT_TRUE(b.write_bytes(b.area_offset(), bytes, pager()).has_value());
    // Reset once the frames are in the cache, so that the allocations of the write above don't
    // count against the scan.
    g_largest_allocation = 0;
    auto got = b.scan_region(Region::Primary, pager());
    // A length read from a bad frame must not decide the size of a buffer: 0xFFFFFFF0 would ask
    // for nearly 4 GiB.
    EXPECT_LT(g_largest_allocation.load(), 64u * 1024) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->size(), c.want) << c.name;
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ((*got)[i], three[i]) << c.name;
  }
}

TEST_F(WalBufferTest, ScanNeverReadsPastTheWalArea) {
  // The secondary region is full up to its last 24 bytes; a valid 48-byte frame starts
  // there and ends in the page after the WAL area.
  DbHeader h = header();
  h.active_wal_region = 1;
  // Puts the head at the very end of the area, so what stops the scan at the last frame is the
  // area's end.
  h.wal_head = h.wal_secondary_head = 16384;
  WalBuffer b = WalBuffer::from_header(h);
  std::vector<uint8_t> frames;
  // 168 commits take 4032 bytes and the next record 40, which leaves 24 of the region's 4096.
  for (int i = 0; i < 168; ++i) commit(i).encode_into(frames);
  WalRecord{WalRecordType::DeleteNode, 0, 8, std::vector<uint8_t>(16, 1)}.encode_into(frames);
  WalRecord tail{WalRecordType::DeleteNode, 0, 9, std::vector<uint8_t>(24, 1)};
  tail.encode_into(frames);
  ASSERT_EQ(frames.size(), 4096u - 24 + 48);
  ASSERT_TRUE(b.write_bytes(b.area_offset() + b.secondary_start(), frames, pager()).has_value());
  auto got = b.scan_region(Region::Secondary, pager());
  ASSERT_TRUE(got.has_value());
  // The commits and the first DeleteNode come back. The frame across the border is left out
  // although its bytes are whole and cached.
  EXPECT_EQ(got->size(), 169u);
}

TEST_F(WalBufferTest, ScanBoundsAndRegions) {
  WalBuffer b = WalBuffer::from_header(header());
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(b.append_record(node(2, i), pager()).has_value());
  const uint64_t frame = WalRecord::frame_size(node(2, 1).payload.size());
  // Switching moves head() to the other region's own head. The primary head stays where it was,
  // which the scan after the reopen relies on.
  b.activate_secondary();
  EXPECT_EQ(b.head(), 12288u);
  ASSERT_TRUE(b.append_record(commit(2), pager()).has_value());
  EXPECT_EQ(b.secondary_head(), 12288u + 24);
  EXPECT_EQ(b.head(), 12288u + 24);
  ASSERT_TRUE(b.flush(pager()).has_value());

  // Reopen from a header holding the positions: both regions come back from the file.
  DbHeader h = header();
  // The frames are in the file since the flush, but a reopened buffer finds them through the
  // header's positions, so these have to be copied as well.
  b.copy_positions_to(h);
  EXPECT_EQ(h.active_wal_region, 1);
  h.wal_tail = frame;  // the first record is covered by a snapshot
  WalBuffer r = WalBuffer::from_header(h);
  auto primary = r.scan_region(Region::Primary, pager()).value();
  // The scan starts at the tail, one frame in, so three of the four records remain.
  ASSERT_EQ(primary.size(), 3u);
  EXPECT_EQ(primary[0], node(2, 2));
  auto secondary = r.scan_region(Region::Secondary, pager()).value();
  ASSERT_EQ(secondary.size(), 1u);
  EXPECT_EQ(secondary[0], commit(2));

  // The primary head ends the scan even where more frames follow it.
  h.wal_primary_head = 2 * frame;
  h.wal_tail = 0;
  EXPECT_EQ(WalBuffer::from_header(h).scan_region(Region::Primary, pager()).value().size(), 2u);
}

TEST_F(WalBufferTest, ConsolidationMovesSecondaryRecordsBehindPrimaryOnes) {
  WalBuffer b = WalBuffer::from_header(header());
  ASSERT_TRUE(b.append_record(node(1, 1), pager()).has_value());
  b.activate_secondary();
  ASSERT_TRUE(b.append_record(node(2, 2), pager()).has_value());
  ASSERT_TRUE(b.append_record(commit(2), pager()).has_value());
  b.activate_primary();
  ASSERT_TRUE(b.append_record(commit(1), pager()).has_value());

  // commit(1) was appended last, but it lies in the primary region and so ends up ahead of both
  // secondary records. Order is kept within a region, not across the two.
  ASSERT_TRUE(b.consolidate_regions(pager()).has_value());
  EXPECT_EQ(b.active_region(), 0);
  EXPECT_EQ(b.tail(), 0u);
  EXPECT_EQ(b.secondary_head(), b.secondary_start());
  EXPECT_EQ(b.head(), b.primary_head());
  auto all = b.scan_region(Region::Primary, pager()).value();
  const std::vector<WalRecord> want = {node(1, 1), commit(1), node(2, 2), commit(2)};
  EXPECT_EQ(all, want);
  // Two node frames of 48 bytes and two commits of 24 make 144.
  EXPECT_EQ(b.primary_head(), 2 * WalRecord::frame_size(node(1, 1).payload.size()) + 48);
}

TEST_F(WalBufferTest, ConsolidationThatDoesNotFitIsWalBufferFull) {
  DbHeader h = header();
  h.wal_head = 12288 - 24;
  h.active_wal_region = 1;
  // Leaves room for exactly one 24-byte commit in the primary region.
  h.wal_primary_head = 12288 - 24;
  WalBuffer b = WalBuffer::from_header(h);
  // Fill the primary region with commits written straight into the cache.
  std::vector<uint8_t> commits;
  // 511 * 24 = 12264, so whole frames reach right up to the stored primary head.
  for (int i = 0; i < 511; ++i) commit(i).encode_into(commits);
  ASSERT_TRUE(b.write_bytes(b.area_offset(), commits, pager()).has_value());
  // The header names the secondary region as active but has wal_head inside the primary one. The
  // switch moves head() to 12288; without it the appends below would be refused.
  b.activate_secondary();
  ASSERT_TRUE(b.append_record(commit(999), pager()).has_value());
  // The second commit brings the bytes to be moved to 48, against 24 that are free.
  ASSERT_TRUE(b.append_record(commit(1000), pager()).has_value());
  auto r = b.consolidate_regions(pager());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::WalBufferFull);
}

TEST_F(WalBufferTest, BulkFramesAppendAsOneRun) {
  WalBuffer b = WalBuffer::from_header(header());
  std::vector<uint8_t> frames;
  node(7, 1).encode_into(frames);
  node(7, 2).encode_into(frames);

  // Cuts the 96 bytes to 92. Frames start at multiples of 8, so accepting such a run would put the
  // next frame out of step.
  auto bad = b.append_frames(std::span(frames).first(frames.size() - 4), pager());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Internal error: WAL batch bytes must be alignment-sized");
  ASSERT_EQ(b.append_frames(frames, pager()).value(), frames.size());
  EXPECT_EQ(b.scan_region(Region::Primary, pager()).value(), (std::vector<WalRecord>{node(7, 1), node(7, 2)}));

  // 12200 bytes where 12192 are free, and still a multiple of 8, so it is the lack of room that
  // refuses the run.
  std::vector<uint8_t> too_big(12288 - frames.size() + 8);
  auto full = b.append_frames(too_big, pager());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), DbErrorKind::WalBufferFull);
  EXPECT_EQ(b.head(), frames.size());
}

// A bulk run of frames of a megabyte or more: its whole pages reach the file at the
// append, only the partly covered pages at either end are cached, and a stale cached
// page inside the run is dropped rather than flushed over it. Reads see the run before
// and after the flush, and the flushed file holds exactly the frames.
struct WriteThroughCase {
  const char* name;
  uint64_t lead;  // bytes appended before the run (0: the run starts on a page boundary)
  size_t frames;  // CreateNode frames in the run
  size_t cached;  // partly covered pages cached by the run
};

class WalWriteThroughTest : public ::testing::TestWithParam<WriteThroughCase> {
 protected:
  // 600 pages of WAL: a primary region of 1.8 MB.
  void SetUp() override { db_.emplace(create_db(dir_.file("db"), 4096, 600)); }
  std::vector<uint8_t> file_bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(db_->pager.file().read_full_at(offset, out).has_value());
    return out;
  }
  TempDir dir_;
  std::optional<NewDb> db_;
};

TEST_P(WalWriteThroughTest, WholePagesGoStraightToTheFile) {
  const WriteThroughCase& c = GetParam();
  Pager& pager = db_->pager;
  WalBuffer b = WalBuffer::from_header(db_->header);
  std::vector<uint8_t> all;
  // The record goes into the expected bytes as well as the buffer, so the run starts 48 bytes into
  // a page.
  if (c.lead != 0) {
    ASSERT_EQ(c.lead, 48u);
    node(1, 1).encode_into(all);
    ASSERT_TRUE(b.append_record(node(1, 1), pager).has_value());
  }
  // A stale cached page in the middle of where the run goes.
  ASSERT_TRUE(b.write_bytes(b.area_offset() + 40 * 4096, std::vector<uint8_t>(16, 0xEE), pager).has_value());
  std::vector<uint8_t> frames;
  for (size_t i = 0; i < c.frames; ++i) node(2, 100 + i).encode_into(frames);
  // Guards the premise of the test: the run has to reach 1 MiB to count as a large one.
  ASSERT_GE(frames.size(), size_t{1} << 20);
  ASSERT_EQ(b.append_frames(frames, pager).value(), c.lead + frames.size());
  all.insert(all.end(), frames.begin(), frames.end());

  // The page filled with 0xEE must be gone from the cache, or this count would be one higher.
  EXPECT_EQ(b.dirty_page_count(), c.cached);
  // The start is rounded up and the end down to whole pages: a lead of 48 gives (48 + 4095) / 4096
  // = 1, a lead of 0 gives 0.
  const uint64_t first_whole = (c.lead + 4095) / 4096;
  const uint64_t end_whole = all.size() / 4096;
  EXPECT_EQ(file_bytes(b.area_offset() + first_whole * 4096, (end_whole - first_whole) * 4096),
            std::vector<uint8_t>(all.begin() + first_whole * 4096, all.begin() + end_whole * 4096));
  // Before the flush, this read has to join pages from the file with the cached pages at the ends
  // of the run.
  EXPECT_EQ(b.read_bytes(b.area_offset(), all.size(), pager).value(), all);
  ASSERT_TRUE(b.flush(pager).has_value());
  EXPECT_EQ(file_bytes(b.area_offset(), all.size()), all);
  EXPECT_EQ(b.scan_region(Region::Primary, pager).value().size(), c.frames + (c.lead != 0 ? 1 : 0));
}

// A run whose whole pages reached the file before a later step failed (here the read of
// the partly covered last page): its bytes past the head stay marked as stale frames.
TEST_P(WalWriteThroughTest, FailedRunLeavesItsBytesMarkedStale) {
  const WriteThroughCase& c = GetParam();
  Pager& pager = db_->pager;
  WalBuffer b = WalBuffer::from_header(db_->header);
  if (c.lead != 0) {
    ASSERT_TRUE(b.append_record(node(1, 1), pager).has_value());
  }
  std::vector<uint8_t> frames;
  for (size_t i = 0; i < c.frames; ++i) node(2, 100 + i).encode_into(frames);
  {
    ScopedFaultPlan plan([](const platform::IoEvent& e) {
      platform::FaultDecision d;
      // Writes still succeed, so the whole pages are in the file by the time the read for the last
      // page fails.
      if (e.op == platform::IoOp::Read) d.action = platform::FaultAction::Fail;
      return d;
    });
    EXPECT_FALSE(b.append_frames(frames, pager).has_value());
  }
  EXPECT_EQ(b.head(), c.lead);
  EXPECT_TRUE(b.has_stale_frames());
  // The mark has to cover the end of the run: frames now lie past the head that look valid to a
  // reader going by their bytes alone.
  EXPECT_GE(b.high_water().primary, c.lead + frames.size());
}

// An aligned run has a partly covered page just at its end. After a 48-byte record it also shares
// its first page with that record, which makes two.
const WriteThroughCase kWriteThrough[] = {
    {"aligned", 0, 30000, 1},
    {"after_a_record", 48, 30000, 2},
};
// The case name becomes part of the test name, where GoogleTest accepts letters, digits and
// underscores; hence after_a_record.
INSTANTIATE_TEST_SUITE_P(Runs, WalWriteThroughTest, ::testing::ValuesIn(kWriteThrough),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalBufferTest, FailedFlushKeepsEveryPage) {
  WalBuffer b = WalBuffer::from_header(header());
  // Starting at offset 10, the 8292 bytes end at 8302, which is 110 bytes into a third page.
  std::vector<uint8_t> run(4096 * 2 + 100, 0x5C);
  ASSERT_TRUE(b.write_bytes(b.area_offset() + 10, run, pager()).has_value());
  ASSERT_EQ(b.dirty_page_count(), 3u);

  int writes = 0;
  {
    ScopedFaultPlan plan([&](const platform::IoEvent& e) {
      platform::FaultDecision d;
      // The operation is tested first, so reads don't advance the counter and it is the second
      // write that fails.
      if (e.op == platform::IoOp::Write && ++writes == 2) d.action = platform::FaultAction::Fail;
      return d;
    });
    auto r = b.flush(pager());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DbErrorKind::Io);
  }
  // The page that was already written stays dirty too, so a retry simply writes the full set
  // again.
  EXPECT_EQ(b.dirty_page_count(), 3u);
  EXPECT_EQ(file_bytes(4096 + 10, 10), std::vector<uint8_t>(10, 0x5C));  // written before the failure
  EXPECT_EQ(file_bytes(8192, 10), std::vector<uint8_t>(10, 0));          // not written

  ASSERT_TRUE(b.flush(pager()).has_value());
  EXPECT_EQ(b.dirty_page_count(), 0u);
  EXPECT_EQ(file_bytes(4096 + 10, run.size()), run);
}

TEST_F(WalBufferTest, FailedPageReadChangesNoCachedPage) {
  WalBuffer b = WalBuffer::from_header(header());
  // Caches page 1 before reads begin to fail, so it can still be inspected afterwards.
  ASSERT_TRUE(b.write_bytes(b.area_offset(), std::vector<uint8_t>(8, 1), pager()).has_value());
  ScopedFaultPlan plan([](const platform::IoEvent& e) {
    platform::FaultDecision d;
    if (e.op == platform::IoOp::Read) d.action = platform::FaultAction::Fail;
    return d;
  });
  // The run starts in the cached page 1 and needs page 2 from the file.
  auto r = b.write_bytes(b.area_offset() + 4090, std::vector<uint8_t>(12, 2), pager());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::Io);
  EXPECT_EQ(b.dirty_page_count(), 1u);
  // Six of the 12 bytes belong to page 1. They still read as 0, so the missing page is fetched
  // before a byte is changed in a page already cached.
  EXPECT_EQ(b.read_bytes(b.area_offset() + 4090, 6, pager()).value(), std::vector<uint8_t>(6, 0));
  EXPECT_TRUE(b.scan_region(Region::Primary, pager()).has_value());  // wal_head 0: nothing to read

  // A scan that must read the file ends with the read's error.
  DbHeader h = header();
  h.wal_head = 4096 + 24;
  // A fresh buffer has nothing cached, so this scan has to go to the file.
  auto scan = WalBuffer::from_header(h).scan_region(Region::Primary, pager());
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().kind(), DbErrorKind::Io);
}

// A page the write covers whole takes none of its old bytes, so it is not read; only the
// partly covered first and last pages are, before anything is cached.
struct CoverCase {
  const char* name;
  uint64_t offset;  // from the start of the WAL area
  uint64_t length;
  int reads;
};

TEST_F(WalBufferTest, ReadsOnlyPartlyCoveredPages) {
  // The ends decide the count. Bytes 8 to 8200 cover page 0 from byte 8, page 1 whole and 8 bytes
  // of page 2, so two reads; bytes 0 to 4100 cover page 0 whole and 4 bytes of page 1, so one.
  const CoverCase cases[] = {
      {"one whole page", 0, 4096, 0},  {"three whole pages", 4096, 3 * 4096, 0},  {"inside one page", 100, 10, 1},
      {"unaligned start", 8, 4088, 1}, {"ends inside the next page", 0, 4100, 1}, {"both ends partial", 8, 8192, 2},
  };
  for (const CoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t area_page = static_cast<uint32_t>(header().wal_start_page);
    // Fills the area with a value other than zero, so that a partly covered page cached without
    // its old bytes would show in the comparison at the end.
    for (uint32_t p = 0; p < 4; ++p) ASSERT_TRUE(pager().write_page(area_page + p, std::vector<uint8_t>(4096, 0xAB)));
    const std::vector<uint8_t> data(c.length, 0x5C);
    {
      WalBuffer b = WalBuffer::from_header(header());
      // In the first pass reads fail: the write succeeds exactly when it needs none, and a failed
      // write caches nothing.
      ScopedFaultPlan plan([](const platform::IoEvent& e) {
        platform::FaultDecision d;
        if (e.op == platform::IoOp::Read) d.action = platform::FaultAction::Fail;
        return d;
      });
      auto r = b.write_bytes(b.area_offset() + c.offset, data, pager());
      EXPECT_EQ(r.has_value(), c.reads == 0);
      if (!r) {
        EXPECT_EQ(b.dirty_page_count(), 0u);
      }
    }
    // A new buffer, since pages cached by the first pass would hide reads from the count.
    WalBuffer b = WalBuffer::from_header(header());
    int reads = 0;
    {
      ScopedFaultPlan plan([&reads](const platform::IoEvent& e) {
        if (e.op == platform::IoOp::Read) ++reads;
        return platform::FaultDecision{};
      });
      ASSERT_TRUE(b.write_bytes(b.area_offset() + c.offset, data, pager()).has_value());
    }
    EXPECT_EQ(reads, c.reads);
    std::vector<uint8_t> expected(4 * 4096, 0xAB);
    std::fill_n(expected.begin() + static_cast<ptrdiff_t>(c.offset), c.length, uint8_t{0x5C});
    EXPECT_EQ(b.read_bytes(b.area_offset(), expected.size(), pager()).value(), expected);
  }
}

TEST_F(WalBufferTest, PositionSetters) {
  DbHeader h = header();
  h.wal_head = h.wal_primary_head = 96;
  h.wal_tail = 48;
  WalBuffer b = WalBuffer::from_header(h);
  // Moves the primary head from 96 to 120, the position that the switch away and back must
  // restore.
  ASSERT_TRUE(b.append_record(commit(1), pager()).has_value());
  b.activate_secondary();
  EXPECT_EQ(b.head(), 12288u);
  b.activate_primary();
  EXPECT_EQ(b.head(), 120u);

  b.reset_positions();
  EXPECT_EQ(b.head(), 0u);
  EXPECT_EQ(b.tail(), 0u);
  EXPECT_EQ(b.primary_head(), 0u);
  // An empty secondary region has its head at its start, 12288, not at 0.
  EXPECT_EQ(b.secondary_head(), 12288u);
  // Resetting the positions leaves the cached pages in place. A caller who wants them gone must
  // drop them as well, or the next flush writes them.
  EXPECT_EQ(b.dirty_page_count(), 1u);
  b.drop_dirty_pages();
  EXPECT_EQ(b.dirty_page_count(), 0u);

  DbHeader out = header();
  b.copy_positions_to(out);
  EXPECT_EQ(out.wal_secondary_head, 12288u);
  EXPECT_EQ(out.wal_head, 0u);
}

TEST_F(WalBufferTest, MismatchedPageSizeIsRefused) {
  DbHeader h = header();
  // The header now claims 8192-byte pages while the file was created with 4096. from_header
  // accepts this, and the mismatch comes out once a pager is used.
  h.page_size = 8192;
  WalBuffer b = WalBuffer::from_header(h);
  auto r = b.append_record(commit(1), pager());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::Internal);
  EXPECT_FALSE(b.read_bytes(b.area_offset(), 8, pager()).has_value());
  EXPECT_FALSE(b.write_bytes(b.area_offset(), std::vector<uint8_t>(8), pager()).has_value());
}

TEST_F(WalBufferTest, PositionsBeyondTheFileAreIoErrors) {
  DbHeader h = header();
  // The byte offset, 2^52, still fits u64, but the page number cut to 32 bits would be 0, the
  // header page.
  h.wal_start_page = uint64_t{1} << 40;  // past the pages a u32 can number
  WalBuffer b = WalBuffer::from_header(h);
  auto r = b.append_record(commit(1), pager());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::Io);
  EXPECT_EQ(b.head(), 0u);
  // Here the byte offset itself no longer fits u64.
  h.wal_start_page = UINT64_MAX;
  // With a head of 0 the scan would have nothing to read and would succeed.
  h.wal_head = 64;
  auto s = WalBuffer::from_header(h).scan_region(Region::Primary, pager());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), DbErrorKind::Io);
}

TEST_F(WalBufferTest, WarmAppendAllocatesNothing) {
  WalBuffer b = WalBuffer::from_header(header());
  const WalRecord r = node(3, 12345);
  ASSERT_TRUE(b.append_record(r, pager()).has_value());  // warms the page and the frame buffer
  const long before = g_allocations.load();
  // These frames fit into the page that is already cached, so neither a page buffer nor a frame
  // buffer has to be allocated.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b.append_record(r, pager()).has_value());
  EXPECT_EQ(g_allocations.load() - before, 0);
  // After a flush the page buffers are reused for the next pages.
  ASSERT_TRUE(b.flush(pager()).has_value());
  const long after_flush = g_allocations.load();
  // The flush emptied the cache, so this append has to cache its page anew, which must not cost an
  // allocation.
  ASSERT_TRUE(b.append_record(r, pager()).has_value());
  EXPECT_EQ(g_allocations.load() - after_flush, 0);
}

}  // namespace
}  // namespace zentoq
