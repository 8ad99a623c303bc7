// The IVF-PQ index side by side with FAISS IndexIVFPQ (8-bit codes, by_residual on), on
// the clustered 128-dimensional data of bench_ivf: nlist 1024, M 16 and 32, K 256,
// Euclidean on both sides (IVF-PQ distances are squared L2 to the quantised vectors
// under every metric). Both train on the same learn set with 25 coarse iterations and
// every learn vector (no subsampling); ours runs its fixed 20 codebook iterations
// against FAISS's 25. Searches: top 10, one query per call, one thread, n_probe 1 .. 128.
//
// Per row: recall@10 and 1-recall@1 against the exact top 10, queries per second,
// training time, bytes per vector (code and id) and image size.
//
// Sizes: ZENTOQ_IVF_BASE (1000000), ZENTOQ_IVF_LEARN (100000), ZENTOQ_IVF_QUERIES (1000).
#include <omp.h>

#include <cstdio>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <fmt/format.h>

#include "ivf_bench_data.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"

using namespace zentoq;
using namespace zentoq::vector;
using namespace zentoq::bench_ivf;

namespace {

constexpr size_t kList = 1024;

// recall@10 and 1-recall@1 of one query's ids.
void score(const std::vector<int64_t>& gt, size_t q, const std::vector<int64_t>& ids, double& r10, double& r1) {
  r10 += recall(gt, q, ids);
  r1 += !ids.empty() && ids[0] == gt[q * kTop];
}

void bench_m(const Data& d, const std::vector<int64_t>& gt, int m) {
  fmt::print("\nIVF-PQ nlist {}, M {}, K 256, residuals on: {} base, {} learn, {} queries\n", kList, m, d.nb, d.nl,
             d.nq);
  IvfPqConfig cfg;
  cfg.dimensions = kDim;
  cfg.n_clusters = kList;
  cfg.metric = DistanceMetric::Euclidean;
  cfg.num_subspaces = m;
  cfg.num_centroids = 256;
  cfg.max_iterations = 20;
  IvfPqState ours = *IvfPqState::create(cfg);
  uint64_t t = platform::monotonic_ns();
  if (!ours.add_training_vectors(d.learn, d.nl) || !ours.train()) std::abort();
  const double train_ours = secs(t);
  // Filing: nearest centroid and code on the pool, the maps on this thread.
  t = platform::monotonic_ns();
  std::vector<uint64_t> cluster(d.nb);
  std::vector<std::vector<uint8_t>> codes(d.nb);
  const ivf::CentroidView view{ours.metric, ours.centroids, ours.n_clusters, ours.dimensions};
  pool::run((d.nb + 4095) / 4096, [&](size_t b) {
    std::vector<float> r(kDim);
    for (size_t i = b * 4096; i < std::min(d.nb, (b + 1) * 4096); ++i) {
      std::span<const float> v(d.base.data() + i * kDim, kDim);
      cluster[i] = ivf::nearest_centroid(view, v);
      const float* c = ours.centroids.data() + cluster[i] * kDim;
      for (size_t j = 0; j < kDim; ++j) r[j] = v[j] - c[j];
      codes[i] = ivf_pq::encode(ours.shape(), ours.codebooks, r);
    }
  });
  for (size_t i = 0; i < d.nb; ++i) {
    ours.inverted_lists[cluster[i]].push_back(i);
    ours.pq_codes[i] = std::move(codes[i]);
  }
  const double add_ours = secs(t);
  const size_t image_ours = serialize_ivf_pq(ours).size();

  t = platform::monotonic_ns();
  faiss::IndexFlatL2 quantizer(kDim);
  faiss::IndexIVFPQ theirs(&quantizer, kDim, kList, m, 8);
  theirs.cp.niter = 25;
  theirs.cp.max_points_per_centroid = 1 << 30;
  theirs.pq.cp.max_points_per_centroid = 1 << 30;
  theirs.train(d.nl, d.learn.data());
  const double train_theirs = secs(t);
  t = platform::monotonic_ns();
  theirs.add(d.nb, d.base.data());
  const double add_theirs = secs(t);
  faiss::VectorIOWriter w;
  faiss::write_index(&theirs, &w);
  fmt::print("  training s (all threads): zentoq {:.1f}, faiss {:.1f} ({:.2f}x); filing s: zentoq {:.1f}, faiss {:.1f}\n",
             train_ours, train_theirs, train_ours / train_theirs, add_ours, add_theirs);
  fmt::print("  bytes per vector (code + id): {} both; image MB: zentoq {:.1f}, faiss {:.1f}\n", m + 8,
             image_ours / 1e6, w.data.size() / 1e6);

  omp_set_num_threads(1);
  fmt::print("  {:>7} {:>9} {:>9} {:>9} {:>9} {:>10} {:>10} {:>7}\n", "n_probe", "R@10 z", "R@10 f", "1-R@1 z",
             "1-R@1 f", "q/s z", "q/s f", "ratio");
  const VectorStoreConfig scfg;
  const std::vector<Fragment> frags;
  const std::unordered_map<uint64_t, VectorLocation> locs;
  const std::unordered_map<uint64_t, uint64_t> nodes;
  const StoreLookup lookup(StoreRef{scfg, frags, locs, nodes});
  for (size_t p = 1; p <= 128; p *= 2) {
    double z10 = 0, z1 = 0, f10 = 0, f1 = 0;
    SearchOptionsRecord opts;
    opts.n_probe = p;
    t = platform::monotonic_ns();
    for (size_t q = 0; q < d.nq; ++q) {
      auto h = ours.search(lookup, std::span(d.queries).subspan(q * kDim, kDim), kTop, opts);
      std::vector<int64_t> ids;
      for (const auto& x : h) ids.push_back(static_cast<int64_t>(x.vector_id));
      score(gt, q, ids, z10, z1);
    }
    const double tz = secs(t);
    theirs.nprobe = p;
    std::vector<float> dist(kTop);
    std::vector<int64_t> ids(kTop);
    t = platform::monotonic_ns();
    for (size_t q = 0; q < d.nq; ++q) {
      theirs.search(1, d.queries.data() + q * kDim, kTop, dist.data(), ids.data());
      score(gt, q, ids, f10, f1);
    }
    const double tf = secs(t);
    const double n = static_cast<double>(d.nq);
    fmt::print("  {:>7} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>10.0f} {:>10.0f} {:>6.2f}x\n", p, z10 / n, f10 / n,
               z1 / n, f1 / n, n / tz, n / tf, tf / tz);
  }
  omp_set_num_threads(omp_get_num_procs());
}

}  // namespace

int main() {
  const Data d = make_data(env_size("ZENTOQ_IVF_BASE", 1000000), env_size("ZENTOQ_IVF_LEARN", 100000),
                           env_size("ZENTOQ_IVF_QUERIES", 1000));
  fmt::print("IVF-PQ against FAISS {}.{} IndexIVFPQ; {} processors\n", FAISS_VERSION_MAJOR, FAISS_VERSION_MINOR,
             omp_get_num_procs());
  const auto gt = ground_truth(d);
  for (int m : {16, 32}) bench_m(d, gt, m);
  return 0;
}
