// The primary lock across processes and the in-process registries.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "replication/paths.h"
#include "replication/registry.h"
#include "support/scratch_dir.h"

using namespace zentoq;
using namespace zentoq::replication;
using zentoq::test::ScratchDir;

namespace {

// Tests the primary lock between processes and the maps that hand out shared mutexes and fences
// within one. Lock tests fork children that try the same sidecar and report through an exit status
// or a pipe, while the parent decides when its own handles go away. Descriptor counts taken before
// and after a failed attempt show leaks; they are only meaningful as differences, since listing
// the directory opens a descriptor too. The registry tests compare the returned pointers to see
// which path spellings share an object.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs `body` in a forked child and returns its exit status (bounded by a timeout).
template <typename Body>
int in_child(Body&& body) {
  // The body's result must stay below 100 to be told apart: 100 means the child died from a
  // signal, 101 that it was killed after 1000 waits of 10 ms, about ten seconds.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 101;
}

bool wait_readable(int fd) {
  // A timeout gives 0 and an error -1, so both count as not readable.
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

}  // namespace

TEST(PrimaryLock, SharedInProcessRefusedElsewhere) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  // Taking the lock does not create the directory; without this the acquisition fails with an Io
  // error.
  std::filesystem::create_directories(side);
  const std::string canonical = canonical_or_original(side);
  auto a = acquire_primary_lock(side);
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = acquire_primary_lock(side + "//./");
  ASSERT_TRUE(b);
  // Both spellings resolve to one path, so the second call shares the first one's handle instead
  // of meeting its flock.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->path(), canonical + "/primary.lock");

  // A forked child gets its own acquisition, which meets the parent's flock, and leaves
  // no descriptor behind.
  const std::string want = "Failed to acquire lock: primary sidecar lock is held by another process: " + canonical +
                           "/primary.lock (Resource temporarily unavailable (os error 11))";
  EXPECT_EQ(in_child([&] {
              // Counted inside the child, which starts with copies of the parent's descriptors.
              const size_t before = open_descriptors();
              auto c = acquire_primary_lock(side);
              if (c) return 1;
              if (c.error().kind() != DbErrorKind::LockFailed || c.error().to_string() != want) return 2;
              return open_descriptors() == before ? 0 : 3;
            }),
            0);
  // Still refused while one holder is left, free once the last one lets go.
  a->reset();
  EXPECT_EQ(in_child([&] { return acquire_primary_lock(side) ? 1 : 0; }), 0);
  b->reset();
  // The child succeeds this time, and its lock ends with it, so the parent can take the lock again
  // below.
  EXPECT_EQ(in_child([&] { return acquire_primary_lock(side) ? 0 : 1; }), 0);
  auto again = acquire_primary_lock(side);
  ASSERT_TRUE(again);
}

TEST(PrimaryLock, MissingDirectoryIsIoAndLeavesNothing) {
  ScratchDir dir;
  const size_t before = open_descriptors();
  auto a = acquire_primary_lock(dir.file("nope"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), DbErrorKind::Io);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PrimaryLock, TwoProcessesRaceOneWins) {
  ScratchDir dir;
  const std::string side = dir.file("side");
  std::filesystem::create_directories(side);
  // One pipe starts the children together, one carries their verdicts, and one keeps them alive
  // until both verdicts are in.
  int go[2], results[2], release[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t kids[2];
  for (auto& kid : kids) {
    kid = ::fork();
    if (kid == 0) {
      ::close(go[1]);
      ::close(release[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      auto h = acquire_primary_lock(side);
      const char r = h ? 'W' : 'L';
      if (::write(results[1], &r, 1) != 1) ::_exit(3);
      // Blocks until the parent closes the last write end. The winner holds its handle meanwhile;
      // if it exited early, the other child could acquire the lock too and both would report a
      // win.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
  }
  ::close(release[0]);
  // One byte for each child, as each reads exactly one.
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  int wins = 0;
  for (int i = 0; i < 2; ++i) {
    // The parent keeps its own write end open, so a child that died shows up as a timeout here
    // rather than as end of file.
    ASSERT_TRUE(wait_readable(results[0]));
    char r;
    ASSERT_EQ(::read(results[0], &r, 1), 1);
    wins += r == 'W';
  }
  ::close(release[1]);
  for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
  for (int fd : {go[0], go[1], results[0], results[1]}) ::close(fd);
  EXPECT_EQ(wins, 1);
}

TEST(Registries, SidecarMutexByConfiguredPath) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("side"));
  std::filesystem::create_directory_symlink(dir.file("side"), dir.file("link"));
  auto a = primary::sidecar_lock_for(dir.file("side"));
  EXPECT_EQ(a, primary::sidecar_lock_for(dir.file("side") + "/./"));
  // This map only tidies the spelling of a path and does not resolve symlinks, unlike the fence
  // map below.
  EXPECT_NE(a, primary::sidecar_lock_for(dir.file("link")));
}

TEST(Registries, EpochFenceSharedAndRaised) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("side"));
  std::filesystem::create_directory_symlink(dir.file("side"), dir.file("link"));
  auto a = primary::epoch_fence_for(dir.file("side"), 3);
  EXPECT_EQ(a->epoch.load(), 3u);
  auto b = primary::epoch_fence_for(dir.file("link"), 2);
  // The symlink leads to the same fence, and asking with the lower epoch 2 leaves it at 3.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->epoch.load(), 3u);
  // The returned pointer is dropped, yet the raise is visible through the handle already held.
  primary::epoch_fence_for(dir.file("side/"), 7);
  EXPECT_EQ(a->epoch.load(), 7u);
  a.reset();
  b.reset();
  // The last holder gone, the next request starts from its own epoch.
  EXPECT_EQ(primary::epoch_fence_for(dir.file("side"), 1)->epoch.load(), 1u);
  EXPECT_NE(primary::next_primary_id(), primary::next_primary_id());
}
