/*
 * Decides whether a metrics push may go out and how long to wait before the next attempt, from
 * state kept per key in one process-wide table. breaker_admit lets a push through, refuses it, or
 * admits it as a probe; the outcome comes back through breaker_record_success,
 * breaker_record_failure or breaker_release_probe. Enough failures open a key, the passing of its
 * open time makes it half-open, and a success for each probe closes it again. retry_delay reads
 * the same entries to stretch the backoff.
 */
#include "metrics_push/breaker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <random>

#include <fmt/format.h>

#include "metrics_push/shared_state.h"
#include "platform/system.h"
#include "util/saturating.h"

namespace zentoq::metrics {
namespace {

// Decay only multiplies, so a score nears zero without a clear end; at or below this value it
// counts as none. From 1.0 with alpha 0.5 that takes 52 successes.
constexpr double kEpsilon = 2.220446049250313e-16;

std::mutex g_table_mutex;
// Callers hold g_table_mutex for as long as they use the reference. The table is never deleted, so
// a thread still pushing while the process exits does not meet a destroyed map.
BreakerTable& table() {
  static auto* t = new BreakerTable();
  return *t;
}

std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<BreakerStore*> g_store{nullptr};

uint64_t now_ms() {
  auto clock = g_clock.load();
  return clock ? clock() : breaker_now_ms();
}

std::optional<OtlpCircuitBreakerState> load(std::string_view key, const OtlpExporterConfig& config) {
  if (BreakerStore* s = g_store.load()) return s->load(key, config);
  return breaker_load_shared_state(key, config);
}

// Whether a change goes anywhere: to the test's store, or to the config's file or URL.
// Without a store the table is not copied, so that a push costs the same however many
// keys the process-wide table holds.
bool shared(const OtlpExporterConfig& config) {
  return g_store.load() != nullptr || config.circuit_breaker_state_path || config.circuit_breaker_state_url;
}

void persist(const OtlpExporterConfig& config, std::string_view key, const BreakerTable& copy) {
  if (BreakerStore* s = g_store.load()) {
    s->persist(config, key, copy);
    return;
  }
  persist_breaker_state(config, key, copy);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<uint8_t, 8> seed{};
    platform::random_bytes(seed);
    uint64_t s = 0;
    for (uint8_t b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  return rng;
}

// With now 1000 and an open time of 30000, pushes are refused until 31000 and admitted from 31000
// on. At least one probe is set, because an entry with no open time and no probes counts as
// closed.
void open_circuit(OtlpCircuitBreakerState& s, const OtlpExporterConfig& c, uint64_t now) {
  s.open_until_ms = saturating_add(now, c.circuit_breaker_open_ms);
  s.consecutive_failures = 0;
  s.half_open_remaining_probes = std::max<uint32_t>(c.circuit_breaker_half_open_probes, 1);
  s.half_open_in_flight = false;
}

}  // namespace

uint64_t breaker_now_ms() { return platform::unix_time_ms(); }

void set_breaker_clock_for_testing(uint64_t (*clock)()) { g_clock.store(clock); }
void set_breaker_store_for_testing(BreakerStore* store) { g_store.store(store); }

// half_open_in_flight is not taken from the loaded state, so the mark speaks only for probes
// started in this process.
void breaker_merge_shared_state(BreakerTable& t, const std::string& key,
                                const std::optional<OtlpCircuitBreakerState>& loaded) {
  if (!loaded) return;
  OtlpCircuitBreakerState& s = t[key];
  s.open_until_ms = std::max(s.open_until_ms, loaded->open_until_ms);
  s.consecutive_failures = std::max(s.consecutive_failures, loaded->consecutive_failures);
  s.half_open_remaining_probes = std::max(s.half_open_remaining_probes, loaded->half_open_remaining_probes);
  const double local = s.ewma_error_score;
  const double other = loaded->ewma_error_score;
  // std::max with a NaN depends on the argument order, so a NaN on one side yields to the other
  // side.
  double merged = std::isnan(local) ? other : std::isnan(other) ? local : std::max(local, other);
  if (std::isnan(merged)) merged = 0.0;
  s.ewma_error_score = clamp01(merged);
}

BreakerTable breaker_table_copy() {
  std::lock_guard lock(g_table_mutex);
  return table();
}

Result<Admission> breaker_admit(std::string_view endpoint, const OtlpExporterConfig& c) {
  if (c.circuit_breaker_failure_threshold == 0) return Admission{};
  const std::string key = breaker_key(endpoint, c);
  const uint64_t now = now_ms();
  const auto loaded = load(key, c);
  std::optional<BreakerTable> copy;
  std::optional<DbError> refusal;
  {
    std::lock_guard lock(g_table_mutex);
    BreakerTable& t = table();
    breaker_merge_shared_state(t, key, loaded);
    auto it = t.find(key);
    if (it == t.end()) return Admission{};
    OtlpCircuitBreakerState& s = it->second;
    if (now < s.open_until_ms) {
      return fail(DbError::internal(fmt::format("OTLP circuit breaker open for endpoint {} until {}",
                                                redact_userinfo(endpoint), s.open_until_ms)));
    }
    if (s.open_until_ms != 0) {
      s.open_until_ms = 0;
      // A merged state can carry an open time but no probes; without this it would pass as closed
      // below and skip the probing.
      if (s.half_open_remaining_probes == 0 && !s.half_open_in_flight) {
        s.half_open_remaining_probes = std::max<uint32_t>(c.circuit_breaker_half_open_probes, 1);
      }
    }
    if (s.half_open_in_flight) {
      return fail(DbError::internal(fmt::format(
          "OTLP circuit breaker half-open probe already in flight for endpoint {}", redact_userinfo(endpoint))));
    }
    if (s.half_open_remaining_probes == 0) return Admission{};
    // With 3 probes the first push leaves 2 and sets the mark; further pushes are refused until
    // its outcome clears the mark, and the third success closes the key.
    s.half_open_remaining_probes -= 1;
    s.half_open_in_flight = true;
    if (!shared(c)) return Admission{true};
    try {
      copy = t;
    } catch (const std::bad_alloc&) {
      // Undone under the same lock, so no other push sees a probe that never started.
      s.half_open_remaining_probes += 1;
      s.half_open_in_flight = false;
      throw;
    }
  }
  // Until the push holds the admission, a throw (no memory) gives the probe back here.
  try {
    persist(c, key, *copy);
  } catch (const std::bad_alloc&) {
    try {
      breaker_release_probe(endpoint, c);
    } catch (const std::bad_alloc&) {
    }
    throw;
  }
  return Admission{true};
}

// The common frame of failure and success: load (no lock), merge and update the key's
// entry under the lock, copy the table, persist the copy (no lock).
template <typename Update>
void update_and_persist(std::string_view endpoint, const OtlpExporterConfig& c, Update&& update) {
  const std::string key = breaker_key(endpoint, c);
  const uint64_t now = now_ms();
  const auto loaded = load(key, c);
  const bool share = shared(c);
  BreakerTable copy;
  {
    std::lock_guard lock(g_table_mutex);
    BreakerTable& t = table();
    // Merging comes first: done after the update, it would raise the zeros a success has just
    // written back to the loaded values.
    breaker_merge_shared_state(t, key, loaded);
    // The erase precedes the copy, so a closed key is absent from what is persisted.
    if (update(t[key], now)) t.erase(key);
    if (share) copy = t;
  }
  if (share) persist(c, key, copy);
}

void breaker_record_failure(std::string_view endpoint, const OtlpExporterConfig& c) {
  const bool breaker_on = c.circuit_breaker_failure_threshold > 0 && c.circuit_breaker_open_ms > 0;
  if (!breaker_on && !c.adaptive_retry) return;
  update_and_persist(endpoint, c, [&](OtlpCircuitBreakerState& s, uint64_t now) {
    const double a = clamp01(c.adaptive_retry_ewma_alpha);
    // A failure weighs in as 1: with alpha 0.5 the score goes from 0 to 0.5, then 0.75.
    s.ewma_error_score = clamp01(a + (1.0 - a) * s.ewma_error_score);
    if (breaker_on) {
      // One failure while half-open opens the circuit again, whatever the threshold. open_circuit
      // leaves probes behind, so a late failure of a push admitted earlier also lands here and
      // moves the open time on.
      if (s.half_open_in_flight || s.half_open_remaining_probes > 0) {
        open_circuit(s, c, now);
      } else {
        if (s.consecutive_failures < UINT32_MAX) s.consecutive_failures += 1;
        if (s.consecutive_failures >= c.circuit_breaker_failure_threshold) open_circuit(s, c, now);
      }
    }
    return false;
  });
}

void breaker_record_success(std::string_view endpoint, const OtlpExporterConfig& c) {
  if (c.circuit_breaker_failure_threshold == 0 && !c.adaptive_retry) return;
  update_and_persist(endpoint, c, [&](OtlpCircuitBreakerState& s, uint64_t) {
    const double a = clamp01(c.adaptive_retry_ewma_alpha);
    // A success weighs in as 0, so 0.75 becomes 0.375 with alpha 0.5. The remaining probes are
    // left alone: each must still succeed.
    s.ewma_error_score = clamp01((1.0 - a) * s.ewma_error_score);
    s.consecutive_failures = 0;
    s.open_until_ms = 0;
    s.half_open_in_flight = false;
    // Removed once closed with no probe to go (and, with adaptive retry, no score left).
    return s.half_open_remaining_probes == 0 && (!c.adaptive_retry || s.ewma_error_score <= kEpsilon);
  });
}

void breaker_release_probe(std::string_view endpoint, const OtlpExporterConfig& c) {
  const std::string key = breaker_key(endpoint, c);
  BreakerTable copy;
  {
    std::lock_guard lock(g_table_mutex);
    BreakerTable& t = table();
    auto it = t.find(key);
    // Without the mark nothing is returned, so a second release cannot add a probe.
    if (it == t.end() || !it->second.half_open_in_flight) return;
    it->second.half_open_in_flight = false;
    if (it->second.half_open_remaining_probes < UINT32_MAX) it->second.half_open_remaining_probes += 1;
    if (!shared(c)) return;
    copy = t;
  }
  persist(c, key, copy);
}

// The endpoint is held as a view and the config by reference, so both must outlive the guard.
// Counting exceptions now lets a guard built during unwinding tell a new exception from the one
// already under way.
ProbeReturn::ProbeReturn(std::string_view endpoint, const OtlpExporterConfig& config, const Admission& admission)
    : endpoint_(endpoint), config_(config), probe_(admission.probe), exceptions_(std::uncaught_exceptions()) {}

ProbeReturn::~ProbeReturn() {
  if (!probe_ || std::uncaught_exceptions() <= exceptions_) return;
  try {
    breaker_release_probe(endpoint_, config_);
  } catch (...) {
    // A destructor run by an exception must not throw another.
  }
}

// Backoff 100, maximum 1000, attempt 3: 100 * 4 = 400, times a multiplier of 3 is 1200, capped to
// 1000. Jitter comes after the cap, so a ratio of 0.1 gives 1000 to 1100.
uint64_t retry_delay(std::string_view endpoint, const OtlpExporterConfig& c, uint32_t attempt) {
  uint64_t m = 1;
  if (c.adaptive_retry) {
    const std::string key = breaker_key(endpoint, c);
    const auto loaded = load(key, c);
    std::lock_guard lock(g_table_mutex);
    BreakerTable& t = table();
    breaker_merge_shared_state(t, key, loaded);
    auto it = t.find(key);
    if (it != t.end()) {
      if (c.adaptive_retry_mode == AdaptiveRetryMode::Ewma) {
        double score = it->second.ewma_error_score;
        score = std::isnan(score) ? 0.0 : clamp01(score);
        // A score of 0.5 gives 5; the range is 1 to 9, as in the linear mode.
        m = 1 + static_cast<uint64_t>(std::round(8.0 * score));
      } else {
        // open_circuit zeroes the failure count, so this multiplier falls back to 1 when the
        // circuit opens.
        m = 1 + std::min<uint64_t>(it->second.consecutive_failures, 8);
      }
    }
  }
  const uint64_t B = c.retry_backoff_ms;
  const uint64_t M = c.retry_backoff_max_ms;
  uint64_t b = B;
  if (attempt >= 2 && B != 0) {
    const uint32_t exp = std::min<uint32_t>(attempt - 1, 31);
    b = saturating_mul(B, uint64_t{1} << exp);
    if (M != 0) b = std::min(b, M);
  }
  uint64_t d = b;
  if (m != 1) {
    d = saturating_mul(b, m);
    if (M != 0) d = std::min(d, M);
  }
  if (c.retry_jitter_ratio > 0 && d > 0) {
    const double jf = c.retry_jitter_ratio * static_cast<double>(d);
    // Converting a double of 2^64 or more to uint64_t is undefined, hence the test before the
    // cast.
    const uint64_t j_max = jf >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(jf);
    if (j_max > 0) {
      std::uniform_int_distribution<uint64_t> dist(0, j_max);
      d = saturating_add(d, dist(thread_rng()));
    }
  }
  return d;
}

}  // namespace zentoq::metrics
