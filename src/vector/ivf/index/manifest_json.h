// Reading a vector store from its JSON text (the `manifest_json` argument of the index
// searches), straight into the store's fields: no document tree.
//
//   {"config": {"dimensions", "metric", "row_group_size", "fragment_target_size",
//               "normalize_on_insert"},
//    "fragments": [{"id", "state", "row_groups": [{"id", "count", "data"}],
//                   "total_vectors", "deletion_bitmap", "deleted_count"}],
//    "active_fragment_id", "total_vectors", "total_deleted", "next_vector_id",
//    "node_to_vector": {"<node id>": vector id}, "vector_to_node": {"<vector id>": node id},
//    "vector_locations": {"<vector id>": {"fragment_id", "local_index"}}}
//
// Every record may also be an array of its values in this order; metric and state are
// "Name" or {"Name": null}; unknown members are skipped; integers are 0..2^64-1 (bitmap
// words 0..2^32-1); a data number becomes the nearest double, then the nearest float.
// Values are taken as they stand: nothing checks that counts agree with the lists.
// layout_fault then names what keeps a search from locating the vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json/reader.h"
#include "vector/types/vector_types.h"

namespace zentoq::vector {

// Where the reader puts each field of the store.
struct ManifestFields {
  VectorStoreConfig& config;
  std::vector<Fragment>& fragments;
  uint64_t& active_fragment_id;
  uint64_t& total_vectors;
  uint64_t& total_deleted;
  uint64_t& next_vector_id;
  std::unordered_map<uint64_t, uint64_t>& node_to_vector;
  std::unordered_map<uint64_t, uint64_t>& vector_to_node;
  std::unordered_map<uint64_t, VectorLocation>& vector_locations;
};

// The whole text; a failure carries the reader's message with its position.
json::Result<void> read_manifest_json(std::string_view text, const ManifestFields& out);

// What keeps a store from locating its vectors the way the searches do (row group
// local_index / row_group_size, slot local_index % row_group_size, floats slot x
// dimensions on): a row_group_size of 0, or a row group whose floats end before the
// `count` vectors it claims. None when every claimed slot lies inside its floats.
std::optional<std::string> layout_fault(const VectorStoreConfig& config, std::span<const Fragment> fragments);

// Fills any store type with the fields above.
template <typename Manifest>
json::Result<Manifest> manifest_from_json(std::string_view text) {
  Manifest m;
  auto r = read_manifest_json(
      text, ManifestFields{m.config, m.fragments, m.active_fragment_id, m.total_vectors, m.total_deleted,
                           m.next_vector_id, m.node_to_vector, m.vector_to_node, m.vector_locations});
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace zentoq::vector
