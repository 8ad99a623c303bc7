// The option and result classes of the vector indexes.
//
//   class          fields                                              made by
//   IvfConfig      n_clusters i32, n_probe i32, metric text (optional)  Python
//   PqConfig       num_subspaces, num_centroids, max_iterations i32     Python
//   SearchOptions  n_probe i32, threshold f64 (optional)                Python
//   SearchResult   vector_id, node_id i64, distance, similarity f64     the indexes
//   IvfStats       trained, n_clusters i32, total_vectors i64, ...      the indexes
//
// The option classes check type and range only; the indexes decide what a value
// means. The result classes have no constructor and read-only properties.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/record_class.h"
#include "vector/ivf/index/ivf_index.h"

namespace zentoq::bindings {

struct IvfConfig {
  std::optional<int32_t> n_clusters;
  std::optional<int32_t> n_probe;
  std::optional<std::string> metric;
};

struct PqConfig {
  std::optional<int32_t> num_subspaces;
  std::optional<int32_t> num_centroids;
  std::optional<int32_t> max_iterations;
};

struct SearchOptions {
  std::optional<int32_t> n_probe;
  std::optional<double> threshold;
};

struct SearchResult {
  int64_t vector_id = 0;
  int64_t node_id = 0;
  double distance = 0;
  double similarity = 0;

  // A new list of new SearchResult objects; nullptr with an exception set.
  static PyObject* create_list(std::vector<SearchResult> records);
};

struct IvfStats : vector::IvfStatsRecord {
  static PyObject* create_object(IvfStats record);
};

PyTypeObject* ivf_config_type();
PyTypeObject* pq_config_type();
PyTypeObject* search_options_type();
PyTypeObject* search_result_type();
PyTypeObject* ivf_stats_type();

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct RecordTraits<bindings::IvfConfig> {
  static const RecordClassDecl<bindings::IvfConfig>& decl();
};
template <>
struct RecordTraits<bindings::PqConfig> {
  static const RecordClassDecl<bindings::PqConfig>& decl();
};
template <>
struct RecordTraits<bindings::SearchOptions> {
  static const RecordClassDecl<bindings::SearchOptions>& decl();
};

}  // namespace zentoq::py
