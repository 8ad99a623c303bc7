// The second validation, the text helpers, the state documents, the PEM reader, the
// compiled-in roots and the gRPC wire helpers.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics_push/config.h"
#include "metrics_push/pem.h"
#include "metrics_push/push.h"
#include "metrics_push/shared_state.h"
#include "support/scratch_dir.h"

namespace zentoq::metrics {
namespace {

TEST(PushConfig, SecondValidationOnRecordsWithZeroCounts) {
  struct Case {
    void (*set)(OtlpExporterConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](OtlpExporterConfig& c) { c.timeout_ms = 0; }, "timeout_ms must be > 0"},
      {[](OtlpExporterConfig& c) { c.retry_max_attempts = 0; }, "retry_max_attempts must be > 0"},
      {[](OtlpExporterConfig& c) { c.retry_jitter_ratio = -0.5; }, "retry_jitter_ratio must be within [0.0, 1.0]"},
      {[](OtlpExporterConfig& c) { c.adaptive_retry_ewma_alpha = std::nan(""); },
       "adaptive_retry_ewma_alpha must be within [0.0, 1.0]"},
      {[](OtlpExporterConfig& c) { c.circuit_breaker_failure_threshold = 1; },
       "circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled"},
      {[](OtlpExporterConfig& c) {
         c.circuit_breaker_failure_threshold = 1;
         c.circuit_breaker_open_ms = 1;
         c.circuit_breaker_half_open_probes = 0;
       },
       "circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled"},
      {[](OtlpExporterConfig& c) { c.circuit_breaker_state_patch_batch_max_keys = 0; },
       "circuit_breaker_state_patch_batch_max_keys must be > 0"},
      {[](OtlpExporterConfig& c) { c.circuit_breaker_state_patch_merge_max_keys = 0; },
       "circuit_breaker_state_patch_merge_max_keys must be > 0"},
      {[](OtlpExporterConfig& c) { c.circuit_breaker_state_patch_retry_max_attempts = 0; },
       "circuit_breaker_state_patch_retry_max_attempts must be > 0"},
      {[](OtlpExporterConfig& c) {
         c.https_only = true;
         c.circuit_breaker_state_url = "HTTPS://x/s";
       },
       "circuit_breaker_state_url must use http:// or https://"},
      {[](OtlpExporterConfig& c) {
         c.https_only = true;
         c.circuit_breaker_state_url = "http://x/s";
       },
       "circuit_breaker_state_url must use https when https_only is enabled"},
  };
  for (const Case& k : cases) {
    OtlpExporterConfig c;
    k.set(c);
    auto r = validate_exporter_config(c);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().to_string(), std::string("Invalid query: ") + k.message);
  }
  EXPECT_TRUE(validate_exporter_config(OtlpExporterConfig{}));
}

TEST(PushConfig, CountsAbove32BitsSaturate) {
  PushOptions o;
  o.retry_max_attempts = (int64_t{1} << 32) + 1;
  o.circuit_breaker_failure_threshold = int64_t{1} << 32;
  o.circuit_breaker_open_ms = 5;
  o.circuit_breaker_half_open_probes = INT64_MAX;
  o.circuit_breaker_state_patch_batch_max_keys = int64_t{1} << 32;
  o.circuit_breaker_state_patch_merge_max_keys = 4294967295;
  o.circuit_breaker_state_patch_retry_max_attempts = int64_t{1} << 33;
  auto c = build_otlp_exporter_config(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->retry_max_attempts, UINT32_MAX);
  EXPECT_EQ(c->circuit_breaker_failure_threshold, UINT32_MAX);
  EXPECT_EQ(c->circuit_breaker_half_open_probes, UINT32_MAX);
  EXPECT_EQ(c->circuit_breaker_state_patch_batch_max_keys, UINT32_MAX);
  EXPECT_EQ(c->circuit_breaker_state_patch_merge_max_keys, UINT32_MAX);
  EXPECT_EQ(c->circuit_breaker_state_patch_retry_max_attempts, UINT32_MAX);
  EXPECT_TRUE(validate_exporter_config(*c));
}

TEST(PushConfig, TextHelpers) {
  EXPECT_EQ(trim_ws("\xC2\xA0\xE3\x80\x80 a b\t\xE2\x80\xA8\xC2\x85"), "a b");
  EXPECT_EQ(trim_ws("\xE2\x80\x8B"
                    "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not white space
  EXPECT_TRUE(is_https_url("HTTPS://x"));
  EXPECT_FALSE(is_https_url("https:/"));
  EXPECT_TRUE(is_valid_header_value("a\tb \x80\xFF~"));
  const std::string_view bads[] = {"a\rb", "a\nb", std::string_view("a\0b", 3), "\x7F", "\x1F"};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(is_valid_header_value(bad));
  }
  EXPECT_EQ(redact_userinfo("http://u:secret@h:1/p?q=a@b"), "http://***@h:1/p?q=a@b");
  EXPECT_EQ(strip_userinfo("http://u:secret@h:1/p"), "http://h:1/p");
  EXPECT_EQ(redact_userinfo("http://h:1/p?u=a@b"), "http://h:1/p?u=a@b");
  EXPECT_EQ(redact_userinfo("unix:/tmp/x"), "unix:/tmp/x");
  OtlpExporterConfig c;
  EXPECT_EQ(breaker_key("http://u:p@h/x", c), "http://h/x");
  c.circuit_breaker_scope_key = " \t";
  EXPECT_EQ(breaker_key("http://h/x", c), "http://h/x");
  c.circuit_breaker_scope_key = " s ";
  EXPECT_EQ(breaker_key("http://h/x", c), "s");
}

TEST(BreakerState, DocumentsReadAndWritten) {
  BreakerTable t;
  t["k\"1"] = OtlpCircuitBreakerState{3, 5000, 1, true, 0.1};
  EXPECT_EQ(serialize_breaker_states(t),
            "{\"k\\\"1\":{\"consecutive_failures\":3,\"open_until_ms\":5000,\"half_open_remaining_probes\":1,"
            "\"half_open_in_flight\":true,\"ewma_error_score\":0.1}}");
  EXPECT_EQ(serialize_breaker_states({}), "{}");
  auto doc = parse_breaker_document(" {\"a\":[3,5000],\"b\":{\"x\":[1,{}],\"ewma_error_score\":1e-3},\"a\":[4]} ");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)[0].second, (OtlpCircuitBreakerState{3, 5000, 0, false, 0.0}));
  EXPECT_EQ((*doc)[1].second.ewma_error_score, 1e-3);
  const char* bad[] = {"[]",
                       "{\"a\":{\"consecutive_failures\":\"3\"}}",
                       "{\"a\":[1,2,3,true,0.5,6]}",
                       "{\"a\":{\"open_until_ms\":1,\"open_until_ms\":2}}",
                       "{\"a\":[4294967296]}",
                       "{} x",
                       "{\"a\":[-1]}",
                       "{\"a\":[0,0,0,1]}",
                       ""};
  for (const char* text : bad) EXPECT_FALSE(parse_breaker_document(text)) << text;
  std::string deep(200, '[');
  EXPECT_FALSE(parse_breaker_document("{\"a\":{\"x\":" + deep + "}}"));
}

TEST(BreakerState, PerKeyBodies) {
  EXPECT_EQ(parse_per_key_body("{\"state\":{\"consecutive_failures\":2}}"), OtlpCircuitBreakerState{});
  EXPECT_EQ(parse_per_key_body("{\"state\":[2]}"), OtlpCircuitBreakerState{});
  EXPECT_EQ(parse_per_key_body("[2]")->consecutive_failures, 2u);
  EXPECT_EQ(parse_per_key_body("{\"state\":[2],\"consecutive_failures\":\"x\"}")->consecutive_failures, 2u);
  for (const char* text : {"\"x\"", "[1,2,3,true,0.5,6]", "  ", "{\"consecutive_failures\":\"x\"}", "nul"}) {
    EXPECT_FALSE(parse_per_key_body(text)) << text;
  }
}

TEST(BreakerState, PatchBodies) {
  BreakerTable t;
  EXPECT_EQ(patch_body_per_key("k", t), "{\"key\":\"k\",\"state\":null}");
  EXPECT_EQ(patch_body_merge("k", t, 2),
            "{\"scope_key\":\"k\",\"total_keys\":1,\"truncated\":false,\"updates\":[{\"key\":\"k\",\"state\":null}]}");
  t["k"] = OtlpCircuitBreakerState{1, 2, 3, false, 0.0};
  t["a"] = {};
  t["b"] = {};
  t["c"] = {};
  EXPECT_EQ(patch_body_per_key("k", t),
            "{\"key\":\"k\",\"state\":{\"consecutive_failures\":1,\"ewma_error_score\":0.0,"
            "\"half_open_in_flight\":false,\"half_open_remaining_probes\":3,\"open_until_ms\":2}}");
  const std::string merged = patch_body_merge("k", t, 2);
  EXPECT_TRUE(
      merged.starts_with("{\"scope_key\":\"k\",\"total_keys\":4,\"truncated\":true,\"updates\":[{\"key\":\"k\","))
      << merged;
  const std::string batch = patch_body_batch("k", t, 1);
  EXPECT_EQ(batch, "{\"updates\":[" + patch_body_per_key("k", t) + "]}");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '{'), 1 + 2 * 2);
}

TEST(PemFiles, ReadPemFileAndCertificates) {
  test::ScratchDir dir;
  const std::string empty = dir.path() / "empty.pem";
  const std::string junk = dir.path() / "junk.pem";
  std::ofstream(empty).close();
  std::ofstream(junk) << std::string("\x01\x02 not pem \xff", 13);
  auto e = read_pem_file(empty, "ca_cert_pem_path");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Invalid query: ca_cert_pem_path '" + empty + "' is empty");
  auto j = read_pem_file(junk, "client_key_pem_path");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 13u);
  auto m = read_pem_file((dir.path() / "missing").string(), "ca_cert_pem_path");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with("Failed reading ca_cert_pem_path '")) << m.error().text();
  auto none = load_pem_certificates(junk, "ca_cert_pem_path");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No certificates found in ca_cert_pem_path '" + junk + "'");
}

TEST(PemFiles, CompiledInRootsAllParse) {
  EXPECT_GT(public_roots_count(), 100u);
  EXPECT_EQ(public_roots().size(), public_roots_count());
}

TEST(GrpcWire, PayloadCheckAndStatusTexts) {
  EXPECT_TRUE(check_protobuf_wire(""));
  EXPECT_TRUE(check_protobuf_wire(std::string("\x0a\x02\x08\x01", 4)));
  EXPECT_FALSE(check_protobuf_wire(std::string("\x0a\x05\x08", 3)));
  EXPECT_FALSE(check_protobuf_wire(std::string("\x00\x01", 2)));
  EXPECT_FALSE(check_protobuf_wire("\x0b"));  // group start
  EXPECT_EQ(grpc_status_text(3, "bad \"x\""),
            "code: 'Client specified an invalid argument', message: \"bad \\\"x\\\"\"");
  EXPECT_EQ(grpc_status_text(14, ""), "code: 'The service is currently unavailable'");
  EXPECT_EQ(grpc_code_description(16), "The request does not have valid authentication credentials");
  EXPECT_EQ(grpc_code_description(99), "Unknown error");
}

}  // namespace
}  // namespace zentoq::metrics
