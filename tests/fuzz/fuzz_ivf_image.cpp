// The IVF index image reader on arbitrary bytes: no read outside the input, and an
// accepted image writes back to an image that reads to the same index. A search on
// the accepted index either answers or panics (the aborted operation), never more.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/panic.h"
#include "vector/ivf/index/ivf_image.h"

using namespace zentoq;
using namespace zentoq::vector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = deserialize_ivf(std::span(data, size));
  if (!s) return 0;
  const std::vector<uint8_t> again = serialize_ivf(*s);
  auto back = deserialize_ivf(again);
  if (!back || back->centroids.size() != s->centroids.size() || back->inverted_lists != s->inverted_lists ||
      back->n_clusters != s->n_clusters || back->dimensions != s->dimensions || back->trained != s->trained ||
      back->metric != s->metric) {
    std::abort();
  }
  if (s->n_clusters <= 4096 && s->dimensions <= 64) {
    VectorStoreConfig cfg;
    cfg.dimensions = s->dimensions;
    std::vector<Fragment> fragments;
    std::unordered_map<uint64_t, VectorLocation> locations;
    std::unordered_map<uint64_t, uint64_t> nodes;
    const std::vector<float> query(s->dimensions, 0.5f);
    try {
      (void)s->search(StoreRef{cfg, fragments, locations, nodes}, query, 5, std::nullopt);
    } catch (const Panic&) {
    }
  }
  return 0;
}
