// WAL append throughput with a warm buffer: frames go into cached pages, as a write
// inside a transaction does; flushing and rewinding a full region are not timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/wal/buffer.h"
#include "platform/file.h"

namespace {

using namespace zentoq;

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kWalPages = 16384;  // 64 MiB

// The pager is optional because it can only be built once the file has been opened, inside the
// constructor body. A failed step throws, so a benchmark never runs on a half-made file.
struct WalFile {
  std::optional<Pager> pager;
  DbHeader header;

  WalFile() {
    // The process id keeps runs in separate processes apart. Any leftover of the same name is
    // removed first, because the exclusive create fails on an existing file.
    const std::string path = "/tmp/zq_bench_wal_" + std::to_string(::getpid());
    (void)platform::remove_file(path);
    auto file = platform::File::open(path, platform::OpenMode::CreateExclusive);
    if (!file) throw std::runtime_error(file.error().to_string());
    (void)platform::remove_file(path);  // the descriptor keeps the file alive
    pager.emplace(std::move(*file), kPageSize, 0);
    header = DbHeader::for_new_file(kPageSize, kWalPages);
    // Page 0 takes the serialized header before the log's pages are allocated behind it.
    if (!pager->write_page(0, header::serialize_header(header)) || !pager->allocate_pages(kWalPages)) {
      throw std::runtime_error("cannot create the benchmark file");
    }
  }
};

// A SetNodeProp record with a string value of state.range(0) bytes.
void BM_AppendRecord(benchmark::State& state) {
  WalFile f;
  WalBuffer wal = WalBuffer::from_header(f.header);
  WalRecord rec{WalRecordType::SetNodeProp, 0, 42, {}};
  record::encode_set_node_prop(rec.payload, 123456, 7,
                               PropertyValue::of_string(std::string(static_cast<size_t>(state.range(0)), 'x')));
  // Taken after the payload has been encoded, since the frame size depends on its length.
  const uint64_t frame = WalRecord::frame_size(rec.payload.size());
  // One append before the timed loop, so that first-use costs stay out of the figures.
  if (!wal.append_record(rec, *f.pager)) state.SkipWithError("warm-up append failed");

  for (auto _ : state) {
    auto head = wal.append_record(rec, *f.pager);
    // A failed append is answered by flushing and then rewinding, with the clock stopped. The
    // flush has to come first, while the positions still describe what was appended.
    if (!head) {
      state.PauseTiming();
      if (!wal.flush(*f.pager)) state.SkipWithError("flush failed");
      wal.reset_positions();
      state.ResumeTiming();
      continue;
    }
    benchmark::DoNotOptimize(*head);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are counted by whole frame, not by payload alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame));
  state.counters["bytes/record"] = static_cast<double>(frame);
}
BENCHMARK(BM_AppendRecord)->Arg(8)->Arg(64)->Arg(512);

// A bulk transaction's encoded records placed as one run.
void BM_AppendFrames(benchmark::State& state) {
  WalFile f;
  WalBuffer wal = WalBuffer::from_header(f.header);
  std::vector<uint8_t> payload;
  record::encode_create_node(payload, 1, "node-key-0001");
  std::vector<uint8_t> frames;
  // The same payload is encoded again and again into one buffer, before timing starts, so the loop
  // measures placing the frames and not encoding them.
  for (int i = 0; i < state.range(0); ++i) WalRecord::encode_frame_into(WalRecordType::CreateNode, 42, payload, frames);

  for (auto _ : state) {
    auto head = wal.append_frames(frames, *f.pager);
    if (!head) {
      state.PauseTiming();
      if (!wal.flush(*f.pager)) state.SkipWithError("flush failed");
      wal.reset_positions();
      state.ResumeTiming();
      continue;
    }
    benchmark::DoNotOptimize(*head);
  }
  // One iteration places the whole run: with the argument 1000, 5 iterations count as 5000
  // records.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes/record"] = static_cast<double>(frames.size()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_AppendFrames)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
