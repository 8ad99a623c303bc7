// CRC-32 throughput (the check every snapshot open pays) and the parse of a large image.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "util/checksum.h"

namespace {

using namespace zentoq;

const std::vector<uint8_t>& buffer_64mib() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(64u << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return buf;
}

void BM_Crc32_64MiB(benchmark::State& state) {
  const auto& buf = buffer_64mib();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Crc32_64MiB)->Unit(benchmark::kMillisecond);

// zlib's table CRC on the same block: the reference the fast CRC replaced.
void BM_Crc32_64MiB_Zlib(benchmark::State& state) {
  const auto& buf = buffer_64mib();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Crc32_64MiB_Zlib)->Unit(benchmark::kMillisecond);

// One small WAL frame's checked bytes (a node with a short key: 48-byte frame), the
// cost every logged record and every replayed one pays.
void BM_Crc32_Frame(benchmark::State& state) {
  const auto& buf = buffer_64mib();
  const size_t n = static_cast<size_t>(state.range(0));
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(std::span<const uint8_t>(buf.data() + at, n)));
    at = (at + 4096) & ((1u << 20) - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Crc32_Frame)->Arg(48)->Arg(256);

void BM_Crc32_Frame_Zlib(benchmark::State& state) {
  const auto& buf = buffer_64mib();
  const size_t n = static_cast<size_t>(state.range(0));
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_z(0, buf.data() + at, n));
    at = (at + 4096) & ((1u << 20) - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Crc32_Frame_Zlib)->Arg(48)->Arg(256);

void BM_Crc32_64MiB_Chunked(benchmark::State& state) {
  const auto& buf = buffer_64mib();
  for (auto _ : state) benchmark::DoNotOptimize(reader::image_crc(buf, static_cast<uint64_t>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Crc32_64MiB_Chunked)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// 200k nodes with keys, labels and two properties; 1M edges; sections raw, or zstd.
SnapshotBuildInput large_input() {
  SnapshotBuildInput in;
  std::mt19937_64 rng(2);
  const uint64_t n = 200000;
  for (uint64_t id = 1; id <= n; ++id) {
    SnapshotNodeRecord r;
    r.id = id;
    r.key = "node-" + std::to_string(id);
    r.labels = {static_cast<uint32_t>(1 + id % 5)};
    r.props[1] = PropertyValue::of_int(static_cast<int64_t>(rng()));
    r.props[2] = PropertyValue::of_string("city-" + std::to_string(id % 1000));
    in.nodes.push_back(std::move(r));
  }
  for (uint64_t i = 0; i < 5 * n; ++i) {
    in.edges.push_back(SnapshotEdgeRecord{1 + rng() % n, static_cast<uint32_t>(1 + rng() % 4), 1 + rng() % n, {}});
  }
  return in;
}

const std::vector<uint8_t>& large_image() {
  static const std::vector<uint8_t> img = writer::build_snapshot(large_input()).value();
  return img;
}

const std::vector<uint8_t>& large_zstd_image() {
  static const std::vector<uint8_t> img = [] {
    SnapshotBuildInput in = large_input();
    in.compression = CompressionSettings{64, CompressionType::Zstd, 3, true};
    return writer::build_snapshot(std::move(in)).value();
  }();
  return img;
}

// What an open of a compressed image pays before its first answer: the parse (CRC
// included) and one key lookup, which decodes the key index sections.
void BM_ParseAndFirstKey_Zstd(benchmark::State& state) {
  const auto& img = large_zstd_image();
  SharedBytes bytes = SharedBytes::of_vector(img);
  for (auto _ : state) {
    auto s = reader::parse_snapshot(bytes, 0, {});
    if (!s || s->lookup_key("node-777") != std::optional<uint64_t>(777)) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseAndFirstKey_Zstd)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshot(benchmark::State& state) {
  const auto& img = large_image();
  SharedBytes bytes = SharedBytes::of_vector(img);
  for (auto _ : state) {
    auto s = reader::parse_snapshot(bytes, 0, {});
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
}
BENCHMARK(BM_ParseSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
