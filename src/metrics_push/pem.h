// PEM files of the push's TLS material, read by the project's own reader (messages are
// fixed texts), and their OpenSSL objects.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace zentoq::metrics {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every block of a PEM text, in order; a block with bad Base64 or without its END line
// fails with a description. Text outside blocks is ignored.
std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text);

// The DER of every CERTIFICATE block, in file order.
Result<std::vector<std::string>> load_pem_certificates(const std::string& path, std::string_view option);
// The first private-key block (PKCS#1, SEC1 or PKCS#8) of the key file.
Result<PemBlock> load_pem_private_key(const std::string& path);
// The file's bytes, unparsed; an empty file is refused.
Result<std::string> read_pem_file(const std::string& path, std::string_view option);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// nullptr when the DER is not an X.509 certificate.
X509Ptr parse_certificate(std::string_view der);
// A private key of any of the three encodings; nullptr when it does not parse.
PkeyPtr parse_private_key(std::string_view der);
// The last OpenSSL error as text ("unknown error" when the queue is empty); clears it.
std::string openssl_error_text();

// The compiled-in public roots, parsed once for the process.
const std::vector<X509*>& public_roots();
size_t public_roots_count();

}  // namespace zentoq::metrics
