/*
 * Turns the options of a push into a checked OtlpExporterConfig and supplies the text, key and
 * timeout helpers that go with it. build_otlp_exporter_config checks the signed options and stops
 * at the first bad one, then moves and narrows them into the config; validate_exporter_config
 * checks a finished config and reports a query error instead of a plain message. Both hand the
 * shared-state options to check_state_options. start_attempt_clock stores a deadline in the
 * config, and exchange_timeout_ms later works out from it how much time an exchange may still
 * take.
 */
#include "metrics_push/config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/system.h"
#include "util/saturating.h"

namespace zentoq::metrics {
namespace {

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool in_unit_range(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

// Counts are validated as signed 64-bit values and held in 32 bits; a larger value is
// held as the largest 32-bit one rather than its low bits, so 2**32 attempts do not
// become 0 and a threshold of 2**32 does not switch the breaker off.
uint32_t saturate_u32(int64_t v) {
  if (v <= 0) return 0;
  return v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case. Folding by hand keeps
// the result independent of the locale.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The userinfo of "scheme://userinfo@authority...": its offsets [begin, end) with end at
// the '@', or nothing.
std::optional<std::pair<size_t, size_t>> userinfo_span(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t begin = scheme_end + 3;
  // The authority ends at the first of these characters, so an '@' in the path or query is not
  // taken for the end of a userinfo.
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{begin, begin + at};
}

// State URL checks shared by both validations; `https_check` is the one that differs.
template <typename HttpsRefused>
std::optional<std::string_view> check_state_options(const std::optional<std::string>& path,
                                                    const std::optional<std::string>& url, bool patch, bool patch_batch,
                                                    bool patch_merge, bool batch_max_ok, bool merge_max_ok,
                                                    bool retry_max_ok, bool cas,
                                                    const std::optional<std::string>& lease,
                                                    const std::optional<std::string>& scope, HttpsRefused https_refused,
                                                    bool https_check_first) {
  // The first failed check decides the message, so the order of the checks is part of the
  // behaviour. Messages are views of string literals and stay valid after the return; nothing is
  // returned when every check passes.
  if (path && is_blank(*path)) return "circuit_breaker_state_path must not be empty when provided";
  if (url) {
    const std::string_view u = trim_ws(*url);
    constexpr std::string_view kScheme = "circuit_breaker_state_url must use http:// or https://";
    constexpr std::string_view kHttps = "circuit_breaker_state_url must use https when https_only is enabled";
    if (u.empty()) return "circuit_breaker_state_url must not be empty when provided";
    if (u.size() < 7) return kScheme;
    const bool http = u.starts_with("http://");
    // Here the callback is asked only once the URL is known to be http, so it may answer with the
    // bare https_only flag. In the other order it sees https URLs too and must test the scheme
    // itself.
    if (https_check_first && http && https_refused(u)) return kHttps;
    if (!http && (u.size() == 7 || !u.starts_with("https://"))) return kScheme;
    if (!https_check_first && https_refused(u)) return kHttps;
    if (path) return "circuit_breaker_state_path and circuit_breaker_state_url are mutually exclusive";
  }
  // The options form a chain: batch and merge need patch, and patch needs the URL. With patch and
  // batch set but no URL, the message names patch.
  if (!url && patch) return "circuit_breaker_state_patch requires circuit_breaker_state_url";
  if (!patch) {
    if (patch_batch) return "circuit_breaker_state_patch_batch requires circuit_breaker_state_patch";
    if (patch_merge) return "circuit_breaker_state_patch_merge requires circuit_breaker_state_patch";
  }
  // The limits arrive as ready answers because one caller holds signed 64-bit values and the other
  // unsigned 32-bit ones. They are checked even when patching is off, so a zero is refused there
  // too.
  if (!batch_max_ok) return "circuit_breaker_state_patch_batch_max_keys must be > 0";
  if (!merge_max_ok) return "circuit_breaker_state_patch_merge_max_keys must be > 0";
  if (!retry_max_ok) return "circuit_breaker_state_patch_retry_max_attempts must be > 0";
  if (cas && !url) return "circuit_breaker_state_cas requires circuit_breaker_state_url";
  if (lease) {
    if (is_blank(*lease)) return "circuit_breaker_state_lease_id must not be empty when provided";
    if (!url) return "circuit_breaker_state_lease_id requires circuit_breaker_state_url";
  }
  if (scope && is_blank(*scope)) return "circuit_breaker_scope_key must not be empty when provided";
  return std::nullopt;
}

}  // namespace

// The length of the white-space character at the start (front) or end of `s`, or 0.
static size_t white_space_at(std::string_view s, bool front) {
  // No entry begins or ends with another one, since UTF-8 lead and continuation bytes differ, so
  // at most one can match and the order of the table does not matter.
  for (std::string_view w : kWhiteSpace) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

// The result is a view into the caller's text and must not outlive it. Each pass removes one whole
// character, so mixed runs such as a tab followed by a no-break space go too; text of white space
// alone ends up empty.
std::string_view trim_ws(std::string_view s) {
  while (size_t n = white_space_at(s, true)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, false)) s.remove_suffix(n);
  return s;
}

bool is_https_url(std::string_view url) { return starts_with_ascii_ci(url, "https://"); }

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the test for
    // control characters. As unsigned it passes, while line breaks, which would end the header
    // early, are refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

std::string redact_userinfo(std::string_view url) {
  const auto span = userinfo_span(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += "***";
  out += url.substr(span->second);
  return out;
}

std::string strip_userinfo(std::string_view url) {
  const auto span = userinfo_span(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += url.substr(span->second + 1);
  return out;
}

// A scope key that is not blank replaces the endpoint, so all endpoints pushed under it share one
// breaker entry. Otherwise the userinfo is dropped, which keeps credentials out of the table and
// its persisted copies and lets a changed password keep the same entry. The endpoint is not
// trimmed here; untrimmed text would make a separate key.
std::string breaker_key(std::string_view trimmed_endpoint, const OtlpExporterConfig& config) {
  if (config.circuit_breaker_scope_key) {
    const std::string_view scope = trim_ws(*config.circuit_breaker_scope_key);
    if (!scope.empty()) return std::string(scope);
  }
  return strip_userinfo(trimmed_endpoint);
}

// A blank path counts as not given, so callers need to test only for a value.
std::optional<std::string> given_path(const std::optional<std::string>& option) {
  if (!option) return std::nullopt;
  const std::string_view t = trim_ws(*option);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<OtlpExporterConfig, std::string> build_otlp_exporter_config(PushOptions o) {
  using E = std::unexpected<std::string>;
  if (o.timeout_ms < 1) return E("timeout_ms must be positive");
  if (o.retry_max_attempts < 1) return E("retry_max_attempts must be positive");
  if (o.retry_backoff_ms < 0) return E("retry_backoff_ms must be non-negative");
  if (o.retry_backoff_max_ms < 0) return E("retry_backoff_max_ms must be non-negative");
  // A maximum of 0 means no cap. A lower non-zero one is refused, for instance 200 with a backoff
  // of 500: retry_delay applies the cap from the second attempt on, so the first delay could
  // exceed it.
  if (o.retry_backoff_max_ms != 0 && o.retry_backoff_max_ms < o.retry_backoff_ms) {
    return E("retry_backoff_max_ms must be >= retry_backoff_ms when non-zero");
  }
  if (!in_unit_range(o.retry_jitter_ratio)) return E("retry_jitter_ratio must be within [0.0, 1.0]");
  AdaptiveRetryMode mode = AdaptiveRetryMode::Linear;
  if (o.adaptive_retry_mode) {
    const std::string_view m = trim_ws(*o.adaptive_retry_mode);
    // The length test turns the prefix match into a whole-word match: " EWMA " is accepted after
    // trimming, "linearly" is not. A blank mode means linear, as does an absent one.
    if (m.empty() || (m.size() == 6 && starts_with_ascii_ci(m, "linear"))) {
      mode = AdaptiveRetryMode::Linear;
    } else if (m.size() == 4 && starts_with_ascii_ci(m, "ewma")) {
      mode = AdaptiveRetryMode::Ewma;
    } else {
      return E("adaptive_retry_mode must be one of: linear, ewma");
    }
  }
  if (!in_unit_range(o.adaptive_retry_ewma_alpha)) return E("adaptive_retry_ewma_alpha must be within [0.0, 1.0]");
  if (o.circuit_breaker_failure_threshold < 0) return E("circuit_breaker_failure_threshold must be non-negative");
  if (o.circuit_breaker_open_ms < 0) return E("circuit_breaker_open_ms must be non-negative");
  // With the breaker on, zero probes are refused because a half-open key could admit nothing to
  // test the endpoint. With it off, zero is fine and only a negative count is an error.
  if (o.circuit_breaker_failure_threshold > 0) {
    if (o.circuit_breaker_open_ms == 0) {
      return E("circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
    if (o.circuit_breaker_half_open_probes < 0) return E("circuit_breaker_half_open_probes must be non-negative");
    if (o.circuit_breaker_half_open_probes == 0) {
      return E("circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
  } else if (o.circuit_breaker_half_open_probes < 0) {
    return E("circuit_breaker_half_open_probes must be non-negative");
  }
  const bool https_only = o.https_only;
  if (auto m = check_state_options(
          o.circuit_breaker_state_path, o.circuit_breaker_state_url, o.circuit_breaker_state_patch,
          o.circuit_breaker_state_patch_batch, o.circuit_breaker_state_patch_merge,
          o.circuit_breaker_state_patch_batch_max_keys >= 1, o.circuit_breaker_state_patch_merge_max_keys >= 1,
          o.circuit_breaker_state_patch_retry_max_attempts >= 1, o.circuit_breaker_state_cas,
          o.circuit_breaker_state_lease_id, o.circuit_breaker_scope_key, [&](std::string_view) { return https_only; },
          true)) {
    return E(std::string(*m));
  }
  // No check follows from here on, so the strings can be moved out of the options.
  OtlpExporterConfig c;
  c.bearer_token = std::move(o.bearer_token);
  c.circuit_breaker_state_path = std::move(o.circuit_breaker_state_path);
  c.circuit_breaker_state_url = std::move(o.circuit_breaker_state_url);
  c.circuit_breaker_state_lease_id = std::move(o.circuit_breaker_state_lease_id);
  c.circuit_breaker_scope_key = std::move(o.circuit_breaker_scope_key);
  c.ca_cert_pem_path = std::move(o.ca_cert_pem_path);
  c.client_cert_pem_path = std::move(o.client_cert_pem_path);
  c.client_key_pem_path = std::move(o.client_key_pem_path);
  c.https_only = o.https_only;
  // The checks above have ruled out negative values, so these casts to unsigned keep the number.
  c.timeout_ms = static_cast<uint64_t>(o.timeout_ms);
  c.retry_backoff_ms = static_cast<uint64_t>(o.retry_backoff_ms);
  c.retry_backoff_max_ms = static_cast<uint64_t>(o.retry_backoff_max_ms);
  c.retry_jitter_ratio = o.retry_jitter_ratio;
  c.adaptive_retry_ewma_alpha = o.adaptive_retry_ewma_alpha;
  c.circuit_breaker_open_ms = static_cast<uint64_t>(o.circuit_breaker_open_ms);
  // The lower bounds were checked on the 64-bit values, and saturating keeps them true: a count of
  // at least 1 cannot become 0.
  c.retry_max_attempts = saturate_u32(o.retry_max_attempts);
  c.circuit_breaker_failure_threshold = saturate_u32(o.circuit_breaker_failure_threshold);
  c.circuit_breaker_half_open_probes = saturate_u32(o.circuit_breaker_half_open_probes);
  c.circuit_breaker_state_patch_batch_max_keys = saturate_u32(o.circuit_breaker_state_patch_batch_max_keys);
  c.circuit_breaker_state_patch_merge_max_keys = saturate_u32(o.circuit_breaker_state_patch_merge_max_keys);
  c.circuit_breaker_state_patch_retry_max_attempts = saturate_u32(o.circuit_breaker_state_patch_retry_max_attempts);
  c.adaptive_retry_mode = mode;
  c.adaptive_retry = o.adaptive_retry;
  c.circuit_breaker_state_patch = o.circuit_breaker_state_patch;
  c.circuit_breaker_state_patch_batch = o.circuit_breaker_state_patch_batch;
  c.circuit_breaker_state_patch_merge = o.circuit_breaker_state_patch_merge;
  c.circuit_breaker_state_cas = o.circuit_breaker_state_cas;
  c.compression_gzip = o.compression_gzip;
  return c;
}

// Takes a config whose counts are already unsigned, so the tests for negative values have no
// counterpart here, and a lower limit of 1 becomes a test against 0.
Status validate_exporter_config(const OtlpExporterConfig& c) {
  auto bad = [](std::string_view m) { return fail(DbError::invalid_query(std::string(m))); };
  if (c.timeout_ms == 0) return bad("timeout_ms must be > 0");
  if (c.retry_max_attempts == 0) return bad("retry_max_attempts must be > 0");
  if (!in_unit_range(c.retry_jitter_ratio)) return bad("retry_jitter_ratio must be within [0.0, 1.0]");
  if (!in_unit_range(c.adaptive_retry_ewma_alpha)) return bad("adaptive_retry_ewma_alpha must be within [0.0, 1.0]");
  if (c.circuit_breaker_failure_threshold > 0) {
    if (c.circuit_breaker_open_ms == 0) {
      return bad("circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
    if (c.circuit_breaker_half_open_probes == 0) {
      return bad("circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
  }
  const bool https_only = c.https_only;
  // The scheme is checked before https_only here, so the callback looks at the URL itself. An http
  // URL under https_only gets the same message as in build_otlp_exporter_config.
  if (auto m = check_state_options(
          c.circuit_breaker_state_path, c.circuit_breaker_state_url, c.circuit_breaker_state_patch,
          c.circuit_breaker_state_patch_batch, c.circuit_breaker_state_patch_merge,
          c.circuit_breaker_state_patch_batch_max_keys != 0, c.circuit_breaker_state_patch_merge_max_keys != 0,
          c.circuit_breaker_state_patch_retry_max_attempts != 0, c.circuit_breaker_state_cas,
          c.circuit_breaker_state_lease_id, c.circuit_breaker_scope_key,
          [&](std::string_view u) { return https_only && !is_https_url(u); }, false)) {
    return bad(*m);
  }
  return {};
}

// Each call starts a fresh budget of timeout_ms, and exchanges made under one call share it. The
// monotonic clock keeps a change of the system time from stretching or cutting it. A huge timeout
// saturates to the largest deadline rather than wrapping into the past.
void start_attempt_clock(OtlpExporterConfig& config) {
  config.deadline_ns = saturating_add(platform::monotonic_ns(), saturating_mul(config.timeout_ms, 1'000'000));
}

uint64_t exchange_timeout_ms(const OtlpExporterConfig& config) {
  // At least 1, because std::clamp below needs its upper bound not to be under its lower one.
  const uint64_t t = std::max<uint64_t>(config.timeout_ms, 1);
  // A deadline of 0 means no clock was started, so the exchange gets the full timeout.
  if (config.deadline_ns == 0) return t;
  const uint64_t now = platform::monotonic_ns();
  // A deadline already passed leaves 0; a plain unsigned subtraction would wrap to an enormous
  // time.
  const uint64_t left = config.deadline_ns > now ? config.deadline_ns - now : 0;
  // Rounds up to whole milliseconds: 1,500,000 ns left gives 2 ms. With nothing left the result is
  // 1, not 0, so an exchange begun late gets a very short limit.
  return std::clamp<uint64_t>((left + 999'999) / 1'000'000, 1, t);
}

}  // namespace zentoq::metrics
