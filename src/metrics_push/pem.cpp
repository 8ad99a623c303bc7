/*
 * Turns PEM text into DER bytes and OpenSSL objects for TLS. The certificate and key loaders read
 * a size-limited file, split it into labelled blocks, decode their Base64 and keep the labels they
 * want; the parse functions turn such DER into owning pointers. Failures travel as plain strings
 * until a loader adds the option name and path. The built-in roots go through the same block
 * parser, once per process.
 */
#include "metrics_push/pem.h"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>

#include "platform/paths.h"

namespace zentoq::metrics {

extern const std::string_view kPublicRootsPem;
extern const size_t kPublicRootsCount;

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with white space ignored and '=' padding at the end only.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t symbols = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    const int v = base64_value(c);
    // A symbol after '=' fails here, so padding can only end the text. Bytes such as ':' and '-'
    // fail too, which refuses a block that carries header lines inside its body.
    if (v < 0 || pad > 0) return std::unexpected(std::string("invalid base64 in PEM block"));
    // acc takes six bits per symbol and bits counts those not yet written; what is shifted off the
    // top has already been output. For "TWFu", T and W give 12 bits, so 77 ('M') goes out and 4
    // bits stay.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Padding counts as a symbol: "QQ==" has four symbols, two of them pads, and yields one byte,
  // its 4 leftover bits dropped. An empty body passes and gives an empty string.
  if (symbols % 4 != 0 || pad > 2) return std::unexpected(std::string("invalid base64 length in PEM block"));
  return out;
}

// Larger than any certificate bundle or key file: a system's whole CA bundle is some
// hundreds of KiB.
constexpr uint64_t kPemFileMaxBytes = uint64_t{16} << 20;

// The file's bytes, or the system's description of the failure.
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto r = platform::read_bounded_file(path, kPemFileMaxBytes, true);
  if (!r) {
    const DbError& e = r.error();
    if (e.os_error() != 0) return std::unexpected(os_error_detail(e.os_error()));
    // The callers' texts name the path already.
    std::string_view text = e.text();
    if (text.starts_with(path) && text.substr(path.size()).starts_with(": ")) text.remove_prefix(path.size() + 2);
    return std::unexpected(std::string(text));
  }
  return std::move(*r);
}

// "ENCRYPTED PRIVATE KEY" is not among the labels, so such a block is passed over.
bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

}  // namespace

std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while (true) {
    const size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    const size_t label_start = b + kBegin.size();
    const size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) return std::unexpected(std::string("unterminated PEM header"));
    const std::string_view label = text.substr(label_start, label_end - label_start);
    // The search for the closing dashes can run on into a later line; a newline in the label shows
    // that this header was not closed on its own line.
    if (label.find('\n') != std::string_view::npos) return std::unexpected(std::string("malformed PEM header"));
    const size_t body_start = label_end + 5;
    // The END line must repeat the label, so one with another label does not close the block.
    const std::string end_line = fmt::format("-----END {}-----", label);
    const size_t e = text.find(end_line, body_start);
    if (e == std::string_view::npos) {
      return std::unexpected(fmt::format("unterminated PEM block '{}'", label));
    }
    auto der = decode_base64(text.substr(body_start, e - body_start));
    if (!der) return std::unexpected(std::move(der.error()));
    blocks.push_back(PemBlock{std::string(label), std::move(*der)});
    pos = e + end_line.size();
  }
  // Text without any block gives an empty list, not an error, so callers check for what they need.
  return blocks;
}

Result<std::vector<std::string>> load_pem_certificates(const std::string& path, std::string_view option) {
  auto bytes = read_file(path);
  if (!bytes)
    return fail(DbError::invalid_query(fmt::format("Failed opening {} '{}': {}", option, path, bytes.error())));
  auto blocks = parse_pem_blocks(*bytes);
  if (!blocks) {
    return fail(DbError::invalid_query(
        fmt::format("Failed parsing certificates from {} '{}': {}", option, path, blocks.error())));
  }
  std::vector<std::string> certs;
  // Other blocks, such as a key in the same file, are skipped here, but one that does not decode
  // has already failed the whole file.
  for (PemBlock& b : *blocks) {
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b.der));
  }
  if (certs.empty()) return fail(DbError::invalid_query(fmt::format("No certificates found in {} '{}'", option, path)));
  return certs;
}

Result<PemBlock> load_pem_private_key(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return fail(
        DbError::invalid_query(fmt::format("Failed opening client_key_pem_path '{}': {}", path, bytes.error())));
  }
  auto blocks = parse_pem_blocks(*bytes);
  if (!blocks) {
    return fail(DbError::invalid_query(
        fmt::format("Failed parsing private key from client_key_pem_path '{}': {}", path, blocks.error())));
  }
  for (PemBlock& b : *blocks) {
    if (is_key_label(b.label)) return std::move(b);
  }
  return fail(DbError::invalid_query(fmt::format("No private key found in client_key_pem_path '{}'", path)));
}

Result<std::string> read_pem_file(const std::string& path, std::string_view option) {
  auto bytes = read_file(path);
  if (!bytes)
    return fail(DbError::invalid_query(fmt::format("Failed reading {} '{}': {}", option, path, bytes.error())));
  if (bytes->empty()) return fail(DbError::invalid_query(fmt::format("{} '{}' is empty", option, path)));
  return std::move(*bytes);
}

X509Ptr parse_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Empties this thread's error queue, so a failed parse is not mistaken for the error of a later
  // OpenSSL call; the caller learns of it from the null pointer alone.
  ERR_clear_error();
  return X509Ptr(x);
}

PkeyPtr parse_private_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The key type is detected from the DER itself. Errors stay queued, so openssl_error_text can
  // describe a failure.
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  return PkeyPtr(k);
}

// ERR_get_error removes the oldest entry on each call, so the loop drains the queue and keeps the
// newest code.
std::string openssl_error_text() {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

const std::vector<X509*>& public_roots() {
  // Parsed once and kept for the life of the process: every TLS client adds them to its
  // own store (a reference each), so the bundle is not parsed per connection.
  static const std::vector<X509*>* roots = [] {
    auto* v = new std::vector<X509*>();
    auto blocks = parse_pem_blocks(kPublicRootsPem);
    if (blocks) {
      for (const PemBlock& b : *blocks) {
        if (b.label != "CERTIFICATE") continue;
        // release() hands the certificate to the list, which never frees it; one that does not
        // parse is left out.
        if (X509Ptr x = parse_certificate(b.der)) v->push_back(x.release());
      }
    }
    return v;
  }();
  return *roots;
}

size_t public_roots_count() { return kPublicRootsCount; }

}  // namespace zentoq::metrics
