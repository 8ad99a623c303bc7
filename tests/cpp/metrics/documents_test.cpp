// The metric set and its renderings from crafted snapshots: Prometheus text byte for
// byte, the label escaping, the OTLP time rule and the JSON document's escaping.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "metrics/metric_set.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_proto.h"
#include "metrics/prometheus.h"

namespace zentoq::metrics {
namespace {

// Builds replication snapshots by hand and compares what the metric set, the Prometheus renderer
// and the OTLP JSON builder make of them. primary_block and replica_block supply the two roles,
// and a default ReplicationMetrics stands for replication being off. The role decides which
// metrics are present, and the same rows then show up in the rendered text, so adding a metric
// changes the name lists, the line counts and possibly the full documents below.
ReplicationMetrics primary_block() {
  PrimaryReplicationMetrics p;
  p.epoch = 1;
  p.head_log_index = 3;
  p.retained_floor = 0;
  p.replica_count = 4;
  p.stale_epoch_replica_count = 2;
  p.max_replica_lag = 3;
  p.append_attempts = 3;
  p.append_failures = 0;
  p.append_successes = 3;
  return replication_metrics(p, std::nullopt);
}

// The fixed values are an applied epoch of 3, an applied log index of -1 and a needed reseed. Only
// the error varies: nullopt means no error, while an empty string still counts as one.
ReplicationMetrics replica_block(std::optional<std::string> last_error) {
  return replication_metrics(std::nullopt, ReplicaReplicationMetrics{3, -1, true, std::move(last_error)});
}

TEST(MetricSetTest, GroupsDecideThePresentRows) {
  struct Case {
    ReplicationMetrics r;
    std::vector<std::string_view> names;
  };
  // The order of the names matters as well as their presence. The two general rows always come
  // first; a primary adds nine and a replica four, giving 2, 11 and 6 rows.
  const Case cases[] = {
      {ReplicationMetrics{}, {"zentoq.replication.enabled", "zentoq.replication.auth.enabled"}},
      {primary_block(),
       {"zentoq.replication.enabled", "zentoq.replication.auth.enabled", "zentoq.replication.primary.epoch",
        "zentoq.replication.primary.head_log_index", "zentoq.replication.primary.retained_floor",
        "zentoq.replication.primary.replica_count", "zentoq.replication.primary.stale_epoch_replica_count",
        "zentoq.replication.primary.max_replica_lag", "zentoq.replication.primary.append_attempts",
        "zentoq.replication.primary.append_failures", "zentoq.replication.primary.append_successes"}},
      {replica_block(std::nullopt),
       {"zentoq.replication.enabled", "zentoq.replication.auth.enabled", "zentoq.replication.replica.applied_epoch",
        "zentoq.replication.replica.applied_log_index", "zentoq.replication.replica.needs_reseed",
        "zentoq.replication.replica.last_error_present"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (const MetricSample& s : present_metrics(c.r)) got.push_back(s.def->otlp_name);
    EXPECT_EQ(got, c.names);
  }
  // Goes over the whole set rather than one snapshot, so a new definition is checked too: the
  // _total suffix must appear on sums and on nothing else.
  for (const MetricDef& d : kReplicationMetricSet) {
    EXPECT_EQ(d.unit, "1");
    EXPECT_EQ(d.prometheus_name.ends_with("_total"), d.kind == MetricKind::Sum) << d.prometheus_name;
  }
}

TEST(PrometheusTest, WithoutReplication) {
  // Compared as a whole, so order, line ends and help texts are all fixed. The role label sits on
  // the enabled metric only; the auth metric is written without braces.
  EXPECT_EQ(render_prometheus(ReplicationMetrics{}),
            "# HELP zentoq_replication_enabled Whether replication is enabled for this database (1 enabled, 0 "
            "disabled).\n"
            "# TYPE zentoq_replication_enabled gauge\n"
            "zentoq_replication_enabled{role=\"disabled\"} 0\n"
            "# HELP zentoq_replication_auth_enabled Whether replication admin auth is enabled for this metrics "
            "exporter.\n"
            "# TYPE zentoq_replication_auth_enabled gauge\n"
            "zentoq_replication_auth_enabled 0\n");
}

TEST(PrometheusTest, PrimaryAndReplicaLines) {
  const std::string primary = render_prometheus(primary_block());
  // Each metric takes a HELP, a TYPE and a sample line, so 11 metrics give 33 lines. The replica's
  // 6 metrics give 18 in the same way.
  EXPECT_EQ(std::count(primary.begin(), primary.end(), '\n'), 33);
  for (const char* line : {
           "zentoq_replication_enabled{role=\"primary\"} 1\n",
           "# HELP zentoq_replication_primary_append_attempts_total Total replication append attempts on the primary "
           "commit path.\n",
           "# TYPE zentoq_replication_primary_append_attempts_total counter\n",
           "zentoq_replication_primary_append_attempts_total 3\n",
           "# TYPE zentoq_replication_primary_append_failures_total counter\n",
           "zentoq_replication_primary_append_failures_total 0\n",
           "zentoq_replication_primary_append_successes_total 3\n",
           "# TYPE zentoq_replication_primary_max_replica_lag gauge\n",
           "zentoq_replication_primary_replica_count 4\n",
       }) {
    EXPECT_NE(primary.find(line), std::string::npos) << line;
  }
  // std::string() fills the optional with an empty text, unlike the nullopt used at the end of
  // this test, so the presence metric must be 1 here and 0 there.
  const std::string replica = render_prometheus(replica_block(std::string()));
  EXPECT_EQ(std::count(replica.begin(), replica.end(), '\n'), 18);
  for (const char* line : {
           "zentoq_replication_enabled{role=\"replica\"} 1\n",
           "zentoq_replication_replica_applied_epoch 3\n",
           "zentoq_replication_replica_applied_log_index -1\n",
           "zentoq_replication_replica_needs_reseed 1\n",
           "zentoq_replication_replica_last_error_present 1\n",  // an empty text is present
           "zentoq_replication_auth_enabled 0\n",
       }) {
    EXPECT_NE(replica.find(line), std::string::npos) << line;
  }
  EXPECT_NE(render_prometheus(replica_block(std::nullopt)).find("zentoq_replication_replica_last_error_present 0\n"),
            std::string::npos);
}

TEST(PrometheusTest, LabelEscapingOrder) {
  struct Case {
    std::string in, out;
  };
  // In the combined case, a backslash, a quote and a newline become six characters: two
  // backslashes, a backslash and quote, a backslash and n. Carriage return and tab stay as they
  // are.
  const Case cases[] = {
      {"primary", "primary"},
      {"a\\b", "a\\\\b"},
      {"a\"b", "a\\\"b"},
      {"a\nb", "a\\nb"},
      // Backslashes first: the backslashes the later steps add are not doubled.
      {"\\\"\n", "\\\\\\\"\\n"},
      {"\r\t", "\r\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(prometheus_escape_label(c.in), c.out);
  ReplicationMetrics r;
  // Sets only the role text. The sample still reads 0, so the value does not follow from the
  // label, and the label is escaped inside a full rendering as well.
  r.role = "x\"\\\ny";
  EXPECT_NE(render_prometheus(r).find("zentoq_replication_enabled{role=\"x\\\"\\\\\\ny\"} 0\n"), std::string::npos);
  std::string line;
  // The smallest int64_t has no positive counterpart, so code that negates before printing would
  // fail here. With nullopt for the label no braces are written.
  prometheus_sample(line, "m", std::numeric_limits<int64_t>::min(), std::nullopt);
  EXPECT_EQ(line, "m -9223372036854775808\n");
}

TEST(OtlpTimeTest, MillisecondsToNanoseconds) {
  struct Case {
    int64_t ms;
    uint64_t ns;
  };
  // Negative times become 0, and products too large for uint64_t stop at its maximum.
  // 18'446'744'073'709 ms times 1,000,000 still fits below 18'446'744'073'709'551'615; one
  // millisecond more would pass it, so the result is clamped.
  const Case cases[] = {
      {1'700'000'000'000, 1'700'000'000'000'000'000u},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {18'446'744'073'709, 18'446'744'073'709'000'000u},
      {18'446'744'073'710, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(otlp_time_unix_nano(c.ms), c.ns) << c.ms;
}

TEST(OtlpJsonTest, DocumentWithoutReplication) {
  DatabaseMetrics m;
  // Mixes a quote, a backslash, a control byte and a two-byte UTF-8 character. The first three
  // must be escaped in the document, while the UTF-8 bytes are copied as they are.
  m.path = "/d/\"q\"\\b\x01/\xC3\xA9.zentoq";
  m.collected_at = 1'700'000'000'000;
  // The time is a quoted string, while asInt is a bare number. Nanosecond counts of this size
  // exceed 2^53, beyond which readers that hold numbers as doubles lose digits.
  const std::string point_time = "\"timeUnixNano\":\"1700000000000000000\"";
  // Object keys come in alphabetical order, so gauge stands before name and metrics before scope.
  // The version is taken from kScopeVersion, which lets it change without touching this text.
  const std::string expected =
      "{\"resourceMetrics\":[{\"resource\":{\"attributes\":["
      "{\"key\":\"service.name\",\"value\":{\"stringValue\":\"zentoq\"}},"
      "{\"key\":\"zentoq.database.path\",\"value\":{\"stringValue\":\"/d/\\\"q\\\"\\\\b\\u0001/\xC3\xA9.zentoq\"}},"
      "{\"key\":\"zentoq.metrics.scope\",\"value\":{\"stringValue\":\"replication\"}}]},"
      "\"scopeMetrics\":[{\"metrics\":["
      "{\"description\":\"Whether replication is enabled for this database (1 enabled, 0 disabled).\","
      "\"gauge\":{\"dataPoints\":[{\"asInt\":0,\"attributes\":[{\"key\":\"role\",\"value\":{\"stringValue\":"
      "\"disabled\"}}]," +
      point_time +
      "}]},\"name\":\"zentoq.replication.enabled\",\"unit\":\"1\"},"
      "{\"description\":\"Whether replication admin auth is enabled for this metrics exporter.\","
      "\"gauge\":{\"dataPoints\":[{\"asInt\":0,\"attributes\":[]," +
      point_time +
      "}]},\"name\":\"zentoq.replication.auth.enabled\",\"unit\":\"1\"}],"
      "\"scope\":{\"name\":\"zentoq.metrics.replication\",\"version\":\"" +
      std::string(kScopeVersion) + "\"}}]}]}";
  EXPECT_EQ(build_replication_metrics_otlp_json(m), expected);
}

TEST(OtlpJsonTest, SumsAndNegativeValues) {
  DatabaseMetrics m;
  m.replication = primary_block();
  // Reaches into the primary block directly, which works only because primary_block has filled it.
  // The negative count must be written unchanged.
  m.replication.primary->append_failures = -7;
  // A time before the epoch, which the document must show as "0" by the same clamping as
  // otlp_time_unix_nano.
  m.collected_at = -3;
  const std::string doc = build_replication_metrics_otlp_json(m);
  // A sum follows the same key order, so its body stands after name, where a gauge's would stand
  // before it.
  EXPECT_NE(doc.find("{\"description\":\"Total replication append failures on the primary commit path.\","
                     "\"name\":\"zentoq.replication.primary.append_failures\",\"sum\":{\"aggregationTemporality\":2,"
                     "\"dataPoints\":[{\"asInt\":-7,\"attributes\":[],\"timeUnixNano\":\"0\"}],\"isMonotonic\":true},"
                     "\"unit\":\"1\"}"),
            std::string::npos)
      << doc;
}

}  // namespace
}  // namespace zentoq::metrics
