// The breaker's shared state: a JSON file holding the whole table, or an HTTP endpoint
// spoken to with GET and PUT (whole document) or GET and PATCH (per key, batched or
// merged), optionally conditional through etags and carrying a lease id.
//
// State documents come from the network: they are read with the strict pull reader,
// typed, bounded at 10 MiB. Every error here is swallowed: load yields nothing, persist
// does nothing, and the breaker goes on with its local table. No request that would
// carry a lease id or breaker key that is not a valid header value is ever sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics_push/breaker.h"
#include "util/json/reader.h"

namespace zentoq::metrics {

// The whole-table document: keys in table order, states in declaration order.
std::string serialize_breaker_states(const BreakerTable& table);
// One state in declaration order ({"consecutive_failures":..,...}).
void append_state_declaration_order(std::string& out, const OtlpCircuitBreakerState& s);

// A state in either shape (object, or array of at most five elements) under the cursor.
json::Result<OtlpCircuitBreakerState> read_breaker_state(json::Reader& r);
// A whole-table document; a repeated key keeps the later state. Nothing on any error.
std::optional<std::vector<std::pair<std::string, OtlpCircuitBreakerState>>> parse_breaker_document(
    std::string_view text);
// The body of a per-key GET: one state, or an object whose "state" member is one.
std::optional<OtlpCircuitBreakerState> parse_per_key_body(std::string_view text);

// PATCH bodies (keys sorted, compact).
std::string patch_body_per_key(std::string_view key, const BreakerTable& table);
std::string patch_body_batch(std::string_view key, const BreakerTable& table, uint32_t max_keys);
std::string patch_body_merge(std::string_view key, const BreakerTable& table, uint32_t max_keys);

// The shared store of a config; both never fail.
std::optional<OtlpCircuitBreakerState> breaker_load_shared_state(std::string_view key,
                                                                 const OtlpExporterConfig& config);
void persist_breaker_state(const OtlpExporterConfig& config, std::string_view key, const BreakerTable& table);

// The etag table.
std::string breaker_doc_key(std::string_view state_url);
void remember_breaker_etag(const std::string& request_key, std::string etag);
std::optional<std::string> breaker_etag(const std::string& request_key);

}  // namespace zentoq::metrics
