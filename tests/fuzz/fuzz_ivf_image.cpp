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
  if (fuzz::exercise_ivf(image) == fuzz::Outcome::Panicked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && (data[0] & 0x80) != 0) {
    static const std::vector<std::vector<uint8_t>> seeds = fuzz::ivf_seed_images();
    const std::vector<uint8_t>& seed = seeds[data[0] % seeds.size()];
    read_and_use(fuzz::mutate_image(seed, std::span(data + 1, size - 1)));
    return 0;
  }
  read_and_use(std::span(data, size));
  return 0;
}
