// The IVF-PQ index: coarse centroids trained with k-means, per cluster a list of vector
// ids, and per id a code of one byte per subspace (product quantisation of the vector,
// or with residuals of the vector minus its coarse centroid). Vectors are never kept:
// searches score ids from their codes and read only the node ids of the store.
//
// This is the index's data and its operations; the Python class adds the reader/writer
// lock and the argument conversions. State that an image brings is never trusted for
// memory access: codes shorter than M, codebooks of the wrong count or size and too few
// centroid floats make the search or insert that reaches them panic (the aborted
// operation) before anything is read out of bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector/distance/metric.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf_pq/code_store.h"
#include "vector/ivf_pq/codebooks.h"
#include "vector/ivf_pq/pq.h"

namespace zentoq::vector {

struct IvfPqError {
  enum class Kind : uint8_t {
    SubspacesNotDivisor,
    DimensionMismatch,
    AlreadyTrained,
    NotTrained,
    NoTrainingVectors,
    NotEnoughTrainingVectors,
    TrainingFailed,
    CentroidsOutOfRange,  ///< num_centroids outside 1..256 (a: the value, signed)
    NegativeIterations,   ///< max_iterations < 0 (a: the value, signed)
    InvalidVector,        ///< "Invalid vector: {}", the vector refusal's text
  };
  Kind kind;
  uint64_t a = 0;
  uint64_t b = 0;
  std::string text;  ///< TrainingFailed: the k-means text; InvalidVector: the refusal

  static IvfPqError of(Kind kind, uint64_t a = 0, uint64_t b = 0) { return {kind, a, b, {}}; }
  std::string to_string() const;
};

// The configuration as Python gives it (signed 32-bit values, widened with their sign
// where the index keeps them).
struct IvfPqConfig {
  int32_t dimensions = 0;
  int32_t n_clusters = 100;
  int32_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
  int32_t num_subspaces = 48;
  int32_t num_centroids = 256;
  int32_t max_iterations = 20;
  bool use_residuals = true;
};

struct IvfPqState {
  using Error = IvfPqError;
  std::vector<float> centroids;                          ///< n_clusters x dimensions once trained
  ivf_pq::Codebooks codebooks;                           ///< M codebooks of K x subspace_dim floats
  std::optional<std::vector<float>> centroid_distances;  ///< n_clusters^2 once trained
  TrainingBuffer training;
  uint64_t n_clusters = 100;
  uint64_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
  uint64_t num_subspaces = 48;
  uint64_t num_centroids = 256;
  uint64_t max_iterations = 20;
  bool use_residuals = true;
  std::unordered_map<uint64_t, std::vector<uint64_t>> inverted_lists;
  ivf_pq::CodeStore pq_codes;
  // Per cluster, the arena cell of each listed id's code when it was filed, parallel to
  // its inverted list. A hint only: the scan trusts a cell while it still holds that id
  // (one memory access, with the code), and ignores a cluster's hints when their count
  // differs from the list's.
  std::unordered_map<uint64_t, std::vector<uint32_t>> list_cells;
  uint64_t inserts_since_relink = 0;
  uint64_t dimensions = 0;
  uint64_t subspace_dim = 0;
  bool trained = false;

  // A new, untrained index with zeroed codebooks; refuses a configuration it cannot hold.
  static std::expected<IvfPqState, IvfPqError> create(const IvfPqConfig& config);
  // The checks of create() on a state whose fields are set; sets subspace_dim. Leaves the
  // codebooks alone.
  static std::expected<void, IvfPqError> check_config(IvfPqState& s, int32_t num_centroids, int32_t max_iterations);

  std::expected<void, IvfPqError> add_training_vectors(std::span<const float> floats, uint64_t num_vectors);
  std::expected<void, IvfPqError> train();
  // Refuses a vector of another length, and a NaN or an infinity (finite_input).
  std::expected<void, IvfPqError> insert(uint64_t vector_id, std::span<const float> vector);
  // Removes one listing from the vector's nearest cluster and the id's code. False when
  // untrained, when the vector's length is not `dimensions`, or when nothing was removed.
  bool remove(uint64_t vector_id, std::span<const float> vector);
  void clear();
  // Lays the codes' arena out list by list and recomputes every cluster's cell hints from
  // the lists and codes (after loading them, and from time to time as inserts come).
  void relink_lists();

  std::vector<SearchHit> search(const StoreLookup& store, std::span<const float> query, uint64_t k,
                                const std::optional<SearchOptionsRecord>& options) const;
  std::vector<SearchHit> search_multi(const StoreLookup& store, std::span<const std::vector<float>> queries, uint64_t k,
                                      Aggregation aggregation, std::optional<float> threshold) const;
  IvfStatsRecord stats() const;

  ivf_pq::PqShape shape() const { return {num_subspaces, num_centroids, subspace_dim}; }
};

namespace ivf_pq {
// The hits of one query in ascending distance (probe count p, threshold or none).
std::vector<SearchHit> search_core(const IvfPqState& s, const StoreLookup& store, std::span<const float> query,
                                   uint64_t k, uint64_t p, std::optional<float> threshold);
}  // namespace ivf_pq

}  // namespace zentoq::vector
