// A vector store with no vectors, for the index tests that build index states by hand
// and need a lookup that finds nothing.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vector/ivf/index/ivf_index.h"
#include "vector/types/vector_types.h"

namespace zentoq::test {

struct EmptyStore {
  vector::VectorStoreConfig config;
  std::vector<vector::Fragment> fragments;
  std::unordered_map<uint64_t, vector::VectorLocation> locations;
  std::unordered_map<uint64_t, uint64_t> nodes;
  vector::StoreLookup lookup() const {
    return vector::StoreLookup(vector::StoreRef{config, fragments, locations, nodes});
  }
};

}  // namespace zentoq::test
