// One file, several handles: the writer lock, creation that a kill cannot leave half
// done, an empty file, the file's own WAL size, and transactions of threads that end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/mapping.h"
#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

// Waits for a forked child at most `timeout`; kills it when it takes longer.
int wait_child(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "child did not finish in time";
  return status;
}

// Forks a child that runs `hold` (true: it holds what the test needs), reports it over
// a pipe and then waits to be killed. Returns the child and what it reported.
std::pair<pid_t, bool> child_holding(const std::function<bool()>& hold) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const char c = hold() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  const bool read = pid > 0 && ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  return {pid, read && c == 'y'};
}

std::string locked_text(const std::string& path) {
  return "Failed to acquire lock: Database is locked by another writer: " + path;
}

TEST(WriterLock, OneWritableHandlePerFileAnyNumberOfReaders) {
  ScratchDir dir;
  const std::string path = dir.file();
  auto a = test::open_ok(path);
  ASSERT_TRUE(a);
  for (int i = 0; i < 2; ++i) {
    auto b = SingleFileDb::open(path, test::small_options());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), DbErrorKind::LockFailed);
    EXPECT_EQ(b.error().to_string(), locked_text(path));
  }
  SingleFileOpenOptions ro = test::small_options();
  ro.read_only = true;
  auto r1 = test::open_ok(path, ro);
  auto r2 = test::open_ok(path, ro);
  EXPECT_TRUE(r1 && r2);
  test::close_ok(std::move(a));
  auto c = test::open_ok(path);
  EXPECT_TRUE(c);
  // Dropped without close: the lock goes too.
  c.reset();
  EXPECT_TRUE(test::open_ok(path));
}

// The name is given to another file between the open and the writer lock (a backup,
// restore or export replacing it holds the old file's lock only until its rename): the
// handle writes the file the name leads to, not the one no name leads to any more.
TEST(WriterLock, ANameReplacedBeforeTheLockIsOpenedAnew) {
  ScratchDir dir;
  const std::string path = dir.file("db.zentoq");
  const std::string other = dir.file("other.zentoq");
  test::close_ok(test::open_ok(path));
  {
    auto o = test::open_ok(other);
    ASSERT_TRUE(o && o->begin() && o->create_node("other") && o->commit());
    test::close_ok(std::move(o));
  }
  platform::FaultPlan plan;
  bool replaced = false;
  plan.on_crash_point = [&](std::string_view name) {
    platform::FaultDecision d;
    if (name == open_crash_points::kBeforeWriterLock && !replaced) {
      replaced = true;
      d.pause = [&] { std::filesystem::rename(other, path); };
    }
    return d;
  };
  std::unique_ptr<SingleFileDb> db;
  {
    test::FaultPlanScope faults(std::move(plan));
    db = test::open_ok(path);
  }
  ASSERT_TRUE(db);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(db->get_node_by_key("other").has_value());
  ASSERT_TRUE(db->begin() && db->create_node("k") && db->commit());
  test::close_ok(std::move(db));
  auto again = test::open_ok(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get_node_by_key("other").has_value());
  EXPECT_TRUE(again->get_node_by_key("k").has_value());
}

TEST(WriterLock, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  ScratchDir dir;
  const std::string path = dir.file();
  test::close_ok(test::open_ok(path));
  const auto [pid, held] = child_holding([&] {
    auto db = SingleFileDb::open(path, test::small_options());
    if (db) (void)db->release();  // kept open until the kill
    return db.has_value();
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(held);
  auto refused = SingleFileDb::open(path, test::small_options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), locked_text(path));
  ::kill(pid, SIGKILL);
  wait_child(pid);
  EXPECT_TRUE(test::open_ok(path));
}

// A failed open closes the file before it drops its lock object (the pager, which owns
// the file, goes first). The descriptor's number may by then belong to another database
// the process opened and locked: dropping the stale lock object must leave that one's
// lock alone, or a second process could open it for writing too.
TEST(WriterLock, AStaleLockObjectLeavesAnotherFilesLockAlone) {
  ScratchDir dir;
  const std::string first = dir.file("first.zentoq");
  const std::string second = dir.file("second.zentoq");
  test::close_ok(test::open_ok(first));
  test::close_ok(test::open_ok(second));
  auto file = platform::File::open(first, platform::OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value());
  auto stale = platform::WriterLock::acquire(*file, first);
  ASSERT_TRUE(stale.has_value());
  {
    platform::File closed = std::move(*file);
  }
  // The freed descriptor number goes to the next file the process opens.
  auto db = test::open_ok(second);
  ASSERT_TRUE(db);
  stale->release();
  const auto [pid, opened] =
      child_holding([&] { return SingleFileDb::open(second, test::small_options()).has_value(); });
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(opened) << "another process opened a locked database for writing";
  ::kill(pid, SIGKILL);
  wait_child(pid);
  test::close_ok(std::move(db));
}

// A killed process's address space may be torn down after the process is reaped (by
// whoever still holds a reference to it), and with it the mappings of the database file.
// The writer lock must not wait for that: it goes with the descriptor. The child keeps a
// mapping of the file after its locked descriptor is closed without an unlock, as its
// exit would close it; another process must then get the lock.
TEST(WriterLock, AMappingOfTheFileDoesNotKeepTheLock) {
  ScratchDir dir;
  const std::string path = dir.file();
  test::close_ok(test::open_ok(path));
  const auto [pid, held] = child_holding([&] {
    auto file = platform::File::open(path, platform::OpenMode::ReadWrite);
    if (!file) return false;
    auto lock = platform::WriterLock::acquire(*file, path);
    auto mapping = platform::Mapping::map_readonly(*file);
    if (!lock || !mapping) return false;
    // Nothing of the child is destroyed before the kill (the handles are let go of),
    // and the descriptor goes as at exit, without the lock given back; the mapping stays.
    const int fd = file->fd();
    (void)new auto(std::move(*file));
    (void)new auto(std::move(*lock));
    (void)new auto(std::move(*mapping));
    ::close(fd);
    return true;
  });
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(held);
  auto db = SingleFileDb::open(path, test::small_options());
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  if (db) test::close_ok(std::move(*db));
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

TEST(NewFile, AKillAtAnyStepLeavesNoFileOrAnOpenableOne) {
  ScratchDir dir;
  std::mt19937 rng(14u);
  int absent = 0, complete = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string path = dir.file("c" + std::to_string(round) + ".zentoq");
    // Crash before the n-th file operation of the create (writes, syncs, the link).
    const int crash_at = std::uniform_int_distribution<int>(1, 24)(rng);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      platform::FaultPlan plan;
      plan.exit_code = 77;
      plan.on_io = [&](const platform::IoEvent&) {
        platform::FaultDecision d;
        if (++seen == crash_at) d.action = platform::FaultAction::Crash;
        return d;
      };
      platform::install_fault_plan(std::move(plan));
      auto db = SingleFileDb::open(path, test::small_options());
      ::_exit(db ? 0 : 1);
    }
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (!std::filesystem::exists(path)) {
      ++absent;
    } else {
      ++complete;
      auto db = test::open_ok(path);
      EXPECT_TRUE(db) << "round " << round << " crash at " << crash_at;
    }
  }
  EXPECT_GT(absent, 0);
  EXPECT_GT(complete, 0);
  // Nothing but database files is left in the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().extension(), ".zentoq") << e.path();
  }
}

TEST(ExistingFile, EmptyFileIsNamedAndLeftAlone) {
  ScratchDir dir;
  const std::string path = dir.file();
  std::ofstream(path).close();
  for (bool ro : {false, true}) {
    SingleFileOpenOptions o = test::small_options();
    o.read_only = ro;
    auto db = SingleFileDb::open(path, o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().to_string(), "Invalid database path: Database file is empty: " + path);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ExistingFile, WalSizeComesFromTheFileWhenLeftToIt) {
  ScratchDir dir;
  const std::string path = dir.file();
  SingleFileOpenOptions made = test::small_options();
  made.wal_size = 256 * 1024;
  test::close_ok(test::open_ok(path, made));
  SingleFileOpenOptions o = test::small_options();  // 64 KiB: another size
  auto refused = SingleFileDb::open(path, o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DbErrorKind::InvalidSnapshot);
  o.wal_size_from_file = true;
  for (bool ro : {true, false}) {
    o.read_only = ro;
    auto db = test::open_ok(path, o);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->header().wal_page_count, 64u);
  }
}

// ---- Transactions of threads that end -------------------------------------------------

class ThreadExit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    o.mvcc = GetParam();
    db = test::open_ok(dir.file(), o);
    ASSERT_TRUE(db);
  }
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  std::unique_ptr<SingleFileDb> db;
};

TEST_P(ThreadExit, RollsBackTheThreadsTransaction) {
  for (int i = 0; i < 200; ++i) {
    std::thread([&] {
      ASSERT_TRUE(db->begin().has_value());
      ASSERT_TRUE(db->create_node("gone").has_value());
    }).join();
  }
  EXPECT_EQ(db->open_transaction_count(), 0u);
  if (auto* m = db->mvcc_manager()) {
    EXPECT_EQ(m->tx_manager().lock()->active_count(), 0u);
  }
  ASSERT_TRUE(db->checkpoint().has_value());
  EXPECT_FALSE(db->get_node_by_key("gone").has_value());
  test::close_ok(std::move(db));
}

TEST_P(ThreadExit, AnEngineClosedFirstIsLeftAlone) {
  std::promise<void> begun, closed;
  std::thread t([&] {
    EXPECT_TRUE(db->begin().has_value());
    begun.set_value();
    closed.get_future().wait();
  });
  begun.get_future().wait();
  test::close_ok(std::move(db));
  closed.set_value();
  t.join();
  EXPECT_TRUE(test::open_ok(dir.file(), o));
}

INSTANTIATE_TEST_SUITE_P(Engine, ThreadExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("mvcc") : std::string("plain"); });

}  // namespace
}  // namespace zentoq

namespace zentoq {
namespace {

// ---- Salvage of an image that fails its CRC -------------------------------------------

// A database file's bytes and where its image lies in them.
struct FileImage {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;

  explicit FileImage(const std::string& path) : bytes(test::file_bytes(path)) {
    const DbHeader h = *header::parse_header(std::span<const uint8_t>(bytes).first(4096));
    at = h.snapshot_start_page * h.page_size;
  }
  // The table entry of a section of the image (all zero when the image does not parse).
  SectionEntry entry(SectionId id) const {
    auto snap = reader::parse_snapshot(SharedBytes::of_vector(bytes), at);
    return snap ? snap->section_entry(static_cast<uint32_t>(id)) : SectionEntry{};
  }
};

void overwrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Damage in one group of sections (here the edges) drops that group only: the nodes,
// their keys and properties stay, with a warning naming what was dropped.
TEST(SalvageImage, AnEdgeToANodeTheImageDoesNotHoldDropsTheEdgesWithAWarning) {
  ScratchDir dir;
  const std::string path = dir.file();
  {
    auto db = test::open_ok(path);
    ASSERT_TRUE(db->begin().has_value());
    const uint64_t a = *db->create_node("a"), b = *db->create_node("b");
    ASSERT_TRUE(db->add_edge(a, 1, b).has_value());
    ASSERT_TRUE(db->set_node_prop(a, 1, PropertyValue::of_int(42)).has_value());
    ASSERT_TRUE(db->commit().has_value());
    ASSERT_TRUE(db->checkpoint().has_value());
    test::close_ok(std::move(db));
  }
  // The first out-edge's destination is pointed past the image's nodes.
  FileImage file(path);
  const SectionEntry dst = file.entry(SectionId::OutDst);
  ASSERT_EQ(dst.compression, 0u) << "the fixture needs a raw section";
  ASSERT_GT(dst.length, 0u);
  file.bytes[file.at + dst.offset] = 0x77;
  overwrite(path, file.bytes);
  SingleFileOpenOptions o = test::small_options();
  auto strict = SingleFileDb::open(path, o);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), DbErrorKind::CrcMismatch);
  o.snapshot_parse_mode = SnapshotParseMode::Salvage;
  o.read_only = true;
  ::testing::internal::CaptureStderr();
  auto db = SingleFileDb::open(path, o);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_NE(warned.find("Snapshot image failed its CRC check"), std::string::npos) << warned;
  EXPECT_NE(warned.find("Dropping the edges (sections 2-8 and 20-22) of the snapshot image"), std::string::npos)
      << warned;
  EXPECT_EQ(warned.find("Dropping the snapshot image"), std::string::npos) << warned;
  EXPECT_TRUE((*db)->list_edges().empty()) << "an invented edge";
  const auto a = (*db)->get_node_by_key("a");
  ASSERT_TRUE(a.has_value()) << "the nodes are kept";
  EXPECT_TRUE((*db)->get_node_by_key("b").has_value());
  EXPECT_EQ((*db)->get_node_prop(*a, 1), PropertyValue::of_int(42));
}

// A bit flipped in a zstd frame of the node property values: the frame decodes to
// well-formed slots, but the section no longer matches its checksum. Salvage drops the
// node properties with a warning naming the section, and no property reads as a value
// that was not written; the nodes and their keys stay.
TEST(SalvageImage, AFlippedBitInACompressedFrameDropsItsSectionNamingIt) {
  ScratchDir dir;
  const std::string path = dir.file();
  constexpr int64_t kNodes = 3000;
  SingleFileOpenOptions o = test::small_options();
  o.wal_size = 4 << 20;
  o.checkpoint_compression = CompressionSettings{64, CompressionType::Zstd, 3, true};
  std::vector<uint64_t> ids;
  {
    auto db = test::open_ok(path, o);
    ASSERT_TRUE(db->begin().has_value());
    for (int64_t i = 0; i < kNodes; ++i) {
      ids.push_back(*db->create_node("n" + std::to_string(i)));
      ASSERT_TRUE(db->set_node_prop(ids.back(), 1, PropertyValue::of_int(i * 1000003)).has_value());
    }
    ASSERT_TRUE(db->commit().has_value());
    ASSERT_TRUE(db->checkpoint().has_value());
    test::close_ok(std::move(db));
  }
  const FileImage file(path);
  const SectionEntry values = file.entry(SectionId::NodePropValues);
  ASSERT_EQ(values.compression, static_cast<uint32_t>(CompressionType::Zstd)) << "the fixture needs zstd frames";
  // Bits across the section, one file per bit: each must be caught.
  for (uint64_t k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> damaged = file.bytes;
    damaged[file.at + values.offset + values.length * k / 8] ^= static_cast<uint8_t>(1u << k);
    overwrite(path, damaged);
    SingleFileOpenOptions salvage = o;
    salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
    salvage.read_only = true;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(path, salvage);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_NE(warned.find("Dropping the node properties (sections 17-19) of the snapshot image that failed its CRC "
                          "check: section 19 fails its checksum"),
              std::string::npos)
        << warned;
    for (int64_t i = 0; i < kNodes; ++i) {
      const auto got = (*db)->get_node_prop(ids[static_cast<size_t>(i)], 1);
      if (got) {
        ASSERT_EQ(*got, PropertyValue::of_int(i * 1000003)) << "node " << i;
      }
    }
    EXPECT_EQ((*db)->get_node_by_key("n1234"), ids[1234]);
  }
}

}  // namespace
}  // namespace zentoq
