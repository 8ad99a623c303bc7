// The IVF index, k-means and the store's JSON reader side by side with FAISS and
// nlohmann-json, on clustered 128-dimensional data.
//
//   1 k-means: 1024 centroids from the learn set, 25 iterations, no subsampling; ours
//     against faiss::Clustering, once on one thread and once on all of them
//   2 IVF search, top 10, one query per call, one thread: ours (on a parsed store)
//     against IndexIVFFlat with nlist 1024, n_probe 1 .. 128: recall@10 and queries/s
//   3 reading a store of LEARN vectors from JSON text: MB/s and peak memory, ours
//     against nlohmann::json::parse
//
// Sizes: ZENTOQ_IVF_BASE (1000000), ZENTOQ_IVF_LEARN (100000), ZENTOQ_IVF_QUERIES (1000).
// The exact top-10 of every query is cached in the working directory.
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ivf_bench_data.h"
#include "platform/system.h"
#include "util/json/writer.h"
#include "vector/distance/distance.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/index/manifest_json.h"
#include "vector/kmeans/kmeans.h"
#include "vector/kmeans/pool.h"

using namespace zentoq;
using namespace zentoq::vector;
using namespace zentoq::bench_ivf;

namespace {

// Times our code and the rival library on the same work and prints one table per part. The parts
// share one Data set, built in main and only read afterwards, and a single cluster count, so
// k-means and the search index are measured at the same size. Runs that need one processor or a
// memory peak of their own happen in a forked child, which sends plain numbers back through a
// pipe; the others run in the calling process. A failed run aborts the program, so no table shows
// figures from half-done work.
constexpr size_t kList = 1024;

// ---- 1 k-means

double ours_kmeans(const Data& d) {
  KMeansConfig cfg;
  cfg.k = kList;
  cfg.seed = 1;
  cfg.max_iterations = 25;
  cfg.tolerance = 0.0f;  // all 25 iterations, as FAISS runs them
  const uint64_t t = platform::monotonic_ns();
  auto r = kmeans::kmeans(d.learn, d.nl, kDim, cfg, DistanceMetric::Euclidean);
  const double s = secs(t);
  // The times compare only at equal work, so a run that stopped before 25 iterations is rejected.
  if (!r || r->iterations != 25) std::abort();
  return s;
}

double faiss_kmeans(const Data& d) {
  faiss::ClusteringParameters cp;
  cp.niter = 25;
  // FAISS trains on a sample once the learn set exceeds the centroid count times this limit. At 1
  // << 30 that point is out of reach and every vector takes part, as on our side.
  cp.max_points_per_centroid = 1 << 30;
  cp.seed = 1;
  faiss::Clustering c(kDim, kList, cp);
  faiss::IndexFlatL2 q(kDim);
  const uint64_t t = platform::monotonic_ns();
  c.train(d.nl, d.learn.data(), q);
  return secs(t);
}

void bench_kmeans(const Data& d) {
  fmt::print("\n1. k-means: {} x {} learn vectors, {} centroids, 25 iterations\n", d.nl, kDim, kList);
  // One thread: in a child bound to one processor, where the pool starts with no worker.
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // Fork before the parent's own runs below: a child gets only the calling thread, so workers
  // started earlier would be missing in it.
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    omp_set_num_threads(1);
    double r[2] = {ours_kmeans(d), faiss_kmeans(d)};
    if (write(fds[1], r, sizeof r) != sizeof r) _exit(1);
    // _exit skips the stdio flush; a plain exit could print the heading a second time from the
    // child's copy of the buffer.
    _exit(0);
  }
  double one[2] = {0, 0};
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a read that waits forever.
  close(fds[1]);
  if (read(fds[0], one, sizeof one) != sizeof one) std::abort();
  waitpid(pid, nullptr, 0);
  const int threads = omp_get_max_threads();
  const double ours_all = ours_kmeans(d), faiss_all = faiss_kmeans(d);
  fmt::print("  {:<22} {:>10} {:>10} {:>8}\n", "threads", "zentoq s", "faiss s", "ratio");
  fmt::print("  {:<22} {:>10.2f} {:>10.2f} {:>7.2f}x\n", "1", one[0], one[1], one[0] / one[1]);
  // A ratio of seconds, ours over FAISS's: below 1 means ours is faster, the reverse of the q/s
  // ratio in part 2.
  fmt::print("  {:<22} {:>10.2f} {:>10.2f} {:>7.2f}x\n", threads, ours_all, faiss_all, ours_all / faiss_all);
}

// ---- 2 IVF search

void bench_search(const Data& d) {
  fmt::print("\n2. IVF search: {} base vectors, nlist {}, top {}, one query per call, one thread\n", d.nb, kList, kTop);
  const auto gt = ground_truth(d);
  uint64_t t = platform::monotonic_ns();
  IvfState ours;
  ours.dimensions = kDim;
  ours.n_clusters = kList;
  ours.metric = DistanceMetric::Euclidean;
  if (!ours.add_training_vectors(d.learn, d.nl) || !ours.train()) std::abort();
  std::vector<uint64_t> cluster(d.nb);
  // Blocks of 4096 vectors, rounded up: 1000000 vectors make 245 blocks, the last with 576. Each
  // block writes only its own entries of cluster, so no lock is needed.
  pool::run((d.nb + 4095) / 4096, [&](size_t b) {
    for (size_t i = b * 4096; i < std::min(d.nb, (b + 1) * 4096); ++i) {
      cluster[i] = ours.nearest_centroid(std::span(d.base).subspan(i * kDim, kDim));
    }
  });
  // Filled on one thread, since vectors from different blocks can land in the same list. The id is
  // the position in base, the numbering FAISS's add also gives, so one ground truth serves both.
  for (size_t i = 0; i < d.nb; ++i) ours.inverted_lists[cluster[i]].push_back(i);
  const Store store = make_store(d.base, d.nb);
  const StoreLookup lookup(store.ref());
  fmt::print("  zentoq: trained and filled in {:.1f} s\n", secs(t));

  t = platform::monotonic_ns();
  // The index keeps a pointer to the quantizer, which must therefore outlive it.
  faiss::IndexFlatL2 quantizer(kDim);
  faiss::IndexIVFFlat theirs(&quantizer, kDim, kList, faiss::METRIC_L2);
  theirs.cp.niter = 25;
  theirs.cp.max_points_per_centroid = 1 << 30;
  theirs.train(d.nl, d.learn.data());
  theirs.add(d.nb, d.base.data());
  fmt::print("  faiss: trained and filled in {:.1f} s\n", secs(t));

  // Only now, so that FAISS trained and filled on all threads.
  omp_set_num_threads(1);
  fmt::print("  {:>7} {:>10} {:>10} {:>12} {:>12} {:>8}\n", "n_probe", "recall z", "recall f", "q/s zentoq",
             "q/s faiss", "ratio");
  for (size_t p = 1; p <= 128; p *= 2) {
    double rz = 0, rf = 0;
    SearchOptionsRecord opts;
    opts.n_probe = p;
    t = platform::monotonic_ns();
    // The timed span includes the recall count on both sides and, for ours, copying the hits into
    // ids.
    for (size_t q = 0; q < d.nq; ++q) {
      auto h = ours.search(lookup, std::span(d.queries).subspan(q * kDim, kDim), kTop, opts);
      std::vector<int64_t> ids;
      for (const auto& x : h) ids.push_back(static_cast<int64_t>(x.vector_id));
      rz += recall(gt, q, ids);
    }
    const double tz = secs(t);
    theirs.nprobe = p;
    std::vector<float> dist(kTop);
    // FAISS writes exactly kTop ids into this buffer and pads with -1 when the probed lists hold
    // fewer; -1 matches no base vector.
    std::vector<int64_t> ids(kTop);
    t = platform::monotonic_ns();
    for (size_t q = 0; q < d.nq; ++q) {
      theirs.search(1, d.queries.data() + q * kDim, kTop, dist.data(), ids.data());
      rf += recall(gt, q, ids);
    }
    const double tf = secs(t);
    const double qz = d.nq / tz, qf = d.nq / tf;
    fmt::print("  {:>7} {:>10.3f} {:>10.3f} {:>12.0f} {:>12.0f} {:>7.2f}x\n", p, rz / d.nq, rf / d.nq, qz, qf, qz / qf);
  }
  omp_set_num_threads(omp_get_num_procs());
}

// ---- 3 reading the store's JSON

std::string store_text(const std::vector<float>& v, size_t n) {
  // Builds a store with a single fragment and nothing deleted, where node i, vector i and local
  // index i are the same number.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.name("config");
  w.begin_object();
  w.name("dimensions");
  w.integer(uint64_t{kDim});
  w.name("metric");
  w.string("Euclidean");
  w.name("row_group_size");
  w.integer(uint64_t{1024});
  w.name("fragment_target_size");
  w.integer(uint64_t{100000});
  w.name("normalize_on_insert");
  w.boolean(false);
  w.end_object();
  w.name("fragments");
  w.begin_array();
  w.begin_object();
  w.name("id");
  w.integer(uint64_t{0});
  w.name("state");
  w.string("Active");
  w.name("row_groups");
  w.begin_array();
  // Groups of 1024 rows with a shorter last one: 100000 vectors give 98 groups, the last with 672.
  for (size_t g = 0; g * 1024 < n; ++g) {
    const size_t count = std::min<size_t>(1024, n - g * 1024);
    w.begin_object();
    w.name("id");
    w.integer(uint64_t{g});
    w.name("count");
    w.integer(uint64_t{count});
    w.name("data");
    w.begin_array();
    for (size_t i = g * 1024 * kDim; i < (g * 1024 + count) * kDim; ++i) w.number(v[i]);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.name("total_vectors");
  w.integer(uint64_t{n});
  w.name("deletion_bitmap");
  w.begin_array();
  w.end_array();
  w.name("deleted_count");
  w.integer(uint64_t{0});
  w.end_object();
  w.end_array();
  for (const char* k : {"active_fragment_id", "total_vectors", "total_deleted", "next_vector_id"}) {
    w.name(k);
    w.integer(uint64_t{std::string_view(k) == "total_deleted" || std::string_view(k) == "active_fragment_id" ? 0 : n});
  }
  for (const char* m : {"node_to_vector", "vector_to_node"}) {
    w.name(m);
    w.begin_object();
    for (size_t i = 0; i < n; ++i) {
      w.name(std::to_string(i));
      w.integer(uint64_t{i});
    }
    w.end_object();
  }
  w.name("vector_locations");
  w.begin_object();
  for (size_t i = 0; i < n; ++i) {
    w.name(std::to_string(i));
    w.begin_object();
    w.name("fragment_id");
    w.integer(uint64_t{0});
    w.name("local_index");
    w.integer(uint64_t{i});
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

// `field` includes the colon, as in "VmRSS:"; strtol skips the blanks after it and stops at the
// unit. Returns 0 if no line starts with it.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable.
struct ParseFigure {
  double seconds;
  long peak_extra_kb;
};

// Runs `parse` in a child whose peak resident size is reset first.
template <typename F>
ParseFigure in_child(F parse) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    // Pages inherited from the parent already count as resident; subtracting them leaves what the
    // parse added.
    const long before = status_kb("VmRSS:");
    const uint64_t t = platform::monotonic_ns();
    parse();
    // Braces evaluate left to right, so the clock is read before /proc is. The time includes
    // freeing the result, which dies inside `parse`.
    ParseFigure r{secs(t), status_kb("VmHWM:") - before};
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  ParseFigure r{};
  // A child that found a bad parse exits without writing, which ends up here as a short read.
  if (read(fds[0], &r, sizeof r) != sizeof r) std::abort();
  waitpid(pid, nullptr, 0);
  return r;
}

// The target manifest_from_json fills: one member for each top-level key store_text writes, under
// the same name.
struct ManifestStore {
  VectorStoreConfig config;
  std::vector<Fragment> fragments;
  uint64_t active_fragment_id = 0, total_vectors = 0, total_deleted = 0, next_vector_id = 0;
  std::unordered_map<uint64_t, uint64_t> node_to_vector, vector_to_node;
  std::unordered_map<uint64_t, VectorLocation> vector_locations;
};

// Both children inherit the same text, and neither parser sees the heap the other leaves behind.
void bench_manifest(const Data& d) {
  const std::string text = store_text(d.learn, d.nl);
  const double mb = text.size() / 1e6;
  fmt::print("\n3. store JSON: {} vectors, {:.1f} MB of text\n", d.nl, mb);
  auto ours = in_child([&] {
    auto m = manifest_from_json<ManifestStore>(text);
    if (!m || m->vector_locations.size() != d.nl) _exit(3);
  });
  auto theirs = in_child([&] {
    auto j = nlohmann::json::parse(text);
    if (j["vector_locations"].size() != d.nl) _exit(3);
  });
  fmt::print("  {:<10} {:>10} {:>14}\n", "", "MB/s", "peak extra MB");
  fmt::print("  {:<10} {:>10.0f} {:>14.0f}\n", "zentoq", mb / ours.seconds, ours.peak_extra_kb / 1024.0);
  fmt::print("  {:<10} {:>10.0f} {:>14.0f}\n", "nlohmann", mb / theirs.seconds, theirs.peak_extra_kb / 1024.0);
  fmt::print("  rate ratio {:.2f}x\n", theirs.seconds / ours.seconds);
}

}  // namespace

// The order matters: bench_search starts pool workers in this process, so the parts that fork come
// before it.
int main() {
  const Data d = make_data(env_size("ZENTOQ_IVF_BASE", 1000000), env_size("ZENTOQ_IVF_LEARN", 100000),
                           env_size("ZENTOQ_IVF_QUERIES", 1000));
  fmt::print("IVF and k-means against FAISS {}; {} processors\n", FAISS_VERSION_MAJOR, omp_get_num_procs());
  bench_manifest(d);
  bench_kmeans(d);
  bench_search(d);
  return 0;
}
