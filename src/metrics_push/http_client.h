// The blocking HTTP client of the metrics push, on a libcurl easy handle driven on the
// calling thread. One agent serves one request; nothing is pooled or cached.
//
// Forced settings: no proxy (the environment's proxy variables are never read), no TLS
// key log (SSLKEYLOGFILE is ignored), trust roots from the compiled-in bundle only
// (never the system store), redirects followed up to 5, plain http refused under
// https_only (redirects included), TCP_NODELAY, and no authorization header carried to
// another origin on a redirect.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics_push/config.h"
#include "metrics_push/pem.h"

namespace zentoq::metrics {

inline constexpr size_t kMaxHttpBody = 10 * 1024 * 1024;

// Trust anchors and client identity handed to OpenSSL for one connection.
struct TlsMaterial {
  bool public_roots = true;          // the compiled-in roots
  std::vector<X509Ptr> extra_roots;  // custom CA certificates
  std::vector<X509Ptr> chain;        // client certificate first, then its chain
  PkeyPtr key;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  Headers headers;   // of the final response, names lower-cased
  std::string body;  // "" when larger than 10 MiB, not UTF-8, or unreadable
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpVersion : uint8_t { Http11, Http2PriorKnowledge, Http2Tls };

class HttpAgent {
 public:
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // The client of one request (see the header comment); InvalidQuery for TLS material.
  static Result<HttpAgent> build(std::string_view url, const OtlpExporterConfig& config, uint64_t timeout_ms);

  // Sends one request; the error is the transport failure's description (no
  // credentials in it). `timeout_ms` bounds the whole exchange.
  std::expected<HttpResponse, std::string> send(std::string_view method, std::string_view url, const Headers& headers,
                                                std::optional<std::string_view> body);

 private:
  HttpAgent() = default;
  friend struct AgentAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A push and the exit of its process. A push runs without the interpreter lock, so a
// daemon thread's push may still be inside libcurl and OpenSSL when the process exits;
// exit() then runs OpenSSL's own atexit cleanup, which frees the library's locks and
// tables under that thread (a crash in the middle of a TLS handshake). Every push holds
// a PushSection for its whole run. The first section registers, after OpenSSL's
// initialisation (so that exit() runs it before OpenSSL's cleanup), a handler that closes
// the sections: a push not yet in is refused, a transfer under way is aborted by its
// progress callback, a back-off wait ends, and exit() goes on once every push has left
// (or after a few seconds, rather than never).
class PushSection {
 public:
  PushSection();
  ~PushSection();
  PushSection(const PushSection&) = delete;
  PushSection& operator=(const PushSection&) = delete;
  // False once the process is exiting: the push gives up without touching libcurl or
  // OpenSSL.
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// True once the process has begun to exit: a transfer that failed then was aborted by
// it and says nothing of the collector (no breaker failure is recorded for it).
bool push_exiting();

// Builds the TLS material of a config for the HTTP client (custom CA added to the
// public roots, client identity checked against its key).
Result<std::shared_ptr<TlsMaterial>> http_tls_material(const OtlpExporterConfig& config);

// Loads libcurl and runs its process-wide initialisation, once; the error says why the
// library cannot be loaded.
std::expected<void, std::string> ensure_curl_initialised();

// Installs the material into an OpenSSL SSL_CTX (libcurl's SSL_CTX callback); also
// clears the key-log callback.
void install_tls_material(void* ssl_ctx, const TlsMaterial& material);

// Applies the settings every handle of the push gets (no proxy, protocols, TLS
// callback, timeouts). `handle` is a CURL*.
void apply_common_curl_settings(void* handle, const TlsMaterial* material, bool https_only, uint64_t timeout_ms);

// One header line of a response ("name: value") as (lower-cased name, trimmed value);
// nothing for a status line or a line without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// A curl_slist of "name: value" lines (a CURL slist owned by the holder), or null when
// memory runs out.
struct HeaderList {
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList();
  // False when memory ran out.
  bool add(const std::string& line);
  void* get() const { return list_; }

 private:
  void* list_ = nullptr;
};

// The gzip member (RFC 1952, level 6) of a payload.
Result<std::string> gzip_payload(std::string_view payload);

// Removes the userinfo text of `url` from a description.
std::string scrub_credentials(std::string text, std::string_view url);

}  // namespace zentoq::metrics
