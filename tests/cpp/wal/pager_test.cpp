/*
 * Exercises Pager on temporary files: page and run writes, allocation, zeroing, reads past the end
 * and memory mappings. Most tests change the file through the pager, read it back page by page and
 * check that the tracked file_length is what it should be. A ScopedFaultPlan sees the platform's
 * I/O events while it is in scope, which lets tests count requests or make chosen ones fail. The
 * page at the 1 GiB mark, the lock-byte page, runs through many cases: writes to it are refused
 * and allocation steps over it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/pager/pager.h"
#include "wal_fixture.h"

namespace zentoq {
namespace {

using test::empty_pager;
using test::ScopedFaultPlan;
using test::TempDir;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(PagerTest, LockBytePageRangeIsOnePageForEveryPageSize) {
  struct Case {
    uint32_t page_size;
    uint64_t first;
  };
  // Each first page is 2^30 divided by the page size: 2^30 / 4096 = 262144 and 2^30 / 65536 =
  // 16384. The range is one page long for each size, so the end page, which is exclusive, is first
  // + 1.
  const Case cases[] = {{4096, 262144}, {8192, 131072}, {16384, 65536}, {32768, 32768}, {65536, 16384}};
  for (const Case& c : cases) {
    EXPECT_EQ(pager::lock_byte_first_page(c.page_size), c.first) << c.page_size;
    EXPECT_EQ(pager::lock_byte_end_page(c.page_size), c.first + 1) << c.page_size;
    EXPECT_FALSE(pager::is_lock_byte_page(c.first - 1, c.page_size));
    EXPECT_TRUE(pager::is_lock_byte_page(c.first, c.page_size));
    EXPECT_FALSE(pager::is_lock_byte_page(c.first + 1, c.page_size));
  }
}

// One read request for a run gives the bytes page reads give: the file's bytes, zeros
// past its end, for runs inside it, across its end and wholly beyond it.
TEST(PagerTest, RunReadsMatchPageReads) {
  TempDir dir;
  Pager p = empty_pager(dir.file("run"), 4096);
  ASSERT_TRUE(p.allocate_pages(3).has_value());
  for (uint32_t page = 0; page < 3; ++page) {
    std::vector<uint8_t> bytes(4096);
    // The start value shifts by 7 per page, giving 1, 8 and 15. The byte pattern repeats every 256
    // bytes and 4096 is a multiple of 256, so without the shift all three pages would be identical
    // and a read from the wrong page would go unnoticed.
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(page * 7 + 1));
    ASSERT_TRUE(p.write_page(page, bytes).has_value());
  }
  // The file is 12288 bytes long. The runs are one whole page, an unaligned run over pages 0 and
  // 1, a run from 8197 to 12293 that ends 5 bytes past the end, one that starts exactly at the
  // end, and one wholly beyond it.
  const std::pair<uint64_t, size_t> runs[] = {
      {0, 4096}, {100, 8000}, {4096 * 2 + 5, 4096}, {4096 * 3, 8192}, {4096 * 5 + 3, 10}};
  for (const auto& [offset, len] : runs) {
    SCOPED_TRACE(::testing::Message() << offset << "+" << len);
    // The buffer starts as 0xEE so that zeros past the end must really be written by the read, not
    // just left over from a cleared buffer.
    std::vector<uint8_t> run(len, 0xEE);
    ASSERT_TRUE(p.read_run_into(offset, run).has_value());
    std::vector<uint8_t> want;
    // Builds the expected bytes one at a time through read_page: byte 8197 is byte 5 of page 2.
    for (uint64_t at = offset; at < offset + len; ++at) {
      auto page = p.read_page(static_cast<uint32_t>(at / 4096));
      ASSERT_TRUE(page.has_value());
      want.push_back((*page)[at % 4096]);
    }
    EXPECT_EQ(run, want);
  }
}

// A refused write must stop before any growth, so both the tracked length and the real file size
// stay at 0.
TEST(PagerTest, RefusalsAreInternalErrorsAndLeaveTheFileAlone) {
  TempDir dir;
  struct Case {
    uint32_t page_size;
    uint32_t page;
    size_t data_len;
    const char* error;
  };
  const Case cases[] = {
      {4096, 1, 4095, "Internal error: Page data must be exactly 4096 bytes, got 4095"},
      {4096, 1, 4097, "Internal error: Page data must be exactly 4096 bytes, got 4097"},
      {8192, 0, 0, "Internal error: Page data must be exactly 8192 bytes, got 0"},
      {4096, 262144, 4096, "Internal error: Cannot write to lock byte page range (page 262144)"},
      {65536, 16384, 65536, "Internal error: Cannot write to lock byte page range (page 16384)"},
      // Length is checked before the lock-byte range.
      {4096, 262144, 10, "Internal error: Page data must be exactly 4096 bytes, got 10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own new file, so growth caused by one case cannot hide in the next.
    Pager p = empty_pager(dir.file("r" + std::to_string(n++)), c.page_size);
    auto r = p.write_page(c.page, filled(c.data_len, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(p.file_length(), 0u);
    EXPECT_EQ(p.file().size().value(), 0u);
  }
  Pager p = empty_pager(dir.file("zero"), 4096);
  auto r = p.allocate_pages(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: Must allocate at least 1 page");
}

// A block of pages is contiguous. If any of it would touch the lock-byte page, the whole block
// moves to the page after it: 5 pages from 262140 would end on 262144, so they start at 262145,
// whereas 4 pages end at 262143 and stay put.
TEST(PagerTest, AllocationJumpsTheLockBytePage) {
  TempDir dir;
  struct Case {
    uint64_t pages_before;
    uint32_t count;
    uint32_t first;
  };
  const Case cases[] = {
      {262143, 2, 262145},                                            // would cover the lock-byte page
      {262143, 1, 262143},                                            // ends right before it
      {262144, 1, 262145},                                            // would start on it
      {262140, 5, 262145}, {262140, 4, 262140}, {262145, 3, 262145},  // already past it
  };
  int n = 0;
  for (const Case& c : cases) {
    // Sparse files: growing one costs nothing.
    Pager p = empty_pager(dir.file("a" + std::to_string(n++)), 4096);
    ASSERT_TRUE(p.file().truncate(c.pages_before * 4096).has_value());
    // The truncate above went straight to the file, behind the pager's back. Building a new pager
    // from the same file makes it take up the new length, which decides where allocation starts.
    p = Pager::from_file(std::move(p.file()), 4096).value();
    auto first = p.allocate_pages(c.count);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, c.first) << c.pages_before << " + " << c.count;
    // Skipped pages stay in the file as a gap. With 262143 pages before and 2 requested, the file
    // ends after page 262146, so it is 262147 pages long.
    EXPECT_EQ(p.file_length(), (uint64_t{c.first} + c.count) * 4096);
    EXPECT_EQ(p.file().size().value(), p.file_length());
  }
}

TEST(PagerTest, ReadsPastTheEndAreZerosWithoutGrowth) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  ASSERT_TRUE(p.write_page(0, filled(4096, 0xAB)).has_value());
  // A file whose last page is incomplete: the read is short, the rest stays zero.
  ASSERT_TRUE(p.file().write_at(4096, filled(100, 0xCD)).has_value());
  // The direct write did not pass through the pager, so it is rebuilt to learn the length of 4096
  // + 100 bytes, which is not a multiple of the page size.
  p = Pager::from_file(std::move(p.file()), 4096).value();
  EXPECT_EQ(p.file_length(), 4196u);

  struct Case {
    uint32_t page;
    size_t nonzero;
    uint8_t value;
  };
  // Page 2 starts beyond the partial page, and UINT32_MAX is the largest number the type can hold;
  // neither is an error, and both read as zeros.
  const Case cases[] = {{0, 4096, 0xAB}, {1, 100, 0xCD}, {2, 0, 0}, {1000000, 0, 0}, {UINT32_MAX, 0, 0}};
  for (const Case& c : cases) {
    auto page = p.read_page(c.page);
    ASSERT_TRUE(page.has_value()) << c.page;
    ASSERT_EQ(page->size(), 4096u);
    // For the all-zero pages c.value is 0 and the count must be the full 4096; for the others it
    // is the number of bytes that were written.
    EXPECT_EQ(static_cast<size_t>(std::count(page->begin(), page->end(), c.value)), c.value == 0 ? 4096 : c.nonzero)
        << c.page;
  }
  EXPECT_EQ(p.file_length(), 4196u);
  EXPECT_EQ(p.file().size().value(), 4196u);
}

TEST(PagerTest, WritePageGrowsToCoverThePageAndDropsTheMapping) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  ASSERT_TRUE(p.write_page(0, filled(4096, 1)).has_value());
  p.install_mapping(pager::mmap_file(p.file()).value());
  ASSERT_NE(p.mapping(), nullptr);
  // Keeps a hold on the mapping beyond the pager's own, so it can still be read after the pager
  // lets go of it.
  auto view = p.mapping();

  // The file has one page, so writing page 3 extends it to four. Pages 1 and 2 were never written
  // and read as zeros.
  ASSERT_TRUE(p.write_page(3, filled(4096, 3)).has_value());
  EXPECT_EQ(p.mapping(), nullptr);
  EXPECT_EQ(p.file_length(), 4u * 4096);
  EXPECT_EQ(p.read_page(2).value(), filled(4096, 0));
  EXPECT_EQ(p.read_page(3).value(), filled(4096, 3));
  // The holder of the old mapping still sees the old file.
  EXPECT_EQ(view->size(), 4096u);
  EXPECT_EQ(view->bytes()[0], 1);

  // A rewrite inside the file neither grows it nor keeps a mapping.
  p.install_mapping(pager::mmap_file(p.file()).value());
  ASSERT_TRUE(p.write_page(1, filled(4096, 9)).has_value());
  EXPECT_EQ(p.mapping(), nullptr);
  EXPECT_EQ(p.file_length(), 4u * 4096);
}

TEST(PagerTest, WritePagesPadsTheLastPageAndSyncsOnce) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  ASSERT_TRUE(p.write_page(0, filled(4096, 0xEE)).has_value());
  // 9192 bytes take three pages, 3 to 5, and the last holds 1000 image bytes followed by 3096
  // zeros. The file therefore ends at page 6, and skipped pages 1 and 2 lie in between.
  std::vector<uint8_t> image(4096 * 2 + 1000);
  std::iota(image.begin(), image.end(), uint8_t{1});

  int syncs = 0;
  {
    // The plan only counts: a default FaultDecision lets the request go ahead. The inner block
    // ends the plan before the checks that follow.
    ScopedFaultPlan plan([&](const platform::IoEvent& e) {
      if (e.op == platform::IoOp::Sync) ++syncs;
      return platform::FaultDecision{};
    });
    ASSERT_TRUE(p.write_pages(3, image).has_value());
  }
  // write_pages syncs by itself, once for the whole image and not once per page.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(p.file_length(), 6u * 4096);
  for (uint32_t i = 0; i < 3; ++i) {
    auto page = p.read_page(3 + i).value();
    // Image bytes in this page: 4096 for the first two, then 9192 - 8192 = 1000. The rest of the
    // page must be padding.
    const size_t n = std::min<size_t>(4096, image.size() - i * 4096);
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + n, image.begin() + i * 4096)) << i;
    EXPECT_TRUE(std::all_of(page.begin() + n, page.end(), [](uint8_t b) { return b == 0; })) << i;
  }
  EXPECT_EQ(p.read_page(0).value(), filled(4096, 0xEE));
}

TEST(PagerTest, WriteRunIsOneRequestOfWholePagesAwayFromTheLockByte) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  std::vector<uint8_t> run(3 * 4096);
  std::iota(run.begin(), run.end(), uint8_t{7});
  int writes = 0;
  {
    ScopedFaultPlan plan([&](const platform::IoEvent& e) {
      if (e.op == platform::IoOp::Write) ++writes;
      return platform::FaultDecision{};
    });
    ASSERT_TRUE(p.write_run(2, run).has_value());
  }
  // The run also grows the empty file to five pages, yet the fault plan sees just one write for
  // all three pages.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(p.file_length(), 5u * 4096);
  for (uint32_t i = 0; i < 3; ++i) {
    auto page = p.read_page(2 + i).value();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), run.begin() + i * 4096)) << i;
  }
  struct Refusal {
    uint32_t start;
    size_t len;
  };
  // The first run is not a whole number of pages. The others touch page 262144 at their end, at
  // their start and in their middle, so checking only the first page of a run would not be enough.
  for (const Refusal& r :
       {Refusal{0, 4095}, Refusal{262143, 2 * 4096}, Refusal{262144, 4096}, Refusal{262142, 4 * 4096}}) {
    auto st = p.write_run(r.start, std::vector<uint8_t>(r.len));
    ASSERT_FALSE(st.has_value()) << r.start;
    EXPECT_EQ(st.error().kind(), DbErrorKind::Internal) << r.start;
  }
  EXPECT_EQ(p.file_length(), 5u * 4096);
}

// zero_run makes whole pages read as zeros, in one request the fault seam sees as a
// write, growing the file when the run ends past it; a failed request changes nothing,
// a short one zeroes its prefix only; lock-byte runs are refused.
TEST(PagerTest, ZeroRunZeroesWholePagesInOneRequest) {
  struct Case {
    const char* name;
    uint32_t start;
    uint64_t count;
    platform::FaultAction action;
    uint64_t short_bytes;
    bool ok;
    uint64_t zeroed_bytes;  // from the run's start
  };
  // The file has four pages. The short case stops after 4196 bytes, which is page 1 in full and
  // the first 100 bytes of page 2, and still reports failure. The run past the end covers pages 3
  // to 5 and leaves six pages.
  const Case cases[] = {
      {"inside", 1, 2, platform::FaultAction::Proceed, 0, true, 2 * 4096},
      {"past the end", 3, 3, platform::FaultAction::Proceed, 0, true, 3 * 4096},
      {"failed", 1, 2, platform::FaultAction::Fail, 0, false, 0},
      {"short", 1, 2, platform::FaultAction::ShortWrite, 4096 + 100, false, 4096 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Pager p = empty_pager(dir.file("db"), 4096);
    std::vector<uint8_t> run(4 * 4096);
    std::iota(run.begin(), run.end(), uint8_t{1});
    ASSERT_TRUE(p.write_run(0, run).has_value());
    int writes = 0;
    Status st;
    {
      ScopedFaultPlan plan([&](const platform::IoEvent& e) {
        platform::FaultDecision d;
        // Other operations pass through untouched, so the fault hits the zeroing request alone.
        if (e.op != platform::IoOp::Write) return d;
        ++writes;
        d.action = c.action;
        d.error_number = EIO;
        d.short_bytes = c.short_bytes;
        return d;
      });
      st = p.zero_run(c.start, c.count);
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(st.has_value(), c.ok);
    // Length in pages: a successful run may extend the file, as 3 + 3 = 6 does, but never shortens
    // it; 1 + 2 = 3 still leaves 4. After a failure it stays at 4.
    const uint64_t end = std::max<uint64_t>(4, c.ok ? c.start + c.count : 4);
    EXPECT_EQ(p.file_length(), end * 4096);
    std::vector<uint8_t> want = run;
    // Must come before the fill, since the run past the end reaches beyond the original four
    // pages.
    want.resize(end * 4096, 0);
    std::fill_n(want.begin() + c.start * 4096, c.zeroed_bytes, 0);
    std::vector<uint8_t> got(end * 4096, 0xEE);
    ASSERT_TRUE(p.read_run_into(0, got).has_value());
    EXPECT_TRUE(got == want);
  }
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  // Pages 262143 and 262144: the start is allowed, but the second page is the lock-byte page, so
  // the whole run is refused before the file grows.
  auto refused = p.zero_run(262143, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DbErrorKind::Internal);
  EXPECT_EQ(p.file_length(), 0u);
}

// All cases share one pager. That works only because a failed call leaves both the length and the
// content as they were, so each case starts from the same single page.
TEST(PagerTest, SystemFailuresAreIoAndKeepTheLength) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  ASSERT_TRUE(p.write_page(0, filled(4096, 1)).has_value());
  struct Case {
    platform::IoOp op;
    std::function<Status(Pager&)> call;
  };
  // The operation names the step that must fail. Writing page 5 lies past the end and fails in the
  // truncate that grows the file, while writing page 0 needs no growth and gets as far as the
  // write itself. The lambdas with two returns spell out Status because the return type cannot be
  // deduced from an empty brace.
  const Case cases[] = {
      {platform::IoOp::Truncate,
       [](Pager& q) -> Status {
         if (auto r = q.allocate_pages(2); !r) return fail(r.error());
         return {};
       }},
      {platform::IoOp::Truncate, [](Pager& q) { return q.write_page(5, filled(4096, 5)); }},
      {platform::IoOp::Write, [](Pager& q) { return q.write_page(0, filled(4096, 5)); }},
      {platform::IoOp::Sync, [](Pager& q) { return q.sync(); }},
      {platform::IoOp::Sync, [](Pager& q) { return pager::fsync_file(q.file()); }},
      {platform::IoOp::Read,
       [](Pager& q) -> Status {
         if (auto r = q.read_page(0); !r) return fail(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    ScopedFaultPlan plan([&](const platform::IoEvent& e) {
      platform::FaultDecision d;
      if (e.op == c.op) d.action = platform::FaultAction::Fail;
      return d;
    });
    auto r = c.call(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "IO error: Input/output error (os error 5)");
    EXPECT_EQ(p.file_length(), 4096u);
  }
  // Page 0 still holds its old bytes after the failed write of fives. This read works because the
  // plan of the last case, which fails reads, ended with its loop iteration.
  EXPECT_EQ(p.read_page(0).value(), filled(4096, 1));
}

// A read may deliver fewer bytes than asked before the file's end (a network or FUSE file
// system may; a sysfs file gives at most a small page per read, which is what this test
// reads): a page read reads on until the page is full, and only past the file's end does
// the page stay zero.
TEST(PagerTest, AShortReadIsReadOnUntilThePageIsFull) {
  const std::string path = "/sys/kernel/btf/vmlinux";
  auto probe = platform::File::open(path, platform::OpenMode::ReadOnly);
  if (!probe) GTEST_SKIP() << "no " << path << " here";
  std::vector<uint8_t> one(65536);
  auto got = probe->read_at(0, one);
  // If the first read fills the whole buffer, this system does not give short reads and the test
  // would prove nothing, so it is skipped.
  if (!got || *got == one.size()) GTEST_SKIP() << "reads of " << path << " are not short here";
  const uint64_t size = probe->size().value();
  struct Case {
    uint32_t page_size;
    uint64_t page;
  };
  // Subtracting 1 finds the page that holds the last byte: a size of 131072 gives page 1, not the
  // empty page 2.
  const Case cases[] = {{65536, 1}, {16384, 3}, {65536, (size - 1) / 65536}};  // the last ends in the file's end
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.page_size << " page " << c.page);
    std::vector<uint8_t> want(c.page_size, 0);
    // The expected page comes from read_full_at on a separate handle. The buffer is zeroed
    // beforehand, so whatever lies past the file's end compares as zeros.
    ASSERT_TRUE(probe->read_full_at(c.page * c.page_size, want).has_value());
    Pager p(platform::File::open(path, platform::OpenMode::ReadOnly).value(), c.page_size, size);
    EXPECT_TRUE(p.read_page(static_cast<uint32_t>(c.page)).value() == want);
  }
}

// A mapping of length zero is not possible with mmap, so an empty file gets an error with its own
// text and no OS error number.
TEST(PagerTest, MappingAnEmptyFileIsRefused) {
  TempDir dir;
  Pager p = empty_pager(dir.file("db"), 4096);
  auto m = pager::mmap_file(p.file());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(), "IO error: cannot mmap an empty file");
}

}  // namespace
}  // namespace zentoq
