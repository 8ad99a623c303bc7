/*
 * Hand-encodes a metrics snapshot as protobuf wire bytes in two passes. Since a length prefix
 * precedes its content, plan_request first works out the size of each nested message from the
 * innermost outwards and keeps the results in a RequestPlan. build_replication_metrics_request
 * then allocates the buffer and walks the plan from the outside in, with Out advancing one write
 * position. Each size formula must match its writer byte for byte, so a field added to one pass
 * must be added to the other.
 */
#include "metrics/otlp_proto.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/panic.h"
#include "metrics/metric_set.h"
#include "util/debug_checks.h"

namespace zentoq::metrics {
namespace {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

// A one-byte tag holds field numbers up to 15 only; a larger one would be cut off by the cast.
// Field 7 with kLen gives 7 * 8 + 2 = 58.
constexpr uint8_t tag(uint32_t field, WireType type) { return static_cast<uint8_t>((field << 3) | type); }

// Each byte carries seven bits, so 127 takes one byte, 300 takes two, and zero still takes one.
constexpr uint64_t varint_size(uint64_t v) {
  uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field holding `len` bytes.
constexpr uint64_t len_field_size(uint64_t len) { return 1 + varint_size(len) + len; }
// A string field: proto3 leaves an empty singular string out; a oneof member is
// written whatever its value.
constexpr uint64_t string_field_size(std::string_view s, bool always = false) {
  return s.empty() && !always ? 0 : len_field_size(s.size());
}

// An empty value still costs two bytes, the tag and a zero length, because the oneof member is
// written regardless.
uint64_t any_value_size(std::string_view value) { return string_field_size(value, true); }
uint64_t key_value_size(std::string_view key, std::string_view value) {
  return string_field_size(key) + len_field_size(any_value_size(value));
}

// Pass 1 of one metric.
struct MetricPlan {
  const MetricDef* def = nullptr;
  int64_t value = 0;
  // A view into the snapshot's role string, set only for a metric whose definition asks for the
  // attribute.
  std::optional<std::string_view> role;
  uint64_t role_size = 0;   // the role KeyValue
  uint64_t point_size = 0;  // NumberDataPoint
  uint64_t data_size = 0;   // Gauge or Sum
  uint64_t size = 0;        // Metric
};

struct RequestPlan {
  uint64_t time = 0;
  // Key and value pairs. The path is a view into the snapshot, which must therefore outlive the
  // plan.
  std::string_view attributes[3][2];
  uint64_t attribute_sizes[3] = {};
  uint64_t resource_size = 0;
  uint64_t scope_size = 0;
  MetricPlan metrics[kReplicationMetricCount];
  size_t metric_count = 0;
  uint64_t scope_metrics_size = 0;
  uint64_t resource_metrics_size = 0;
  uint64_t request_size = 0;
};

// Needs def, value and role filled in first, as the sizes build on each other. With a nonzero time
// and the role "primary", the role pair takes 6 + 11 = 17 bytes, the point 9 + 9 + 19 = 37, and a
// gauge's data 39.
void plan_metric(MetricPlan& m, uint64_t time) {
  if (m.role) m.role_size = key_value_size("role", *m.role);
  m.point_size = (time != 0 ? 1 + 8 : 0) + 1 + 8 + (m.role ? len_field_size(m.role_size) : 0);
  m.data_size = len_field_size(m.point_size);
  // Two more fields, each a one-byte tag and a one-byte varint.
  if (m.def->kind == MetricKind::Sum) m.data_size += 2 + 2;  // temporality 2, is_monotonic 1
  m.size = string_field_size(m.def->otlp_name) + string_field_size(m.def->description) +
           string_field_size(m.def->unit) + len_field_size(m.data_size);
}

RequestPlan plan_request(const DatabaseMetrics& snapshot) {
  RequestPlan p;
  p.time = otlp_time_unix_nano(snapshot.collected_at);
  const std::string_view attrs[3][2] = {
      {"service.name", kServiceName}, {"zentoq.database.path", snapshot.path}, {"zentoq.metrics.scope", kMetricsScope}};
  for (int i = 0; i < 3; ++i) {
    p.attributes[i][0] = attrs[i][0];
    p.attributes[i][1] = attrs[i][1];
    p.attribute_sizes[i] = key_value_size(attrs[i][0], attrs[i][1]);
    p.resource_size += len_field_size(p.attribute_sizes[i]);
  }
  p.scope_size = string_field_size(kScopeName) + string_field_size(kScopeVersion);
  p.scope_metrics_size = len_field_size(p.scope_size);
  const ReplicationMetrics& r = snapshot.replication;
  // The plan array has kReplicationMetricCount slots, so present_metrics must give no more samples
  // than that.
  for (const MetricSample& s : present_metrics(r)) {
    MetricPlan& m = p.metrics[p.metric_count++];
    m.def = s.def;
    m.value = s.value;
    if (s.def->role_attribute) m.role = r.role;
    plan_metric(m, p.time);
    // The metrics are repeated fields of ScopeMetrics, so each adds its own tag and length to the
    // total begun with the scope.
    p.scope_metrics_size += len_field_size(m.size);
  }
  p.resource_metrics_size = len_field_size(p.resource_size) + len_field_size(p.scope_metrics_size);
  p.request_size = len_field_size(p.resource_metrics_size);
  return p;
}

// Pass 2: writes into a buffer sized by pass 1.
class Out {
 public:
  explicit Out(uint8_t* p) : p_(p) {}
  uint8_t* position() const { return p_; }

  void byte(uint8_t b) { *p_++ = b; }
  // Lowest seven bits first, with the high bit set on all but the last byte: 300 becomes AC 02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  // Shifting writes the low byte first whatever the host's byte order, as protobuf's fixed64
  // requires.
  void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void len_header(uint32_t field, uint64_t len) {
    byte(tag(field, kLen));
    varint(len);
  }
  // The skip rule and the `always` flag must mirror string_field_size, or the planned lengths no
  // longer fit.
  void string(uint32_t field, std::string_view s, bool always = false) {
    if (s.empty() && !always) return;
    len_header(field, s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  uint8_t* p_;
};

// KeyValue{key, AnyValue{string_value}} as the body of a field whose header is written.
void otlp_string_attribute(Out& o, std::string_view key, std::string_view value) {
  o.string(1, key);
  o.len_header(2, any_value_size(value));
  o.string(1, value, true);
}

void number_data_point(Out& o, const MetricPlan& m, uint64_t time) {
  o.len_header(1, m.point_size);
  if (time != 0) {
    o.byte(tag(3, kFixed64));
    o.fixed64(time);
  }
  o.byte(tag(6, kFixed64));
  // The cast keeps the two's complement bits that sfixed64 expects, so -1 becomes eight FF bytes.
  o.fixed64(static_cast<uint64_t>(m.value));
  if (m.role) {
    o.len_header(7, m.role_size);
    otlp_string_attribute(o, "role", *m.role);
  }
}

// The length written here also covers the gauge or sum field, which the caller must write straight
// after.
void metric_head(Out& o, const MetricPlan& m) {
  o.len_header(2, m.size);
  o.string(1, m.def->otlp_name);
  o.string(2, m.def->description);
  o.string(3, m.def->unit);
}

void otlp_gauge_metric(Out& o, const MetricPlan& m, uint64_t time) {
  metric_head(o, m);
  o.len_header(5, m.data_size);
  number_data_point(o, m, time);
}

// The two trailing fields belong to Sum, not to the point: they lie within data_size but outside
// point_size.
void otlp_sum_metric(Out& o, const MetricPlan& m, uint64_t time) {
  metric_head(o, m);
  o.len_header(7, m.data_size);
  number_data_point(o, m, time);
  o.byte(tag(2, kVarint));
  o.byte(2);  // AGGREGATION_TEMPORALITY_CUMULATIVE
  o.byte(tag(3, kVarint));
  o.byte(1);  // is_monotonic
}

}  // namespace

std::vector<uint8_t> build_replication_metrics_request(const DatabaseMetrics& snapshot) {
  const RequestPlan p = plan_request(snapshot);
  std::vector<uint8_t> bytes(p.request_size);
  Out o(bytes.data());
  // The request itself gets no tag or length, being the top-level message; its first bytes are the
  // header of its one resource_metrics field.
  o.len_header(1, p.resource_metrics_size);
  o.len_header(1, p.resource_size);
  for (int i = 0; i < 3; ++i) {
    o.len_header(1, p.attribute_sizes[i]);
    otlp_string_attribute(o, p.attributes[i][0], p.attributes[i][1]);
  }
  o.len_header(2, p.scope_metrics_size);
  o.len_header(1, p.scope_size);
  o.string(1, kScopeName);
  o.string(2, kScopeVersion);
  for (size_t i = 0; i < p.metric_count; ++i) {
    const MetricPlan& m = p.metrics[i];
    if (m.def->kind == MetricKind::Sum) {
      otlp_sum_metric(o, m, p.time);
    } else {
      otlp_gauge_metric(o, m, p.time);
    }
  }
  // The two passes must agree to the byte (a disagreement would have written past the
  // buffer: caught here in debug builds, and by the tests' oracle comparison).
  if (kDebugChecks && o.position() != bytes.data() + bytes.size()) panic("OTLP request size mismatch");
  return bytes;
}

// The temporary snapshot lives until the encoder returns, which keeps the plan's views valid; the
// returned bytes own their storage.
std::vector<uint8_t> collect_replication_metrics_protobuf(const Engine& db) {
  return build_replication_metrics_request(collect_database_metrics(db));
}

}  // namespace zentoq::metrics
