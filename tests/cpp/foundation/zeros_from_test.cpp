// Whether a file holds only zero bytes from an offset on, and where its last non-zero
// byte in a range ends, answered from its data ranges: a sparse file of any declared
// length costs what its data costs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/fs_ops.h"
#include "support/scratch_dir.h"

namespace zentoq {
namespace {

// `data` written at `at`, the file then given `length` (its holes read as zeros). With
// `allocated`, the file's first `allocated` bytes are allocated first, unwritten (they
// read as zeros), and `data` lands in them unsynced.
void make_file(const std::string& path, uint64_t at, const std::string& data, uint64_t length, uint64_t allocated = 0) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  if (allocated != 0) {
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(allocated)), 0);
  }
  if (!data.empty()) {
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), ssize_t(data.size()));
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
}

TEST(ZerosFrom, AnswersFromTheDataRanges) {
  test::ScratchDir dir;
  const std::string path = dir.file("f");
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const struct Case {
    const char* name;
    uint64_t at;
    std::string data;
    uint64_t length;
    uint64_t from;
    bool zeros;
  } cases[] = {
      {"empty file", 0, "", 0, 0, true},
      {"from past the end", 0, "x", 1, 5, true},
      {"data before the offset only", 0, "frame", kGiB, 5, true},
      {"a gibibyte hole", 0, "", kGiB, 0, true},
      {"zero bytes written", 0, std::string(100000, '\0'), 100000, 0, true},
      {"a byte deep in a sparse file", kGiB - 10, "x", kGiB, 0, false},
      {"a byte at the offset", 7, "x", 4096, 7, false},
      {"a byte just before the offset", 6, "x", 4096, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_file(path, c.at, c.data, c.length);
    const auto t0 = std::chrono::steady_clock::now();
    auto zeros = platform::zeros_from(path, c.from);
    ASSERT_TRUE(zeros) << zeros.error().to_string();
    EXPECT_EQ(*zeros, c.zeros);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  EXPECT_FALSE(platform::zeros_from(dir.file("missing"), 0));
}

TEST(NonzeroEnd, FindsTheLastNonzeroByteInTheRange) {
  test::ScratchDir dir;
  const std::string path = dir.file("f");
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // A non-zero byte on either side of the 1 MiB read chunk's edge, zeros between.
  std::string straddle(2 * kMiB, '\0');
  straddle[10] = 'a';
  straddle[kMiB - 1] = 'b';
  const struct Case {
    const char* name;
    uint64_t at;
    std::string data;
    uint64_t length;
    uint64_t from, to;
    uint64_t end;
    uint64_t allocated = 0;
  } cases[] = {
      {"empty file", 0, "", 0, 0, 4096, 0},
      {"a gibibyte hole", 0, "", kGiB, 8, kGiB, 8},
      {"a byte deep in a sparse file", kGiB - 10, "x", kGiB, 0, kGiB, kGiB - 9},
      {"the range stops before the byte", kGiB - 10, "x", kGiB, 0, kGiB - 10, 0},
      {"the range starts past the byte", 100, "x", 4096, 101, 4096, 101},
      {"zeros after the last byte", 0, std::string("ab\0\0\0", 5), 5, 0, 5, 2},
      {"the file ends before the range", 0, "abc", 3, 1, 4096, 3},
      {"bytes across a read chunk", 5, straddle, 4 * kMiB, 0, 4 * kMiB, 5 + kMiB},
      {"an allocated range never written", 0, "", 64 * kMiB, 0, 64 * kMiB, 0, 64 * kMiB},
      {"a byte not yet on disk in an allocated range", 5 * kMiB, "x", 64 * kMiB, 0, 64 * kMiB, 5 * kMiB + 1, 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_file(path, c.at, c.data, c.length, c.allocated);
    auto file = platform::File::open(path, platform::OpenMode::ReadOnly);
    ASSERT_TRUE(file) << file.error().to_string();
    const auto t0 = std::chrono::steady_clock::now();
    auto end = platform::nonzero_end(*file, c.from, c.to);
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(*end, c.end);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace zentoq
