// OTLP over gRPC on one libcurl easy handle per attempt: a unary HTTP/2 POST of the
// Export method with gRPC's framing written here.
//
// Request message: 1 byte compressed flag (1 = gzip), 4 bytes big-endian length, the
// message. Response: the same framing; grpc-status and grpc-message come from the
// trailers, or from the headers of a trailers-only response; without grpc-status the
// HTTP status is mapped as gRPC clients do.
#include <fmt/format.h>

#include <climits>

#include <openssl/err.h>

#include "base/text/utf8.h"
#include "metrics_push/breaker.h"
#include "metrics_push/curl_api.h"
#include "metrics_push/http_client.h"
#include "metrics_push/push.h"
#include "util/compress.h"

namespace zentoq::metrics {
namespace {

// 4 MiB, 4194304 bytes. The limit holds twice: for the body as received, and for the message after
// decompression.
constexpr size_t kMaxGrpcMessage = 4 * 1024 * 1024;

// The three deleters go through the resolved function table, so an owner may hold a non-null
// pointer only after libcurl has been loaded. unique_ptr skips the deleter for null.
struct CurlFree {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct CurlStringFree {
  void operator()(char* p) const { curl::free(p); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl::url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// What the two callbacks gather during one transfer. The optionals keep an absent header apart
// from an empty one: run() maps the HTTP status only when grpc-status is absent.
struct Sink {
  std::string body;
  bool overflow = false;
  std::optional<std::string> grpc_status;
  std::optional<std::string> grpc_message;
  std::optional<std::string> grpc_encoding;
};

// A return value other than the length offered makes libcurl abort the transfer with an error.
// That is how an oversized body and an exhausted memory both stop it; the first is told apart by
// `overflow`, the second by the exception that curl::easy_perform throws afterwards.
size_t write_body(char* data, size_t size, size_t n, void* userp) {
  return curl::callback_body(size_t{0}, [&] {
    auto* sink = static_cast<Sink*>(userp);
    const size_t len = size * n;
    // Checked before the append, so the body stays within 4194309 bytes: the limit plus the 5
    // bytes of the frame's prefix.
    if (sink->body.size() + len > kMaxGrpcMessage + 5) {
      sink->overflow = true;
      return size_t{0};
    }
    sink->body.append(data, len);
    return len;
  });
}

// libcurl hands response headers and trailers to this same callback, so a grpc-status is found in
// either place. When a name comes twice, the later value replaces the earlier.
size_t write_header(char* data, size_t size, size_t n, void* userp) {
  return curl::callback_body(size_t{0}, [&] {
    auto* sink = static_cast<Sink*>(userp);
    const size_t len = size * n;
    if (auto h = parse_header_line(std::string_view(data, len))) {
      if (h->first == "grpc-status") sink->grpc_status = std::move(h->second);
      if (h->first == "grpc-message") sink->grpc_message = std::move(h->second);
      if (h->first == "grpc-encoding") sink->grpc_encoding = std::move(h->second);
    }
    // Lines that are not of interest must also be reported as consumed, or libcurl would fail the
    // transfer.
    return len;
  });
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text: "a%20b" gives "a b" (2 * 16 + 0 = 32), and "%2541" gives "%41", which is
// not decoded again. A '%' without two hex digits after it is kept as it stands, so "100%" is
// unchanged. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// grpc-timeout: at most 8 digits, in the finest unit that fits.
std::string grpc_timeout(uint64_t ms) {
  constexpr uint64_t kMax = 99999999;
  if (ms <= kMax) return fmt::format("{}m", ms);
  // Each change of unit rounds up, so the collector is not told a shorter time than the push
  // allows: 100000001 ms no longer fits in 8 digits and becomes "100001S".
  uint64_t s = (ms + 999) / 1000;
  if (s <= kMax) return fmt::format("{}S", s);
  uint64_t m = (s + 59) / 60;
  if (m <= kMax) return fmt::format("{}M", m);
  return fmt::format("{}H", std::min<uint64_t>((m + 59) / 60, kMax));
}

// Used only when the response has no grpc-status, as when a proxy answers in place of the
// collector. The choice decides about retries: 14 is retried by export_otlp_grpc, while 2, 7, 12,
// 13 and 16 are not.
uint32_t code_of_http_status(long status) {
  switch (status) {
    case 400:
      return 13;
    case 401:
      return 16;
    case 403:
      return 7;
    case 404:
      return 12;
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;
    default:
      return 2;
  }
}

// ---- protobuf wire format

struct Wire {
  // A view, not a copy: the bytes must outlive the reader. `pos` stays at or below data.size(),
  // which the subtractions in skip() rely on.
  std::string_view data;
  size_t pos = 0;
  // Seven bits a byte, lowest group first; a set high bit means that more follow. 0x96 0x01 gives
  // 22 + (1 << 7) = 150. On failure `pos` has already moved, so the caller has to give up the
  // whole message.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) return false;
      const auto b = static_cast<uint8_t>(data[pos++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    // Ten bytes were read, the most that a 64-bit value takes, and the last still announced
    // another.
    return false;
  }
  // Skips a field of `type`; false on a malformed one.
  bool skip(uint32_t type, std::string_view* bytes = nullptr) {
    uint64_t v = 0;
    switch (type) {
      case 0:
        return varint(v);
      case 1:
        if (data.size() - pos < 8) return false;
        pos += 8;
        return true;
      case 5:
        if (data.size() - pos < 4) return false;
        pos += 4;
        return true;
      case 2:
        // The length is compared with what is left rather than added to `pos`, because a huge
        // value would wrap the sum round and pass the test.
        if (!varint(v) || v > data.size() - pos) return false;
        if (bytes) *bytes = data.substr(pos, v);
        pos += v;
        return true;
      default:
        // Wire types 3 and 4 (groups) and the undefined 6 and 7 end here, so a message that holds
        // them counts as malformed.
        return false;
    }
  }
};

struct ExportResponse {
  bool has_partial = false;
  int64_t rejected = 0;
  std::string message;
};

// Reads field 1 of the response and, inside it, the count (field 1) and the text (field 2); other
// fields are skipped. 0A 02 08 03 is field 1 with two bytes, in which field 1 is the varint 3:
// rejected = 3. An empty message is valid and has no partial part. If a field is repeated, its
// last value stands.
std::optional<ExportResponse> decode_response(std::string_view msg) {
  ExportResponse out;
  Wire w{msg};
  while (w.pos < msg.size()) {
    uint64_t tag = 0;
    if (!w.varint(tag) || (tag >> 3) == 0) return std::nullopt;
    std::string_view bytes;
    if (!w.skip(tag & 7, &bytes)) return std::nullopt;
    if ((tag >> 3) != 1 || (tag & 7) != 2) continue;
    // Set by the presence of the field alone, so an empty partial_success is still reported, with
    // a count of 0 and no text.
    out.has_partial = true;
    Wire in{bytes};
    while (in.pos < bytes.size()) {
      uint64_t t = 0;
      if (!in.varint(t) || (t >> 3) == 0) return std::nullopt;
      if ((t >> 3) == 1 && (t & 7) == 0) {
        uint64_t v = 0;
        if (!in.varint(v)) return std::nullopt;
        out.rejected = static_cast<int64_t>(v);
        continue;
      }
      std::string_view s;
      if (!in.skip(t & 7, &s)) return std::nullopt;
      if ((t >> 3) == 2 && (t & 7) == 2) {
        // A protobuf string is UTF-8; a message that is not cannot be decoded (and
        // could not be handed to Python as text).
        if (!text::valid_utf8(s)) return std::nullopt;
        out.message = std::string(s);
      }
    }
  }
  return out;
}

// Transport is the default, so run() can return early, for want of a handle or a header, and have
// it count as a failed connection. Status carries a gRPC code, sent by the server or chosen here,
// and only that code decides about a retry.
struct Outcome {
  enum class Kind { Transport, Status, Ok } kind = Kind::Transport;
  uint32_t code = 0;
  std::string message;
  std::string body;
};

struct Target {
  std::string url;                       // scheme://authority + the Export path
  std::optional<std::string> unix_path;  // a Unix-domain socket
  // parse_target leaves this false; export_otlp_grpc sets it before the first attempt.
  bool tls = false;
};

// Holds references and a view, so the target, the configuration, the TLS material and the frame
// must outlive it. Because `config` is a reference, a deadline renewed between two attempts is
// seen by the next run() without building the call again.
struct Call {
  const Target& target;
  const OtlpExporterConfig& config;
  const TlsMaterial* material;  // null without TLS
  std::string_view frame;
  std::optional<std::string> authorization;

  // Shared by connect_only() and run(). The handle keeps bare pointers to the sink and the header
  // list, so both must live until the transfer has ended.
  void configure(CURL* c, Sink& sink, void* headers) const {
    apply_common_curl_settings(c, material ? material : &kNoTls, config.https_only, exchange_timeout_ms(config));
    curl::easy_setopt(c, CURLOPT_URL, target.url.c_str());
    if (target.unix_path) curl::easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, target.unix_path->c_str());
    // Over TLS the handshake negotiates HTTP/2. On a plain connection there is no such step, so
    // libcurl is told to speak HTTP/2 from the first byte instead of trying an HTTP/1.1 upgrade.
    curl::easy_setopt(c, CURLOPT_HTTP_VERSION,
                      static_cast<long>(target.tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // A redirect is treated as the final response; without a grpc-status its 3xx code becomes code
    // 2.
    curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl::easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, &write_header);
    curl::easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl::easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers));
  }

  static inline const TlsMaterial kNoTls{};

  // Only connects (and shakes hands); true when the connection was established.
  bool connect_only() const {
    CurlPtr h(curl::easy_init());
    if (!h) return false;
    Sink sink;
    configure(h.get(), sink, nullptr);
    // libcurl stops once the connection stands, so no request is sent without its token.
    curl::easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    return curl::easy_perform(h.get()) == CURLE_OK;
  }

  // Makes one attempt and sorts the result. A curl error is judged first, then a missing
  // grpc-status, then a non-zero one, and only then the body. Each step relies on the earlier ones
  // having returned.
  Outcome run() const {
    Outcome out;
    CurlPtr h(curl::easy_init());
    if (!h) return out;
    CURL* c = h.get();
    Sink sink;
    // gRPC requires "te: trailers". A name with nothing after the colon, as in "Accept:" and
    // "Expect:", makes libcurl leave out the header it would add by itself.
    std::vector<std::string> lines = {"content-type: application/grpc", "te: trailers",
                                      fmt::format("grpc-timeout: {}", grpc_timeout(exchange_timeout_ms(config))),
                                      "Accept:", "Expect:"};
    if (config.compression_gzip) {
      lines.emplace_back("grpc-encoding: gzip");
      lines.emplace_back("grpc-accept-encoding: gzip");
    }
    if (authorization) lines.push_back(fmt::format("authorization: {}", *authorization));
    HeaderList list;
    for (const std::string& l : lines) {
      if (!list.add(l)) return out;
    }
    configure(c, sink, list.get());
    curl::easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the frame must stay unchanged until the transfer ends.
    // The size has to be given as well: an uncompressed frame begins with a zero byte, and libcurl
    // would otherwise measure it with strlen and send nothing.
    curl::easy_setopt(c, CURLOPT_POSTFIELDS, frame.data());
    curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(frame.size()));
    const CURLcode rc = curl::easy_perform(c);
    long status = 0;
    curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connected = 0;
    // With TLS the time of the finished handshake is asked for, so a connection whose handshake
    // failed leaves 0 and counts as not established.
    curl::easy_getinfo(c, target.tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    if (rc != CURLE_OK) {
      // Tested before the other causes: the aborted transfer already has a status, and would
      // otherwise be reported as code 14.
      if (sink.overflow) {
        out.kind = Outcome::Kind::Status;
        out.code = 8;
        out.message = fmt::format("message larger than the limit of {} bytes", kMaxGrpcMessage);
        return out;
      }
      // Only a timeout on an established connection is a gRPC deadline. One that strikes while
      // still connecting falls through both tests and is a transport failure.
      if (rc == CURLE_OPERATION_TIMEDOUT && (connected > 0 || status > 0)) {
        out.kind = Outcome::Kind::Status;
        out.code = 4;
        out.message = "Timeout expired";
        return out;
      }
      // The connection stood and then broke, which is reported as code 14. An error outside this
      // list with no response, such as a rejected certificate, stays a transport failure.
      if (status > 0 ||
          (connected > 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_HTTP2 ||
                             rc == CURLE_HTTP2_STREAM || rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE))) {
        out.kind = Outcome::Kind::Status;
        out.code = 14;
        out.message = "transport error";
        return out;
      }
      return out;  // no connection: a transport failure
    }
    out.kind = Outcome::Kind::Status;
    if (!sink.grpc_status) {
      out.code = code_of_http_status(status);
      out.message = status == 200 ? "missing grpc-status" : fmt::format("HTTP status code {}", status);
      return out;
    }
    uint64_t code = 2;
    {
      const std::string& s = *sink.grpc_status;
      uint64_t v = 0;
      // Nine digits at most, so the value fits the 32-bit code. For an empty, longer or
      // non-numeric text the number computed below is discarded and the code is 2.
      bool ok = !s.empty() && s.size() < 10;
      for (char ch : s) {
        if (ch < '0' || ch > '9') ok = false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
      }
      code = ok ? v : 2;
    }
    out.code = static_cast<uint32_t>(code);
    out.message = sink.grpc_message ? percent_decode(*sink.grpc_message) : "";
    if (code != 0) return out;
    // A successful call: one framed response message.
    const std::string& b = sink.body;
    // One flag byte and four length bytes come before the message. An empty message is a body of
    // exactly 5 bytes and is accepted.
    if (b.size() < 5) {
      out.code = 13;
      out.message = "missing response message";
      return out;
    }
    const auto flag = static_cast<uint8_t>(b[0]);
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the higher
    // bits. 00 00 01 02 gives 258.
    const uint32_t len = (static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 24) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 8) |
                         static_cast<uint32_t>(static_cast<uint8_t>(b[4]));
    // The length must match exactly, so a truncated message and a second one after the first are
    // both refused.
    if (len != b.size() - 5 || flag > 1) {
      out.code = 13;
      out.message = "malformed response message";
      return out;
    }
    std::string msg = b.substr(5);
    if (flag == 1) {
      if (!sink.grpc_encoding || *sink.grpc_encoding != "gzip") {
        out.code = 13;
        out.message = "compressed response without a known grpc-encoding";
        return out;
      }
      auto d = compress::decode(CompressionType::Gzip,
                                std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), kMaxGrpcMessage);
      if (!d) {
        out.code = 8;
        out.message = "failed to decompress the response message";
        return out;
      }
      msg.assign(d->begin(), d->end());
    }
    auto decoded = decode_response(msg);
    if (!decoded) {
      out.code = 13;
      out.message = "failed to decode the response message";
      return out;
    }
    // Set only now: until this point a return reports a failure, with the code chosen on the way.
    // A partial success is a success too, so rejected points are described in the body and not
    // sent again.
    out.kind = Outcome::Kind::Ok;
    if (decoded->has_partial) {
      out.body =
          fmt::format("partial_success rejected_data_points={} error_message={}", decoded->rejected, decoded->message);
    }
    return out;
  }
};

Result<Target> parse_target(std::string_view endpoint) {
  Target t;
  if (endpoint.starts_with("unix:")) {
    std::string_view path = endpoint.starts_with("unix://") ? endpoint.substr(7) : endpoint.substr(5);
    t.unix_path = std::string(path);
    t.url = fmt::format("http://localhost{}", kGrpcExportPath);
    return t;
  }
  auto invalid = [] { return fail(DbError::invalid_query("Invalid OTLP gRPC endpoint: invalid URI")); };
  std::unique_ptr<CURLU, UrlFree> u(curl::url());
  if (!u) return invalid();
  const std::string text(endpoint);
  if (text.find_first_of(" \t\r\n") != std::string::npos) return invalid();
  if (curl::url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid();
  // The parts are libcurl's strings, given back to it also when building the URL runs out
  // of memory.
  auto part = [&](CURLUPart which) {
    // Stays null when the URL has no such part, which is how a missing port is recognised below.
    char* got = nullptr;
    curl::url_get(u.get(), which, &got, 0);
    return std::unique_ptr<char, CurlStringFree>(got);
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  const auto port = part(CURLUPART_PORT);
  if (!scheme || !host) return invalid();
  t.url = port ? fmt::format("{}://{}:{}{}", scheme.get(), host.get(), port.get(), kGrpcExportPath)
               : fmt::format("{}://{}{}", scheme.get(), host.get(), kGrpcExportPath);
  return t;
}

// The TLS of the gRPC push: with a CA file its certificates are the only anchors;
// without one the compiled-in public roots (the server is always verified).
Result<std::shared_ptr<TlsMaterial>> grpc_tls_material(const std::optional<std::string>& ca,
                                                       const std::optional<std::string>& cert,
                                                       const std::optional<std::string>& key) {
  auto m = std::make_shared<TlsMaterial>();
  auto bad = [] { return fail(DbError::invalid_query("Invalid OTLP gRPC TLS configuration: transport error")); };
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // The files are read before any is parsed, so an unreadable file is reported with its own error
  // ahead of the general one for bad contents.
  if (ca) {
    ZQ_TRY_ASSIGN(ca_pem, read_pem_file(*ca, "ca_cert_pem_path"));
  }
  if (cert && key) {
    ZQ_TRY_ASSIGN(cert_pem, read_pem_file(*cert, "client_cert_pem_path"));
    ZQ_TRY_ASSIGN(key_pem, read_pem_file(*key, "client_key_pem_path"));
  }
  if (ca) {
    m->public_roots = false;
    auto blocks = parse_pem_blocks(ca_pem);
    if (!blocks) return bad();
    for (const PemBlock& b : *blocks) {
      if (b.label != "CERTIFICATE") continue;
      X509Ptr x = parse_certificate(b.der);
      if (!x) return bad();
      m->extra_roots.push_back(std::move(x));
    }
    // A CA file without a certificate is an error; with the public roots switched off there would
    // be nothing to verify the server against.
    if (m->extra_roots.empty()) return bad();
  }
  if (cert && key) {
    auto cblocks = parse_pem_blocks(cert_pem);
    auto kblocks = parse_pem_blocks(key_pem);
    if (!cblocks || !kblocks) return bad();
    for (const PemBlock& b : *cblocks) {
      if (b.label != "CERTIFICATE") continue;
      X509Ptr x = parse_certificate(b.der);
      if (!x) return bad();
      m->chain.push_back(std::move(x));
    }
    for (const PemBlock& b : *kblocks) {
      // The first private key in the file is taken; blocks with other labels before it are passed
      // over.
      if (b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY" || b.label == "PRIVATE KEY") {
        m->key = parse_private_key(b.der);
        break;
      }
    }
    // OpenSSL queues errors per thread. Entries left behind by the parsing could be taken by a
    // later OpenSSL call for its own.
    ERR_clear_error();
    if (m->chain.empty() || !m->key) return bad();
    // The key is compared with the first certificate, so the client's own certificate must stand
    // at the head of its file, before any intermediates.
    if (X509_check_private_key(m->chain.front().get(), m->key.get()) != 1) {
      ERR_clear_error();
      return bad();
    }
  }
  return m;
}

}  // namespace

std::string_view grpc_code_description(uint32_t code) {
  // Indexed by the code, 0 to 16, so the order matters. A code beyond the table reads as "Unknown
  // error".
  static constexpr std::string_view kDescriptions[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  return code < std::size(kDescriptions) ? kDescriptions[code] : kDescriptions[2];
}

std::string grpc_status_text(uint32_t code, std::string_view message) {
  std::string out = fmt::format("code: '{}'", grpc_code_description(code));
  if (!message.empty()) {
    out += ", message: \"";
    for (unsigned char c : message) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out += '"';
  }
  return out;
}

// Walks the top-level fields only: the contents of a length-delimited field are jumped over, so a
// malformed nested message is not noticed. An empty payload passes.
std::expected<void, std::string> check_protobuf_wire(std::string_view bytes) {
  Wire w{bytes};
  while (w.pos < bytes.size()) {
    uint64_t tag = 0;
    if (!w.varint(tag)) return std::unexpected(std::string("invalid varint"));
    // 536870911 is 2^29 - 1, the largest field number protobuf allows.
    if ((tag >> 3) == 0 || (tag >> 3) > 536870911) return std::unexpected(std::string("invalid tag value: 0"));
    if (!w.skip(static_cast<uint32_t>(tag & 7))) {
      return std::unexpected(fmt::format("invalid wire type or truncated field {}", tag >> 3));
    }
  }
  return {};
}

Result<PushResult> export_otlp_grpc(std::string_view payload, std::string_view endpoint_text,
                                    const OtlpExporterConfig& options) {
  const PushSection section;
  if (!section.entered()) return fail(push_at_exit());
  // A copy, because the deadline in it is renewed for each attempt while the caller's options stay
  // as they are.
  OtlpExporterConfig config = options;
  // Started ahead of breaker_admit, so that loading shared breaker state uses up the first
  // attempt's time.
  start_attempt_clock(config);
  const std::string_view endpoint = trim_ws(endpoint_text);
  if (endpoint.empty()) return fail(DbError::invalid_query("OTLP endpoint must not be empty"));
  ZQ_TRY(validate_exporter_config(config));
  if (config.https_only && !is_https_url(endpoint)) {
    return fail(DbError::invalid_query("OTLP endpoint must use https when https_only is enabled"));
  }
  ZQ_TRY_ASSIGN(const Admission admission, breaker_admit(endpoint, config));
  const ProbeReturn probe_return(endpoint, config, admission);
  // The way out for errors that tell nothing about the collector, such as a bad payload or TLS
  // file. It hands back the probe if this push was admitted as one, and records no failure, so a
  // wrong option does not open the breaker.
  auto give_up = [&](DbError e) -> Result<PushResult> {
    if (admission.probe) breaker_release_probe(endpoint, config);
    return fail(std::move(e));
  };
  if (auto ok = check_protobuf_wire(payload); !ok) {
    return give_up(DbError::invalid_query(fmt::format("Invalid OTLP protobuf payload: {}", ok.error())));
  }
  const auto ca = given_path(config.ca_cert_pem_path);
  const auto cert = given_path(config.client_cert_pem_path);
  const auto key = given_path(config.client_key_pem_path);
  if (cert.has_value() != key.has_value()) {
    return give_up(DbError::invalid_query("OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"));
  }
  const bool custom = ca.has_value() || cert.has_value();
  if (custom && !is_https_url(endpoint)) {
    return give_up(DbError::invalid_query("OTLP custom TLS/mTLS configuration requires an https endpoint"));
  }
  // libcurl parses the endpoint: it is loaded (and initialised) from here on.
  if (auto ready = ensure_curl_initialised(); !ready) {
    return give_up(DbError::internal(fmt::format("Failed to initialize OTLP gRPC runtime: {}", ready.error())));
  }
  auto target = parse_target(endpoint);
  if (!target) return give_up(std::move(target.error()));
  // A "unix:" endpoint is not https, and one with custom TLS files was refused above, so a socket
  // is spoken to in plain text.
  target->tls = custom || is_https_url(endpoint);
  std::shared_ptr<TlsMaterial> material;
  if (target->tls) {
    auto m = grpc_tls_material(ca, cert, key);
    if (!m) return give_up(std::move(m.error()));
    material = std::move(*m);
  }
  std::optional<std::string> authorization;
  // A bad token is only remembered here and reported in the loop. A blank one sends no
  // authorization header at all.
  bool token_valid = true;
  if (config.bearer_token) {
    const std::string_view token = trim_ws(*config.bearer_token);
    if (!token.empty()) {
      authorization = fmt::format("Bearer {}", token);
      token_valid = is_valid_header_value(*authorization);
    }
  }
  {
    // A trial handle, freed at once. Without it, a lack of memory would first show in run() as a
    // transport failure, to be retried and counted against the collector.
    CurlPtr probe(curl::easy_init());
    if (!probe) return give_up(DbError::internal("Failed to initialize OTLP gRPC runtime: out of memory"));
  }
  // The framed request, made once.
  std::string frame;
  {
    std::string_view message = payload;
    std::string gz;
    if (config.compression_gzip) {
      auto zipped = gzip_payload(payload);
      if (!zipped) return give_up(std::move(zipped.error()));
      gz = std::move(*zipped);
      message = gz;
    }
    // The length is that of the bytes sent, after compression. An uncompressed payload of 300
    // bytes gets the prefix 00 00 00 01 2C.
    const auto n = static_cast<uint32_t>(message.size());
    frame.push_back(config.compression_gzip ? '\1' : '\0');
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += message;
  }
  const Call call{*target, config, material.get(), frame, authorization};
  for (uint32_t attempt = 1;; ++attempt) {
    Outcome out;
    // When even the connection fails, `out` keeps its default kind, Transport, and takes the usual
    // path of retry and failure.
    if (!token_valid) {
      // The metadata is refused once a connection stands; until then a failed connect is
      // reported as usual.
      if (call.connect_only()) {
        return give_up(
            DbError::invalid_query("Invalid OTLP bearer token for gRPC metadata: failed to parse metadata value"));
      }
    } else {
      out = call.run();
    }
    if (out.kind == Outcome::Kind::Ok) {
      breaker_record_success(endpoint, config);
      return PushResult{200, std::move(out.body)};
    }
    if (out.kind == Outcome::Kind::Transport) {
      // Asked before the retry, so a push cut short by the exit of the process neither sleeps
      // again nor counts as a failure of the collector.
      if (push_exiting()) return give_up(push_at_exit());
      // The option counts attempts, the first included: 1 means no retry, 3 means at most two
      // sleeps.
      if (attempt < config.retry_max_attempts) {
        sleep_ms(retry_delay(endpoint, config, attempt));
        // Renewed after the sleep, so the back-off does not eat into the next attempt's time.
        start_attempt_clock(config);
        continue;
      }
      breaker_record_failure(endpoint, config);
      return fail(DbError::io("OTLP collector gRPC transport error: transport error"));
    }
    // 0x4110 has bits 4, 8 and 14 set: deadline expired, resource exhausted and unavailable.
    // 0x4110 >> 14 is 1, so 14 is retried; 0x4110 >> 13 is 2, whose lowest bit is 0, so 13 is not.
    // The bound comes first because shifting by 32 or more is undefined.
    const bool retryable = out.code <= 14 && ((0x4110u >> out.code) & 1u) != 0;
    if (retryable && attempt < config.retry_max_attempts) {
      sleep_ms(retry_delay(endpoint, config, attempt));
      start_attempt_clock(config);
      continue;
    }
    // Recorded once for the push, however many attempts it made, and also for codes that are not
    // retried, such as 16.
    breaker_record_failure(endpoint, config);
    return fail(DbError::internal(fmt::format("OTLP collector rejected replication metrics over gRPC: {}",
                                              grpc_status_text(out.code, out.message))));
  }
}

}  // namespace zentoq::metrics
