// Blocking checkpoint of a graph with 5 edges per node, 100k and 1M nodes, sections raw
// and zstd-compressed: wall time, the image write phase (first image page written to
// the image synced) against the machine's sequential write rate, and peak memory.
//
// Each figure comes from a fresh process: a first child writes the base graph as the
// file's snapshot image; a second opens it, commits a small delta (1% new nodes, 5
// edges each) and checkpoints. Peak memory is that process's maximum resident set;
// "before" is its resident set just before the checkpoint (the open image is mapped,
// so its pages count once read).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/single_file_db.h"
#include "core/snapshot/writer.h"
#include "machine.h"
#include "platform/fault.h"

namespace {

using namespace zentoq;

constexpr uint32_t kPageSize = 4096;
constexpr int kEdgesPerNode = 5;

struct Config {
  uint64_t nodes;
  bool zstd;
};

struct Figures {
  bool ok = false;
  double total_s = 0;
  double write_s = 0;
  uint64_t image_bytes = 0;
  uint64_t rss_before_kb = 0;
  uint64_t peak_kb = 0;
};

SingleFileOpenOptions options(const Config& c) {
  SingleFileOpenOptions o;
  o.page_size = kPageSize;
  o.wal_size = 64ull << 20;
  o.auto_checkpoint = false;
  o.sync_mode = SyncMode::Normal;
  o.checkpoint_compression = CompressionSettings{64, CompressionType::Zstd, 3, c.zstd};
  return o;
}

uint64_t neighbour(uint64_t i, int k, uint64_t n) {
  return (i * 2654435761ull + static_cast<uint64_t>(k) * 40503ull) % n + 1;
}

// The base graph, written as the file's image the way a checkpoint leaves it.
bool write_base(const std::string& path, const Config& c) {
  {
    auto db = SingleFileDb::open(path, options(c));
    if (!db || !SingleFileDb::close(std::move(*db))) return false;
  }
  SnapshotBuildInput in;
  in.nodes.reserve(c.nodes);
  in.edges.reserve(c.nodes * kEdgesPerNode);
  for (uint64_t i = 1; i <= c.nodes; ++i) {
    SnapshotNodeRecord n;
    n.id = i;
    n.key = fmt::format("n{}", i);
    n.labels = {static_cast<uint32_t>(1 + i % 3)};
    n.props.emplace(1, PropertyValue::of_int(static_cast<int64_t>(i)));
    in.nodes.push_back(std::move(n));
    for (int k = 0; k < kEdgesPerNode; ++k) {
      const uint64_t dst = neighbour(i, k, c.nodes);
      if (dst != i) in.edges.push_back(SnapshotEdgeRecord{i, static_cast<uint32_t>(1 + k % 2), dst, {}});
    }
  }
  in.label_names = {{1, "A"}, {2, "B"}, {3, "C"}};
  in.etype_names = {{1, "knows"}, {2, "likes"}};
  in.propkey_names = {{1, "n"}};
  in.generation = 1;
  in.compression = options(c).checkpoint_compression;
  auto image = writer::build_snapshot(std::move(in));
  if (!image) return false;

  auto file = platform::File::open(path, platform::OpenMode::ReadWrite);
  if (!file) return false;
  auto pager = Pager::from_file(std::move(*file), kPageSize);
  if (!pager) return false;
  auto page0 = pager->read_page(0);
  auto h = header::parse_header(*page0);
  if (!h) return false;
  const uint64_t start = h->wal_start_page + h->wal_page_count;
  if (!pager->write_pages(static_cast<uint32_t>(start), *image)) return false;
  h->snapshot_start_page = start;
  h->snapshot_page_count = (image->size() + kPageSize - 1) / kPageSize;
  h->total_pages = start + h->snapshot_page_count;
  h->snapshot_generation = 1;
  h->max_node_id = c.nodes;
  return pager->write_page(0, header::serialize_header(*h)) && pager->sync();
}

uint64_t rss_kb() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

Figures measure(const std::string& path, const Config& c) {
  Figures f;
  auto opened = SingleFileDb::open(path, options(c));
  if (!opened) return f;
  SingleFileDb& db = **opened;
  const uint64_t extra = c.nodes / 100;
  if (!db.begin(false, true)) return f;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < extra; ++i) {
    auto id = db.create_node(fmt::format("x{}", i));
    if (!id) return f;
    ids.push_back(*id);
  }
  for (uint64_t i = 0; i < extra; ++i) {
    for (int k = 0; k < kEdgesPerNode; ++k) {
      if (!db.add_edge(ids[i], 1, neighbour(i, k, c.nodes))) return f;
    }
  }
  if (!db.commit()) return f;
  const uint64_t image_start = (db.header().wal_start_page + db.header().wal_page_count) * kPageSize;

  uint64_t write_start = 0, write_end = 0;
  platform::FaultPlan plan;
  plan.on_io = [&](const platform::IoEvent& ev) {
    if (write_start == 0 && ev.op == platform::IoOp::Write && ev.offset >= image_start)
      write_start = platform::monotonic_ns();
    return platform::FaultDecision{};
  };
  plan.on_crash_point = [&](std::string_view name) {
    if (name == checkpoint_crash_points::kAfterImageWrite) write_end = platform::monotonic_ns();
    return platform::FaultDecision{};
  };
  f.rss_before_kb = rss_kb();
  platform::install_fault_plan(std::move(plan));
  const uint64_t t0 = platform::monotonic_ns();
  const Status st = db.checkpoint();
  const uint64_t t1 = platform::monotonic_ns();
  platform::clear_fault_plan();
  if (!st) {
    std::fprintf(stderr, "checkpoint failed: %s\n", st.error().to_string().c_str());
    return f;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  f.ok = true;
  f.total_s = static_cast<double>(t1 - t0) / 1e9;
  f.write_s = static_cast<double>(write_end - write_start) / 1e9;
  f.image_bytes = db.header().snapshot_page_count * kPageSize;
  f.peak_kb = static_cast<uint64_t>(ru.ru_maxrss);
  return f;
}

// Rounds of new data folded in one by one: each round commits kRoundBytes of 4 KiB
// strings (one per new node) and checkpoints. The figure that counts is how far the
// process's peak resident set rises above where it stood before the first round, per
// byte of data the file holds at the end: the transient copies of each checkpoint
// should not pile up over the data.
constexpr int kRounds = 20;
constexpr uint64_t kRoundBytes = 20ull << 20;
constexpr uint64_t kStringBytes = 4096;

struct RoundFigures {
  bool ok = false;
  double total_s = 0;
  double last_s = 0;
  uint64_t rss_before_kb = 0;
  uint64_t peak_kb = 0;
  uint64_t data_bytes = 0;
};

RoundFigures measure_rounds(const std::string& path) {
  RoundFigures f;
  SingleFileOpenOptions o = options(Config{0, false});
  o.wal_size = 2 * kRoundBytes;
  auto opened = SingleFileDb::open(path, o);
  if (!opened) return f;
  SingleFileDb& db = **opened;
  f.rss_before_kb = rss_kb();
  std::string text(kStringBytes, 'a');
  uint64_t serial = 0;
  for (int r = 0; r < kRounds; ++r) {
    if (!db.begin(false, true)) return f;
    for (uint64_t done = 0; done < kRoundBytes; done += kStringBytes) {
      auto id = db.create_node();
      // A distinct text per node: nothing is shared in the string table.
      const std::string tag = fmt::format("{:016}", serial++);
      text.replace(0, tag.size(), tag);
      if (!id || !db.set_node_prop(*id, 1, PropertyValue::of_string(text))) return f;
      f.data_bytes += kStringBytes;
    }
    if (!db.commit()) return f;
    const uint64_t t0 = platform::monotonic_ns();
    if (!db.checkpoint()) return f;
    f.last_s = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    f.total_s += f.last_s;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  f.peak_kb = static_cast<uint64_t>(ru.ru_maxrss);
  f.ok = true;
  return f;
}

// Runs `body` in a child process and returns what it wrote into a pipe.
template <typename T, typename F>
T in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) return T{};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const T out = body();
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  T out{};
  if (::read(fds[0], &out, sizeof out) != sizeof out) out = T{};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

// `--rounds-only`: the rounds alone, without the table of graph sizes.
int main(int argc, char** argv) {
  const bool rounds_only = argc > 1 && std::string_view(argv[1]) == "--rounds-only";
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("zq_bench_ckpt_{}", ::getpid())).string();
  std::filesystem::create_directories(dir);
  const double seq = bench::sequential_write_rate(dir);
  fmt::print("Machine: sequential write {} (256 MiB in 1 MiB writes + one fsync, files in {})\n\n",
             bench::format_bytes_rate(seq), dir);
  fmt::print("{:>9} {:>5} {:>10} {:>10} {:>10} {:>12} {:>12} {:>12}\n", "nodes", "zstd", "image", "total", "write",
             "write rate", "RSS before", "peak RSS");
  for (const Config c :
       {Config{100'000, false}, Config{100'000, true}, Config{1'000'000, false}, Config{1'000'000, true}}) {
    if (rounds_only) break;
    const std::string path = fmt::format("{}/db_{}_{}.zentoq", dir, c.nodes, c.zstd);
    const bool base = in_child<bool>([&] { return write_base(path, c); });
    const Figures f = base ? in_child<Figures>([&] { return measure(path, c); }) : Figures{};
    std::filesystem::remove(path);
    if (!f.ok) {
      fmt::print("{:>9} {:>5} failed\n", c.nodes, c.zstd ? "yes" : "no");
      continue;
    }
    fmt::print("{:>9} {:>5} {:>7.1f} MB {:>10} {:>10} {:>12} {:>9.0f} MB {:>9.0f} MB\n", c.nodes, c.zstd ? "yes" : "no",
               static_cast<double>(f.image_bytes) / 1e6, bench::format_duration(f.total_s),
               bench::format_duration(f.write_s),
               bench::format_bytes_rate(static_cast<double>(f.image_bytes) / f.write_s),
               static_cast<double>(f.rss_before_kb) / 1024, static_cast<double>(f.peak_kb) / 1024);
  }
  {
    const std::string path = fmt::format("{}/db_rounds.zentoq", dir);
    const RoundFigures f = in_child<RoundFigures>([&] { return measure_rounds(path); });
    std::filesystem::remove(path);
    fmt::print("\n{} rounds of {} MB of {}-byte strings, each committed and checkpointed:\n", kRounds,
               kRoundBytes >> 20, kStringBytes);
    if (!f.ok) {
      fmt::print("  failed\n");
    } else {
      const double rise = static_cast<double>(f.peak_kb - std::min(f.peak_kb, f.rss_before_kb)) * 1024;
      fmt::print(
          "  checkpoints {} in all, last {}; RSS before {:.0f} MB, peak {:.0f} MB: rise {:.2f}x the {:.0f} MB "
          "of data\n",
          bench::format_duration(f.total_s), bench::format_duration(f.last_s),
          static_cast<double>(f.rss_before_kb) / 1024, static_cast<double>(f.peak_kb) / 1024,
          rise / static_cast<double>(f.data_bytes), static_cast<double>(f.data_bytes) / 1e6);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
