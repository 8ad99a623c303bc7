// DeltaSizes: the number of entries in each part of a delta (DeltaState::sizes).
#pragma once

#include <cstdint>

namespace zentoq {

// How many entries each part of a delta holds: plain numbers, for figures that weigh a
// delta (memory estimates, health checks) after its lock is released. An edge map
// counts the nodes it has entries for; edge_pairs counts its (node, edge) entries over
// all four maps.
struct DeltaSizes {
  uint64_t created_nodes = 0;
  uint64_t deleted_nodes = 0;
  uint64_t modified_nodes = 0;
  uint64_t out_added_nodes = 0;
  uint64_t in_added_nodes = 0;
  uint64_t edge_pairs = 0;
  uint64_t edge_props = 0;
  uint64_t keys = 0;
  uint64_t new_labels = 0;
  uint64_t new_etypes = 0;
  uint64_t new_propkeys = 0;
};

}  // namespace zentoq
