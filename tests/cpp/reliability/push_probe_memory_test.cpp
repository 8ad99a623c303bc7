// A metrics push admitted as the half-open probe that runs out of memory anywhere: the
// probe is used (its failure recorded) or given back, never left in flight, which would
// refuse every later push of its breaker key.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include <fmt/format.h>

#include "metrics_push/breaker.h"
#include "metrics_push/push.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

uint64_t g_probe_now = 0;
uint64_t probe_clock() { return g_probe_now; }

using Push = Result<metrics::PushResult> (*)(const std::string& endpoint, const metrics::OtlpExporterConfig& c);

Result<metrics::PushResult> push_http(const std::string& endpoint, const metrics::OtlpExporterConfig& c) {
  return metrics::export_otlp_http("{}", endpoint + "/v1/metrics", c, metrics::kContentTypeJson);
}
Result<metrics::PushResult> push_grpc(const std::string& endpoint, const metrics::OtlpExporterConfig& c) {
  return metrics::export_otlp_grpc("", endpoint, c);
}

TEST(PushProbeOutOfMemory, AProbeRefusedAnywhereIsNotLeftInFlight) {
  metrics::set_breaker_clock_for_testing(&probe_clock);
  g_probe_now = 1'000'000;
  for (const auto& [name, push] : {std::pair<const char*, Push>{"http", push_http}, {"grpc", push_grpc}}) {
    for (size_t nth = 1;; ++nth) {
      // A refused port: every attempt is a transport failure. The first push opens the
      // key's circuit (closed at first, or half-open after the last round); the next is
      // its probe.
      const std::string endpoint = "http://127.0.0.1:1";
      metrics::OtlpExporterConfig c;
      c.circuit_breaker_failure_threshold = 1;
      c.circuit_breaker_open_ms = 1000;
      c.circuit_breaker_scope_key = fmt::format("probe-{}", name);
      g_probe_now += 1000;
      EXPECT_FALSE(push(endpoint, c));
      g_probe_now += 1000;
      bool refused = false;
      {
        reliability::AllocationCountdown countdown(nth);
        try {
          (void)push(endpoint, c);
        } catch (const std::bad_alloc&) {
        }
        refused = countdown.refused();
      }
      const auto table = metrics::breaker_table_copy();
      if (auto it = table.find(metrics::breaker_key(endpoint, c)); it != table.end()) {
        EXPECT_FALSE(it->second.half_open_in_flight) << name << ", allocation " << nth;
      }
      if (::testing::Test::HasFailure() || !refused) break;
    }
  }
  metrics::set_breaker_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace zentoq::test
