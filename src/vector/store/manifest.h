// VectorManifest: the vectors of one property key.
//
// Vectors are only appended. A replaced or removed vector keeps its floats and gets its
// bit set in its fragment's deletion bitmap. Storage: fragments of row groups; a row
// group holds up to row_group_size vectors in one float array, a fragment is sealed by
// the insert that brings it to fragment_target_size vectors, and the store always ends
// with one active fragment. Invariants:
//   (1) a node has at most one live vector;
//   (2) node_to_vector, vector_to_node and vector_locations cover the same live vectors;
//   (3) a deleted vector has its bit set and is in none of the maps;
//   (4) every row group but the last of a fragment is full.
// A store read from outside is used as read: lookups re-check every position, and a
// store whose row_group_size is 0 locates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vector/types/vector_types.h"

namespace zentoq::vector {

struct VectorManifest {
  VectorStoreConfig config;
  std::vector<Fragment> fragments;
  uint64_t active_fragment_id = 0;
  uint64_t total_vectors = 0;   ///< inserts ever made
  uint64_t total_deleted = 0;   ///< deletions made
  uint64_t next_vector_id = 0;  ///< ids start at 0 and are never reused
  std::unordered_map<uint64_t, uint64_t> node_to_vector;
  std::unordered_map<uint64_t, uint64_t> vector_to_node;
  std::unordered_map<uint64_t, VectorLocation> vector_locations;

  VectorManifest() = default;
  // One empty active fragment (id 0), empty maps.
  explicit VectorManifest(VectorStoreConfig cfg);

  // Appends the node's vector (normalised when the configuration says so) and retires
  // the node's previous one; the new vector id. Dimension and validation failures, and
  // a store with no id left, change nothing.
  std::expected<uint64_t, VectorError> insert(uint64_t node_id, std::span<const float> vector);
  // The ids inserts may still take. The largest u64 is never handed out, so that
  // next_vector_id never wraps onto the ids of live vectors.
  uint64_t ids_left() const { return std::numeric_limits<uint64_t>::max() - next_vector_id; }
  // Marks a live vector deleted; an unknown or already deleted id changes nothing.
  void delete_vector(uint64_t vector_id);
  // Removes the node's live vector, if any.
  void delete_node(uint64_t node_id);
  // A copy of a live vector's floats.
  std::optional<std::vector<float>> vector_by_id(uint64_t vector_id) const;
  std::optional<std::vector<float>> vector_for_node(uint64_t node_id) const;
  // Whether the node's vector id, location and fragment are found with the deletion bit
  // clear; the row group is not consulted.
  bool has_node(uint64_t node_id) const;

 private:
  const Fragment* find_fragment(uint64_t id) const;
  Fragment* find_fragment(uint64_t id);
  Fragment& append_fragment();
};

}  // namespace zentoq::vector
