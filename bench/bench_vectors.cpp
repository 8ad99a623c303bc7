// Vector benchmarks against FAISS (one thread): kernel throughput per code path, brute
// force top 10 on 1M clustered 128-dimensional vectors (IndexFlatL2), and a database of
// 1M node vectors: checkpoint against write_index + fsync, open against the image's
// CRC, the first read (which loads the store) against read_index.
//
// ZENTOQ_BENCH_VECTORS sets the vector count (default 1000000).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <fmt/format.h>
#include <omp.h>

#include "core/single_file/single_file_db.h"
#include "util/checksum.h"
#include "vector/distance/brute_force.h"
#include "vector/distance/distance.h"
#include "vector_data.h"

using namespace zentoq;
namespace distance = zentoq::vector::distance;

namespace {

// main builds one clustered data set and a small query set and passes them in turn to the kernel
// timing, the brute-force search and the database run. The intervals are differences of this
// steady clock in seconds, so changes of the wall clock don't disturb them. The first two steps
// pin the distance code path with TEST_force_isa and lift the pin before they return, because the
// step after them should run on the default path. The database run writes one file, then
// checkpoints, closes and reopens it, so each figure depends on the state the previous one left.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// This is the peak resident set, which does not fall when memory is freed, so a second reading
// shows growth only where the process rose above its earlier peak. Linux reports ru_maxrss in KiB,
// hence the division.
long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Uses at most the first 200000 rows, with row 0 as the query. The pin is lifted after the loop,
// so brute_force is timed on the default path.
void kernels(const bench::VectorData& d) {
  const size_t n = std::min<size_t>(200000, d.rows.size() / d.dim);
  std::vector<float> out(n);
  std::span<const float> q(d.rows.data(), d.dim);
  fmt::print("kernel distances per second, d = {} (euclidean, blocked rows)\n", d.dim);
  for (auto isa : {distance::Isa::Scalar, distance::Isa::Sse2, distance::Isa::Avx2, distance::Isa::Avx512}) {
    // A code path that cannot be forced gets no line in the output.
    if (!distance::TEST_force_isa(isa)) continue;
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      const double t0 = now();
      distance::distances_to_rows(vector::DistanceMetric::Euclidean, q, d.rows.data(), n, out.data());
      // The shortest of five runs counts, since interruptions can only lengthen a run.
      best = std::min(best, now() - t0);
    }
    // For example, 200000 rows in 0.002 s print as 100.0 M/s.
    fmt::print("  {:<7} {:>8.1f} M/s\n", distance::isa_name(isa), n / best / 1e6);
  }
  distance::TEST_force_isa(std::nullopt);
}

// Times both sides first, one query per call, and checks afterwards: up to five queries are ranked
// again on the scalar path and searched again in FAISS, so the checks add nothing to the timings.
void brute_force(const bench::VectorData& d, const std::vector<float>& queries, size_t nq) {
  const size_t n = d.rows.size() / d.dim;
  faiss::IndexFlatL2 flat(static_cast<int>(d.dim));
  flat.add(static_cast<faiss::Index::idx_t>(n), d.rows.data());
  std::vector<float> fd(10);
  std::vector<faiss::Index::idx_t> fi(10);
  double t0 = now();
  for (size_t i = 0; i < nq; ++i) flat.search(1, &queries[i * d.dim], 10, fd.data(), fi.data());
  const double faiss_qps = nq / (now() - t0);

  size_t same_as_scalar = 0, same_ids_as_faiss = 0;
  t0 = now();
  std::vector<std::vector<vector::RankedRow>> ours;
  for (size_t i = 0; i < nq; ++i) {
    // The results are kept because the checks below compare against them.
    ours.push_back(vector::brute_force_rank(vector::DistanceMetric::Euclidean,
                                            std::span<const float>(&queries[i * d.dim], d.dim), d.rows.data(), n, 10));
  }
  const double our_qps = nq / (now() - t0);
  distance::TEST_force_isa(distance::Isa::Scalar);
  for (size_t i = 0; i < std::min<size_t>(nq, 5); ++i) {
    auto ref = vector::brute_force_rank(vector::DistanceMetric::Euclidean,
                                        std::span<const float>(&queries[i * d.dim], d.dim), d.rows.data(), n, 10);
    // The size test comes first, so the loop below indexes both rankings only when they are
    // equally long.
    bool same = ref.size() == ours[i].size();
    for (size_t j = 0; same && j < ref.size(); ++j) {
      // Distances are compared exactly, without a tolerance, so a code path that rounds
      // differently from the scalar one counts as unequal.
      same = ref[j].position == ours[i][j].position && ref[j].distance == ours[i][j].distance;
    }
    same_as_scalar += same;
    flat.search(1, &queries[i * d.dim], 10, fd.data(), fi.data());
    bool ids = true;
    // Ids are compared rank by rank, so two equal distances listed in another order also count as
    // a difference.
    for (size_t j = 0; j < 10; ++j) ids = ids && static_cast<uint64_t>(fi[j]) == ours[i][j].position;
    same_ids_as_faiss += ids;
  }
  distance::TEST_force_isa(std::nullopt);
  fmt::print("brute force top 10, one query per call, {} vectors x {}\n", n, d.dim);
  fmt::print("  zentoq core  {:>8.1f} q/s\n  faiss flat   {:>8.1f} q/s\n  ratio        {:>8.2f}x\n", our_qps, faiss_qps,
             our_qps / faiss_qps);
  fmt::print("  results equal to the scalar reference: {}/{}; same ids as FAISS: {}/{}\n", same_as_scalar,
             std::min<size_t>(nq, 5), same_ids_as_faiss, std::min<size_t>(nq, 5));
}

void database(const bench::VectorData& d, const std::string& dir) {
  const size_t n = d.rows.size() / d.dim;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/vectors.zentoq";
  SingleFileOpenOptions o;
  o.wal_size = 256ull << 20;
  // With automatic checkpoints off, the folds happen where this function asks for them.
  o.auto_checkpoint = false;
  o.sync_mode = SyncMode::Normal;
  auto db = SingleFileDb::open(path, o);
  if (!db) {
    fmt::print("open failed: {}\n", db.error().to_string());
    return;
  }
  double t0 = now();
  const size_t per_tx = 10000;
  for (size_t start = 0; start < n; start += per_tx) {
    (void)(*db)->begin();
    for (size_t i = start; i < std::min(n, start + per_tx); ++i) {
      auto st = (*db)->set_node_vector(i, 1, std::span<const float>(&d.rows[i * d.dim], d.dim));
      if (!st) {
        fmt::print("set failed: {}\n", st.error().to_string());
        return;
      }
    }
    (void)(*db)->commit();
    // A checkpoint made here between transactions counts towards the load time.
    if ((*db)->should_checkpoint(0.5)) (void)(*db)->checkpoint();
  }
  const double load = now() - t0;
  const long rss_before = max_rss_mb();
  t0 = now();
  auto st = (*db)->checkpoint();
  const double ckpt = now() - t0;
  const long rss_after = max_rss_mb();
  if (!st) fmt::print("checkpoint failed: {}\n", st.error().to_string());
  (void)SingleFileDb::close(std::move(*db));

  faiss::IndexFlatL2 flat(static_cast<int>(d.dim));
  flat.add(static_cast<faiss::Index::idx_t>(n), d.rows.data());
  const std::string fpath = dir + "/flat.faiss";
  t0 = now();
  faiss::write_index(&flat, fpath.c_str());
  // write_index takes a path and leaves no descriptor behind, so the file is opened again for the
  // fsync. That flushes the file's dirty pages whichever descriptor wrote them.
  int fd = ::open(fpath.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
  const double fwrite = now() - t0;

  // CRC of an image of the same size, from the page cache as open reads it.
  const uintmax_t size = std::filesystem::file_size(path);
  std::vector<uint8_t> bytes(size);
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (std::fread(bytes.data(), 1, size, f) != size) fmt::print("short read\n");
    std::fclose(f);
  }
  t0 = now();
  // The volatile target keeps the compiler from dropping the checksum as an unused result.
  volatile uint32_t crc = crc32(bytes);
  (void)crc;
  const double crc_time = now() - t0;
  bytes = {};

  t0 = now();
  auto reopened = SingleFileDb::open(path, o);
  const double open_time = now() - t0;
  t0 = now();
  auto v = (*reopened)->get_node_vector(0, 1);
  const double first_get = now() - t0;
  (void)SingleFileDb::close(std::move(*reopened));
  t0 = now();
  // read_index hands over ownership of the index; it is deleted after the clock has been read.
  faiss::Index* back = faiss::read_index(fpath.c_str());
  const double fread = now() - t0;
  delete back;

  fmt::print("database of {} node vectors x {} (transactions of {})\n", n, d.dim, per_tx);
  fmt::print("  set_node_vector load     {:>8.2f} s  ({:.0f} vectors/s)\n", load, n / load);
  // The ratio is FAISS time over checkpoint time, so above 1 means the checkpoint was faster: 0.6
  // s against 0.3 s prints 2.00x.
  fmt::print("  checkpoint               {:>8.3f} s   faiss write_index+fsync {:.3f} s   rate ratio {:.2f}x\n", ckpt,
             fwrite, fwrite / ckpt);
  fmt::print("  checkpoint peak RSS      {:>8} MB (before {} MB)\n", rss_after, rss_before);
  // This ratio runs the other way: open time over checksum time, where a value near 1 means that
  // open costs little more than the checksum.
  fmt::print("  open                     {:>8.3f} s   image CRC {:.3f} s   ratio {:.2f}x\n", open_time, crc_time,
             open_time / crc_time);
  fmt::print("  first get_node_vector    {:>8.3f} s   faiss read_index {:.3f} s   rate ratio {:.2f}x ({})\n", first_get,
             fread, fread / first_get, v ? "found" : "missing");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  // FAISS runs its loops through OpenMP, so this holds it to one thread.
  omp_set_num_threads(1);
  const char* env = std::getenv("ZENTOQ_BENCH_VECTORS");
  const size_t n = env ? std::strtoull(env, nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/zentoq-bench-vectors";
  const auto d = bench::clustered_vectors(n);
  // brute_force steps through the queries by the data set's dimension, so the two dimensions have
  // to agree, and the count here has to match the 20 passed below.
  const auto q = bench::clustered_vectors(20, 128, 99);
  kernels(d);
  brute_force(d, q.rows, 20);
  database(d, dir);
}
