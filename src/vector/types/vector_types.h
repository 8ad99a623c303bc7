// The pieces of a vector store (VectorManifest, vector/store/manifest.h): configuration,
// row groups, fragments, locations, the store's error and vector validation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vector/distance/metric.h"

namespace zentoq::vector {

struct VectorStoreConfig {
  uint64_t dimensions = 0;                         ///< length of every vector of the store
  DistanceMetric metric = DistanceMetric::Cosine;  ///< recorded, used by no store operation
  uint64_t row_group_size = 1024;                  ///< vectors per row group
  uint64_t fragment_target_size = 100000;          ///< vectors after which a fragment is sealed
  bool normalize_on_insert = true;                 ///< scale each inserted vector to unit length

  // The configuration of every store the engine creates.
  static VectorStoreConfig engine_default(uint64_t dimensions) {
    VectorStoreConfig c;
    c.dimensions = dimensions;
    return c;
  }
  bool operator==(const VectorStoreConfig&) const = default;
};

struct RowGroup {
  uint64_t id = 0;          ///< index in its fragment's list
  uint64_t count = 0;       ///< vectors in the group
  std::vector<float> data;  ///< count x dimensions floats, slot after slot
  bool operator==(const RowGroup&) const = default;
};

enum class FragmentState : uint8_t { Active = 0, Sealed = 1 };

struct Fragment {
  uint64_t id = 0;
  FragmentState state = FragmentState::Active;
  std::vector<RowGroup> row_groups;
  uint64_t total_vectors = 0;             ///< vectors ever appended (deletions do not lower it)
  std::vector<uint32_t> deletion_bitmap;  ///< bit (i mod 32) of word i / 32: local index i deleted
  uint64_t deleted_count = 0;
  bool operator==(const Fragment&) const = default;

  bool is_deleted(uint64_t local_index) const {
    const uint64_t word = local_index / 32;
    return word < deletion_bitmap.size() && (deletion_bitmap[word] >> (local_index % 32)) & 1u;
  }
};

struct VectorLocation {
  uint64_t fragment_id = 0;
  uint64_t local_index = 0;  ///< row group index x row_group_size + slot
  bool operator==(const VectorLocation&) const = default;
};

// A shared, immutable vector handed between the engine and the stores.
using SharedVector = std::shared_ptr<const std::vector<float>>;

// The store's error; `to_string` gives its one-line text.
struct VectorError {
  enum class Kind : uint8_t { DimensionMismatch, InvalidVector, NotFound, InvariantViolation };
  Kind kind;
  uint64_t expected = 0;  ///< DimensionMismatch: expected; NotFound: the vector id
  uint64_t got = 0;
  std::string text;  ///< InvalidVector, InvariantViolation

  static VectorError dimension_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::DimensionMismatch, expected, got, {}};
  }
  static VectorError invalid_vector(std::string text) { return {Kind::InvalidVector, 0, 0, std::move(text)}; }
  static VectorError not_found(uint64_t id) { return {Kind::NotFound, id, 0, {}}; }
  static VectorError invariant_violation(std::string text) { return {Kind::InvariantViolation, 0, 0, std::move(text)}; }
  std::string to_string() const;
};

// Refuses, at the first offending element, NaN ("Vector contains NaN") and infinities
// ("Vector contains Infinity"); then an empty or all-zero vector ("Vector is all zeros").
std::optional<VectorError> validate(std::span<const float> v);
// The first of validate's refusals alone: the NaN or infinity text of the first
// non-finite element, none when all are finite (zeros are accepted).
std::optional<std::string> non_finite(std::span<const float> v);

}  // namespace zentoq::vector
