// The IVF-PQ index image reader on arbitrary bytes and on mutations of valid images: no
// read outside the input, an accepted image writes back to an image that reads to the
// same index, and every search or write on an accepted index answers (a panic aborts the
// run). An input whose first byte has its top bit set is read as edits of one of the
// valid images (image_mutation.h), chosen by the byte's low bits. The corpus is seeded
// with images of a new and of two trained indexes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "image_mutation.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

void seed_corpus(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) return;
  const auto images = fuzz::ivf_pq_seed_images();
  for (size_t variant = 0; variant < images.size(); ++variant) {
    const auto& img = images[variant];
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

namespace {

void read_and_use(std::span<const uint8_t> image) {
  auto s = deserialize_ivf_pq(image);
  if (!s) return;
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
  if (fuzz::exercise(*s) == fuzz::Outcome::Panicked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<uint8_t>> seeds = fuzz::ivf_pq_seed_images();
  fuzz::use_fuzz_input(data, size, seeds, read_and_use);
  return 0;
}
