// The HTTP exporter against an in-test HTTP/1.1 peer on 127.0.0.1 (a plain socket served
// by a thread): the request as sent, retries, body limits, redirects and the transport
// error. Every socket wait is bounded.
#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics_push/curl_api.h"
#include "metrics_push/http_client.h"
#include "metrics_push/push.h"

namespace zentoq::metrics {
namespace {

struct Reply {
  int status = 200;
  std::string body;
  std::string extra_headers;
};

// Serves one reply per connection, in order (the last repeats), and records each
// request's head and body.
class Peer {
 public:
  explicit Peer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path = "/v1/metrics") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    size_t n = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = read_request(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const Reply& r = replies_[std::min(n++, replies_.size() - 1)];
      std::string out = fmt::format("HTTP/1.1 {} X\r\ncontent-length: {}\r\nconnection: close\r\n{}\r\n", r.status,
                                    r.body.size(), r.extra_headers);
      out += r.body;
      for (size_t done = 0; done < out.size();) {
        const ssize_t w = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      ::close(c);
    }
  }
  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    for (int i = 0; i < 500 && (want == std::string::npos || req.size() < want); ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) break;
      req.append(buf, static_cast<size_t>(got));
      const size_t head_end = req.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        const size_t cl = req.find("content-length: ");
        const size_t cl2 = req.find("Content-Length: ");
        const size_t at = cl != std::string::npos ? cl : cl2;
        if (at != std::string::npos && at < head_end) length = std::stoul(req.substr(at + 16));
        want = head_end + 4 + length;
      }
    }
    return req;
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

OtlpExporterConfig config(uint32_t attempts = 1) {
  OtlpExporterConfig c;
  c.retry_max_attempts = attempts;
  c.retry_backoff_ms = 1;
  c.timeout_ms = 3000;
  return c;
}

TEST(HttpPush, TheRequestAsSent) {
  Peer peer({{200, "ok", ""}});
  auto c = config();
  c.bearer_token = "  tok ";
  c.compression_gzip = true;
  auto r = export_otlp_http("payload", "  " + peer.url("/v1/metrics?a=1") + " ", c, kContentTypeProtobuf);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  const std::string req = peer.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /v1/metrics?a=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("content-type: application/x-protobuf\r\n"), std::string::npos);
  EXPECT_NE(req.find("content-encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(req.find("authorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(req.find("Expect"), std::string::npos);
  EXPECT_NE(req.find("\r\n\r\n\x1f\x8b"), std::string::npos);
}

TEST(HttpPush, RetriesAndRejections) {
  Peer peer({{503, "a", ""}, {429, "b", ""}, {404, "last", ""}});
  auto r = export_otlp_http("{}", peer.url(), config(5), kContentTypeJson);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Internal error: OTLP collector rejected replication metrics: status 404, body: last");
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST(HttpPush, BodiesAndRedirects) {
  const std::string big(kMaxHttpBody + 1, 'a');
  Peer peer({{302, "", "location: /v1/next\r\n"}, {200, big, ""}, {201, "\xff", ""}, {200, "ok", ""}});
  auto r = export_otlp_http("{}", peer.url(), config(), kContentTypeJson);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  auto bad = export_otlp_http("{}", peer.url(), config(), kContentTypeJson);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 201);
  EXPECT_EQ(bad->body, "");
  EXPECT_TRUE(peer.requests().at(1).starts_with("GET /v1/next HTTP/1.1"));
}

TEST(HttpPush, TransportErrorsAndRefusalsBeforeConnecting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = fmt::format("http://u:secret@127.0.0.1:{}/v1", ntohs(a.sin_port));
  auto r = export_otlp_http("{}", url, config(2), kContentTypeJson);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("IO error: OTLP collector transport error: "));
  EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos);
  auto g = export_otlp_grpc("", fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)), config(2));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "IO error: OTLP collector gRPC transport error: transport error");
  auto blank = export_otlp_http("{}", " \xE3\x80\x80 ", config(), kContentTypeJson);
  EXPECT_EQ(blank.error().to_string(), "Invalid query: OTLP endpoint must not be empty");
  auto c = config();
  c.https_only = true;
  EXPECT_EQ(export_otlp_http("{}", "http://127.0.0.1:1/", c, kContentTypeJson).error().to_string(),
            "Invalid query: OTLP endpoint must use https when https_only is enabled");
  c = config();
  c.bearer_token = "a\r\nx: y";
  EXPECT_EQ(export_otlp_http("{}", "http://127.0.0.1:1/", c, kContentTypeJson).error().to_string(),
            "Invalid query: Invalid OTLP bearer token for HTTP header: failed to parse header value");
  EXPECT_EQ(export_otlp_grpc("\x0b", "http://127.0.0.1:1", config()).error().to_string().substr(0, 44),
            "Invalid query: Invalid OTLP protobuf payload");
}

// libcurl is opened by the first push: when it cannot be, that is the push's error, over
// HTTP and over gRPC alike, and nothing is sent.
TEST(HttpPush, ALibcurlThatCannotBeLoadedIsThePushError) {
  curl::set_library_for_testing("libzentoq-absent-curl.so.4");
  auto h = export_otlp_http("{}", "http://127.0.0.1:2/v1", config(), kContentTypeJson);
  auto g = export_otlp_grpc("", "http://127.0.0.1:2", config());
  curl::set_library_for_testing(curl::kLibrary);
  ASSERT_FALSE(h);
  ASSERT_FALSE(g);
  const std::string cause = "cannot load libzentoq-absent-curl.so.4: libzentoq-absent-curl.so.4: cannot open";
  EXPECT_TRUE(h.error().to_string().starts_with("IO error: OTLP collector transport error: " + cause))
      << h.error().to_string();
  EXPECT_TRUE(g.error().to_string().starts_with("Internal error: Failed to initialize OTLP gRPC runtime: " + cause))
      << g.error().to_string();
}

// The loader's reason reads as in the C locale when the calling thread's locale
// translates messages: C.UTF-8 with LANGUAGE=it, which the C library honours for every
// locale but "C" (Italian words ENOENT "File o directory non esistente").
TEST(HttpPush, ALoaderErrorIsNotTranslated) {
  const locale_t translating = ::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
  if (translating == locale_t{}) GTEST_SKIP() << "the C library has no C.UTF-8 locale";
  const char* language = std::getenv("LANGUAGE");
  const std::string saved = language ? language : "";
  ::setenv("LANGUAGE", "it", 1);
  const locale_t previous = ::uselocale(translating);
  const std::string probe = std::strerror(ENOENT);
  curl::set_library_for_testing("libzentoq-absent-curl.so.4");
  auto h = export_otlp_http("{}", "http://127.0.0.1:2/v1", config(), kContentTypeJson);
  curl::set_library_for_testing(curl::kLibrary);
  ::uselocale(previous);
  ::freelocale(translating);
  if (language) {
    ::setenv("LANGUAGE", saved.c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
  if (probe == "No such file or directory") GTEST_SKIP() << "the C library's Italian messages are not installed";
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(),
            "IO error: OTLP collector transport error: cannot load libzentoq-absent-curl.so.4: "
            "libzentoq-absent-curl.so.4: cannot open shared object file: No such file or directory");
}

}  // namespace
}  // namespace zentoq::metrics
