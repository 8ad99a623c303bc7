// The file copy's three ways (clone, kernel range copy, read/write), forced through the
// fault seam, its failures, the timestamp rule of backup results, and where a new file
// is placed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/export_writer.h"
#include "backup/place_file.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "support/scratch_dir.h"

namespace zentoq {
namespace {

using platform::FaultAction;
using platform::FaultDecision;
using platform::IoOp;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string sample(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Runs the copy with the given ops refused (errno per op); returns the ops consulted.
struct CopyRun {
  Status status;
  std::vector<IoOp> seen;
};

CopyRun copy_with(const std::string& src, const std::string& dst, std::vector<std::pair<IoOp, int>> refuse) {
  CopyRun run;
  platform::FaultPlan plan;
  plan.on_io = [&](const platform::IoEvent& e) {
    FaultDecision d;
    if (e.path != dst) return d;
    run.seen.push_back(e.op);
    for (auto [op, err] : refuse) {
      if (op == e.op) {
        d.action = FaultAction::Fail;
        d.error_number = err;
      }
    }
    return d;
  };
  platform::install_fault_plan(std::move(plan));
  run.status = platform::copy_file(src, dst);
  platform::clear_fault_plan();
  return run;
}

TEST(FileCopy, EveryWayGivesTheSameBytesAndMode) {
  test::ScratchDir dir;
  const std::string src = dir.file("src"), bytes = sample(3 << 20);
  write_all(src, bytes);
  ::chmod(src.c_str(), 0640);
  struct Case {
    const char* name;
    std::vector<std::pair<IoOp, int>> refuse;
    IoOp last;
  };
  const Case cases[] = {
      {"clone unsupported", {{IoOp::Clone, EOPNOTSUPP}}, IoOp::CopyRange},
      {"no clone, no range copy", {{IoOp::Clone, EXDEV}, {IoOp::CopyRange, ENOSYS}}, IoOp::Write},
      {"clone refused as invalid", {{IoOp::Clone, EINVAL}, {IoOp::CopyRange, EXDEV}}, IoOp::Write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = dir.file(std::string("dst_") + c.name);
    write_all(dst, std::string(5 << 20, 'x'));  // a longer old file is replaced whole
    CopyRun run = copy_with(src, dst, c.refuse);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().to_string();
    ASSERT_FALSE(run.seen.empty());
    EXPECT_EQ(run.seen.front(), IoOp::Clone);
    EXPECT_EQ(run.seen.back(), c.last);
    EXPECT_EQ(read_all(dst), bytes);
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A sparse source: its holes are not written to the target by either the kernel's range
// copy or the read/write way, and the target has the same bytes and length.
TEST(FileCopy, HolesOfASparseSourceStayHoles) {
  test::ScratchDir dir;
  const std::string src = dir.file("sparse");
  constexpr off_t kMiB = 1 << 20;
  const std::string head = sample(kMiB), middle = sample(kMiB / 2 + 123);
  {
    std::ofstream f(src, std::ios::binary | std::ios::trunc);
    f << head;
    f.seekp(9 * kMiB);
    f << middle;
  }
  ASSERT_EQ(::truncate(src.c_str(), 16 * kMiB), 0);  // a trailing hole
  struct stat sst;
  ASSERT_EQ(::stat(src.c_str(), &sst), 0);
  if (sst.st_blocks * 512 >= 8 * kMiB) GTEST_SKIP() << "the file system here keeps no holes";
  std::string expected(16 * kMiB, '\0');
  expected.replace(0, head.size(), head);
  expected.replace(9 * kMiB, middle.size(), middle);
  struct Case {
    const char* name;
    std::vector<std::pair<IoOp, int>> refuse;
  };
  const Case cases[] = {
      {"range copy", {{IoOp::Clone, EOPNOTSUPP}}},
      {"read and write", {{IoOp::Clone, EOPNOTSUPP}, {IoOp::CopyRange, ENOSYS}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = dir.file(std::string("dst_") + c.name);
    CopyRun run = copy_with(src, dst, c.refuse);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().to_string();
    EXPECT_EQ(read_all(dst), expected);
    struct stat dst_st;
    ASSERT_EQ(::stat(dst.c_str(), &dst_st), 0);
    EXPECT_EQ(dst_st.st_size, 16 * kMiB);
    EXPECT_LT(dst_st.st_blocks * 512, 4 * kMiB) << "holes were written as data";
  }
}

TEST(FileCopy, FailuresAreIoErrorsAndLeaveTheSourceIntact) {
  test::ScratchDir dir;
  const std::string src = dir.file("src"), bytes = sample(2 << 20);
  write_all(src, bytes);
  // A clone that fails for another reason than "not supported" is not retried.
  CopyRun hard = copy_with(src, dir.file("a"), {{IoOp::Clone, EIO}});
  ASSERT_FALSE(hard.status.has_value());
  EXPECT_EQ(hard.status.error().to_string(), "IO error: " + dir.file("a") + ": Input/output error (os error 5)");
  EXPECT_EQ(hard.seen, std::vector<IoOp>{IoOp::Clone});
  // A write of the last way fails: the error is returned, a partial target may stay.
  CopyRun partial =
      copy_with(src, dir.file("b"), {{IoOp::Clone, EOPNOTSUPP}, {IoOp::CopyRange, EXDEV}, {IoOp::Write, ENOSPC}});
  ASSERT_FALSE(partial.status.has_value());
  EXPECT_EQ(partial.status.error().to_string(),
            "IO error: " + dir.file("b") + ": No space left on device (os error 28)");
  EXPECT_EQ(read_all(src), bytes);
  // A source that is not a regular file.
  EXPECT_FALSE(platform::copy_file(dir.path().string(), dir.file("c")).has_value());
}

// A short write of the read/write way stores its prefix only and fails the copy, as a
// short write of any other file write does.
TEST(FileCopy, AShortWriteOfTheLastWayKeepsItsPrefixAndFails) {
  test::ScratchDir dir;
  const std::string src = dir.file("src"), bytes = sample(2 << 20);
  write_all(src, bytes);
  for (const uint64_t short_bytes : {uint64_t{0}, uint64_t{4096 + 7}}) {
    SCOPED_TRACE(short_bytes);
    const std::string dst = dir.file(fmt::format("short_{}", short_bytes));
    int writes = 0;
    Status st;
    {
      platform::FaultPlan plan;
      plan.on_io = [&](const platform::IoEvent& e) {
        FaultDecision d;
        if (e.path != dst) return d;
        if (e.op == IoOp::Clone || e.op == IoOp::CopyRange) {
          d.action = FaultAction::Fail;
          d.error_number = EOPNOTSUPP;
        } else if (e.op == IoOp::Write && ++writes == 1) {
          d.action = FaultAction::ShortWrite;
          d.error_number = EIO;
          d.short_bytes = short_bytes;
        }
        return d;
      };
      platform::ScopedFaultPlan scope(std::move(plan));
      st = platform::copy_file(src, dst);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "IO error: " + dst + ": Input/output error (os error 5)");
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(read_all(dst), bytes.substr(0, short_bytes));
  }
}

TEST(BackupResult, TimestampRule) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t sec, nsec;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},
      {1'234'567'891, 234'000'000, 1'234'567'891'234},
      {-1, 500'000'000, 0},  // before the epoch
      {kMax / 1000, 807'000'000, kMax},
      {kMax / 1000, 808'000'000, std::nullopt},  // not representable: callers use "now"
      {kMax, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(backup::timestamp_ms(c.sec, c.nsec), c.ms) << c.sec << " " << c.nsec;
}

TEST(BackupResult, CompletedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"b", "b.zentoq"},           {"b.zentoq", "b.zentoq"}, {"b.ZENTOQ", "b.ZENTOQ.zentoq"}, {".zentoq", ".zentoq"},
      {"zentoq", "zentoq.zentoq"}, {"", ".zentoq"},          {"d/x.zentoq", "d/x.zentoq"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(backup::completed_path(in), out) << in;
}

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

backup::ExportedDatabase many_nodes(size_t n) {
  backup::ExportedDatabase doc;
  doc.exported_at = "0";
  for (size_t i = 0; i < n; ++i) {
    doc.nodes.push_back({i + 1, "key" + std::to_string(i), {{"p", PropertyValue::of_string(std::string(100, 'x'))}}});
  }
  return doc;
}

// Fails the `nth` write to `path` (1-based) with ENOSPC.
void fail_nth_write(const std::string& path, int nth) {
  platform::FaultPlan plan;
  auto seen = std::make_shared<int>(0);
  plan.on_io = [path, nth, seen](const platform::IoEvent& e) {
    FaultDecision d;
    if (e.op == IoOp::Write && e.path == path && ++*seen == nth) {
      d.action = FaultAction::Fail;
      d.error_number = ENOSPC;
    }
    return d;
  };
  platform::install_fault_plan(std::move(plan));
}

TEST(ExportWriter, WriteFailuresAndTheirErrors) {
  test::ScratchDir dir;
  const std::string path = dir.file("out.json");
  const backup::ExportedDatabase big = many_nodes(2000), small = many_nodes(1);
  struct Case {
    const char* name;
    bool jsonl;
    const backup::ExportedDatabase* doc;
    int nth;
    const char* error;
  };
  const Case cases[] = {
      {"document, mid-way", false, &big, 3, "Serialization error: No space left on device (os error 28)"},
      {"document, final flush", false, &small, 1, "IO error: No space left on device (os error 28)"},
      {"lines, mid-way", true, &big, 3, "IO error: No space left on device (os error 28)"},
      {"lines, final flush", true, &small, 1, "IO error: No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    for (bool old : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, old ? "over an old file" : "no file before"));
      std::filesystem::remove(path);
      if (old) write_all(path, "old content");
      fail_nth_write(path, c.nth);
      auto r = c.jsonl ? backup::write_jsonl(*c.doc, path) : backup::write_json(*c.doc, path, false);
      platform::clear_fault_plan();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      // Nothing of the failed export is left, and the old file is as it was.
      EXPECT_EQ(std::filesystem::exists(path), old);
      if (old) {
        EXPECT_EQ(read_all(path), "old content");
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), old ? 1 : 0);
    }
  }
  auto ok = backup::write_json(big, path, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(read_all(path), backup::json_text(big, true));
}

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

// The four ways a file is placed at a target, `overwrite` given to the two that take it
// (the exports always replace an old file; the source of a copy is only copied, so any
// regular file serves).
struct PlacedCase {
  const char* name;
  std::function<Status(const std::string& source, const std::string& target)> run;
};

std::vector<PlacedCase> placements(bool overwrite) {
  return {
      {"offline backup",
       [overwrite](const std::string& s, const std::string& t) -> Status {
         ZQ_TRY(backup::create_offline_backup(s, t, overwrite));
         return {};
       }},
      {"restore",
       [overwrite](const std::string& s, const std::string& t) -> Status {
         ZQ_TRY(backup::restore_backup(s, t, overwrite));
         return {};
       }},
      {"export",
       [](const std::string&, const std::string& t) -> Status {
         ZQ_TRY(backup::write_json(many_nodes(3), t, false));
         return {};
       }},
      {"export lines",
       [](const std::string&, const std::string& t) -> Status {
         ZQ_TRY(backup::write_jsonl(many_nodes(3), t));
         return {};
       }},
  };
}

TEST(Placement, AFileThatAppearsAtTheTargetMeanwhileIsNotReplaced) {
  for (const PlacedCase& c : placements(false)) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string source = dir.file("src.zentoq"), target = dir.file("target.zentoq");
    write_all(source, sample(64 << 10));
    // Another writer makes the target while the new file is written, still unnamed.
    platform::FaultPlan plan;
    auto made = std::make_shared<bool>(false);
    plan.on_io = [target, made](const platform::IoEvent& e) {
      if (e.path == target && !*made) {
        *made = true;
        write_all(target, "appeared");
      }
      return FaultDecision{};
    };
    platform::install_fault_plan(std::move(plan));
    const Status placed = c.run(source, target);
    platform::clear_fault_plan();
    ASSERT_TRUE(*made);
    if (placed.has_value()) {
      ADD_FAILURE() << "the new file replaced the one that appeared";
    } else {
      EXPECT_EQ(placed.error().to_string(), "IO error: " + target + ": File exists (os error 17)");
    }
    EXPECT_TRUE(read_all(target) == "appeared") << "the file that appeared was replaced";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

// The placements that replace an old file at the target, when another placement gives
// the target's name to a file that a writer then holds, between this one's open of the
// old file and its lock: the file the name leads to is the one not to replace under a
// writer, whatever file was opened first.
TEST(Placement, AFileGivenTheNameBeforeTheLockIsNotReplacedUnderItsWriter) {
  for (const PlacedCase& c : placements(true)) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string source = dir.file("src.zentoq"), target = dir.file("target.zentoq");
    const std::string newer = dir.file("newer.zentoq");
    write_all(source, sample(64 << 10));
    write_all(target, "old");
    write_all(newer, "newer");
    struct Held {
      platform::File file;
      platform::WriterLock lock;
    };
    auto held = std::make_shared<Held>();
    platform::FaultPlan plan;
    plan.on_crash_point = [&](std::string_view name) {
      FaultDecision d;
      if (name == backup::place_crash_points::kBeforeTargetLock && !held->lock.held()) {
        d.pause = [&] {
          std::filesystem::rename(newer, target);
          auto f = platform::open_regular(target, true);
          if (f) held->file = std::move(*f);
          auto l = platform::WriterLock::acquire(held->file, target);
          if (l) held->lock = std::move(*l);
        };
      }
      return d;
    };
    platform::install_fault_plan(std::move(plan));
    const Status placed = c.run(source, target);
    platform::clear_fault_plan();
    ASSERT_TRUE(held->lock.held());
    if (placed.has_value()) {
      ADD_FAILURE() << "the file a writer holds was replaced";
    } else {
      EXPECT_EQ(placed.error().kind(), DbErrorKind::LockFailed) << placed.error().to_string();
    }
    EXPECT_TRUE(read_all(target) == "newer") << "the file the writer holds was replaced";
  }
}

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

TEST(Placement, DirectoriesMadeForACopyAreSyncedIntoTheirParents) {
  test::ScratchDir dir;
  const std::string source = dir.file("src.zentoq");
  write_all(source, sample(64 << 10));
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "offline backup");
    const std::string top = dir.file(restore ? "r" : "o"), target = top + "/a/copy.zentoq";
    std::vector<std::string> synced;
    platform::FaultPlan plan;
    plan.on_io = [&synced](const platform::IoEvent& e) {
      if (e.op == IoOp::DirSync) synced.emplace_back(e.path);
      return FaultDecision{};
    };
    platform::install_fault_plan(std::move(plan));
    const bool copied = restore ? backup::restore_backup(source, target, false).has_value()
                                : backup::create_offline_backup(source, target, false).has_value();
    platform::clear_fault_plan();
    ASSERT_TRUE(copied);
    // The copy's entry, and the entries of the two directories made for it: without
    // them a power cut may take the directories, and the copy in them.
    for (const std::string& d : {top + "/a", top, dir.path().string()}) {
      EXPECT_NE(std::find(synced.begin(), synced.end(), d), synced.end()) << d << " was not synced";
    }
  }
}

}  // namespace
}  // namespace zentoq
