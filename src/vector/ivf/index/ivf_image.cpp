/*
 * Turns a trained or untrained index into one flat byte image and back. Writing adds up the exact
 * size first and then appends header, centroids and lists in order. Reading walks the same order
 * with a moving offset, checks that each part lies inside the image before touching it, and
 * compares the counts with each other before it reads any list. The first failure returns an
 * error, so a half-read state never reaches the caller.
 */
#include "vector/ivf/index/ivf_image.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/binary.h"
#include "util/saturating.h"

namespace zentoq::vector {
namespace {

using binary::put_u32;
using binary::put_u64;

}  // namespace

std::vector<uint8_t> serialize_ivf(const IvfState& s) {
  // The 40 bytes are the 32-byte header plus the two counts. Six centroid floats and two lists of
  // one and zero ids give 40 + 24 + 16 + 8 = 88.
  uint64_t size = 40 + 4 * uint64_t{s.centroids.size()};
  for (const auto& [c, ids] : s.inverted_lists) size += 8 + 8 * uint64_t{ids.size()};
  std::vector<uint8_t> out;
  out.reserve(size);
  put_u32(out, IVF_MAGIC);
  put_u32(out, static_cast<uint32_t>(s.n_clusters));
  put_u32(out, static_cast<uint32_t>(s.dimensions));
  put_u32(out, static_cast<uint32_t>(s.n_probe));
  out.push_back(s.trained ? 1 : 0);
  out.push_back(0);
  out.push_back(metric_code(s.metric));
  // Nineteen bytes are written by now; the resize fills the reserved rest with zeros up to offset
  // 32.
  out.resize(32, 0);
  put_u32(out, static_cast<uint32_t>(s.centroids.size()));
  for (float f : s.centroids) binary::put_f32(out, f);
  put_u32(out, static_cast<uint32_t>(s.inverted_lists.size()));
  for (const auto& [c, ids] : s.inverted_lists) {
    put_u32(out, static_cast<uint32_t>(c));
    put_u32(out, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) put_u64(out, id);
  }
  return out;
}

SerializeResult<IvfState> deserialize_ivf(std::span<const uint8_t> image) {
  using namespace serialize;
  // This one check covers the whole header, which is why the header reads below dereference their
  // results untested.
  if (auto e = check_bytes(image, 0, 32, "IVF header"); !e) return std::unexpected(e.error());
  uint64_t at = 0;
  const uint32_t magic = *read_u32(image, at, "IVF header");
  if (magic != IVF_MAGIC) return std::unexpected(SerializeError::invalid_magic(IVF_MAGIC, magic));
  const auto metric = metric_from_code(image[18]);
  if (!metric) return std::unexpected(SerializeError::invalid_metric(image[18]));
  at = 32;
  auto count = read_u32(image, at, "IVF centroid count");
  if (!count) return std::unexpected(count.error());
  const uint64_t c = *count;
  // The count is widened to 64 bits, so 4 * c cannot overflow. Checking before the resize keeps a
  // false count from allocating more than the image could hold.
  if (auto e = check_bytes(image, 36, 4 * c, "IVF centroids"); !e) return std::unexpected(e.error());

  IvfState s;
  uint64_t h = 4;
  s.n_clusters = *read_u32(image, h, "IVF header");
  s.dimensions = *read_u32(image, h, "IVF header");
  s.n_probe = *read_u32(image, h, "IVF header");
  s.trained = image[16] == 1;
  s.metric = *metric;
  s.training.vectors.reset();
  s.centroids.resize(c);
  if (c > 0) std::memcpy(s.centroids.data(), image.data() + 36, 4 * c);
  at = 36 + 4 * c;
  // The counts must agree with each other, so that no search or insert on an accepted
  // index reaches outside its parts: a trained index has at least one cluster (training
  // makes none without one, and an insert files its vector under the nearest), exactly
  // n_clusters x dimensions centroid floats, and every list belongs to one of its clusters.
  if (s.trained && s.n_clusters == 0) {
    return std::unexpected(SerializeError::disagreeing(
        fmt::format("IVF centroids of a trained index of 0 clusters x {} dimensions", s.dimensions),
        saturating_mul(4, std::max<uint64_t>(s.dimensions, 1)), 36, 4 * c));
  }
  // centroids_fit accepts surplus floats, so the exact comparison follows it: 4 clusters x 8
  // dimensions pass only with c equal to 32.
  if (s.trained && (!ivf::centroids_fit(ivf::CentroidView{s.metric, s.centroids, s.n_clusters, s.dimensions}) ||
                    c != s.n_clusters * s.dimensions)) {
    return std::unexpected(SerializeError::disagreeing(
        fmt::format("IVF centroids of {} clusters x {} dimensions", s.n_clusters, s.dimensions),
        saturating_mul(4, saturating_mul(s.n_clusters, s.dimensions)), 36, 4 * c));
  }
  auto lists = read_u32(image, at, "IVF inverted list count");
  if (!lists) return std::unexpected(lists.error());
  // The list count is only a claim, but each turn needs 8 more bytes for its header, so an
  // inflated count ends in an error at the end of the image.
  for (uint32_t i = 0; i < *lists; ++i) {
    const std::string header = fmt::format("IVF inverted list {} header", i);
    if (auto e = check_bytes(image, at, 8, header); !e) return std::unexpected(e.error());
    // Reading moves the offset, so the start of the record is kept for the error.
    const uint64_t header_at = at;
    const uint32_t cluster = *read_u32(image, at, header);
    if (cluster >= s.n_clusters) {
      return std::unexpected(SerializeError::disagreeing(
          fmt::format("IVF inverted list {} header: cluster {} of {} clusters", i, cluster, s.n_clusters), 8, header_at,
          image.size() - header_at));
    }
    const uint64_t n = *read_u32(image, at, header);
    if (auto e = check_bytes(image, at, 8 * n, fmt::format("IVF inverted list {} data", i)); !e) {
      return std::unexpected(e.error());
    }
    std::vector<uint64_t> ids(n);
    if (n > 0) std::memcpy(ids.data(), image.data() + at, 8 * n);
    at += 8 * n;
    s.inverted_lists[cluster] = std::move(ids);
  }
  return s;
}

}  // namespace zentoq::vector
