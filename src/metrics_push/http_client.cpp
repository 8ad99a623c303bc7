#include "metrics_push/http_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text/utf8.h"
#include "metrics_push/curl_api.h"
#include "metrics_push/push.h"
#include "platform/threads.h"
#include "util/compress.h"

namespace zentoq::metrics {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};

// The sections of the process (PushSection). Never freed: a push that outlives the
// exit handler's wait still leaves its section during the static destruction.
struct SectionGate {
  std::mutex mu;
  std::condition_variable changed;
  size_t inside = 0;                 // guarded by mu
  std::atomic<bool> exiting{false};  // set once, under mu
};

std::atomic<SectionGate*> g_sections{new SectionGate()};

SectionGate& section_gate() { return *g_sections.load(std::memory_order_acquire); }

// A forked child has none of its parent's pushes (their threads stay behind), and the
// parent's lock may have been copied held: it starts with a fresh gate, so that its exit
// does not wait for the parent's pushes. The old one is left allocated.
void forget_sections_in_child() { g_sections.store(new SectionGate(), std::memory_order_release); }

// How long exit() waits for the pushes still inside: an aborted transfer returns within
// about a second (libcurl calls the progress callback at least that often).
constexpr auto kExitWait = std::chrono::seconds(5);

void close_sections_at_exit() {
  SectionGate& g = section_gate();
  std::unique_lock lock(g.mu);
  g.exiting.store(true);
  g.changed.notify_all();
  g.changed.wait_for(lock, kExitWait, [&] { return g.inside == 0; });
}

// CURLOPT_XFERINFOFUNCTION: a non-zero return aborts the transfer.
int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return section_gate().exiting.load() ? 1 : 0;
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
  return curl::callback_body(CURLE_OUT_OF_MEMORY, [&] {
    install_tls_material(ssl_ctx, *static_cast<const TlsMaterial*>(userp));
    return CURLE_OK;
  });
}

// The body of the final response, kept up to the cap; past it the transfer is stopped
// and the body counts as empty.
struct Sink {
  std::string body;
  Headers headers;
  bool overflow = false;
  // The blank line that ends the header block of the last response seen. libcurl ends
  // a transfer whose connection closes inside the header block without an error once a
  // status line has come; such a response is cut off and must not count as an answer.
  bool header_block_ended = false;
  // A line of the final response's trailers may begin with "HTTP/" as a status line
  // does; it comes after the body, which no earlier response (a 100, a redirect) passes on.
  bool body_seen = false;
};

size_t write_body(char* data, size_t size, size_t n, void* userp) {
  return curl::callback_body(size_t{0}, [&] {
    auto* sink = static_cast<Sink*>(userp);
    const size_t len = size * n;
    sink->body_seen = true;
    if (sink->body.size() + len > kMaxHttpBody) {
      sink->overflow = true;
      sink->body.clear();
      return size_t{0};  // stops the transfer (CURLE_WRITE_ERROR)
    }
    sink->body.append(data, len);
    return len;
  });
}

size_t write_header(char* data, size_t size, size_t n, void* userp) {
  return curl::callback_body(size_t{0}, [&] {
    auto* sink = static_cast<Sink*>(userp);
    const size_t len = size * n;
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/") && !sink->body_seen) {
      sink->headers.clear();  // a new response (after a redirect or a 100)
      sink->header_block_ended = false;
    } else if (line == "\r\n" || line == "\n") {
      sink->header_block_ended = true;
    } else if (auto h = parse_header_line(line)) {
      sink->headers.push_back(std::move(*h));
    }
    return len;
  });
}

long clamp_long(uint64_t v) { return v > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v); }

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) return std::nullopt;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{std::move(name), std::string(value)};
}

HeaderList::~HeaderList() {
  if (list_) curl::slist_free_all(static_cast<curl_slist*>(list_));
}

bool HeaderList::add(const std::string& line) {
  curl_slist* next = curl::slist_append(static_cast<curl_slist*>(list_), line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

Result<std::string> gzip_payload(std::string_view payload) {
  auto z = compress::encode(CompressionType::Gzip, 6,
                            std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!z)
    return fail(DbError::internal(fmt::format("Failed compressing OTLP payload with gzip: {}", z.error().text())));
  return std::string(z->begin(), z->end());
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

PushSection::PushSection() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // OpenSSL registers its cleanup at its first initialisation (this one, unless the
    // program's own use of OpenSSL came first); atexit runs the handlers in the reverse
    // order of their registration, so this one runs before that cleanup.
    OPENSSL_init_ssl(0, nullptr);
    (void)std::atexit(&close_sections_at_exit);
    platform::on_fork_child(&forget_sections_in_child);
  });
  SectionGate& g = section_gate();
  std::lock_guard lock(g.mu);
  if (g.exiting.load()) return;
  ++g.inside;
  entered_ = true;
}

PushSection::~PushSection() {
  if (!entered_) return;
  SectionGate& g = section_gate();
  std::lock_guard lock(g.mu);
  if (--g.inside == 0) g.changed.notify_all();
}

bool push_exiting() { return section_gate().exiting.load(); }

void sleep_ms(uint64_t ms) {
  if (ms == 0) return;
  // Capped far beyond any back-off, so that the deadline cannot overflow.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
  SectionGate& g = section_gate();
  std::unique_lock lock(g.mu);
  g.changed.wait_until(lock, deadline, [&] { return g.exiting.load(); });
}

std::expected<void, std::string> ensure_curl_initialised() {
  auto loaded = curl::load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  static std::once_flag once;
  std::call_once(once, [] { curl::global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

void install_tls_material(void* ssl_ctx, const TlsMaterial& m) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // libcurl writes TLS secrets to SSLKEYLOGFILE through this callback; never here.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (m.public_roots) {
    for (X509* x : public_roots()) X509_STORE_add_cert(store, x);
  }
  for (const X509Ptr& x : m.extra_roots) X509_STORE_add_cert(store, x.get());
  if (!m.chain.empty() && m.key) {
    SSL_CTX_use_certificate(ctx, m.chain.front().get());
    for (size_t i = 1; i < m.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, m.chain[i].get());
    SSL_CTX_use_PrivateKey(ctx, m.key.get());
  }
  ERR_clear_error();
}

void apply_common_curl_settings(void* handle, const TlsMaterial* material, bool https_only, uint64_t timeout_ms) {
  CURL* c = static_cast<CURL*>(handle);
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_PROXY, "");
  curl::easy_setopt(c, CURLOPT_NOPROXY, "*");
  const char* protocols = https_only ? "https" : "http,https";
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl::easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl::easy_setopt(c, CURLOPT_FAILONERROR, 0L);
  curl::easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clamp_long(timeout_ms));
  curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, clamp_long(timeout_ms));
  // Trust comes only from the material installed by the callback: no CA file or
  // directory of the system is read.
  curl::easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl::easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl::easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
  curl::easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<TlsMaterial*>(material));
  // A transfer under way when the process begins to exit is aborted (PushSection).
  curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_when_exiting);
  curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

std::string scrub_credentials(std::string text, std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return text;
  const size_t begin = scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return text;
  const std::string_view userinfo = url.substr(begin, at);
  if (userinfo.empty()) return text;
  for (size_t p = 0; (p = text.find(userinfo, p)) != std::string::npos;) {
    text.replace(p, userinfo.size(), "***");
    p += 3;
  }
  return text;
}

Result<std::shared_ptr<TlsMaterial>> http_tls_material(const OtlpExporterConfig& config) {
  auto material = std::make_shared<TlsMaterial>();
  const auto ca = given_path(config.ca_cert_pem_path);
  const auto cert = given_path(config.client_cert_pem_path);
  const auto key = given_path(config.client_key_pem_path);
  if (ca) {
    ZQ_TRY_ASSIGN(auto ders, load_pem_certificates(*ca, "ca_cert_pem_path"));
    for (const std::string& der : ders) {
      // A block that is not a certificate cannot be an anchor; it is skipped.
      if (X509Ptr x = parse_certificate(der)) material->extra_roots.push_back(std::move(x));
    }
    if (material->extra_roots.empty()) {
      return fail(DbError::invalid_query(fmt::format("No valid CA certificates found in ca_cert_pem_path: {}", *ca)));
    }
  }
  if (cert && key) {
    ZQ_TRY_ASSIGN(auto chain, load_pem_certificates(*cert, "client_cert_pem_path"));
    ZQ_TRY_ASSIGN(PemBlock key_block, load_pem_private_key(*key));
    auto refuse = [](std::string_view why) {
      return fail(DbError::invalid_query(fmt::format("Invalid OTLP client certificate/key for mTLS: {}", why)));
    };
    for (const std::string& der : chain) {
      X509Ptr x = parse_certificate(der);
      if (!x) return refuse("client certificate does not parse");
      material->chain.push_back(std::move(x));
    }
    material->key = parse_private_key(key_block.der);
    if (!material->key) return refuse(fmt::format("private key does not parse: {}", openssl_error_text()));
    // A mismatch found now is a set-up error; found in the handshake it would be a
    // transport failure, retried and counted by the breaker.
    if (X509_check_private_key(material->chain.front().get(), material->key.get()) != 1) {
      return refuse(fmt::format("certificate and private key do not match: {}", openssl_error_text()));
    }
  }
  return material;
}

struct HttpAgent::Impl {
  std::shared_ptr<TlsMaterial> material;
  bool https_only = false;
  uint64_t timeout_ms = 0;
};

HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

Result<HttpAgent> HttpAgent::build(std::string_view url, const OtlpExporterConfig& config, uint64_t timeout_ms) {
  const bool has_cert = given_path(config.client_cert_pem_path).has_value();
  const bool has_key = given_path(config.client_key_pem_path).has_value();
  if (has_cert != has_key) {
    return fail(DbError::invalid_query("OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"));
  }
  const bool custom = given_path(config.ca_cert_pem_path).has_value() || has_cert;
  if (custom && !is_https_url(url)) {
    return fail(DbError::invalid_query("OTLP custom TLS/mTLS configuration requires an https endpoint"));
  }
  HttpAgent agent;
  agent.impl_ = std::make_unique<Impl>();
  agent.impl_->https_only = config.https_only;
  agent.impl_->timeout_ms = timeout_ms;
  if (custom) {
    ZQ_TRY_ASSIGN(agent.impl_->material, http_tls_material(config));
  } else {
    agent.impl_->material = std::make_shared<TlsMaterial>();
  }
  return agent;
}

std::expected<HttpResponse, std::string> HttpAgent::send(std::string_view method, std::string_view url,
                                                         const Headers& headers, std::optional<std::string_view> body) {
  if (auto ready = ensure_curl_initialised(); !ready) return std::unexpected(std::move(ready.error()));
  std::unique_ptr<CURL, CurlFree> handle(curl::easy_init());
  if (!handle) return std::unexpected(std::string("failed to create the HTTP client handle"));
  CURL* c = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  const std::string url_text(url);
  apply_common_curl_settings(c, impl_->material.get(), impl_->https_only, impl_->timeout_ms);
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl::easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl::easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Redirects as clients do by default: 307/308 repeat the POST, 301/302/303 become a GET.
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, &write_header);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  const std::string method_text(method);
  if (body) {
    curl::easy_setopt(c, CURLOPT_POST, 1L);
    curl::easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (method != "POST") curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method != "GET") {
    curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  HeaderList list;
  bool listed = list.add("Expect:");
  for (const auto& [name, value] : headers) listed = listed && list.add(fmt::format("{}: {}", name, value));
  if (!listed) return std::unexpected(std::string("out of memory building the request"));
  curl::easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(list.get()));

  const CURLcode rc = curl::easy_perform(c);
  long status = 0;
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.overflow && status > 0)) {
    std::string desc = curl::easy_strerror(rc);
    if (errbuf[0] != '\0') desc = fmt::format("{}: {}", desc, errbuf);
    return std::unexpected(scrub_credentials(std::move(desc), url));
  }
  if (!sink.header_block_ended) {
    return std::unexpected(std::string("the connection closed before the end of the response headers"));
  }
  // An informational status is never the answer to a request: libcurl passes a 101 that
  // was not asked for (no Upgrade is sent) as the response, the rest of the connection
  // as its body.
  if (status < 200) return std::unexpected(fmt::format("informational status {} instead of a final response", status));
  HttpResponse response;
  response.status = static_cast<uint16_t>(status);
  response.headers = std::move(sink.headers);
  if (!sink.overflow && text::valid_utf8(sink.body)) response.body = std::move(sink.body);
  return response;
}

}  // namespace zentoq::metrics
