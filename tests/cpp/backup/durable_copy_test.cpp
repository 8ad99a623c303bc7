// Backups, restores and exports under the platform layer's power-cut model (platform/fault.h,
// with unsynced writes and unsynced directory entries undone): a child process makes
// the copy and loses power at its k-th file operation, for every k, or right after
// the copy reported success. A copy reported as made opens whole afterwards; one that
// was not leaves the target as it was (absent, or the old database) or whole.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/export_writer.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

constexpr uint64_t kSourceNodes = 300;

void fill(const std::string& path, const std::string& prefix, uint64_t nodes) {
  auto db = test::open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  for (uint64_t i = 0; i < nodes; ++i) {
    auto id = db->create_node(fmt::format("{}{}", prefix, i));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db->set_node_prop(*id, 1, PropertyValue::of_int(static_cast<int64_t>(i))).has_value());
  }
  ASSERT_TRUE(db->commit().has_value());
  ASSERT_TRUE(db->checkpoint().has_value());
  test::close_ok(std::move(db));
}

// The document the export cases write: the source's keys, made by code.
const backup::ExportedDatabase& export_doc() {
  static const backup::ExportedDatabase doc = [] {
    backup::ExportedDatabase d;
    d.exported_at = "0";
    for (uint64_t i = 0; i < kSourceNodes; ++i) d.nodes.push_back({i + 1, fmt::format("n{}", i), {}});
    return d;
  }();
  return doc;
}

// What is at `path`: "absent", "old" (the old database whole), "new" (the source whole,
// or the whole export), or a description of the damage.
std::string what_is_at(const std::string& path) {
  if (!std::filesystem::exists(path)) return "absent";
  {
    std::ifstream f(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    if (text.starts_with("{")) return text == backup::json_text(export_doc(), false) ? "new" : "a damaged export";
  }
  auto opened = SingleFileDb::open(path, test::small_options());
  if (!opened) return "does not open: " + opened.error().to_string();
  SingleFileDb& db = **opened;
  std::string verdict;
  if (db.node_ids().size() == 1 && db.get_node_by_key("old0")) {
    verdict = "old";
  } else if (db.node_ids().size() == kSourceNodes) {
    verdict = "new";
    for (uint64_t i = 0; i < kSourceNodes; ++i) {
      auto id = db.get_node_by_key(fmt::format("n{}", i));
      auto props = id ? db.get_node_props(*id) : std::nullopt;
      if (!props || *props != PropertyValueMap{{1, PropertyValue::of_int(static_cast<int64_t>(i))}}) {
        verdict = fmt::format("node n{} missing or wrong", i);
        break;
      }
    }
  } else {
    verdict = fmt::format("{} nodes", db.node_ids().size());
  }
  (void)SingleFileDb::close(std::move(*opened));
  return verdict;
}

struct CopyCase {
  const char* name;
  bool overwrite;  // an old database stands at the target
  // Makes the copy of `source` at `target`.
  std::function<Status(const std::string& source, const std::string& target)> run;
};

const CopyCase kCases[] = {
    {"backup", false,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(s, test::small_options()));
       ZQ_TRY(backup::create_backup(*db, t, {true, false}));
       return SingleFileDb::close(std::move(db));
     }},
    {"backup_over_old", true,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY_ASSIGN(auto db, SingleFileDb::open(s, test::small_options()));
       ZQ_TRY(backup::create_backup(*db, t, {false, true}));
       return SingleFileDb::close(std::move(db));
     }},
    {"offline", false,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY(backup::create_offline_backup(s, t, false));
       return {};
     }},
    {"offline_over_old", true,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY(backup::create_offline_backup(s, t, true));
       return {};
     }},
    {"restore", false,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY(backup::restore_backup(s, t, false));
       return {};
     }},
    {"restore_over_old", true,
     [](const std::string& s, const std::string& t) -> Status {
       ZQ_TRY(backup::restore_backup(s, t, true));
       return {};
     }},
    {"export", false,
     [](const std::string&, const std::string& t) -> Status {
       ZQ_TRY(backup::write_json(export_doc(), t, false));
       return {};
     }},
    {"export_over_old", true,
     [](const std::string&, const std::string& t) -> Status {
       ZQ_TRY(backup::write_json(export_doc(), t, false));
       return {};
     }},
};

// The child: power is cut at its `cut_at`-th file operation other than a read (0: none
// during the copy). It reports a finished copy through `ack_fd`, then loses power.
[[noreturn]] void child_main(const CopyCase& c, const std::string& source, const std::string& target, uint32_t cut_at,
                             int ack_fd) {
  auto steps = std::make_shared<uint32_t>(0);
  platform::FaultPlan plan;
  plan.track_unsynced = true;
  plan.track_unsynced_names = true;
  plan.on_io = [steps, cut_at](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op != platform::IoOp::Read && ++*steps == cut_at) d.action = platform::FaultAction::PowerCut;
    return d;
  };
  platform::install_fault_plan(std::move(plan));
  if (!c.run(source, target)) ::_exit(3);
  const char ok = 1;
  if (::write(ack_fd, &ok, 1) != 1) ::_exit(4);
  platform::power_cut(137);
}

class DurableCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DurableCopyTest, ACopyReportedAsMadeSurvivesAPowerCut) {
  const CopyCase& c = GetParam();
  bool finished = false;
  for (uint32_t cut_at = 1; !finished; ++cut_at) {
    SCOPED_TRACE(fmt::format("power cut at step {}", cut_at));
    ASSERT_LT(cut_at, 200u) << "the copy never finished";
    ScratchDir dir;
    const std::string source = dir.file("src.zentoq");
    const std::string target = dir.file("copy.zentoq");
    fill(source, "n", kSourceNodes);
    if (c.overwrite) fill(target, "old", 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(c, source, target, cut_at, fds[1]);
    }
    ::close(fds[1]);
    char ok = 0;
    const bool reported = ::read(fds[0], &ok, 1) == 1;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << "the child ended otherwise: " << status;
    const std::string found = what_is_at(target);
    if (reported) {
      finished = true;
      EXPECT_EQ(found, "new") << "a copy reported as made did not survive";
    } else if (c.overwrite) {
      EXPECT_TRUE(found == "old" || found == "new") << found;
    } else {
      EXPECT_TRUE(found == "absent" || found == "new") << found;
    }
    EXPECT_EQ(what_is_at(source), "new") << "the source was harmed";
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DurableCopyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
