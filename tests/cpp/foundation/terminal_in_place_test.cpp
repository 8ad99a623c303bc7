// A terminal put in place of a file that is read as one: the read is refused, and the
// process does not take the terminal as its controlling terminal on the way (a session
// leader without one would, by opening it without O_NOCTTY, and a hangup there would
// then end it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/paths.h"

namespace zentoq {
namespace {

TEST(TerminalInPlace, IsRefusedAndNeverBecomesTheControllingTerminal) {
  const struct Case {
    const char* name;
    std::function<bool(const std::string&)> read;  // true when the read is refused
  } cases[] = {
      {"bounded read, links followed", [](const std::string& p) { return !platform::read_bounded_file(p, 64, true); }},
      {"bounded read, no links", [](const std::string& p) { return !platform::read_bounded_file(p, 64, false); }},
      {"regular file open", [](const std::string& p) { return !platform::open_regular(p, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A new session: no controlling terminal, and the first terminal opened without
      // O_NOCTTY becomes one.
      if (::setsid() < 0) ::_exit(10);
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(11);
      const char* slave = ::ptsname(master);
      if (slave == nullptr) ::_exit(11);
      if (!c.read(slave)) ::_exit(2);
      // /dev/tty opens only for a process with a controlling terminal.
      ::_exit(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) >= 0 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 10) {
      GTEST_SKIP() << "no pseudo-terminal here (" << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the read was not refused; 3: the terminal became the controlling one";
  }
}

}  // namespace
}  // namespace zentoq
