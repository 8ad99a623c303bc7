// The replication metric set as an OTLP ExportMetricsServiceRequest in the protobuf
// binary encoding (package opentelemetry.proto.collector.metrics.v1), encoded by hand:
// the module links no protobuf library, since a second registration of the same .proto
// in a host process that also loads another protobuf user aborts, and a library ABI
// would be tied to the module.
//
// Messages and the fields written, in field-number order (every tag fits one byte):
//   ExportMetricsServiceRequest  1 resource_metrics (one)
//   ResourceMetrics              1 resource, 2 scope_metrics (one); no schema_url
//   Resource                     1 attributes (three KeyValue)
//   ScopeMetrics                 1 scope, 2 metrics; no schema_url
//   InstrumentationScope         1 name, 2 version
//   Metric                       1 name, 2 description, 3 unit, 5 gauge | 7 sum
//   Gauge                        1 data_points (one)
//   Sum                          1 data_points (one), 2 aggregation_temporality = 2
//                                (cumulative), 3 is_monotonic = true
//   NumberDataPoint              3 time_unix_nano (fixed64; left out when 0),
//                                6 as_int (sfixed64; written also when 0: a oneof
//                                member), 7 attributes (the role on row 1 only);
//                                no start time, no exemplars, no flags
//   KeyValue                     1 key, 2 value
//   AnyValue                     1 string_value (a oneof member: written also when empty)
//
// Two passes: the sizes of every message, then the bytes, into a buffer allocated at
// exactly the encoded length. No length prefix and no compression: the transports add
// their own framing.
#pragma once

#include <cstdint>
#include <vector>

#include "metrics/snapshot.h"

namespace zentoq {
class Engine;
}

namespace zentoq::metrics {

// The encoded request for a snapshot (its replication block, path and collection time).
std::vector<uint8_t> build_replication_metrics_request(const DatabaseMetrics& snapshot);
// The same from a fresh snapshot of the engine (the caller holds the handle's read
// lock). Never fails.
std::vector<uint8_t> collect_replication_metrics_protobuf(const Engine& db);

}  // namespace zentoq::metrics
