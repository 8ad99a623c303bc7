// The circuit breaker of the metrics pushes and the retry delay.
//
// One process-wide table maps a breaker key to its state. Every operation follows the
// same frame: load the key's shared state (file or URL, no lock held), lock the table,
// merge the loaded state (merging only raises values), update, copy the table when the
// change is to be shared, unlock, persist the copy (no lock held). The table's mutex is
// never held across I/O and never nested with the etag table's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "metrics_push/config.h"

namespace zentoq::metrics {

struct OtlpCircuitBreakerState {
  uint32_t consecutive_failures = 0;
  uint64_t open_until_ms = 0;
  uint32_t half_open_remaining_probes = 0;
  bool half_open_in_flight = false;
  double ewma_error_score = 0.0;
  bool operator==(const OtlpCircuitBreakerState&) const = default;
};

using BreakerTable = std::unordered_map<std::string, OtlpCircuitBreakerState>;

// Where shared state is loaded from and persisted to. The real store is the file or URL
// of the config (shared_state.h); tests put a fake in its place.
class BreakerStore {
 public:
  virtual ~BreakerStore() = default;
  virtual std::optional<OtlpCircuitBreakerState> load(std::string_view key, const OtlpExporterConfig& config) = 0;
  virtual void persist(const OtlpExporterConfig& config, std::string_view key, const BreakerTable& table) = 0;
};

// How a push was admitted. A probe that ends without a recorded success or failure must
// be given back with breaker_release_probe.
struct Admission {
  bool probe = false;
};

// Gives back the probe of a push admitted as one when the push ends by an exception (no
// memory) before an outcome is recorded, as an error return gives it back: otherwise it
// would stay in flight and refuse every later push of its key. (A release that itself
// finds no memory is left undone.)
class ProbeReturn {
 public:
  ProbeReturn(std::string_view endpoint, const OtlpExporterConfig& config, const Admission& admission);
  ~ProbeReturn();
  ProbeReturn(const ProbeReturn&) = delete;
  ProbeReturn& operator=(const ProbeReturn&) = delete;

 private:
  std::string_view endpoint_;
  const OtlpExporterConfig& config_;
  bool probe_;
  int exceptions_;
};

// `endpoint` is the trimmed endpoint; messages show it with its userinfo redacted.
Result<Admission> breaker_admit(std::string_view endpoint, const OtlpExporterConfig& config);
void breaker_record_failure(std::string_view endpoint, const OtlpExporterConfig& config);
void breaker_record_success(std::string_view endpoint, const OtlpExporterConfig& config);
// Gives back the probe of a push admitted as one that ended in set-up: the in-flight
// mark is cleared and the probe returned, so the next push is admitted as the probe.
void breaker_release_probe(std::string_view endpoint, const OtlpExporterConfig& config);
// The delay in milliseconds after failed attempt n (1 = the first).
uint64_t retry_delay(std::string_view endpoint, const OtlpExporterConfig& config, uint32_t attempt);

// Merges a loaded state into `table` (used under the table's lock).
void breaker_merge_shared_state(BreakerTable& table, const std::string& key,
                                const std::optional<OtlpCircuitBreakerState>& loaded);

// A copy of the whole table.
BreakerTable breaker_table_copy();

// Wall-clock milliseconds since the Unix epoch, 0 before it.
uint64_t breaker_now_ms();

// Test hooks: a clock and a store in place of the real ones (nullptr restores them).
void set_breaker_clock_for_testing(uint64_t (*clock)());
void set_breaker_store_for_testing(BreakerStore* store);

}  // namespace zentoq::metrics
