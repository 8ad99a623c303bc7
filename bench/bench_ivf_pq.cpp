// One table of the three search kinds side by side with their FAISS counterparts, on the
// clustered 128-dimensional data of bench_ivf (bench/ivf_bench_data.h):
//
//   brute force   brute_force_rank          against IndexFlatL2
//   IVF           IvfState, nlist 1024/4096 against IndexIVFFlat
//   IVF-PQ        IvfPqState, nlist 1024,   against IndexIVFPQ (8-bit codes, by_residual)
//                 M 16 and 32, K 256, residuals on
//
// Euclidean on both sides (IVF-PQ distances are squared L2 to the quantised vectors under
// every metric). Both sides train on the same learn set with every learn vector (no
// subsampling) and 25 coarse iterations; our codebooks run their fixed 20 iterations
// against FAISS's 25. Training and filing use all threads; searches are top 10, one query
// per call, one thread (FAISS's OpenMP set to 1), with the same n_probe (1 .. 128).
//
// Per row: recall@10 and 1-recall@1 against the exact top 10, queries per second and
// their ratio (above 1: zentoq faster); per index, on its first row: training seconds,
// bytes per vector (brute force and IVF: the vector and its id; IVF-PQ: in the image)
// and the image size (ours: serialize_*; FAISS: write_index). Our IVF image holds
// centroids and ids only: its vectors live in the store. Our IVF-PQ image also holds
// the n_clusters^2 centroid distances (4 MiB at nlist 1024).
//
// Sizes: ZENTOQ_IVF_BASE (1000000), ZENTOQ_IVF_LEARN (100000), ZENTOQ_IVF_QUERIES (1000);
// brute force runs the first ZENTOQ_BRUTE_QUERIES (100) queries. ZENTOQ_ANN_KINDS (default
// "brute,ivf,pq") names the kinds to run.
#include <omp.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <fmt/format.h>

#include "ivf_bench_data.h"
#include "vector/distance/brute_force.h"
#include "vector/ivf/index/ivf_image.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"

#ifndef ZQ_BENCH_FLAGS
#define ZQ_BENCH_FLAGS "?"
#endif

using namespace zentoq;
using namespace zentoq::vector;
using namespace zentoq::bench_ivf;

namespace {

struct Totals {
  double r10 = 0, r1 = 0;
  void add(const std::vector<int64_t>& gt, size_t q, const std::vector<int64_t>& ids) {
    r10 += recall(gt, q, ids);
    r1 += !ids.empty() && ids[0] == gt[q * kTop];
  }
};

// Per index, printed on its first row.
struct IndexFigures {
  double train_z = 0, train_f = 0;
  double bytes_z = 0, bytes_f = 0;
  double image_z = 0, image_f = 0;  ///< MB
};

void header() {
  fmt::print("  {:<20} {:>7} {:>7} {:>7} {:>7} {:>7} {:>9} {:>9} {:>7} {:>8} {:>8} {:>6} {:>6} {:>8} {:>8}\n", "index",
             "n_probe", "R@10 z", "R@10 f", "R@1 z", "R@1 f", "q/s z", "q/s f", "ratio", "train z", "train f", "B/v z",
             "B/v f", "img MB z", "img MB f");
}

void row(const std::string& name, const std::string& probe, size_t nq, const Totals& z, const Totals& f, double tz,
         double tf, const IndexFigures* x) {
  const double n = static_cast<double>(nq);
  std::string tail;
  if (x) {
    tail = fmt::format(" {:>8.1f} {:>8.1f} {:>6.0f} {:>6.0f} {:>8.1f} {:>8.1f}", x->train_z, x->train_f, x->bytes_z,
                       x->bytes_f, x->image_z, x->image_f);
  }
  fmt::print("  {:<20} {:>7} {:>7.3f} {:>7.3f} {:>7.3f} {:>7.3f} {:>9.0f} {:>9.0f} {:>6.2f}x{}\n", name, probe,
             z.r10 / n, f.r10 / n, z.r1 / n, f.r1 / n, n / tz, n / tf, tf / tz, tail);
  std::fflush(stdout);
}

std::vector<int64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(static_cast<int64_t>(h.vector_id));
  return ids;
}

size_t faiss_image(const faiss::Index& index) {
  faiss::VectorIOWriter w;
  faiss::write_index(&index, &w);
  return w.data.size();
}

// Our search, then FAISS's, over the same queries; `ours(q)` and `theirs(q, ids)`.
template <typename Ours, typename Theirs>
void measure(const std::string& name, const std::string& probe, const std::vector<int64_t>& gt, size_t nq, Ours ours,
             Theirs theirs, const IndexFigures* x) {
  Totals z, f;
  uint64_t t = platform::monotonic_ns();
  for (size_t q = 0; q < nq; ++q) z.add(gt, q, ours(q));
  const double tz = secs(t);
  std::vector<int64_t> ids(kTop);
  t = platform::monotonic_ns();
  for (size_t q = 0; q < nq; ++q) {
    theirs(q, ids);
    f.add(gt, q, ids);
  }
  row(name, probe, nq, z, f, tz, secs(t), x);
}

// n_probe 1 .. 128 on one thread, ours (an IVF or IVF-PQ index) beside FAISS's.
template <typename Index>
void probe_rows(const std::string& name, const Data& d, const std::vector<int64_t>& gt, const Index& ours,
                const StoreLookup& lookup, faiss::IndexIVF& theirs, const IndexFigures& x) {
  omp_set_num_threads(1);
  std::vector<float> dist(kTop);
  for (size_t p = 1; p <= 128; p *= 2) {
    SearchOptionsRecord opts;
    opts.n_probe = p;
    theirs.nprobe = p;
    measure(
        name, std::to_string(p), gt, d.nq,
        [&](size_t q) { return ids_of(ours.search(lookup, std::span(d.queries).subspan(q * kDim, kDim), kTop, opts)); },
        [&](size_t q, std::vector<int64_t>& ids) {
          theirs.search(1, d.queries.data() + q * kDim, kTop, dist.data(), ids.data());
        },
        p == 1 ? &x : nullptr);
  }
  omp_set_num_threads(omp_get_num_procs());
}

void brute(const Data& d, const std::vector<int64_t>& gt) {
  omp_set_num_threads(1);
  faiss::IndexFlatL2 flat(kDim);
  flat.add(static_cast<faiss::Index::idx_t>(d.nb), d.base.data());
  IndexFigures x;
  x.bytes_z = x.bytes_f = 4 * kDim;
  x.image_f = faiss_image(flat) / 1e6;
  x.image_z = x.image_f;  // the store's rows: the same floats
  std::vector<float> dist(kTop);
  const size_t nq = std::min(d.nq, env_size("ZENTOQ_BRUTE_QUERIES", 100));
  measure(
      "brute force", "-", gt, nq,
      [&](size_t q) {
        std::vector<int64_t> ids;
        for (const auto& r : brute_force_rank(DistanceMetric::Euclidean, std::span(d.queries).subspan(q * kDim, kDim),
                                              d.base.data(), d.nb, kTop)) {
          ids.push_back(static_cast<int64_t>(r.position));
        }
        return ids;
      },
      [&](size_t q, std::vector<int64_t>& ids) {
        flat.search(1, d.queries.data() + q * kDim, kTop, dist.data(), ids.data());
      },
      &x);
}

void ivf_flat(const Data& d, const std::vector<int64_t>& gt, const Store& store, size_t nlist) {
  omp_set_num_threads(omp_get_num_procs());
  IndexFigures x;
  uint64_t t = platform::monotonic_ns();
  IvfState ours;
  ours.dimensions = kDim;
  ours.n_clusters = nlist;
  ours.metric = DistanceMetric::Euclidean;
  if (!ours.add_training_vectors(d.learn, d.nl) || !ours.train()) std::abort();
  x.train_z = secs(t);
  std::vector<uint64_t> cluster(d.nb);
  pool::run((d.nb + 4095) / 4096, [&](size_t b) {
    for (size_t i = b * 4096; i < std::min(d.nb, (b + 1) * 4096); ++i) {
      cluster[i] = ours.nearest_centroid(std::span(d.base).subspan(i * kDim, kDim));
    }
  });
  for (size_t i = 0; i < d.nb; ++i) ours.inverted_lists[cluster[i]].push_back(i);
  const StoreLookup lookup(store.ref());

  t = platform::monotonic_ns();
  faiss::IndexFlatL2 quantizer(kDim);
  faiss::IndexIVFFlat theirs(&quantizer, kDim, nlist, faiss::METRIC_L2);
  theirs.cp.niter = 25;
  theirs.cp.max_points_per_centroid = 1 << 30;
  theirs.train(static_cast<faiss::Index::idx_t>(d.nl), d.learn.data());
  x.train_f = secs(t);
  theirs.add(static_cast<faiss::Index::idx_t>(d.nb), d.base.data());
  x.bytes_z = x.bytes_f = 4 * kDim + 8;  // the vector and its id in a list
  x.image_z = serialize_ivf(ours).size() / 1e6;
  x.image_f = faiss_image(theirs) / 1e6;

  probe_rows(fmt::format("IVF {}", nlist), d, gt, ours, lookup, theirs, x);
}

void ivf_pq_index(const Data& d, const std::vector<int64_t>& gt, const StoreLookup& lookup, size_t nlist, int m) {
  omp_set_num_threads(omp_get_num_procs());
  IndexFigures x;
  IvfPqConfig cfg;
  cfg.dimensions = kDim;
  cfg.n_clusters = static_cast<int32_t>(nlist);
  cfg.metric = DistanceMetric::Euclidean;
  cfg.num_subspaces = m;
  cfg.num_centroids = 256;
  cfg.max_iterations = 20;
  IvfPqState ours = *IvfPqState::create(cfg);
  uint64_t t = platform::monotonic_ns();
  if (!ours.add_training_vectors(d.learn, d.nl) || !ours.train()) std::abort();
  x.train_z = secs(t);
  // Filing: nearest centroid and code on the pool, the lists and codes on this thread.
  std::vector<uint64_t> cluster(d.nb);
  std::vector<std::vector<uint8_t>> codes(d.nb);
  const ivf::CentroidView view{ours.metric, ours.centroids, ours.n_clusters, ours.dimensions};
  std::vector<float> scratch;
  const auto books = ours.codebooks.transposed(ours.shape(), scratch);
  pool::run((d.nb + 4095) / 4096, [&](size_t b) {
    std::vector<float> r(kDim);
    for (size_t i = b * 4096; i < std::min(d.nb, (b + 1) * 4096); ++i) {
      std::span<const float> v(d.base.data() + i * kDim, kDim);
      cluster[i] = ivf::nearest_centroid(view, v);
      const float* c = ours.centroids.data() + cluster[i] * kDim;
      for (size_t j = 0; j < kDim; ++j) r[j] = v[j] - c[j];
      codes[i] = ivf_pq::encode_t(ours.shape(), books, r);
    }
  });
  for (size_t i = 0; i < d.nb; ++i) {
    ours.inverted_lists[cluster[i]].push_back(i);
    ours.pq_codes.put(i, codes[i]);
  }
  codes = {};
  ours.relink_lists();

  t = platform::monotonic_ns();
  faiss::IndexFlatL2 quantizer(kDim);
  faiss::IndexIVFPQ theirs(&quantizer, kDim, nlist, m, 8);
  theirs.cp.niter = 25;
  theirs.cp.max_points_per_centroid = 1 << 30;
  theirs.pq.cp.max_points_per_centroid = 1 << 30;
  theirs.train(static_cast<faiss::Index::idx_t>(d.nl), d.learn.data());
  x.train_f = secs(t);
  theirs.add(static_cast<faiss::Index::idx_t>(d.nb), d.base.data());
  // In the images: FAISS's code and id; our list entry (id) and code entry (id, length, code).
  x.bytes_z = m + 20;
  x.bytes_f = m + 8;
  x.image_z = serialize_ivf_pq(ours).size() / 1e6;
  x.image_f = faiss_image(theirs) / 1e6;

  probe_rows(fmt::format("IVF-PQ {} M{}", nlist, m), d, gt, ours, lookup, theirs, x);
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

}  // namespace

int main() {
  const Data d = make_data(env_size("ZENTOQ_IVF_BASE", 1000000), env_size("ZENTOQ_IVF_LEARN", 100000),
                           env_size("ZENTOQ_IVF_QUERIES", 1000));
  fmt::print("Search kinds against FAISS {}.{}: {} base, {} learn, {} queries, 128 dims, top {}\n", FAISS_VERSION_MAJOR,
             FAISS_VERSION_MINOR, d.nb, d.nl, d.nq, kTop);
  fmt::print("  CPU: {} ({} processors); compiler: g++ {}; flags: {}\n", cpu_model(), omp_get_num_procs(), __VERSION__,
             ZQ_BENCH_FLAGS);
  const auto gt = ground_truth(d);
  const Store store = make_store(d.base, d.nb);
  const StoreLookup lookup(store.ref());
  const char* kinds_env = std::getenv("ZENTOQ_ANN_KINDS");
  const std::string kinds = kinds_env ? kinds_env : "brute,ivf,pq";
  header();
  if (kinds.find("brute") != std::string::npos) brute(d, gt);
  if (kinds.find("ivf") != std::string::npos) {
    for (size_t nlist : {1024, 4096}) ivf_flat(d, gt, store, nlist);
  }
  if (kinds.find("pq") != std::string::npos) {
    for (int m : {16, 32}) ivf_pq_index(d, gt, lookup, 1024, m);
  }
  fmt::print(
      "  z: zentoq, f: faiss; ratio: q/s z over q/s f; train: seconds on all threads (IVF-PQ: coarse k-means\n"
      "  and codebooks); B/v: bytes per vector (IVF-PQ: in the image); img: image MB (our IVF image holds no\n"
      "  vectors; our IVF-PQ image holds the centroid distances)\n");
  return 0;
}
