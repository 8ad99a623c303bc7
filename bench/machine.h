// What this machine can do at most, measured by the benchmark itself, so that every
// benchmark figure can be read against the limit it is bounded by:
//
//   fsync / fdatasync latency   a durable commit cannot be faster than its syncs
//   sequential write rate       a log append or an image write cannot outrun the disk
//   memory read rate            a scan of memory-resident data cannot outrun memory
//   random read latency         a point read that misses the CPU caches pays this
//   CRC-32 rate                 every open checks the image (and the log) with CRC-32
//
// Header-only: each bench program that includes it measures in its own process. Files
// go through the platform seam (platform/file.h) like everything else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/system.h"
#include "util/checksum.h"

namespace zentoq::bench {

inline double seconds_since(uint64_t start_ns) {
  return static_cast<double>(platform::monotonic_ns() - start_ns) / 1e9;
}

// The median of the samples (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// "1.23 GB/s", "456 MB/s": decimal units, as disk and memory rates are usually quoted.
inline std::string format_bytes_rate(double bytes_per_s) {
  if (bytes_per_s >= 1e9) return fmt::format("{:.2f} GB/s", bytes_per_s / 1e9);
  if (bytes_per_s >= 1e6) return fmt::format("{:.0f} MB/s", bytes_per_s / 1e6);
  return fmt::format("{:.0f} kB/s", bytes_per_s / 1e3);
}

inline std::string format_duration(double s) {
  if (s >= 1) return fmt::format("{:.2f} s", s);
  if (s >= 1e-3) return fmt::format("{:.2f} ms", s * 1e3);
  if (s >= 1e-6) return fmt::format("{:.1f} us", s * 1e6);
  return fmt::format("{:.0f} ns", s * 1e9);
}

struct MachineFigures {
  double fsync_s = 0;                // median latency of a 4 KiB overwrite + fsync
  double fdatasync_s = 0;            // the same with fdatasync
  double seq_write_bytes_per_s = 0;  // 1 MiB writes to a new file, closed by one fsync
  double mem_read_bytes_per_s = 0;   // sequential 64-bit loads over a buffer far larger than the caches
  double random_read_s = 0;          // one dependent load at a random place in that buffer
  double crc32_bytes_per_s = 0;      // util/checksum.h over a buffer in memory
};

namespace machine_detail {

// A scratch file that is removed when the measurement ends.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& dir, const char* name)
      : path_(fmt::format("{}/zq_machine_{}_{}", dir, name, platform::thread_token() ^ platform::monotonic_ns())) {
    (void)platform::remove_file(path_);
    auto f = platform::File::open(path_, platform::OpenMode::CreateExclusive);
    if (f) file_ = std::move(*f);
  }
  ~ScratchFile() {
    if (file_.is_open()) (void)file_.close();
    (void)platform::remove_file(path_);
  }
  platform::File& file() { return file_; }
  bool ok() const { return file_.is_open(); }

 private:
  std::string path_;
  platform::File file_;
};

inline std::vector<uint64_t> patterned_buffer(size_t words) {
  std::vector<uint64_t> v(words);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& w : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = x;
  }
  return v;
}

}  // namespace machine_detail

// Median latency of `samples` overwrites of one 4 KiB block, each followed by a sync.
inline double sync_latency_s(const std::string& dir, bool data_only, int samples = 200) {
  machine_detail::ScratchFile f(dir, data_only ? "fdatasync" : "fsync");
  if (!f.ok()) return 0;
  std::vector<uint8_t> block(4096, 0x5A);
  if (!f.file().write_at(0, block) || !f.file().sync()) return 0;
  std::vector<double> t;
  t.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    block[0] = static_cast<uint8_t>(i);
    const uint64_t start = platform::monotonic_ns();
    if (!f.file().write_at(0, block)) return 0;
    if (!(data_only ? f.file().sync_data() : f.file().sync())) return 0;
    t.push_back(seconds_since(start));
  }
  return median(std::move(t));
}

// Bytes per second of writing `bytes` to a new file in 1 MiB pieces and syncing it once.
inline double sequential_write_rate(const std::string& dir, uint64_t bytes = 256ull << 20) {
  machine_detail::ScratchFile f(dir, "seqwrite");
  if (!f.ok()) return 0;
  std::vector<uint8_t> chunk(1u << 20);
  auto words = machine_detail::patterned_buffer(chunk.size() / 8);
  std::memcpy(chunk.data(), words.data(), chunk.size());
  const uint64_t start = platform::monotonic_ns();
  for (uint64_t off = 0; off < bytes; off += chunk.size()) {
    if (!f.file().write_at(off, chunk)) return 0;
  }
  if (!f.file().sync()) return 0;
  return static_cast<double>(bytes) / seconds_since(start);
}

// Best of three passes of summing 64-bit words over `bytes` of memory.
inline double memory_read_rate(uint64_t bytes = 512ull << 20) {
  const auto buf = machine_detail::patterned_buffer(bytes / 8);
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const uint64_t start = platform::monotonic_ns();
    for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
      s0 += buf[i];
      s1 += buf[i + 1];
      s2 += buf[i + 2];
      s3 += buf[i + 3];
    }
    const double s = seconds_since(start);
    volatile uint64_t sink = s0 ^ s1 ^ s2 ^ s3;
    (void)sink;
    best = std::max(best, static_cast<double>(buf.size() * 8) / s);
  }
  return best;
}

// Mean latency of dependent loads that follow one random cycle through `bytes` of memory.
inline double random_read_latency_s(uint64_t bytes = 256ull << 20, uint64_t loads = 4'000'000) {
  const size_t n = bytes / 8;
  std::vector<uint64_t> next(n);
  // Sattolo's shuffle: one cycle through every slot, so the chase never settles in a
  // short loop that the caches could hold.
  for (size_t i = 0; i < n; ++i) next[i] = i;
  uint64_t x = 88172645463325252ull;
  for (size_t i = n - 1; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(next[i], next[x % i]);
  }
  uint64_t at = 0;
  const uint64_t start = platform::monotonic_ns();
  for (uint64_t i = 0; i < loads; ++i) at = next[at];
  const double s = seconds_since(start);
  volatile uint64_t sink = at;
  (void)sink;
  return s / static_cast<double>(loads);
}

// Best of five passes of util/checksum.h's CRC-32 over `bytes` in memory.
inline double crc32_rate(uint64_t bytes = 64ull << 20) {
  const auto words = machine_detail::patterned_buffer(bytes / 8);
  const std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 8);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const uint64_t start = platform::monotonic_ns();
    volatile uint32_t sink = crc32(buf);
    (void)sink;
    best = std::max(best, static_cast<double>(buf.size()) / seconds_since(start));
  }
  return best;
}

// Everything above, with the files in `dir` (the directory the benchmark's databases use).
inline MachineFigures measure_machine(const std::string& dir) {
  MachineFigures m;
  m.fsync_s = sync_latency_s(dir, false);
  m.fdatasync_s = sync_latency_s(dir, true);
  m.seq_write_bytes_per_s =
      median({sequential_write_rate(dir), sequential_write_rate(dir), sequential_write_rate(dir)});
  m.mem_read_bytes_per_s = memory_read_rate();
  m.random_read_s = random_read_latency_s();
  m.crc32_bytes_per_s = crc32_rate();
  return m;
}

// The first field of /proc/loadavg ("" where there is none): a figure far above the CPU
// count means other work shared the machine and every number below is noisier.
inline std::string load_average() {
  auto f = platform::File::open("/proc/loadavg", platform::OpenMode::ReadOnly);
  if (!f) return "";
  std::vector<uint8_t> buf(64);
  auto n = f->read_at(0, buf);
  if (!n) return "";
  std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  return text.substr(0, text.find(' '));
}

inline void print_machine(const MachineFigures& m, const std::string& dir) {
  fmt::print("Machine (measured now, files in {}; {} CPUs, load average {}):\n", dir,
             std::thread::hardware_concurrency(), load_average());
  fmt::print("  fsync latency            {:>12}   (4 KiB overwrite + fsync, median of 200)\n",
             format_duration(m.fsync_s));
  fmt::print("  fdatasync latency        {:>12}   (4 KiB overwrite + fdatasync, median of 200)\n",
             format_duration(m.fdatasync_s));
  fmt::print("  sequential write         {:>12}   (256 MiB in 1 MiB writes + one fsync, median of 3)\n",
             format_bytes_rate(m.seq_write_bytes_per_s));
  fmt::print("  memory read              {:>12}   (sequential, 512 MiB, best of 3)\n",
             format_bytes_rate(m.mem_read_bytes_per_s));
  fmt::print("  random read latency      {:>12}   (dependent loads over 256 MiB)\n", format_duration(m.random_read_s));
  fmt::print("  CRC-32                   {:>12}   (64 MiB in memory, best of 5)\n",
             format_bytes_rate(m.crc32_bytes_per_s));
}

}  // namespace zentoq::bench
