// The breaker, the retry delay and the state merge, with an injected clock and a fake
// shared store. Every test uses keys of its own: the table lives as long as the process.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics_push/breaker.h"
#include "metrics_push/config.h"

namespace zentoq::metrics {
namespace {

uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

struct FakeStore : BreakerStore {
  std::optional<OtlpCircuitBreakerState> stored;
  int loads = 0;
  int persists = 0;
  BreakerTable last;
  std::optional<OtlpCircuitBreakerState> load(std::string_view, const OtlpExporterConfig&) override {
    ++loads;
    return stored;
  }
  void persist(const OtlpExporterConfig&, std::string_view, const BreakerTable& t) override {
    ++persists;
    last = t;
  }
};

class BreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1'000'000;
    set_breaker_clock_for_testing(&fake_clock);
    set_breaker_store_for_testing(&store);
  }
  void TearDown() override {
    set_breaker_clock_for_testing(nullptr);
    set_breaker_store_for_testing(nullptr);
  }
  static std::optional<OtlpCircuitBreakerState> entry(const std::string& key) {
    auto t = breaker_table_copy();
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
  }
  static OtlpExporterConfig breaker(uint32_t t, uint64_t o, uint32_t p) {
    OtlpExporterConfig c;
    c.circuit_breaker_failure_threshold = t;
    c.circuit_breaker_open_ms = o;
    c.circuit_breaker_half_open_probes = p;
    return c;
  }
  FakeStore store;
};

TEST_F(BreakerTest, ThreeFailuresOpenThenTwoProbesClose) {
  const std::string ep = "http://127.0.0.1:1/seq";
  const auto c = breaker(3, 1000, 2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(breaker_admit(ep, c));
    breaker_record_failure(ep, c);
  }
  EXPECT_EQ(entry(ep), (OtlpCircuitBreakerState{0, 1'001'000, 2, false, 1.0 - 0.7 * 0.7 * 0.7}));
  auto refused = breaker_admit(ep, c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Internal error: OTLP circuit breaker open for endpoint http://127.0.0.1:1/seq until 1001000");
  g_now = 1'001'000;
  const int persists = store.persists;
  auto probe = breaker_admit(ep, c);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->probe);
  EXPECT_EQ(store.persists, persists + 1);
  EXPECT_EQ(entry(ep)->half_open_remaining_probes, 1u);
  EXPECT_TRUE(entry(ep)->half_open_in_flight);
  auto second = breaker_admit(ep, c);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().to_string(),
      "Internal error: OTLP circuit breaker half-open probe already in flight for endpoint http://127.0.0.1:1/seq");
  breaker_record_success(ep, c);
  ASSERT_TRUE(entry(ep));  // one probe to go
  ASSERT_TRUE(breaker_admit(ep, c)->probe);
  breaker_record_success(ep, c);
  EXPECT_FALSE(entry(ep));
  EXPECT_TRUE(store.last.find(ep) == store.last.end());
}

TEST_F(BreakerTest, AFailureWhileHalfOpenReopens) {
  const std::string ep = "http://127.0.0.1:1/reopen";
  const auto c = breaker(5, 100, 1);
  store.stored = OtlpCircuitBreakerState{0, 0, 1, false, 0.0};
  ASSERT_TRUE(breaker_admit(ep, c)->probe);
  store.stored.reset();
  breaker_record_failure(ep, c);
  EXPECT_EQ(entry(ep)->open_until_ms, g_now + 100);
  EXPECT_EQ(entry(ep)->consecutive_failures, 0u);
}

TEST_F(BreakerTest, AProbeEndedInSetUpIsGivenBack) {
  const std::string ep = "http://127.0.0.1:1/release";
  const auto c = breaker(1, 10, 1);
  ASSERT_TRUE(breaker_admit(ep, c));
  breaker_record_failure(ep, c);
  g_now += 10;
  ASSERT_TRUE(breaker_admit(ep, c)->probe);
  breaker_release_probe(ep, c);
  EXPECT_EQ(entry(ep), (OtlpCircuitBreakerState{0, 0, 1, false, entry(ep)->ewma_error_score}));
  EXPECT_TRUE(store.last.at(ep) == *entry(ep));
  EXPECT_TRUE(breaker_admit(ep, c)->probe);
}

TEST_F(BreakerTest, SuccessForAnUnknownKeyLeavesNoEntryButPersists) {
  const std::string ep = "http://127.0.0.1:1/unknown";
  breaker_record_success(ep, breaker(2, 10, 1));
  EXPECT_FALSE(entry(ep));
  EXPECT_EQ(store.persists, 1);
}

TEST_F(BreakerTest, BreakerOffAndNoAdaptiveRetryTouchesNothing) {
  const std::string ep = "http://127.0.0.1:1/off";
  OtlpExporterConfig c;
  ASSERT_TRUE(breaker_admit(ep, c));
  breaker_record_failure(ep, c);
  breaker_record_success(ep, c);
  EXPECT_EQ(retry_delay(ep, c, 1), 100u);
  EXPECT_EQ(store.loads, 0);
  EXPECT_EQ(store.persists, 0);
  EXPECT_FALSE(entry(ep));
}

TEST_F(BreakerTest, AdaptiveRetryAloneMovesTheScoreButNotTheLinearMultiplier) {
  const std::string ep = "http://127.0.0.1:1/adaptive";
  OtlpExporterConfig c;
  c.adaptive_retry = true;
  c.adaptive_retry_ewma_alpha = 0.5;
  breaker_record_failure(ep, c);
  breaker_record_failure(ep, c);
  EXPECT_DOUBLE_EQ(entry(ep)->ewma_error_score, 0.75);
  EXPECT_EQ(entry(ep)->consecutive_failures, 0u);
  EXPECT_EQ(retry_delay(ep, c, 1), 100u);
  breaker_record_success(ep, c);
  EXPECT_DOUBLE_EQ(entry(ep)->ewma_error_score, 0.375);
}

TEST_F(BreakerTest, EwmaMultipliers) {
  OtlpExporterConfig c;
  c.adaptive_retry = true;
  c.adaptive_retry_mode = AdaptiveRetryMode::Ewma;
  c.retry_backoff_max_ms = 0;
  const std::pair<double, uint64_t> cases[] = {{0.3, 3}, {0.5625, 6}, {1.0, 9}, {0.0, 1}};
  int i = 0;
  for (auto [score, m] : cases) {
    const std::string ep = "http://127.0.0.1:1/ewma" + std::to_string(i++);
    store.stored = OtlpCircuitBreakerState{0, 0, 0, false, score};
    EXPECT_EQ(retry_delay(ep, c, 1), 100 * m) << score;
  }
  // Linear: a loaded count of 3 stretches the second delay by 4, capped by M.
  c.adaptive_retry_mode = AdaptiveRetryMode::Linear;
  c.retry_backoff_max_ms = 2000;
  store.stored = OtlpCircuitBreakerState{3, 0, 0, false, 0.0};
  EXPECT_EQ(retry_delay("http://127.0.0.1:1/linear", c, 2), 800u);
}

TEST_F(BreakerTest, Delays) {
  OtlpExporterConfig c;
  const uint64_t expected[] = {100, 200, 400, 800, 1600, 2000, 2000};
  for (uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(retry_delay("d", c, n), expected[n - 1]);
  c.retry_backoff_ms = 1;
  c.retry_backoff_max_ms = 0;
  EXPECT_EQ(retry_delay("d", c, 40), uint64_t{1} << 31);
  c.retry_backoff_ms = uint64_t{1} << 40;
  EXPECT_EQ(retry_delay("d", c, 40), UINT64_MAX);
  c.retry_backoff_max_ms = uint64_t{1} << 41;
  EXPECT_EQ(retry_delay("d", c, 40), uint64_t{1} << 41);
  c.retry_backoff_ms = 0;
  c.retry_backoff_max_ms = 0;
  c.retry_jitter_ratio = 1.0;
  EXPECT_EQ(retry_delay("d", c, 3), 0u);  // no jitter on 0
  c.retry_backoff_ms = 1;
  c.retry_jitter_ratio = 0.5;
  EXPECT_EQ(retry_delay("d", c, 1), 1u);  // trunc(0.5) = 0: no jitter
  c.retry_backoff_ms = 1000;
  c.retry_jitter_ratio = 0.5;
  for (int i = 0; i < 50; ++i) {
    const uint64_t d = retry_delay("d", c, 1);
    EXPECT_GE(d, 1000u);
    EXPECT_LE(d, 1500u);
  }
}

TEST_F(BreakerTest, MergesOnlyRaiseAndNanYieldsTheOtherSide) {
  BreakerTable t;
  t["k"] = OtlpCircuitBreakerState{5, 10, 0, true, 0.5};
  breaker_merge_shared_state(t, "k", OtlpCircuitBreakerState{2, 20, 3, false, 0.25});
  EXPECT_EQ(t["k"], (OtlpCircuitBreakerState{5, 20, 3, true, 0.5}));
  breaker_merge_shared_state(t, "k", OtlpCircuitBreakerState{0, 0, 0, false, std::nan("")});
  EXPECT_EQ(t["k"].ewma_error_score, 0.5);
  t["n"].ewma_error_score = std::nan("");
  breaker_merge_shared_state(t, "n", OtlpCircuitBreakerState{0, 0, 0, false, 7.0});
  EXPECT_EQ(t["n"].ewma_error_score, 1.0);
  breaker_merge_shared_state(t, "absent", std::nullopt);
  EXPECT_FALSE(t.contains("absent"));
  breaker_merge_shared_state(t, "new", OtlpCircuitBreakerState{});
  EXPECT_TRUE(t.contains("new"));
}

TEST_F(BreakerTest, CountersSaturate) {
  const std::string ep = "http://127.0.0.1:1/saturate";
  auto c = breaker(UINT32_MAX, UINT64_MAX, UINT32_MAX);
  store.stored = OtlpCircuitBreakerState{UINT32_MAX - 1, 0, 0, false, 0.0};
  breaker_record_failure(ep, c);  // reaches the threshold: opens, until saturates
  EXPECT_EQ(entry(ep)->open_until_ms, UINT64_MAX);
  EXPECT_EQ(entry(ep)->half_open_remaining_probes, UINT32_MAX);
  const std::string ep2 = "http://127.0.0.1:1/saturate2";
  store.stored = OtlpCircuitBreakerState{UINT32_MAX, 0, 0, false, 0.0};
  c.circuit_breaker_failure_threshold = UINT32_MAX;
  breaker_record_failure(ep2, c);
  EXPECT_EQ(entry(ep2)->open_until_ms, UINT64_MAX);
}

TEST_F(BreakerTest, ScopeKeysShareAnEntryAndMessagesShowTheEndpoint) {
  auto c = breaker(1, 1000, 1);
  c.circuit_breaker_scope_key = "  shared-scope ";
  breaker_record_failure("http://a:1/x", c);
  auto r = breaker_admit("http://u:secret@b:2/y", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("Internal error: OTLP circuit breaker open for endpoint "
                                               "http://***@b:2/y until {}",
                                               g_now + 1000));
  EXPECT_TRUE(entry("shared-scope"));
}

}  // namespace
}  // namespace zentoq::metrics
