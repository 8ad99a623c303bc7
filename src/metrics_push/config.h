// The options of a metrics push and their two validations.
//
// `build_otlp_exporter_config` checks the 28 options as Python converted them (signed
// 64-bit integers, doubles, optional strings) and returns the message that Python
// raises bare; `validate_exporter_config` re-checks the finished record at the start of
// each exporter and returns DbError::InvalidQuery. Strings are stored as given; each
// user trims what it needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentoq::metrics {

enum class AdaptiveRetryMode : uint8_t { Linear, Ewma };

struct OtlpExporterConfig {
  std::optional<std::string> bearer_token;
  std::optional<std::string> circuit_breaker_state_path;
  std::optional<std::string> circuit_breaker_state_url;
  std::optional<std::string> circuit_breaker_state_lease_id;
  std::optional<std::string> circuit_breaker_scope_key;
  std::optional<std::string> ca_cert_pem_path;
  std::optional<std::string> client_cert_pem_path;
  std::optional<std::string> client_key_pem_path;
  bool https_only = false;
  uint64_t timeout_ms = 5000;
  uint64_t retry_backoff_ms = 100;
  uint64_t retry_backoff_max_ms = 2000;
  double retry_jitter_ratio = 0.0;
  double adaptive_retry_ewma_alpha = 0.3;
  uint64_t circuit_breaker_open_ms = 0;
  uint32_t retry_max_attempts = 1;
  uint32_t circuit_breaker_failure_threshold = 0;
  uint32_t circuit_breaker_half_open_probes = 1;
  uint32_t circuit_breaker_state_patch_batch_max_keys = 8;
  uint32_t circuit_breaker_state_patch_merge_max_keys = 32;
  uint32_t circuit_breaker_state_patch_retry_max_attempts = 1;
  AdaptiveRetryMode adaptive_retry_mode = AdaptiveRetryMode::Linear;
  bool adaptive_retry = false;
  bool circuit_breaker_state_patch = false;
  bool circuit_breaker_state_patch_batch = false;
  bool circuit_breaker_state_patch_merge = false;
  bool circuit_breaker_state_cas = false;
  bool compression_gzip = false;
  // The monotonic time (platform::monotonic_ns) by which the current attempt ends,
  // the breaker-state exchanges that belong to it included (the load before the first
  // attempt, the store after the last). 0: each exchange is bounded by timeout_ms alone.
  // Set by the exporters.
  uint64_t deadline_ns = 0;
};

// The options as the Python functions convert them (parameters 3 to 30), with the
// defaults of their text signature.
struct PushOptions {
  int64_t timeout_ms = 5000;
  std::optional<std::string> bearer_token;
  int64_t retry_max_attempts = 1;
  int64_t retry_backoff_ms = 100;
  int64_t retry_backoff_max_ms = 2000;
  double retry_jitter_ratio = 0.0;
  bool adaptive_retry = false;
  std::optional<std::string> adaptive_retry_mode;
  double adaptive_retry_ewma_alpha = 0.3;
  int64_t circuit_breaker_failure_threshold = 0;
  int64_t circuit_breaker_open_ms = 0;
  int64_t circuit_breaker_half_open_probes = 1;
  std::optional<std::string> circuit_breaker_state_path;
  std::optional<std::string> circuit_breaker_state_url;
  bool circuit_breaker_state_patch = false;
  bool circuit_breaker_state_patch_batch = false;
  int64_t circuit_breaker_state_patch_batch_max_keys = 8;
  bool circuit_breaker_state_patch_merge = false;
  int64_t circuit_breaker_state_patch_merge_max_keys = 32;
  int64_t circuit_breaker_state_patch_retry_max_attempts = 1;
  bool circuit_breaker_state_cas = false;
  std::optional<std::string> circuit_breaker_state_lease_id;
  std::optional<std::string> circuit_breaker_scope_key;
  bool compression_gzip = false;
  bool https_only = false;
  std::optional<std::string> ca_cert_pem_path;
  std::optional<std::string> client_cert_pem_path;
  std::optional<std::string> client_key_pem_path;
};

// First validation; the error is the message Python raises without prefix.
std::expected<OtlpExporterConfig, std::string> build_otlp_exporter_config(PushOptions options);

// Second validation, on the record.
Status validate_exporter_config(const OtlpExporterConfig& config);

// Starts the clock of an attempt: its deadline is timeout_ms from now. A push of one
// attempt so ends within timeout_ms, shared breaker state included; each retry, after
// its back-off sleep, has timeout_ms again.
void start_attempt_clock(OtlpExporterConfig& config);
// The timeout of the next exchange: timeout_ms, cut to the time left before the
// deadline, at least 1 ms (an exchange past the deadline fails at once).
uint64_t exchange_timeout_ms(const OtlpExporterConfig& config);

// Unicode White_Space removed from both ends (the text is UTF-8; invalid bytes are kept).
std::string_view trim_ws(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

// True when, with A-Z lower-cased, the text begins with "https://".
bool is_https_url(std::string_view url);

// A value that may go into an HTTP header or gRPC metadata: every byte is a tab,
// 0x20-0x7E or 0x80-0xFF. A CR or LF would let the value add headers of its own.
bool is_valid_header_value(std::string_view value);

// The URL with its userinfo replaced by "***" ("http://***@host/..."); any other text
// unchanged. Every message that shows an endpoint shows it through this.
std::string redact_userinfo(std::string_view url);
// The URL with its userinfo left out ("http://host/..."); any other text unchanged.
// Breaker keys are made through this, so no credential reaches the table or a store.
std::string strip_userinfo(std::string_view url);

// The breaker key of a push: the trimmed scope key when given and not blank, else the
// trimmed endpoint without its userinfo.
std::string breaker_key(std::string_view trimmed_endpoint, const OtlpExporterConfig& config);

// A path option counts as given when present and not blank; the trimmed path.
std::optional<std::string> given_path(const std::optional<std::string>& option);

}  // namespace zentoq::metrics
