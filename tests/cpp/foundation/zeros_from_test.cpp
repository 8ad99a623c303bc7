// Whether a file holds only zero bytes from an offset on, answered from its data ranges:
// a sparse file of any declared length costs what its data costs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/fs_ops.h"
#include "support/scratch_dir.h"

namespace zentoq {
namespace {

// `data` written at `at`, the file then given `length` (its holes read as zeros).
void make_file(const std::string& path, uint64_t at, const std::string& data, uint64_t length) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  if (!data.empty()) ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), ssize_t(data.size()));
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

}  // namespace
}  // namespace zentoq
