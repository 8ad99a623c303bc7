/*
 * Groups vectors around k centroids and reports the grouping with its inertia. kmeans checks the
 * input, seeds the centroids with init_plus_plus, then alternates an assignment pass with a move
 * of the centroids to their means. Both the sequential and the pooled paths use assign_range and
 * accumulate_range; the pooled one cuts the vectors with split and folds the leaf results with
 * combine. The two paths can round sums differently, so the choice between them depends on n
 * alone.
 */
#include "vector/kmeans/kmeans.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "vector/distance/distance.h"
#include "vector/kmeans/chacha.h"
#include "vector/kmeans/pool.h"

namespace zentoq::vector {

std::string KMeansError::to_string() const {
  switch (kind) {
    case Kind::NoClusters:
      return "Number of clusters must be at least 1";
    case Kind::NotEnoughVectors:
      return fmt::format("Not enough vectors: {} < {} clusters", a, b);
    case Kind::DimensionMismatch:
      break;
  }
  return fmt::format("Dimension mismatch: expected {}, got {}", a, b);
}

namespace kmeans {
namespace {

// Leaf sizes of the reduction trees: fixed, so the trees depend on n alone.
constexpr uint64_t kAssignGrain = 512;
// Each summing leaf owns k x d sums and k counts, so a larger grain means fewer such buffers:
// 20000 vectors give 4 leaves of 5000.
constexpr uint64_t kSumGrain = 8192;

struct Range {
  uint64_t begin, end;
};

// Appends the leaves from left to right. combine walks the same tree, so both need the same
// midpoint rule, bounds and grain. With grain 512, 2000 vectors become four leaves of 500; an
// empty range still gives one leaf.
void split(uint64_t b, uint64_t e, uint64_t grain, std::vector<Range>& out) {
  if (e - b <= grain) {
    out.push_back({b, e});
    return;
  }
  const uint64_t m = b + (e - b) / 2;
  split(b, m, grain, out);
  split(m, e, grain, out);
}

// Combines leaf results in the order of the halving tree over [b, e).
template <typename T, typename Merge>
T combine(std::vector<T>& leaves, size_t& next, uint64_t b, uint64_t e, uint64_t grain, Merge& merge) {
  // Leaves are consumed in the order split stored them, because the left half is finished before
  // the right one starts.
  if (e - b <= grain) return std::move(leaves[next++]);
  const uint64_t m = b + (e - b) / 2;
  T left = combine(leaves, next, b, m, grain, merge);
  T right = combine(leaves, next, m, e, grain, merge);
  return merge(std::move(left), std::move(right));
}

// Assigns vectors [b, e); the inertia of the range, summed in index order.
float assign_range(std::span<const float> data, uint64_t d, std::span<const float> centroids, uint64_t k,
                   DistanceMetric metric, std::span<uint32_t> assignments, uint64_t b, uint64_t e) {
  std::vector<float> dist(k);
  float inertia = 0.0f;
  for (uint64_t i = b; i < e; ++i) {
    distance::distances_to_rows(metric, data.subspan(i * d, d), centroids.data(), k, dist.data());
    float best = std::numeric_limits<float>::infinity();
    uint32_t best_j = 0;
    for (uint64_t j = 0; j < k; ++j) {
      // Strict comparison in rising j lets the lowest index win ties. A NaN distance never wins;
      // if no distance is below infinity, the vector goes to cluster 0 and adds infinity to the
      // inertia.
      if (dist[j] < best) {
        best = dist[j];
        best_j = static_cast<uint32_t>(j);
      }
    }
    assignments[i] = best_j;
    inertia += best;
  }
  return inertia;
}

// Adds to what `out` already holds, so the caller must pass k x d sums and k counts set to zero.
void accumulate_range(std::span<const float> data, std::span<const uint32_t> assignments, uint64_t k, uint64_t d,
                      uint64_t b, uint64_t e, PartialSums& out) {
  for (uint64_t i = b; i < e; ++i) {
    const uint64_t c = assignments[i];
    // The assignments can come from a caller of update_centroids_parallel; an index past k would
    // write outside the sums.
    if (c >= k) panic(fmt::format("index out of bounds: the len is {} but the index is {}", k, c));
    float* sum = out.sums.data() + c * d;
    const float* v = data.data() + i * d;
    for (uint64_t x = 0; x < d; ++x) sum[x] += v[x];
    ++out.counts[c];
  }
}

void move_centroids(std::span<float> centroids, const PartialSums& p, uint64_t k, uint64_t d) {
  for (uint64_t c = 0; c < k; ++c) {
    // An empty cluster keeps its old centroid; dividing by its zero count would give NaN.
    if (p.counts[c] == 0) continue;
    const auto count = static_cast<float>(p.counts[c]);
    for (uint64_t x = 0; x < d; ++x) centroids[c * d + x] = p.sums[c * d + x] / count;
  }
}

class ChaChaSource final : public RandomSource {
 public:
  explicit ChaChaSource(ChaCha12 g) : g_(g) {}
  uint64_t below(uint64_t n) override { return g_.below(n); }
  uint32_t next_u32() override { return g_.next_u32(); }

 private:
  ChaCha12 g_;
};

}  // namespace

// Draws one index for the first centroid, then one 32-bit word for each further one, so a scripted
// source needs 1 + (k - 1) values. Each weight is the smallest square so far of the value the
// metric gives between a vector and a chosen centroid.
std::vector<float> init_plus_plus(std::span<const float> data, uint64_t n, uint64_t d, uint64_t k,
                                  DistanceMetric metric, RandomSource& rng) {
  std::vector<float> centroids;
  centroids.reserve(k * d);
  const uint64_t first = rng.below(n);
  centroids.insert(centroids.end(), data.begin() + first * d, data.begin() + (first + 1) * d);
  if (k < 2) return centroids;
  std::vector<float> weight(n, std::numeric_limits<float>::infinity());
  std::vector<float> e(n);
  while (centroids.size() < k * d) {
    // Only the newest centroid is measured, since weight already keeps the minimum over the
    // earlier ones.
    distance::distances_to_rows(metric, std::span<const float>(centroids).last(d), data.data(), n, e.data());
    float total = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const float sq = e[j] * e[j];
      if (!std::isnan(sq) && sq < weight[j]) weight[j] = sq;
      total += weight[j];
    }
    // 24 bits fit a float exactly, so u stays below 1; converting all 32 bits could round up to 1.
    const float u = static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f;
    float target = total * u;
    uint64_t chosen = 0;
    // Walks the weights until the target is used up. Weights 1, 0, 3 with u = 0.5 give target 2,
    // then 1, 1, -2, so vector 2 is chosen. If rounding or NaN keeps the target from reaching
    // zero, vector 0 stays chosen.
    for (uint64_t j = 0; j < n; ++j) {
      target -= weight[j];
      if (target <= 0.0f) {
        chosen = j;
        break;
      }
    }
    centroids.insert(centroids.end(), data.begin() + chosen * d, data.begin() + (chosen + 1) * d);
  }
  return centroids;
}

// Gives the same assignments as assign_parallel, but the inertia may differ in its last bits
// because it is summed in one run.
float assign_sequential(std::span<const float> data, uint64_t n, uint64_t d, std::span<const float> centroids,
                        uint64_t k, DistanceMetric metric, std::span<uint32_t> assignments) {
  return assign_range(data, d, centroids, k, metric, assignments, 0, n);
}

float assign_parallel(std::span<const float> data, uint64_t n, uint64_t d, std::span<const float> centroids, uint64_t k,
                      DistanceMetric metric, std::span<uint32_t> assignments) {
  std::vector<Range> leaves;
  split(0, n, kAssignGrain, leaves);
  std::vector<float> partial(leaves.size());
  // Each task writes its own slot of partial and its own stretch of assignments, so no lock is
  // needed.
  pool::run(leaves.size(), [&](size_t i) {
    partial[i] = assign_range(data, d, centroids, k, metric, assignments, leaves[i].begin, leaves[i].end);
  });
  size_t next = 0;
  auto add = [](float a, float b) { return a + b; };
  return combine(partial, next, 0, n, kAssignGrain, add);
}

// Works in the left operand's buffers and returns them; `right` must be at least as long in both
// lists.
PartialSums merge_partial_sums(PartialSums left, const PartialSums& right) {
  for (size_t i = 0; i < left.sums.size(); ++i) left.sums[i] += right.sums[i];
  for (size_t i = 0; i < left.counts.size(); ++i) left.counts[i] += right.counts[i];
  return left;
}

PartialSums update_centroids_parallel(std::span<const float> data, std::span<const uint32_t> assignments, uint64_t k,
                                      uint64_t d) {
  // The vector count comes from the assignments, so data must hold at least that many vectors of d
  // floats.
  const uint64_t n = assignments.size();
  std::vector<Range> leaves;
  split(0, n, kSumGrain, leaves);
  std::vector<PartialSums> partial(leaves.size());
  pool::run(leaves.size(), [&](size_t i) {
    partial[i].sums.assign(k * d, 0.0f);
    partial[i].counts.assign(k, 0);
    accumulate_range(data, assignments, k, d, leaves[i].begin, leaves[i].end, partial[i]);
  });
  size_t next = 0;
  auto merge = [](PartialSums a, PartialSums b) { return merge_partial_sums(std::move(a), b); };
  return combine(partial, next, 0, n, kSumGrain, merge);
}

std::expected<KMeansResult, KMeansError> kmeans(std::span<const float> data, uint64_t n, uint64_t d,
                                                const KMeansConfig& config, DistanceMetric metric) {
  const uint64_t k = config.k;
  if (k == 0) return std::unexpected(KMeansError{KMeansError::Kind::NoClusters});
  if (n < k) return std::unexpected(KMeansError{KMeansError::Kind::NotEnoughVectors, n, k});
  if (data.size() != n * d)
    return std::unexpected(KMeansError{KMeansError::Kind::DimensionMismatch, n * d, data.size()});
  // The length matched a product that wrapped: the list is shorter than n vectors.
  uint64_t product;
  if (__builtin_mul_overflow(n, d, &product)) {
    panic(fmt::format("training data holds {} floats, fewer than {} vectors of {}", data.size(), n, d));
  }

  std::optional<ChaChaSource> rng;
  if (config.seed) {
    rng.emplace(ChaCha12::from_seed(*config.seed));
  } else {
    rng.emplace(ChaCha12::from_entropy());
  }
  KMeansResult r;
  r.centroids = init_plus_plus(data, n, d, k, metric, *rng);
  r.assignments.assign(n, 0);
  const bool parallel = n >= KMEANS_PARALLEL_THRESHOLD;
  // Reads r.centroids anew at each call, so every pass sees the latest move.
  auto assign = [&] {
    return parallel ? assign_parallel(data, n, d, r.centroids, k, metric, r.assignments)
                    : assign_sequential(data, n, d, r.centroids, k, metric, r.assignments);
  };

  // Infinity makes the first change infinite or NaN, neither of which is below the tolerance, so
  // the first iteration always moves the centroids.
  float previous = std::numeric_limits<float>::infinity();
  for (uint64_t it = 0; it < config.max_iterations; ++it) {
    const float inertia = assign();
    ++r.iterations;
    // The floor of 1 avoids dividing by a tiny inertia; below 1 the change is absolute. From 200
    // to 199.99 it is about 0.00005, which meets the default tolerance.
    const float change = std::fabs(previous - inertia) / std::fmax(inertia, 1.0f);
    if (change < config.tolerance) {
      r.converged = true;
      break;
    }
    if (parallel) {
      move_centroids(r.centroids, update_centroids_parallel(data, r.assignments, k, d), k, d);
    } else {
      PartialSums p{std::vector<float>(k * d, 0.0f), std::vector<uint64_t>(k, 0)};
      accumulate_range(data, r.assignments, k, d, 0, n, p);
      move_centroids(r.centroids, p, k, d);
    }
    previous = inertia;
  }
  // The last iteration may have moved the centroids after assigning, so this pass matches
  // assignments and inertia to the returned centroids. It also fills them when max_iterations is
  // 0, and is not counted in iterations.
  r.inertia = assign();
  return r;
}

}  // namespace kmeans
}  // namespace zentoq::vector
