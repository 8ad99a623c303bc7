/*
 * Writes an index state as one flat byte image and rebuilds a state from such an image. Writer and
 * reader go through the sections in the same order, so a change to one needs the same change in
 * the other. The reader works in two stages: it first walks the sections, checking each length
 * before copying and only noting the first part of each kind that disagrees with the header, and
 * then checks the configuration and the parts against each other. A truncated image is therefore
 * reported as such before any disagreement. The derived data, list links and transposed codebooks,
 * is not in the image and is made last.
 */
#include "vector/ivf_pq/ivf_pq_image.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/binary.h"
#include "util/saturating.h"

namespace zentoq::vector {
namespace {

using binary::put_u32;
using binary::put_u64;
// The float bytes are copied as the host holds them, so the little-endian format relies on a
// little-endian host. The same goes for the bulk copies in the reader.
void put_floats(std::vector<uint8_t>& out, const std::vector<float>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  const size_t at = out.size();
  out.resize(at + 4 * v.size());
  if (!v.empty()) std::memcpy(out.data() + at, v.data(), 4 * v.size());
}

// Reads a u32 count and then `count` items of `item` bytes each, checked as one block
// with `data_context` before anything is copied.
SerializeResult<void> check_block(std::span<const uint8_t> image, uint64_t at, uint64_t count, uint64_t item,
                                  std::string_view context) {
  return serialize::check_bytes(image, at, count * item, context);  // count < 2^32, item <= 8: no overflow
}

// The caller must have checked the range with check_block. memcpy is used because the image gives
// no alignment, and it is skipped for a count of 0, where data() may be null.
std::vector<float> floats_at(std::span<const uint8_t> image, uint64_t at, uint64_t count) {
  std::vector<float> v(count);
  if (count > 0) std::memcpy(v.data(), image.data() + at, 4 * count);
  return v;
}

// Where a part of the image began and how many bytes the image gave it, kept while
// reading so that a part that disagrees with the header can be named afterwards (the
// header's counts are checked as a whole only once every part has been read).
struct Part {
  // `index` is the position of the item in its section. `value` depends on the kind: the cluster
  // of a list, the float count of a codebook, the id of a code.
  uint64_t index = 0;
  uint64_t at = 0;
  uint64_t bytes = 0;
  uint64_t value = 0;
};

SerializeError construction_error(const IvfPqError& e) {
  return SerializeError::buffer_underflow("IVF-PQ index construction: " + e.to_string(), 0, 0, 0);
}

}  // namespace

std::vector<uint8_t> serialize_ivf_pq(const IvfPqState& s) {
  // The fixed part is the header, four section counts and the distances flag, so an empty state
  // without distances takes 48 + 16 + 1 = 65 bytes. The sum only sizes the reservation, but it
  // should follow any change to the sections below.
  uint64_t size = 48 + 4 + 4 * uint64_t{s.centroids.size()} + 4 + 4 + 4 + 1;
  for (const auto& [c, ids] : s.inverted_lists) size += 8 + 8 * uint64_t{ids.size()};
  for (const auto& book : s.codebooks) size += 4 + 4 * uint64_t{book.size()};
  s.pq_codes.for_each([&](uint64_t, std::span<const uint8_t> code) { size += 12 + code.size(); });
  if (s.centroid_distances) size += 4 + 4 * uint64_t{s.centroid_distances->size()};
  std::vector<uint8_t> out;
  out.reserve(size);
  put_u32(out, IVF_PQ_MAGIC);
  put_u32(out, static_cast<uint32_t>(s.dimensions));
  put_u32(out, static_cast<uint32_t>(s.n_clusters));
  put_u32(out, static_cast<uint32_t>(s.n_probe));
  put_u32(out, static_cast<uint32_t>(s.num_subspaces));
  put_u32(out, static_cast<uint32_t>(s.num_centroids));
  put_u32(out, static_cast<uint32_t>(s.max_iterations));
  out.push_back(metric_code(s.metric));
  out.push_back(s.trained ? 1 : 0);
  out.push_back(s.use_residuals ? 1 : 0);
  // Magic and six counts fill 28 bytes and the three single bytes make 31, so this adds the 17
  // reserved zeros. It works as an absolute offset because `out` started empty.
  out.resize(48, 0);
  put_floats(out, s.centroids);
  put_u32(out, static_cast<uint32_t>(s.inverted_lists.size()));
  for (const auto& [c, ids] : s.inverted_lists) {
    put_u32(out, static_cast<uint32_t>(c));
    put_u32(out, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) put_u64(out, id);
  }
  put_u32(out, static_cast<uint32_t>(s.codebooks.size()));
  for (const auto& book : s.codebooks) put_floats(out, book);
  // size() counts the live codes, the same ones for_each visits, so the count matches the entries
  // that follow even after removals.
  put_u32(out, static_cast<uint32_t>(s.pq_codes.size()));
  s.pq_codes.for_each([&](uint64_t id, std::span<const uint8_t> code) {
    put_u64(out, id);
    put_u32(out, static_cast<uint32_t>(code.size()));
    out.insert(out.end(), code.begin(), code.end());
  });
  out.push_back(s.centroid_distances ? 1 : 0);
  if (s.centroid_distances) put_floats(out, *s.centroid_distances);
  return out;
}

SerializeResult<IvfPqState> deserialize_ivf_pq(std::span<const uint8_t> image) {
  using namespace serialize;
  // This one check covers the whole header, which is why the header reads below are dereferenced
  // without a test.
  if (image.size() < 48) {
    return std::unexpected(SerializeError::buffer_underflow("IVF-PQ header", 48, 0, image.size()));
  }
  uint64_t at = 0;
  auto u32 = [&](std::string_view context) { return read_u32(image, at, context); };
  const uint32_t magic = *u32("IVF-PQ header");
  if (magic != IVF_PQ_MAGIC) return std::unexpected(SerializeError::invalid_magic(IVF_PQ_MAGIC, magic));
  // Read by index, because `at` stands at 4 here and the six counts must be read from there in
  // order.
  const auto metric = metric_from_code(image[28]);
  if (!metric) return std::unexpected(SerializeError::invalid_metric(image[28]));

  IvfPqState s;
  s.dimensions = *u32("IVF-PQ header");
  s.n_clusters = *u32("IVF-PQ header");
  s.n_probe = *u32("IVF-PQ header");
  s.num_subspaces = *u32("IVF-PQ header");
  // The raw u32 is kept beside the state's field: K is taken from it, and check_config gets it as
  // int32_t, where a value of 2^31 or more arrives negative.
  const uint32_t num_centroids = *u32("IVF-PQ header");
  const uint32_t max_iterations = *u32("IVF-PQ header");
  s.num_centroids = num_centroids;
  s.max_iterations = max_iterations;
  s.metric = *metric;
  s.trained = image[29] == 1;
  s.use_residuals = image[30] == 1;
  s.training.vectors.reset();
  // Skips the metric, the two flags and the reserved bytes, whose content is not checked.
  at = 48;

  const uint64_t M = s.num_subspaces, K = num_centroids;
  auto c = u32("IVF-PQ centroid count");
  if (!c) return std::unexpected(c.error());
  const uint64_t centroids_at = at;
  if (auto e = check_block(image, at, *c, 4, "IVF-PQ IVF centroids"); !e) return std::unexpected(e.error());
  s.centroids = floats_at(image, at, *c);
  at += 4 * uint64_t{*c};

  // Each keeps the first offender only. Reading goes on after one is found, so a later section
  // that runs out of bytes is the error reported.
  std::optional<Part> bad_list, bad_book, bad_code;
  auto lists = u32("IVF-PQ inverted list count");
  if (!lists) return std::unexpected(lists.error());
  for (uint32_t i = 0; i < *lists; ++i) {
    // The 8 bytes cover both the cluster and the count, so the two reads after it cannot fail and
    // need no context.
    if (auto e = check_bytes(image, at, 8, fmt::format("IVF-PQ inverted list {} header", i)); !e) {
      return std::unexpected(e.error());
    }
    const uint64_t header_at = at;
    const uint32_t cluster = *u32("");
    const uint64_t n = *u32("");
    // `bytes` is all that is left of the image from the list's header on. With n_clusters 0 any
    // list is a bad one.
    if (cluster >= s.n_clusters && !bad_list) bad_list = Part{i, header_at, image.size() - header_at, cluster};
    if (auto e = check_block(image, at, n, 8, fmt::format("IVF-PQ inverted list {} data", i)); !e) {
      return std::unexpected(e.error());
    }
    std::vector<uint64_t> ids(n);
    if (n > 0) std::memcpy(ids.data(), image.data() + at, 8 * n);
    at += 8 * n;
    s.inverted_lists[cluster] = std::move(ids);
  }

  // Taken before the count is read, so that a wrong number of codebooks is reported at the start
  // of the section.
  const uint64_t books_at = at;
  auto books = u32("IVF-PQ PQ subspace count");
  if (!books) return std::unexpected(books.error());
  for (uint32_t i = 0; i < *books; ++i) {
    auto f = u32(fmt::format("IVF-PQ PQ subspace {} centroid count", i));
    if (!f) return std::unexpected(f.error());
    if (auto e = check_block(image, at, *f, 4, fmt::format("IVF-PQ PQ subspace {} centroids", i)); !e) {
      return std::unexpected(e.error());
    }
    // The configuration has not been checked yet, so M may be 0 and must be tested before the
    // division. For K 256, 128 dimensions and M 8, each book must have 256 x 16 = 4096 floats.
    if (!bad_book && (M == 0 || *f != saturating_mul(K, s.dimensions / M)))
      bad_book = Part{i, at, 4 * uint64_t{*f}, *f};
    s.codebooks.push_back(floats_at(image, at, *f));
    at += 4 * uint64_t{*f};
  }

  auto codes = u32("IVF-PQ PQ codes count");
  if (!codes) return std::unexpected(codes.error());
  for (uint32_t i = 0; i < *codes; ++i) {
    if (auto e = check_bytes(image, at, 12, fmt::format("IVF-PQ PQ code {} header", i)); !e) {
      return std::unexpected(e.error());
    }
    const uint64_t id = *read_u64(image, at, "");
    const uint64_t m = *u32("");
    if (auto e = check_bytes(image, at, m, fmt::format("IVF-PQ PQ code {} data", i)); !e) {
      return std::unexpected(e.error());
    }
    if (!bad_code) {
      bool fits = m == M;
      // A code byte is an entry number in its codebook. With K 16 a byte of 16 is refused; with K
      // 256 every byte fits.
      for (uint64_t b = 0; fits && b < m; ++b) fits = image[at + b] < K;
      if (!fits) bad_code = Part{i, at, m, id};
    }
    // A code that does not fit is stored all the same, and bad_code stays set even if a later
    // entry replaces that id, so the image is still refused below.
    s.pq_codes.put(id, image.subspan(at, m));
    at += m;
  }

  if (auto e = check_bytes(image, at, 1, "IVF-PQ centroid distances flag"); !e) return std::unexpected(e.error());
  const uint8_t flag = image[at++];
  // Stays 0 without distances; it is read only when centroid_distances is set.
  uint64_t distances_at = 0;
  if (flag == 1) {
    auto d = u32("IVF-PQ centroid distances count");
    if (!d) return std::unexpected(d.error());
    if (auto e = check_block(image, at, *d, 4, "IVF-PQ centroid distances"); !e) return std::unexpected(e.error());
    distances_at = at;
    s.centroid_distances = floats_at(image, at, *d);
  }

  // Runs after the sections are read but before the parts are compared, so a refused configuration
  // is reported ahead of a disagreeing part.
  if (auto ok = IvfPqState::check_config(s, static_cast<int32_t>(num_centroids), static_cast<int32_t>(max_iterations));
      !ok) {
    return std::unexpected(construction_error(ok.error()));
  }
  // The parts must agree with the header, so that no search or insert on an accepted
  // index reaches outside them: a trained index has at least one cluster (training makes
  // none without one, and an insert files its vector under the nearest) and exactly
  // n_clusters x dimensions centroid floats; every list belongs to one of its clusters;
  // there is one codebook of K entries of subspace_dim floats per subspace; every code
  // has one byte per subspace, each below K; the centroid distances, when kept, are
  // n_clusters x n_clusters.
  using E = SerializeError;
  const uint64_t n = s.n_clusters, d = s.dimensions;
  // Needs its own test: 0 clusters with no centroid floats would satisfy the size comparison
  // below, as 0 equals 0 x d. The need reported is one centroid, 512 bytes for 128 dimensions.
  if (s.trained && n == 0) {
    return std::unexpected(
        E::disagreeing(fmt::format("IVF-PQ IVF centroids of a trained index of 0 clusters x {} dimensions", d),
                       saturating_mul(4, std::max<uint64_t>(d, 1)), centroids_at, 4 * uint64_t{s.centroids.size()}));
  }
  // n and d each come from a u32, so n * d cannot overflow 64 bits. Four times that can, hence the
  // saturating products in the error.
  if (s.trained &&
      (!ivf::centroids_fit(ivf::CentroidView{s.metric, s.centroids, n, d}) || s.centroids.size() != n * d)) {
    return std::unexpected(E::disagreeing(fmt::format("IVF-PQ IVF centroids of {} clusters x {} dimensions", n, d),
                                          saturating_mul(4, saturating_mul(n, d)), centroids_at,
                                          4 * uint64_t{s.centroids.size()}));
  }
  if (bad_list) {
    return std::unexpected(E::disagreeing(
        fmt::format("IVF-PQ inverted list {} header: cluster {} of {} clusters", bad_list->index, bad_list->value, n),
        8, bad_list->at, bad_list->bytes));
  }
  // bad_book judges only the books that are present, so a missing or surplus book has to be caught
  // by the count.
  if (*books != M) {
    return std::unexpected(
        E::disagreeing(fmt::format("IVF-PQ PQ subspace count: {} codebooks for {} subspaces", *books, M),
                       saturating_mul(M, 4 + 4 * K * s.subspace_dim), books_at, image.size() - books_at));
  }
  if (bad_book) {
    return std::unexpected(
        E::disagreeing(fmt::format("IVF-PQ PQ subspace {} centroids: {} floats for {} entries of {} floats",
                                   bad_book->index, bad_book->value, K, s.subspace_dim),
                       4 * K * s.subspace_dim, bad_book->at, bad_book->bytes));
  }
  if (bad_code) {
    return std::unexpected(
        E::disagreeing(fmt::format("IVF-PQ PQ code {} data: {} bytes of entries below {} for {} subspaces",
                                   bad_code->index, bad_code->bytes, K, M),
                       M, bad_code->at, bad_code->bytes));
  }
  // Checked for untrained indexes too. For 100 clusters the table must have 10000 floats, 40000
  // bytes.
  if (s.centroid_distances && s.centroid_distances->size() != saturating_mul(n, n)) {
    return std::unexpected(E::disagreeing(fmt::format("IVF-PQ centroid distances of {} clusters", n),
                                          saturating_mul(4, saturating_mul(n, n)), distances_at,
                                          4 * uint64_t{s.centroid_distances->size()}));
  }
  // Comes after the last check, when lists and codes are both complete; a code put later could
  // change what a list entry refers to.
  s.relink_lists();
  // Each push_back above marked the transposed copy stale. Making it here, before the state is
  // handed out, spares readers from transposing for themselves.
  if (s.trained) s.codebooks.refresh(s.shape());
  return s;
}

}  // namespace zentoq::vector
