// The breaker's table is process-wide and keeps a key's entry until its circuit closes,
// so a process that pushes under many scope keys holds many entries. Without a shared
// store (no state file, no state URL) a change goes nowhere but the table: its cost must
// not grow with the entries the table holds. Counted here by the allocations one change
// makes, through a replaced global operator new that counts only while asked to.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics_push/breaker.h"
#include "metrics_push/config.h"

namespace {
std::atomic<bool> g_breaker_cost_counting{false};
std::atomic<uint64_t> g_breaker_cost_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_breaker_cost_counting.load(std::memory_order_relaxed)) {
    g_breaker_cost_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zentoq::metrics {
namespace {

TEST(BreakerTableCostTest, AChangeWithoutSharedStateCopiesNoTable) {
  set_breaker_store_for_testing(nullptr);
  OtlpExporterConfig c;
  c.circuit_breaker_failure_threshold = 1;
  c.circuit_breaker_open_ms = 60'000;
  const std::string ep = "http://127.0.0.1:1/table-cost";
  // Failed once each, so every key's circuit is open and its entry stays.
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) {
    c.circuit_breaker_scope_key = fmt::format("table-cost-{}", i);
    breaker_record_failure(ep, c);
  }
  c.circuit_breaker_scope_key = "table-cost-last";
  g_breaker_cost_allocations = 0;
  g_breaker_cost_counting = true;
  breaker_record_failure(ep, c);
  breaker_record_success(ep, c);
  g_breaker_cost_counting = false;
  // A key, an entry and the error text's few blocks; a copy of the table is thousands.
  EXPECT_LT(g_breaker_cost_allocations.load(), 64u);
  EXPECT_EQ(breaker_table_copy().count("table-cost-0"), 1u);
}

}  // namespace
}  // namespace zentoq::metrics
