// A metrics push that runs out of memory anywhere, also inside a callback libcurl makes
// while it reads the response: the push throws bad_alloc once libcurl has returned, so
// the transfer is ended by libcurl and leaves no connection (no descriptor) behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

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
// closes it; a client that goes away early is let go.
class AnsweringPeer {
 public:
  AnsweringPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/metrics", port_); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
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
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
    // The peer closes its side on its own thread: a moment for it.
    size_t after = open_descriptors();
    for (int i = 0; i < 100 && after > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      after = open_descriptors();
    }
    EXPECT_EQ(after, before) << "allocation " << nth;
    if (::testing::Test::HasFailure() || !refused) break;
  }
}

}  // namespace
}  // namespace zentoq::test
