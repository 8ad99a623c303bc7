// The text forms of the metrics and health records as Python shows them (__repr__):
// booleans as true/false, integers in decimal, rates in fixed point rounded to nearest
// with ties to even on the exact binary value (util/text_format.h), strings verbatim.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/health.h"
#include "metrics/snapshot.h"

namespace zentoq::metrics {

// Below 1024 (every negative count too) "{n} B"; below 2^20 "{:.1} KB"; below 2^30
// "{:.1} MB"; else "{:.2} GB". The count is converted to a double first and divided by
// the exact power of two.
std::string format_bytes_human(int64_t bytes);

std::string repr(const DatabaseMetrics& m);
std::string repr(const DataMetrics& m);
std::string repr(const CacheMetrics& m);
std::string repr(const CacheLayerMetrics& m);
std::string repr(const MvccMetrics& m);
std::string repr(const ReplicationMetrics& m);
std::string repr(const PrimaryReplicationMetrics& m);
std::string repr(const ReplicaReplicationMetrics& m);
std::string repr(const MemoryMetrics& m);
std::string repr(const HealthCheckResult& r);
std::string repr(const HealthCheckEntry& e);

}  // namespace zentoq::metrics
