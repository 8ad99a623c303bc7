// k-means training: k-means++ seeding, then Lloyd iterations (assign every vector to
// its nearest centroid, move every centroid to the mean of its vectors) until the
// relative change of inertia falls below the tolerance or the iteration limit is met.
//
// Distances are the exact kernels of vector/distance, one vector against a block of
// centroids at a time; sums are 32-bit and taken in index order. From
// KMEANS_PARALLEL_THRESHOLD vectors up, assignment and accumulation run on the pool:
// the vector range is halved recursively down to a fixed grain, every leaf computes its
// partial result from zero, and partials are added in the order of that tree, so the
// result does not depend on the number of threads or on their timing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vector/distance/metric.h"

namespace zentoq::vector {

inline constexpr uint64_t KMEANS_PARALLEL_THRESHOLD = 2000;

struct KMeansConfig {
  std::optional<uint64_t> seed;  ///< unset: a seed from operating-system entropy
  uint64_t k = 0;                ///< centroids to train
  uint64_t max_iterations = 25;  ///< upper bound on Lloyd iterations
  float tolerance = 1e-4f;       ///< relative inertia change that counts as converged
};

struct KMeansResult {
  std::vector<float> centroids;       ///< k x d, centroid j at [j*d, (j+1)*d)
  std::vector<uint32_t> assignments;  ///< cluster of each vector after the final pass
  uint64_t iterations = 0;            ///< Lloyd iterations run
  float inertia = 0;                  ///< sum of distances to the assigned centroids
  bool converged = false;
};

struct KMeansError {
  enum class Kind : uint8_t { NoClusters, NotEnoughVectors, DimensionMismatch };
  Kind kind;
  uint64_t a = 0;  ///< NotEnoughVectors: n; DimensionMismatch: expected n x d (wrapped)
  uint64_t b = 0;  ///< NotEnoughVectors: k; DimensionMismatch: the list's length
  // "Number of clusters must be at least 1", "Not enough vectors: {} < {} clusters",
  // "Dimension mismatch: expected {}, got {}"
  std::string to_string() const;
};

// The random draws of the seeding, behind an interface so that tests can script them.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t below(uint64_t n) = 0;  // uniform in [0, n)
  virtual uint32_t next_u32() = 0;
};

namespace kmeans {

// Partial per-cluster sums (k x d) and counts (k) of the accumulation.
struct PartialSums {
  std::vector<float> sums;
  std::vector<uint64_t> counts;
};

std::expected<KMeansResult, KMeansError> kmeans(std::span<const float> data, uint64_t n, uint64_t d,
                                                const KMeansConfig& config, DistanceMetric metric);

// k-means++: k x d floats. `data` holds at least n x d floats and 1 <= k <= n.
std::vector<float> init_plus_plus(std::span<const float> data, uint64_t n, uint64_t d, uint64_t k,
                                  DistanceMetric metric, RandomSource& rng);

// One assignment pass; the inertia (32-bit sum in index order, or along the tree).
float assign_sequential(std::span<const float> data, uint64_t n, uint64_t d, std::span<const float> centroids,
                        uint64_t k, DistanceMetric metric, std::span<uint32_t> assignments);
float assign_parallel(std::span<const float> data, uint64_t n, uint64_t d, std::span<const float> centroids, uint64_t k,
                      DistanceMetric metric, std::span<uint32_t> assignments);
PartialSums update_centroids_parallel(std::span<const float> data, std::span<const uint32_t> assignments, uint64_t k,
                                      uint64_t d);
PartialSums merge_partial_sums(PartialSums left, const PartialSums& right);

}  // namespace kmeans
}  // namespace zentoq::vector
