// Encoding the 11-metric primary OTLP request: the hand encoder (sizes, then bytes, from
// the snapshot) against the generated protobuf classes' SerializeToString of the same
// message, built beforehand (only the serialisation is timed on that side).
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/metric_set.h"
#include "metrics/otlp_proto.h"
#include "metrics_otlp/otlp_oracle.h"
#include "platform/system.h"

using namespace zentoq;
using namespace zentoq::metrics;
namespace pb = zentoq::metrics::oracle::pb;

namespace {

// The counters agree with one another: 123454 successes plus 2 failures give the 123456 attempts,
// and a lag of 456 puts the slowest replica at 123000, above the retained floor.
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

// Averages each round over its calls and keeps the lowest average, since interference from other
// work can only add time.
template <typename F>
double ns_per_call(F&& f, uint64_t& sink) {
  constexpr int kRounds = 7;
  constexpr int kCalls = 20000;
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const uint64_t start = platform::monotonic_ns();
    // Summing the results into the caller's sink, which main prints, keeps the calls from being
    // optimised away.
    for (int i = 0; i < kCalls; ++i) sink += f();
    best = std::min(best, static_cast<double>(platform::monotonic_ns() - start) / kCalls);
  }
  return best;
}

}  // namespace

int main() {
  const DatabaseMetrics snap = primary_snapshot();
  const pb::ExportMetricsServiceRequest msg = oracle::request(snap);
  std::string theirs;
  msg.SerializeToString(&theirs);
  const std::vector<uint8_t> ours = build_replication_metrics_request(snap);
  // Checked before any timing, because a ratio between encoders that write different bytes would
  // mean nothing.
  if (std::string(ours.begin(), ours.end()) != theirs) {
    fmt::print("the two encodings differ\n");
    return 1;
  }
  uint64_t sink = 0;
  const double own = ns_per_call([&] { return build_replication_metrics_request(snap).size(); }, sink);
  const double lib = ns_per_call(
      [&] {
        // A new string per call makes this side pay for its allocation, as the hand encoder does
        // for the vector it returns.
        std::string out;
        msg.SerializeToString(&out);
        return out.size();
      },
      sink);
  // The 7 and 20000 are typed out here, so they must change along with kRounds and kCalls.
  fmt::print("OTLP protobuf, 11-metric primary request ({} bytes), best of 7 x 20000 calls:\n", ours.size());
  fmt::print("  hand encoder from the snapshot:          {:8.0f} ns/call\n", own);
  fmt::print("  libprotobuf SerializeToString (built):   {:8.0f} ns/call\n", lib);
  // Above 1 the hand encoder is faster: 900 ns against 300 ns prints 3.00x.
  fmt::print("  ratio (libprotobuf / hand encoder):      {:8.2f}x   (sink {})\n", lib / own, sink % 10);
  return 0;
}
