// The inverted-file index: coarse centroids trained with k-means and, per cluster, a
// list of vector ids. Vectors are never kept: searches read them from the store they
// are given. This is the index's data and its operations; the Python class adds the
// reader/writer lock and the argument conversions.
//
// Sizes that come from outside (dimensions given as -1, images with fewer centroid
// floats than n_clusters x dimensions, stores with row_group_size 0 or short row
// groups) are never trusted for memory access: an inconsistent state abandons the call
// with a panic before anything is read outside a buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector/distance/metric.h"
#include "vector/ivf/index/training_buffer.h"
#include "vector/types/vector_types.h"

namespace zentoq::vector {

struct IvfError {
  enum class Kind : uint8_t {
    AlreadyTrained,
    NotTrained,
    NoTrainingVectors,
    NotEnoughTrainingVectors,
    DimensionMismatch,
    TrainingFailed,
    InvalidVector,  ///< "Invalid vector: {}", the vector refusal's text
  };
  Kind kind;
  uint64_t a = 0;    ///< NotEnoughTrainingVectors: count; DimensionMismatch: expected
  uint64_t b = 0;    ///< NotEnoughTrainingVectors: n_clusters; DimensionMismatch: got
  std::string text;  ///< TrainingFailed: the k-means text; InvalidVector: the refusal

  static IvfError of(Kind kind, uint64_t a = 0, uint64_t b = 0) { return {kind, a, b, {}}; }
  std::string to_string() const;
};

struct SearchHit {
  uint64_t vector_id = 0;
  uint64_t node_id = 0;
  float distance = 0;
  float similarity = 0;
};

struct SearchOptionsRecord {
  std::optional<uint64_t> n_probe;  ///< widened with its sign: -1 probes every cluster
  std::optional<float> threshold;   ///< minimum similarity of a hit
};

enum class Aggregation : uint8_t { Min, Max, Mean, Sum };
// From an already lower-cased word: "max", "avg"/"average", "sum"; anything else Min.
Aggregation aggregation_from_lowered(std::string_view word);

struct IvfStatsRecord {
  bool trained = false;
  int32_t n_clusters = 0;
  int64_t total_vectors = 0;
  double avg_vectors_per_cluster = 0;
  int32_t empty_cluster_count = 0;
  int32_t min_cluster_size = 0;
  int32_t max_cluster_size = 0;
};

// The parts of a vector store that the searches read, in whatever object holds them.
struct StoreRef {
  const VectorStoreConfig& config;
  std::span<const Fragment> fragments;
  const std::unordered_map<uint64_t, VectorLocation>& vector_locations;
  const std::unordered_map<uint64_t, uint64_t>& vector_to_node;
};

// The store's lookups for the searches, built once per parsed store: fragments by id
// (the last of an id wins) and vector id to location, a dense table when the ids are
// compact. Holds references into the store.
class StoreLookup {
 public:
  explicit StoreLookup(const StoreRef& s);
  // The floats of a live vector, or nullptr when the store skips the id (no location,
  // no fragment, deleted, no row group or slot). An inconsistent store panics.
  const float* vector(uint64_t id, uint64_t dims) const;
  const StoreRef& store() const { return store_; }

 private:
  // The row of a location, or nullptr; `inconsistent` when the store cannot hold it.
  const float* locate(const VectorLocation& loc, uint64_t dims, bool& inconsistent) const;

  StoreRef store_;
  std::unordered_map<uint64_t, const Fragment*> fragments_;
  std::vector<const float*> dense_;  ///< by vector id: the row, nullptr to skip
};

struct IvfState {
  using Error = IvfError;
  std::vector<float> centroids;  ///< n_clusters x dimensions once trained
  TrainingBuffer training;
  uint64_t n_clusters = 100;
  uint64_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::unordered_map<uint64_t, std::vector<uint64_t>> inverted_lists;
  uint64_t dimensions = 0;
  bool trained = false;

  std::expected<void, IvfError> add_training_vectors(std::span<const float> floats, uint64_t num_vectors);
  // A trained index is left as it is. A failure discards the training vectors.
  std::expected<void, IvfError> train();
  // Refuses a vector of another length, and a NaN or an infinity (finite_input).
  std::expected<void, IvfError> insert(uint64_t vector_id, std::span<const float> vector);
  // Removes one occurrence from the list of the vector's nearest cluster. False when
  // untrained, when the vector's length is not `dimensions`, or when not found.
  bool remove(uint64_t vector_id, std::span<const float> vector);
  void clear();

  uint64_t nearest_centroid(std::span<const float> vector) const;
  // The caller refuses a query that finite_input refuses, and a store layout_fault names.
  std::vector<SearchHit> search(const StoreRef& store, std::span<const float> query, uint64_t k,
                                const std::optional<SearchOptionsRecord>& options) const;
  std::vector<SearchHit> search_multi(const StoreRef& store, std::span<const std::vector<float>> queries, uint64_t k,
                                      Aggregation aggregation, std::optional<float> threshold) const;
  // The same over lookups built once for many calls.
  std::vector<SearchHit> search(const StoreLookup& store, std::span<const float> query, uint64_t k,
                                const std::optional<SearchOptionsRecord>& options) const;
  std::vector<SearchHit> search_multi(const StoreLookup& store, std::span<const std::vector<float>> queries, uint64_t k,
                                      Aggregation aggregation, std::optional<float> threshold) const;
  IvfStatsRecord stats() const;
};

// The coarse-quantiser steps shared by the inverted-file indexes (IVF and IVF-PQ).
namespace ivf {

struct CentroidView {
  DistanceMetric metric;
  const std::vector<float>& floats;  ///< n_clusters x dimensions, checked before any read
  uint64_t n_clusters;
  uint64_t dimensions;
};

// The centroid floats hold n_clusters x dimensions of them (more are allowed; only an
// image can bring fewer), and zero-length centroids are not claimed beyond what a search
// could rank. The searches and the image readers apply the same test.
bool centroids_fit(const CentroidView& c);

// A copy of the vector, normalised under Cosine.
std::vector<float> prepared_query(DistanceMetric metric, std::span<const float> query);
// The nearest centroid of a prepared vector: strict <, so the lowest cluster wins ties
// and a NaN never wins; 0 without clusters.
uint64_t nearest_centroid(const CentroidView& c, std::span<const float> prepared);
// The first min(p, n_clusters) clusters by ascending distance to q, ties in cluster order.
std::vector<uint64_t> probed_clusters(const CentroidView& c, std::span<const float> q, uint64_t p);
IvfStatsRecord list_stats(bool trained, uint64_t n_clusters,
                          const std::unordered_map<uint64_t, std::vector<uint64_t>>& lists);

// search_multi over any per-query search (called with k' = 2k and no options): hits
// grouped by node, aggregated, filtered by the threshold, stably sorted, cut to k.
using QuerySearch = std::function<std::vector<SearchHit>(std::span<const float> query, uint64_t k)>;
std::vector<SearchHit> merge_multi(std::span<const std::vector<float>> queries, uint64_t k, Aggregation aggregation,
                                   std::optional<float> threshold, DistanceMetric metric, const QuerySearch& search);

// Stable order by ascending distance; a NaN is neither smaller nor larger than anything.
void sort_hits(std::vector<SearchHit>& hits);

}  // namespace ivf
}  // namespace zentoq::vector
