// The IVF index image reader on arbitrary bytes and on mutations of valid images: no read
// outside the input, an accepted image writes back to an image that reads to the same
// index, and every search or write on an accepted index answers (a panic aborts the run).
// An input whose first byte has its top bit set is read as edits of one of the valid
// images (image_mutation.h), chosen by the byte's low bits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image_mutation.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

void read_and_use(std::span<const uint8_t> image) {
  auto s = deserialize_ivf(image);
  if (!s) return;
  const std::vector<uint8_t> again = serialize_ivf(*s);
  auto back = deserialize_ivf(again);
  if (!back || back->centroids.size() != s->centroids.size() || back->inverted_lists != s->inverted_lists ||
      back->n_clusters != s->n_clusters || back->dimensions != s->dimensions || back->trained != s->trained ||
      back->metric != s->metric) {
    std::abort();
  }
  if (fuzz::exercise(*s) == fuzz::Outcome::Panicked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<uint8_t>> seeds = fuzz::ivf_seed_images();
  fuzz::use_fuzz_input(data, size, seeds, read_and_use);
  return 0;
}
