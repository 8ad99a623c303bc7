// The store's JSON text on arbitrary bytes, then a search over whatever was accepted:
// the reader never reads outside the input, and the search answers or panics (the
// aborted operation) without reading outside a buffer.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/index/manifest_json.h"
#include "vector/store/manifest.h"

using namespace zentoq;
using namespace zentoq::vector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = manifest_from_json<VectorManifest>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  IvfState s;
  s.dimensions = 2;
  s.n_clusters = 2;
  s.metric = DistanceMetric::Euclidean;
  s.centroids = {0, 0, 1, 1};
  s.trained = true;
  for (const auto& [id, loc] : m->vector_locations) s.inverted_lists[id % 2].push_back(id);
  const std::vector<float> query = {0.25f, 0.5f};
  try {
    (void)s.search(StoreRef{m->config, m->fragments, m->vector_locations, m->vector_to_node}, query, 3,
                   SearchOptionsRecord{uint64_t{2}, std::nullopt});
  } catch (const Panic&) {
  }
  return 0;
}
