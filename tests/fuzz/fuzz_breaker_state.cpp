// Breaker state documents come from the network: the whole-table document and the
// per-key body on arbitrary bytes. Whatever is accepted writes back and reads again to
// the same states.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics_push/shared_state.h"

using namespace zentoq::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_per_key_body(text);
  auto doc = parse_breaker_document(text);
  if (!doc) return 0;
  BreakerTable table;
  for (const auto& [k, s] : *doc) {
    OtlpCircuitBreakerState c = s;
    if (!(c.ewma_error_score == c.ewma_error_score)) c.ewma_error_score = 0;  // NaN is never stored
    table[k] = c;
  }
  auto again = parse_breaker_document(serialize_breaker_states(table));
  if (!again || again->size() != table.size()) std::abort();
  for (const auto& [k, s] : *again) {
    if (!(table.at(k) == s)) std::abort();
  }
  return 0;
}
