// The IVF-PQ index image reader on arbitrary bytes: no read outside the input, an
// accepted image writes back to an image that reads to the same index, and a search or
// insert on the accepted index either answers or panics (the aborted operation).
// The corpus is seeded with images of a new and of two trained indexes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "util/panic.h"
#include "vector/ivf_pq/ivf_pq_image.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

IvfPqState seed_index(int variant) {
  IvfPqConfig c;
  c.dimensions = 8;
  c.n_clusters = 3;
  c.num_subspaces = variant == 2 ? 8 : 4;
  c.num_centroids = 8;
  c.use_residuals = variant != 2;
  c.metric = static_cast<DistanceMetric>(variant % 3);
  IvfPqState s = *IvfPqState::create(c);
  if (variant == 0) return s;
  std::mt19937 g(static_cast<uint32_t>(variant));
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> data(32 * 8);
  for (auto& v : data) v = u(g);
  (void)s.add_training_vectors(data, 32);
  (void)s.train();
  for (uint64_t id = 0; id < 12; ++id) (void)s.insert(id, std::span(data).subspan(id * 8, 8));
  return s;
}

void seed_corpus(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) return;
  for (int variant = 0; variant < 3; ++variant) {
    const auto img = serialize_ivf_pq(seed_index(variant));
    std::ofstream out(dir / ("seed-" + std::to_string(variant)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  }
}

// Bitwise: an image may hold NaNs.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

bool same_books(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') seed_corpus((*argv)[i]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = deserialize_ivf_pq(std::span(data, size));
  if (!s) return 0;
  const std::vector<uint8_t> again = serialize_ivf_pq(*s);
  auto back = deserialize_ivf_pq(again);
  if (!back || !same_bits(back->centroids, s->centroids) || back->inverted_lists != s->inverted_lists ||
      !same_books(back->codebooks, s->codebooks) || back->pq_codes != s->pq_codes ||
      back->centroid_distances.has_value() != s->centroid_distances.has_value() ||
      (s->centroid_distances && !same_bits(*back->centroid_distances, *s->centroid_distances)) ||
      back->dimensions != s->dimensions || back->trained != s->trained || back->metric != s->metric ||
      back->use_residuals != s->use_residuals) {
    std::abort();
  }
  // Keep the work per input small: the table is M x K and the probe list n_clusters long.
  if (s->n_clusters <= 4096 && s->dimensions <= 64 && s->num_subspaces <= 64) {
    VectorStoreConfig cfg;
    std::vector<Fragment> fragments;
    std::unordered_map<uint64_t, VectorLocation> locations;
    std::unordered_map<uint64_t, uint64_t> nodes;
    StoreLookup lookup(StoreRef{cfg, fragments, locations, nodes});
    const std::vector<float> query(s->dimensions, 0.5f);
    try {
      (void)s->search(lookup, query, 5, std::nullopt);
    } catch (const Panic&) {
    }
    try {
      (void)s->insert(1, query);
      (void)s->remove(1, query);
    } catch (const Panic&) {
    }
  }
  return 0;
}
