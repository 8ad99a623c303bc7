// Large-transaction append throughput of the replication log: 1 MiB and 16 MiB batches
// appended by a primary in the full and the relaxed sync mode, against the machine's
// sequential write rate (the ceiling: each batch is written once and checksummed in the
// full mode, never copied).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "machine.h"
#include "platform/system.h"
#include "replication/primary.h"

using namespace zentoq;
using namespace zentoq::replication;

namespace {

double append_rate(const std::string& dir, LogSync sync, size_t batch_bytes, uint64_t total_bytes) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  PrimaryOptions o;
  o.sync = sync;
  auto p = PrimaryReplication::open(dir + "/db", o);
  if (!p) {
    fmt::print("open failed: {}\n", p.error().to_string());
    return 0;
  }
  const size_t n = static_cast<size_t>(total_bytes / batch_bytes);
  std::vector<std::vector<uint8_t>> batches(n, std::vector<uint8_t>(batch_bytes, 0x5A));
  const uint64_t start = platform::monotonic_ns();
  for (size_t i = 0; i < n; ++i) {
    if (!(*p)->append_commit(i + 1, std::move(batches[i]))) return 0;
  }
  // The relaxed modes leave frames queued: count writing them out (no device flush,
  // as the mode promises none).
  if (!(*p)->flush_segment()) return 0;
  const double secs = bench::seconds_since(start);
  p->reset();
  std::filesystem::remove_all(dir);
  return static_cast<double>(n * batch_bytes) / secs;
}

}  // namespace

int main() {
  const std::string dir = "/tmp/zq_bench_replication_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const double seq = bench::sequential_write_rate(dir);
  fmt::print("sequential write rate (256 MiB, one fsync): {:.0f} MiB/s\n", seq / (1 << 20));
  for (size_t batch : {size_t{1} << 20, size_t{16} << 20}) {
    for (LogSync sync : {LogSync::Full, LogSync::Relaxed}) {
      const double rate = append_rate(dir + "/side", sync, batch, 256ull << 20);
      fmt::print("append {:>2} MiB batches, {:<7}: {:8.0f} MiB/s  ({:.2f}x sequential write)\n", batch >> 20,
                 sync == LogSync::Full ? "full" : "relaxed", rate / (1 << 20), seq > 0 ? rate / seq : 0);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
