/*
 * Posts one payload to an OTLP collector, blocking the calling thread through its retries and
 * waits. Endpoint, config and token are checked first, then the breaker is asked for admission,
 * the body is gzipped if configured, and the send loop starts. The breaker is told of an outcome
 * at most once per push, however many attempts were made: a success, or the final failure.
 */
#include <fmt/format.h>

#include "metrics_push/breaker.h"
#include "metrics_push/http_client.h"
#include "metrics_push/push.h"

namespace zentoq::metrics {

Result<PushResult> export_otlp_http(std::string_view payload, std::string_view endpoint_text,
                                    const OtlpExporterConfig& options, std::string_view content_type) {
  // Declared first so that it is destroyed last, after every attempt's agent is gone.
  const PushSection section;
  if (!section.entered()) return fail(push_at_exit());
  OtlpExporterConfig config = options;
  start_attempt_clock(config);
  const std::string_view endpoint = trim_ws(endpoint_text);
  if (endpoint.empty()) return fail(DbError::invalid_query("OTLP endpoint must not be empty"));
  ZQ_TRY(validate_exporter_config(config));
  if (config.https_only && !is_https_url(endpoint)) {
    return fail(DbError::invalid_query("OTLP endpoint must use https when https_only is enabled"));
  }
  Headers headers{{"content-type", std::string(content_type)}};
  if (config.compression_gzip) headers.emplace_back("content-encoding", "gzip");
  if (config.bearer_token) {
    const std::string_view token = trim_ws(*config.bearer_token);
    if (!token.empty()) {
      std::string value = fmt::format("Bearer {}", token);
      // A CR or LF here would let the token add headers of its own to the request.
      if (!is_valid_header_value(value)) {
        return fail(DbError::invalid_query("Invalid OTLP bearer token for HTTP header: failed to parse header value"));
      }
      headers.emplace_back("authorization", std::move(value));
    }
  }
  // Comes after the checks above, so a refused endpoint, config or token returns with no probe to
  // give back.
  ZQ_TRY_ASSIGN(const Admission admission, breaker_admit(endpoint, config));
  const ProbeReturn probe_return(endpoint, config, admission);
  // A probe that ends before an outcome is recorded is given back.
  auto give_up = [&](DbError e) -> Result<PushResult> {
    if (admission.probe) breaker_release_probe(endpoint, config);
    return fail(std::move(e));
  };
  std::string gzipped;
  std::string_view body = payload;
  if (config.compression_gzip) {
    auto z = gzip_payload(payload);
    if (!z) return give_up(std::move(z.error()));
    gzipped = std::move(*z);
    body = gzipped;
  }
  for (uint32_t attempt = 1;; ++attempt) {
    auto agent = HttpAgent::build(endpoint, config, exchange_timeout_ms(config));
    if (!agent) return give_up(std::move(agent.error()));
    auto r = agent->send("POST", endpoint, headers, body);
    // Asked only when the send failed: a response that arrived while the process was exiting still
    // counts.
    if (!r && push_exiting()) return give_up(push_at_exit());
    bool retryable = true;
    DbError error = DbError::internal("");
    if (r) {
      if (r->status < 400) {
        breaker_record_success(endpoint, config);
        return PushResult{r->status, std::move(r->body)};
      }
      // With retry_max_attempts at 3, a 503 is sent up to three times, while a 404 ends the push
      // at once.
      retryable = r->status == 429 || r->status >= 500;
      error = DbError::internal(
          fmt::format("OTLP collector rejected replication metrics: status {}, body: {}", r->status, r->body));
    } else {
      error = DbError::io(fmt::format("OTLP collector transport error: {}", r.error()));
    }
    if (retryable && attempt < config.retry_max_attempts) {
      // Process exit cuts this wait short; the loop still goes on, and the next failed send ends
      // in the exit error above.
      sleep_ms(retry_delay(endpoint, config, attempt));
      start_attempt_clock(config);
      continue;
    }
    breaker_record_failure(endpoint, config);
    return fail(std::move(error));
  }
}

}  // namespace zentoq::metrics
