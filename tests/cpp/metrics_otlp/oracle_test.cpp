// The hand-encoded OTLP request against protobuf classes generated from a test .proto
// with the published field numbers: the same message built with the generated classes
// serialises to exactly our bytes, and our bytes parse back to an equal message.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <limits>
#include <string>

#include "metrics/metric_set.h"
#include "metrics/otlp_proto.h"
#include "metrics_otlp/otlp_oracle.h"

namespace zentoq::metrics {
namespace {

namespace pb = oracle::pb;
using oracle::request;

DatabaseMetrics snapshot(ReplicationMetrics r, std::string path, int64_t collected_at) {
  DatabaseMetrics m;
  m.replication = std::move(r);
  m.path = std::move(path);
  m.collected_at = collected_at;
  return m;
}

ReplicationMetrics primary(int64_t v) {
  PrimaryReplicationMetrics p;
  p.epoch = v;
  p.head_log_index = v * 1000;
  p.retained_floor = 0;
  p.replica_count = 4;
  p.stale_epoch_replica_count = 2;
  p.max_replica_lag = -v;
  p.append_attempts = 3;
  p.append_failures = 0;
  p.append_successes = std::numeric_limits<int64_t>::max();
  return replication_metrics(p, std::nullopt);
}

ReplicationMetrics replica() {
  return replication_metrics(std::nullopt, ReplicaReplicationMetrics{3, -1, true, std::string()});
}

TEST(OtlpProtobufOracleTest, BytesEqualTheGeneratedSerialisation) {
  const DatabaseMetrics cases[] = {
      snapshot(ReplicationMetrics{}, "/tmp/db.zentoq", 1'700'000'000'000),
      snapshot(ReplicationMetrics{}, "", 0),  // an empty path is still a string value; no time
      snapshot(primary(1), "/q\"uo\\te/\xC3\xA9.zentoq", 1'700'000'000'123),
      snapshot(primary(300), std::string(200, 'p'), -5),                      // multi-byte lengths; a negative time
      snapshot(replica(), "/r.zentoq", std::numeric_limits<int64_t>::max()),  // saturated time
  };
  for (const DatabaseMetrics& m : cases) {
    SCOPED_TRACE(m.replication.role + " " + m.path);
    const std::vector<uint8_t> ours = build_replication_metrics_request(m);
    const pb::ExportMetricsServiceRequest expected = request(m);
    std::string theirs;
    ASSERT_TRUE(expected.SerializeToString(&theirs));
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs);

    pb::ExportMetricsServiceRequest parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, expected));
    // The path stays raw (no escaping) in the protobuf string.
    EXPECT_EQ(parsed.resource_metrics(0).resource().attributes(1).value().string_value(), m.path);
    for (const pb::Metric& metric : parsed.resource_metrics(0).scope_metrics(0).metrics()) {
      const pb::NumberDataPoint& p = metric.has_sum() ? metric.sum().data_points(0) : metric.gauge().data_points(0);
      EXPECT_EQ(p.value_case(), pb::NumberDataPoint::kAsInt) << metric.name();  // also when 0
      EXPECT_EQ(p.start_time_unix_nano(), 0u);
      EXPECT_EQ(p.flags(), 0u);
      EXPECT_EQ(p.time_unix_nano(), otlp_time_unix_nano(m.collected_at));
    }
  }
}

TEST(OtlpProtobufOracleTest, ZeroValuesAreWrittenAsInt) {
  // The disabled document's two values are 0: each point still carries its as_int field
  // (tag 0x31 and eight zero bytes).
  const std::vector<uint8_t> bytes = build_replication_metrics_request(snapshot(ReplicationMetrics{}, "p", 0));
  const std::string s(bytes.begin(), bytes.end());
  const std::string as_int_zero = std::string("\x31", 1) + std::string(8, '\0');
  size_t count = 0;
  for (size_t at = s.find(as_int_zero); at != std::string::npos; at = s.find(as_int_zero, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace zentoq::metrics
