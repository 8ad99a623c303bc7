// Files made under a name in one step where /proc is not mounted (a container may have
// none): a new database, the backup copies and an export are then written under a
// hidden temporary name and renamed, leaving nothing else behind; and the I/O errors of
// making them name the path they concern.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/export_document.h"
#include "backup/export_writer.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether it worked, whatever it made.
template <typename T>
Status status_of(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

void make_db(const std::string& path, const std::string& key) {
  auto db = test::open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->create_node(key).has_value());
  ASSERT_TRUE(db->commit().has_value());
  test::close_ok(std::move(db));
}

// The key of the one node of the database at `path`, or what went wrong.
std::string key_at(const std::string& path) {
  auto db = SingleFileDb::open(path, test::small_options());
  if (!db) return db.error().to_string();
  const std::vector<uint64_t> ids = (*db)->node_ids();
  std::string key = ids.size() == 1 ? (*db)->get_node_key(ids[0]).value_or("no key") : "not one node";
  (void)SingleFileDb::close(std::move(*db));
  return key;
}

struct MadeCase {
  const char* name;
  bool old_target;  // a database "old" stands at the target first
  // Makes "target.zentoq" in `dir` from the database "src.zentoq" (key "src") there.
  std::function<Status(const std::string& dir)> make;
};

const MadeCase kMade[] = {
    {"new_database", false,
     [](const std::string& dir) -> Status {
       ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(dir + "/target.zentoq", test::small_options()));
       ZQ_TRY(db->begin());
       ZQ_TRY(db->create_node(std::string("src")));
       ZQ_TRY(db->commit());
       return SingleFileDb::close(std::move(db));
     }},
    {"backup", false,
     [](const std::string& dir) -> Status {
       ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(dir + "/src.zentoq", test::small_options()));
       ZQ_TRY(backup::create_backup(*db, dir + "/target.zentoq", {true, false}));
       return SingleFileDb::close(std::move(db));
     }},
    {"backup_over_old", true,
     [](const std::string& dir) -> Status {
       ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(dir + "/src.zentoq", test::small_options()));
       ZQ_TRY(backup::create_backup(*db, dir + "/target.zentoq", {true, true}));
       return SingleFileDb::close(std::move(db));
     }},
    {"offline_backup", false,
     [](const std::string& dir) -> Status {
       return status_of(backup::create_offline_backup(dir + "/src.zentoq", dir + "/target.zentoq", false));
     }},
    {"offline_backup_over_old", true,
     [](const std::string& dir) -> Status {
       return status_of(backup::create_offline_backup(dir + "/src.zentoq", dir + "/target.zentoq", true));
     }},
    {"restore", false,
     [](const std::string& dir) -> Status {
       return status_of(backup::restore_backup(dir + "/src.zentoq", dir + "/target.zentoq", false));
     }},
    {"restore_over_old", true,
     [](const std::string& dir) -> Status {
       return status_of(backup::restore_backup(dir + "/src.zentoq", dir + "/target.zentoq", true));
     }},
};

class WithoutProcTest : public ::testing::TestWithParam<MadeCase> {};

TEST_P(WithoutProcTest, FilesAreMadeUnderATemporaryNameAndRenamed) {
  const MadeCase& c = GetParam();
  ScratchDir dir;
  make_db(dir.file("src.zentoq"), "src");
  const std::string target = dir.file("target.zentoq");
  if (c.old_target) make_db(target, "old");
  // The modes of the hidden names in the directory as the bytes of a copy go in: its
  // owner's alone, whatever the umask lets through.
  std::vector<int> hidden_modes;
  const mode_t old_mask = ::umask(022);
  Status made;
  {
    platform::FaultPlan plan;
    plan.without_proc = true;
    plan.on_io = [&](const platform::IoEvent& ev) {
      if (ev.op == platform::IoOp::Clone) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          struct stat st;
          if (e.path().filename().string().starts_with(".") && ::stat(e.path().c_str(), &st) == 0) {
            hidden_modes.push_back(static_cast<int>(st.st_mode & 07777));
          }
        }
      }
      return platform::FaultDecision{};
    };
    platform::ScopedFaultPlan hidden(std::move(plan));
    made = c.make(dir.path().string());
  }
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  if (std::string_view(c.name) != "new_database") {
    EXPECT_EQ(hidden_modes, std::vector<int>{0600});
  }
  EXPECT_EQ(key_at(target), "src");
  EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"src.zentoq", "target.zentoq"}));
}

INSTANTIATE_TEST_SUITE_P(Files, WithoutProcTest, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WithoutProc, AnExportIsWrittenUnderATemporaryNameAndRenamed) {
  ScratchDir dir;
  const std::string target = dir.file("out.json");
  backup::ExportedDatabase doc;
  doc.exported_at = "0";
  doc.nodes.push_back({1, "k", {}});
  for (bool jsonl : {false, true}) {
    platform::FaultPlan plan;
    plan.without_proc = true;
    platform::ScopedFaultPlan hidden(std::move(plan));
    auto r = jsonl ? backup::write_jsonl(doc, target) : backup::write_json(doc, target, false);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"out.json"});
  }
}

// Each way of making a file fails where its directory cannot be written (its parent is a
// file), with /proc or without, and the error names the file.
TEST(WithoutProc, ErrorsNameThePath) {
  ScratchDir dir;
  const std::string source = dir.file("src.zentoq");
  make_db(source, "src");
  const std::string blocker = dir.file("file");
  {
    std::ofstream(blocker) << "x";
  }
  const std::string target = blocker + "/t.zentoq";
  const std::function<Status()> makers[] = {
      [&]() -> Status { return status_of(SingleFileDb::open(target, test::small_options())); },
      [&]() -> Status {
        ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(source, test::small_options()));
        Status made = status_of(backup::create_backup(*db, target, {false, false}));
        ZQ_TRY(SingleFileDb::close(std::move(db)));
        return made;
      },
      [&]() -> Status { return status_of(backup::create_offline_backup(source, target, false)); },
      [&]() -> Status { return status_of(backup::restore_backup(source, target, false)); },
      [&]() -> Status { return status_of(backup::write_json(backup::ExportedDatabase{}, target, false)); },
  };
  for (bool without_proc : {false, true}) {
    for (size_t i = 0; i < std::size(makers); ++i) {
      SCOPED_TRACE(fmt::format("maker {}, without /proc: {}", i, without_proc));
      platform::FaultPlan plan;
      plan.without_proc = without_proc;
      platform::ScopedFaultPlan scoped(std::move(plan));
      Status made = makers[i]();
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().to_string(), fmt::format("IO error: {}: Not a directory (os error 20)", target));
    }
  }
}

}  // namespace
}  // namespace zentoq
