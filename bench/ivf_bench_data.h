// The clustered data of the IVF benchmarks (bench_ivf, bench_ivf_pq): 128-dimensional
// points around 2000 random centres of varied spread, with a fixed seed, and the exact
// Euclidean top 10 of every query, computed on the pool and cached in the working folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/system.h"
#include "vector/distance/distance.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/kmeans/pool.h"

namespace zentoq::bench_ivf {

using namespace zentoq::vector;

constexpr size_t kDim = 128;
constexpr int kTop = 10;

// An unset variable gives the default. Text that does not start with a number gives 0, and parsing
// stops at the first non-digit, so "12k" reads as 12.
inline size_t env_size(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : def;
}

inline double secs(uint64_t start) { return static_cast<double>(platform::monotonic_ns() - start) / 1e9; }

// Points around 2000 random centres of varied spread.
struct Data {
  // Flat row-major arrays: vector i occupies kDim floats from i * kDim.
  std::vector<float> base, learn, queries;
  size_t nb, nl, nq;
};

inline Data make_data(size_t nb, size_t nl, size_t nq) {
  // One generator feeds centres, spreads, base, learn and queries in that order, so reordering the
  // draws changes the data even with the same seed.
  std::mt19937_64 g(20261212);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  const size_t centres = 2000;
  std::vector<float> c(centres * kDim);
  std::vector<float> spread(centres);
  for (auto& x : c) x = n01(g);
  // Spreads lie between 0.15 and 0.5; a draw of 0.5 gives 0.325.
  for (auto& s : spread) s = 0.15f + 0.35f * std::uniform_real_distribution<float>(0, 1)(g);
  // Each point picks a centre, then adds noise scaled by that centre's spread in every dimension.
  // All three sets share the centres, so queries fall near base vectors.
  auto fill = [&](std::vector<float>& out, size_t n) {
    out.resize(n * kDim);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = g() % centres;
      for (size_t d = 0; d < kDim; ++d) out[i * kDim + d] = c[k * kDim + d] + spread[k] * n01(g);
    }
  };
  Data data{{}, {}, {}, nb, nl, nq};
  fill(data.base, nb);
  fill(data.learn, nl);
  fill(data.queries, nq);
  return data;
}

// Exact top-10 by Euclidean distance, computed on the pool and cached.
inline std::vector<int64_t> ground_truth(const Data& d) {
  const std::string path = fmt::format("ivf_gt_{}_{}_{}.bin", d.nb, d.nq, kTop);
  std::vector<int64_t> gt(d.nq * kTop);
  // A missing or short file fails the read and falls through to the computation, which overwrites
  // every slot of gt, including any partly read ones.
  if (std::ifstream in(path, std::ios::binary); in && in.read(reinterpret_cast<char*>(gt.data()), gt.size() * 8)) {
    return gt;
  }
  const uint64_t t = platform::monotonic_ns();
  // Each query writes only its own kTop slots of gt and has its own dist and idx, so the tasks
  // need no lock.
  pool::run(d.nq, [&](size_t q) {
    std::vector<float> dist(d.nb);
    distance::distances_to_rows(DistanceMetric::Euclidean, std::span(d.queries).subspan(q * kDim, kDim), d.base.data(),
                                d.nb, dist.data());
    std::vector<int64_t> idx(d.nb);
    for (size_t i = 0; i < d.nb; ++i) idx[i] = static_cast<int64_t>(i);
    // Only the first kTop places are sorted, which requires nb to be at least kTop. Equal
    // distances go to the lower id, so the result is deterministic: ids 7 and 3 at the same
    // distance come out as 3, 7.
    std::partial_sort(idx.begin(), idx.begin() + kTop, idx.end(),
                      [&](int64_t a, int64_t b) { return dist[a] < dist[b] || (dist[a] == dist[b] && a < b); });
    std::copy(idx.begin(), idx.begin() + kTop, gt.begin() + static_cast<std::ptrdiff_t>(q * kTop));
  });
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gt.data()), gt.size() * 8);
  fmt::print("  ground truth computed in {:.1f} s and cached in {}\n", secs(t), path);
  return gt;
}

// The share of the true top kTop found in got: 7 matches give 0.7. The divisor stays kTop when got
// is shorter, and its ids must be distinct, as a repeated one would count twice.
inline double recall(const std::vector<int64_t>& gt, size_t q, const std::vector<int64_t>& got) {
  int hit = 0;
  for (int64_t id : got) {
    for (int j = 0; j < kTop; ++j) hit += gt[q * kTop + j] == id;
  }
  return hit / static_cast<double>(kTop);
}

// A store holding the base vectors (ids 0..n-1, node i + 1), as the IVF search reads them.
struct Store {
  VectorStoreConfig config;
  std::vector<Fragment> fragments;
  std::unordered_map<uint64_t, VectorLocation> locations;
  std::unordered_map<uint64_t, uint64_t> to_node;
  StoreRef ref() const { return {config, fragments, locations, to_node}; }
};

inline Store make_store(const std::vector<float>& v, size_t n) {
  Store s;
  s.config.dimensions = kDim;
  s.config.metric = DistanceMetric::Euclidean;
  // Must agree with the 1024 used to cut the row groups below.
  s.config.row_group_size = 1024;
  Fragment f;
  // The last group takes the remainder: n = 2500 gives groups of 1024, 1024 and 452 rows, and n =
  // 0 gives none.
  for (size_t g = 0; g * 1024 < n; ++g) {
    RowGroup rg;
    rg.id = g;
    rg.count = std::min<size_t>(1024, n - g * 1024);
    rg.data.assign(v.begin() + static_cast<std::ptrdiff_t>(g * 1024 * kDim),
                   v.begin() + static_cast<std::ptrdiff_t>((g * 1024 + rg.count) * kDim));
    f.row_groups.push_back(std::move(rg));
  }
  f.total_vectors = n;
  s.fragments.push_back(std::move(f));
  for (size_t i = 0; i < n; ++i) {
    // All vectors sit in fragment 0 in id order, so id i is also its row there: id 1500 is row 476
    // of group 1.
    s.locations[i] = {0, i};
    s.to_node[i] = i + 1;
  }
  return s;
}

}  // namespace zentoq::bench_ivf
