#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/background_pool.h"

namespace zentoq {
namespace {

// The last user goes right after a job made the pool start a thread, often before that
// thread first runs. The thread must still see that it was retired, or its retirer
// waits for it forever. Run in a child so that a hang is a failure, not a stuck test.
TEST(BackgroundPoolTest, AThreadRetiredBeforeItRunsStillEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 2000; ++i) {
      background::User user;
      background::submit([&ran] { ran.fetch_add(1); });
    }
    ::_exit(ran.load() == 2000 ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the last user's retirement of the pool's threads hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a job queued before the last user went did not run";
}

}  // namespace
}  // namespace zentoq
