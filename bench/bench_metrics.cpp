// Encoding the 11-metric primary OTLP request: the hand encoder (sizes, then bytes, from
// the snapshot) against the generated protobuf classes' SerializeToString of the same
// message, built beforehand (only the serialisation is timed on that side).
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/metric_set.h"
#include "metrics/otlp_proto.h"
#include "otlp_metrics.pb.h"
#include "platform/system.h"

using namespace zentoq;
using namespace zentoq::metrics;
namespace pb = zentoq_test::otlp;

namespace {

DatabaseMetrics primary_snapshot() {
  PrimaryReplicationMetrics p;
  p.epoch = 3;
  p.head_log_index = 123456;
  p.retained_floor = 120000;
  p.replica_count = 4;
  p.stale_epoch_replica_count = 1;
  p.max_replica_lag = 456;
  p.append_attempts = 123456;
  p.append_failures = 2;
  p.append_successes = 123454;
  DatabaseMetrics m;
  m.path = "/var/lib/app/graph.zentoq";
  m.collected_at = 1'700'000'000'000;
  m.replication = replication_metrics(p, std::nullopt);
  return m;
}

void set_attribute(pb::KeyValue* kv, std::string_view key, std::string_view value) {
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

pb::ExportMetricsServiceRequest message(const DatabaseMetrics& m) {
  pb::ExportMetricsServiceRequest req;
  pb::ResourceMetrics* rm = req.add_resource_metrics();
  set_attribute(rm->mutable_resource()->add_attributes(), "service.name", kServiceName);
  set_attribute(rm->mutable_resource()->add_attributes(), "zentoq.database.path", m.path);
  set_attribute(rm->mutable_resource()->add_attributes(), "zentoq.metrics.scope", kMetricsScope);
  pb::ScopeMetrics* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(std::string(kScopeName));
  sm->mutable_scope()->set_version(std::string(kScopeVersion));
  for (const MetricSample& s : present_metrics(m.replication)) {
    pb::Metric* metric = sm->add_metrics();
    metric->set_name(std::string(s.def->otlp_name));
    metric->set_description(std::string(s.def->description));
    metric->set_unit("1");
    pb::NumberDataPoint* p = nullptr;
    if (s.def->kind == MetricKind::Sum) {
      metric->mutable_sum()->set_aggregation_temporality(pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
      metric->mutable_sum()->set_is_monotonic(true);
      p = metric->mutable_sum()->add_data_points();
    } else {
      p = metric->mutable_gauge()->add_data_points();
    }
    p->set_time_unix_nano(otlp_time_unix_nano(m.collected_at));
    p->set_as_int(s.value);
    if (s.def->role_attribute) set_attribute(p->add_attributes(), "role", m.replication.role);
  }
  return req;
}

template <typename F>
double ns_per_call(F&& f, uint64_t& sink) {
  constexpr int kRounds = 7;
  constexpr int kCalls = 20000;
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const uint64_t start = platform::monotonic_ns();
    for (int i = 0; i < kCalls; ++i) sink += f();
    best = std::min(best, static_cast<double>(platform::monotonic_ns() - start) / kCalls);
  }
  return best;
}

}  // namespace

int main() {
  const DatabaseMetrics snap = primary_snapshot();
  const pb::ExportMetricsServiceRequest msg = message(snap);
  std::string theirs;
  msg.SerializeToString(&theirs);
  const std::vector<uint8_t> ours = build_replication_metrics_request(snap);
  if (std::string(ours.begin(), ours.end()) != theirs) {
    fmt::print("the two encodings differ\n");
    return 1;
  }
  uint64_t sink = 0;
  const double own = ns_per_call([&] { return build_replication_metrics_request(snap).size(); }, sink);
  const double lib = ns_per_call(
      [&] {
        std::string out;
        msg.SerializeToString(&out);
        return out.size();
      },
      sink);
  fmt::print("OTLP protobuf, 11-metric primary request ({} bytes), best of 7 x 20000 calls:\n", ours.size());
  fmt::print("  hand encoder from the snapshot:          {:8.0f} ns/call\n", own);
  fmt::print("  libprotobuf SerializeToString (built):   {:8.0f} ns/call\n", lib);
  fmt::print("  ratio (libprotobuf / hand encoder):      {:8.2f}x   (sink {})\n", lib / own, sink % 10);
  return 0;
}
