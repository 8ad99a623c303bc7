// Default sidecar paths, path identity and the identifier-component parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "replication/paths.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;

// The suffix goes on the last path component. Where there is none to use, as with an empty path,
// the root or a final "..", a fixed name is placed in the parent instead. Bytes that are not UTF-8
// become U+FFFD: two for the stray \xff and \xfe, but one for the cut-off sequence \xE2\x82.
TEST(SidecarPath, Defaults) {
  struct Case {
    std::string db;
    std::string sidecar;
  };
  const Case cases[] = {
      {"/data/graph.zentoq", "/data/graph.zentoq.replication"},
      {"graph.zentoq", "graph.zentoq.replication"},
      {"/data/..", "/data/replication-sidecar"},
      {"/", "replication-sidecar"},
      {"", "replication-sidecar"},
      {"..", "replication-sidecar"},
      {"/data/graph.zentoq/", "/data/graph.zentoq.replication"},
      {"a/./b", "a/b.replication"},
      {"./g", "./g.replication"},
      {"/g", "/g.replication"},
      {"a//b", "a/b.replication"},
      {std::string("/d/g\xff\xfe.db"), "/d/g\xEF\xBF\xBD\xEF\xBF\xBD.db.replication"},
      {std::string("/d/\xE2\x82x"), "/d/\xEF\xBF\xBDx.replication"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_sidecar_path(c.db), c.sidecar) << c.db;
}

TEST(SidecarPath, SamePathAndKeys) {
  test::ScratchDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directories(dir.path() / "side");
  // A second name for the same directory, which comparing the text of the paths could not match.
  std::filesystem::create_directory_symlink(dir.path() / "side", dir.path() / "link");
  EXPECT_TRUE(same_path(d + "/side", d + "//side/"));
  EXPECT_TRUE(same_path(d + "/side", d + "/./side"));
  EXPECT_TRUE(same_path(d + "/side", d + "/link"));
  EXPECT_FALSE(same_path(d + "/side", d + "/other"));
  // Nothing exists here to resolve, so the answer has to come from the normalized text.
  EXPECT_TRUE(same_path(d + "/missing/", d + "/missing"));
  EXPECT_EQ(canonical_key(d + "/link/"), canonical_key(d + "/side"));
  // The same holds for keys: a missing tail still loses its doubled and trailing slashes.
  EXPECT_EQ(canonical_key(d + "/nope//x/"), canonical_key(d + "/nope/x"));
}

TEST(SidecarPath, SegmentNames) {
  // Padding to 20 digits, the length of the largest 64-bit value, makes names sort in numeric
  // order.
  EXPECT_EQ(segment_file_name(1), "segment-00000000000000000001.rlog");
  EXPECT_EQ(segment_file_name(UINT64_MAX), "segment-18446744073709551615.rlog");
}

TEST(IdentifierComponent, Table) {
  struct Case {
    // No value means the component is absent, which is reported as missing; an empty string is
    // present but malformed, which is reported as invalid.
    std::optional<std::string_view> component;
    std::string_view name;
    std::string_view text;
    std::optional<uint64_t> value;
    std::string error;
  };
  // Overflow and missing errors quote the whole identifier, malformed ones just the component.
  // Leading zeros are accepted, signs and spaces are not, and 18446744073709551616 is the first
  // value too large.
  const Case cases[] = {
      {"007", "epoch", "007:1", 7, ""},
      {"0", "epoch", "0:1", 0, ""},
      {"18446744073709551615", "log_index", "1:18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616",
       "log_index",
       "1:18446744073709551616",
       {},
       "invalid replication identifier (log_index overflow): 1:18446744073709551616"},
      {"99999999999999999999999", "epoch", "t", {}, "invalid replication identifier (epoch overflow): t"},
      {"+5", "epoch", "+5:1", {}, "invalid epoch: +5"},
      {"-5", "epoch", "-5:1", {}, "invalid epoch: -5"},
      {" 5", "segment_id", "1: 5:0:0", {}, "invalid segment_id:  5"},
      {"5a", "segment_offset", "", {}, "invalid segment_offset: 5a"},
      {"", "log_index", "3:", {}, "invalid log_index: "},
      {std::nullopt, "log_index", "3", {}, "invalid replication identifier (log_index missing): 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_identifier_component(c.component, c.name, c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SidecarPath, FileLenOrZero) {
  test::ScratchDir dir;
  // A missing file counts as length 0, not as an error.
  EXPECT_EQ(platform::file_len_or_zero(dir.file("none")).value(), 0u);
  {
    std::FILE* f = std::fopen(dir.file("five").c_str(), "wb");
    std::fputs("12345", f);
    std::fclose(f);
  }
  EXPECT_EQ(platform::file_len_or_zero(dir.file("five")).value(), 5u);
  // A component below a regular file is an error, not a missing file.
  EXPECT_FALSE(platform::file_len_or_zero(dir.file("five") + "/x"));
}

// Whole files come back byte for byte: empty, small (on the heap) and larger than the
// size from which the buffer is a mapping of its own, of no whole number of pages.
TEST(SidecarPath, ReadWholeFile) {
  test::ScratchDir dir;
  for (const size_t size : {size_t{0}, size_t{5}, (size_t{3} << 20) + 7}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 26 bytes, which does not divide a page size, so a page read from
    // the wrong offset would not match.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.file("f" + std::to_string(size));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto read = platform::read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(read->text(), bytes) << size;
  }
  // Unlike the length query, reading a missing file fails.
  EXPECT_FALSE(platform::read_whole_file(dir.file("none")));
}
