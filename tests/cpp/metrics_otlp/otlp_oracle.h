// The replication request built with the classes generated from otlp_metrics.proto,
// from a metrics snapshot: the oracle the hand encoder is checked (and benchmarked)
// against.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metric_set.h"
#include "metrics/snapshot.h"
#include "otlp_metrics.pb.h"

namespace zentoq::metrics::oracle {

namespace pb = zentoq_test::otlp;

// Builds one resource entry holding one scope entry, then adds a metric with a single data point
// for each sample that present_metrics returns. The sample's definition decides the name, the
// description, sum or gauge, and whether the point carries a role. The scope version and the time
// conversion come from the metrics headers, not from copies kept here.
inline void set_attribute(pb::KeyValue* kv, std::string_view key, std::string_view value) {
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

inline pb::ExportMetricsServiceRequest request(const DatabaseMetrics& m) {
  pb::ExportMetricsServiceRequest req;
  pb::ResourceMetrics* rm = req.add_resource_metrics();
  // Repeated fields are serialised in the order they were added, so reordering these three
  // attributes would change the bytes.
  set_attribute(rm->mutable_resource()->add_attributes(), "service.name", "zentoq");
  set_attribute(rm->mutable_resource()->add_attributes(), "zentoq.database.path", m.path);
  set_attribute(rm->mutable_resource()->add_attributes(), "zentoq.metrics.scope", "replication");
  pb::ScopeMetrics* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("zentoq.metrics.replication");
  sm->mutable_scope()->set_version(std::string(kScopeVersion));
  const uint64_t t = otlp_time_unix_nano(m.collected_at);
  for (const MetricSample& s : present_metrics(m.replication)) {
    pb::Metric* metric = sm->add_metrics();
    metric->set_name(std::string(s.def->otlp_name));
    metric->set_description(std::string(s.def->description));
    metric->set_unit("1");
    pb::NumberDataPoint* p = nullptr;
    if (s.def->kind == MetricKind::Sum) {
      pb::Sum* sum = metric->mutable_sum();
      sum->set_aggregation_temporality(pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
      sum->set_is_monotonic(true);
      p = sum->add_data_points();
    } else {
      p = metric->mutable_gauge()->add_data_points();
    }
    p->set_time_unix_nano(t);
    // as_int belongs to a oneof, so setting it puts the field in the output even when the value is
    // 0.
    p->set_as_int(s.value);
    if (s.def->role_attribute) set_attribute(p->add_attributes(), "role", m.replication.role);
  }
  return req;
}

}  // namespace zentoq::metrics::oracle
