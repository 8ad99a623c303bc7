// MVCC costs through the engine, side by side with MVCC off:
//   - commit latency of a one-property write transaction, with ~100k keys in the
//     committed-writes map and one long-lived reader open (so every commit publishes
//     versions);
//   - property-map reads by that long-lived reader (which walks every chain down to its
//     base version) and by a fresh reader;
//   - one collector pass over a version store, against the number of versions.
// Argument 0 runs without MVCC, 1 with it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/single_file/single_file_db.h"
#include "mvcc/version_chain/version_chain_store.h"
#include "support/worker.h"

namespace {

using namespace zentoq;

constexpr uint64_t kHotNodes = 1000;
constexpr uint64_t kColdKeys = 98000;
constexpr uint32_t kValue = 1;

using test::Worker;

template <typename T>
void check(const Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// An engine holding kHotNodes nodes with one property each, and (with MVCC) about 100k
// keys in the committed-writes map.
struct Engine {
  std::string path;
  std::unique_ptr<SingleFileDb> db;
  std::vector<uint64_t> nodes;

  explicit Engine(bool mvcc) {
    path = (std::filesystem::temp_directory_path() / ("zq_bench_mvcc_" + std::to_string(::getpid()))).string();
    std::filesystem::remove(path);
    SingleFileOpenOptions o;
    o.wal_size = 256 * 1024 * 1024;
    o.sync_mode = SyncMode::Off;
    o.auto_checkpoint = false;
    o.background_checkpoint = false;
    o.mvcc = mvcc;
    o.mvcc_gc_interval_ms = 3'600'000;
    auto opened = SingleFileDb::open(path, o);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db = std::move(*opened);
    check(db->begin());
    for (uint64_t i = 0; i < kHotNodes; ++i) {
      auto id = db->create_node();
      if (!id) throw std::runtime_error(id.error().to_string());
      nodes.push_back(*id);
      check(db->set_node_prop(*id, kValue, PropertyValue::of_int(0)));
    }
    check(db->commit());
    // Keys no benchmark touches again: they only fill the committed-writes map.
    check(db->begin());
    for (uint64_t i = 0; i < kColdKeys; ++i) check(db->set_node_prop(1'000'000 + i, 2, PropertyValue::of_int(0)));
    check(db->commit());
  }
  ~Engine() {
    db.reset();
    std::filesystem::remove(path);
  }

  void write(uint64_t i) {
    check(db->begin());
    check(db->set_node_prop(nodes[i % nodes.size()], kValue, PropertyValue::of_int(static_cast<int64_t>(i))));
    check(db->commit());
  }
};

void BM_Commit(benchmark::State& state) {
  Engine e(state.range(0) != 0);
  Worker reader;
  reader.run([&] { check(e.db->begin(true)); });
  uint64_t i = 0;
  for (auto _ : state) e.write(i++);
  reader.run([&] { check(e.db->rollback()); });
  if (auto* m = e.db->mvcc_manager()) {
    state.counters["committed_writes"] = static_cast<double>(m->stats().committed_writes_size);
    state.counters["versions"] = static_cast<double>(m->chains().lock()->version_count());
  }
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// Reads of the hot nodes' property maps after ten commits per node. range(1) = 1: by
// the reader that began before those commits; 0: by one that began after them.
void BM_ReadProps(benchmark::State& state) {
  Engine e(state.range(0) != 0);
  const bool old_reader = state.range(1) != 0;
  if (old_reader) check(e.db->begin(true));
  Worker writer;
  writer.run([&] {
    for (uint64_t i = 0; i < 10 * kHotNodes; ++i) e.write(i);
  });
  if (!old_reader) check(e.db->begin(true));
  uint64_t i = 0;
  for (auto _ : state) {
    auto props = e.db->get_node_props(e.nodes[i++ % e.nodes.size()]);
    benchmark::DoNotOptimize(props);
  }
  check(e.db->rollback());
}
BENCHMARK(BM_ReadProps)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kNanosecond);

// One collector pass (horizon prune and depth cut) over range(0) versions: property
// chains of eight versions each, half of them below the horizon.
void BM_CollectorPass(benchmark::State& state) {
  const uint64_t versions = static_cast<uint64_t>(state.range(0));
  const uint64_t depth = 8;
  const std::vector<uint64_t> readers{depth / 2};
  for (auto _ : state) {
    state.PauseTiming();
    mvcc::VersionChainStore chains;
    for (uint64_t v = 0; v < versions; ++v) {
      chains.append_node_prop_version(v / depth, 1, std::make_shared<const PropertyValue>(PropertyValue::of_int(1)), v,
                                      v % depth + 1);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(chains.prune(depth / 2, readers, 10));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectorPass)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
