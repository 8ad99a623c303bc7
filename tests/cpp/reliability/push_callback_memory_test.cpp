// A metrics push that runs out of memory anywhere, also inside a callback libcurl makes
// while it reads the response: the push throws bad_alloc once libcurl has returned, so
// the transfer is ended by libcurl and leaves no connection (no descriptor) behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <string>

#include <fmt/format.h>

#include "metrics_push/push.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Answers every request on its connection with 200 and a short body with headers, then
// closes it; a client that goes away early is let go. It serves from a child process, so
// that its own descriptors (a connection it has not closed yet, one it has not accepted
// yet) never count among the client's.
class AnsweringPeer {
 public:
  AnsweringPeer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      serve(fd);
      ::_exit(0);
    }
    ::close(fd);
  }
  ~AnsweringPeer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/metrics", port_); }

 private:
  static void serve(int fd) {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        in.append(buf, static_cast<size_t>(r));
        const size_t end = in.find("\r\n\r\n");
        const size_t cl = in.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos &&
            in.size() >= end + 4 + std::stoul(in.substr(cl + 16))) {
          const std::string out =
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Peer: answering\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok";
          (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::close(c);
    }
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(PushCallbackOutOfMemory, APushRefusedAnywhereLeavesNoConnection) {
  AnsweringPeer peer;
  metrics::OtlpExporterConfig c;
  c.timeout_ms = 5000;
  ASSERT_TRUE(metrics::export_otlp_http("{}", peer.url(), c, metrics::kContentTypeJson));
  for (size_t nth = 1;; ++nth) {
    const size_t before = open_descriptors();
    bool refused = false;
    {
      reliability::AllocationCountdown countdown(nth);
      try {
        (void)metrics::export_otlp_http("{}", peer.url(), c, metrics::kContentTypeJson);
      } catch (const std::bad_alloc&) {
      }
      refused = countdown.refused();
    }
    EXPECT_EQ(open_descriptors(), before) << "allocation " << nth;
    if (::testing::Test::HasFailure() || !refused) break;
  }
}

}  // namespace
}  // namespace zentoq::test
