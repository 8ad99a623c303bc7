// The training vectors an IVF or IVF-PQ index gathers before it is trained, the coarse
// k-means both run over them, and the test every vector given to either index passes.
//
// The buffer is absent (not just empty) after a training, whether it succeeded or not,
// and in an index read from an image: training it then is "no training vectors", while
// a new or cleared index holds an empty buffer and reports too few vectors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vector/distance/metric.h"
#include "vector/kmeans/kmeans.h"
#include "vector/types/vector_types.h"

namespace zentoq::vector {

// A NaN or an infinity given to an index - to train on, to file or as a query - would
// spread through k-means into every centroid, or into every distance a search ranks:
// refused as the index's InvalidVector, with the texts a stored vector gets.
template <typename Error>
std::expected<void, Error> finite_input(std::span<const float> v) {
  if (auto bad = non_finite(v)) return std::unexpected(Error{Error::Kind::InvalidVector, 0, 0, *bad});
  return {};
}

struct TrainingBuffer {
  std::optional<std::vector<float>> vectors = std::vector<float>{};  ///< count x dimensions
  uint64_t count = 0;

  // Appends the first num_vectors x dimensions floats. A trained index is the index's
  // AlreadyTrained; too few floats its DimensionMismatch (the product wraps, as its text
  // shows); a NaN or an infinity among them its InvalidVector (finite_input).
  template <typename Error>
  std::expected<void, Error> add(bool trained, std::span<const float> floats, uint64_t num_vectors,
                                 uint64_t dimensions) {
    if (trained) return std::unexpected(Error::of(Error::Kind::AlreadyTrained));
    const uint64_t m = num_vectors * dimensions;
    if (floats.size() < m) return std::unexpected(Error::of(Error::Kind::DimensionMismatch, m, floats.size()));
    if (auto ok = finite_input<Error>(floats.first(m)); !ok) return ok;
    if (!vectors) vectors.emplace();
    vectors->insert(vectors->end(), floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(m));
    count += num_vectors;
    return {};
  }

  // The vectors and their count, moved out; the buffer is left absent.
  TrainingBuffer take() { return std::exchange(*this, TrainingBuffer{std::nullopt, 0}); }
};

// The coarse centroids of an index: k-means with k = n_clusters over the taken buffer,
// 25 iterations at most, tolerance 1e-4. Absent vectors are the index's
// NoTrainingVectors; fewer vectors than n_clusters, then than `also_required`, its
// NotEnoughTrainingVectors naming the number missed.
template <typename Error>
std::expected<KMeansResult, Error> train_coarse(const TrainingBuffer& taken, uint64_t dimensions, uint64_t n_clusters,
                                                DistanceMetric metric, uint64_t also_required = 0) {
  if (!taken.vectors) return std::unexpected(Error::of(Error::Kind::NoTrainingVectors));
  for (const uint64_t required : {n_clusters, also_required}) {
    if (taken.count < required) {
      return std::unexpected(Error::of(Error::Kind::NotEnoughTrainingVectors, taken.count, required));
    }
  }
  KMeansConfig cfg;
  cfg.k = n_clusters;
  cfg.max_iterations = 25;
  cfg.tolerance = 1e-4f;
  auto r = kmeans::kmeans(*taken.vectors, taken.count, dimensions, cfg, metric);
  if (!r) return std::unexpected(Error{Error::Kind::TrainingFailed, 0, 0, r.error().to_string()});
  return std::move(*r);
}

}  // namespace zentoq::vector
