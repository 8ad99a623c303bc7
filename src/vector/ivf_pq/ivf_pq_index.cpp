/*
 * Builds, fills and searches an index that groups vectors by nearest coarse centroid and keeps
 * only their ids and short codes. Training comes first: it fits the centroids, then the codebooks,
 * on the vectors themselves or on what remains after subtracting each one's centroid. Insert and
 * remove route a vector through the same preparation and centroid choice, so both reach the same
 * list. Search turns the query into a table of partial distances, scores the codes of the probed
 * lists in batches and keeps the best k in a heap. The cell hints kept beside the lists only speed
 * up the scan, and a lookup by id stands in when they do not fit.
 */
#include "vector/ivf_pq/ivf_pq_index.h"

#include <limits>

#include <fmt/format.h>

#include "base/panic.h"
#include "vector/distance/distance.h"

namespace zentoq::vector {

std::string IvfPqError::to_string() const {
  switch (kind) {
    case Kind::SubspacesNotDivisor:
      return fmt::format("Dimensions ({}) must be divisible by num_subspaces ({})", a, b);
    case Kind::DimensionMismatch:
      return fmt::format("Dimension mismatch: expected {}, got {}", a, b);
    case Kind::AlreadyTrained:
      return "Index already trained";
    case Kind::NotTrained:
      return "Index not trained";
    case Kind::NoTrainingVectors:
      return "No training vectors provided";
    case Kind::NotEnoughTrainingVectors:
      return fmt::format("Not enough training vectors: {} < {} required", a, b);
    case Kind::CentroidsOutOfRange:
      // The count was sign-extended into an unsigned field; casting back prints -1 rather than
      // 18446744073709551615.
      return fmt::format("num_centroids ({}) must be between 1 and 256", static_cast<int64_t>(a));
    case Kind::NegativeIterations:
      return fmt::format("max_iterations ({}) must not be negative", static_cast<int64_t>(a));
    case Kind::InvalidVector:
      return fmt::format("Invalid vector: {}", text);
    // Leaves the switch so that the function ends in a return whatever the value of kind.
    case Kind::TrainingFailed:
      break;
  }
  return fmt::format("Training failed: {}", text);
}

namespace {

// Sign-extends first, so -1 becomes 2^64 - 1. Later range and overflow checks therefore see a
// negative setting as a huge one.
uint64_t widen(int32_t v) { return static_cast<uint64_t>(int64_t{v}); }

ivf::CentroidView view(const IvfPqState& s) { return {s.metric, s.centroids, s.n_clusters, s.dimensions}; }

// q - c, float by float, over the first `dims` floats; c is checked by the caller.
std::vector<float> residual(std::span<const float> q, const float* c, uint64_t dims) {
  // A longer q is accepted and its extra floats are ignored; a shorter one would be read past its
  // end.
  if (q.size() < dims) panic(fmt::format("range end index {} out of range for slice of length {}", dims, q.size()));
  std::vector<float> r(dims);
  for (uint64_t i = 0; i < dims; ++i) r[i] = q[i] - c[i];
  return r;
}

// Centroid c's floats, checked to lie inside the centroid list.
const float* centroid(const IvfPqState& s, uint64_t c) {
  // The end of the row is tested, not its start: with 4 dimensions, centroid 2 needs 12 floats and
  // starts at float 8. A product that overflows counts as out of range, as it could otherwise wrap
  // to a small, passing value.
  uint64_t end;
  if (__builtin_mul_overflow(c + 1, s.dimensions, &end) || end > s.centroids.size()) {
    panic(fmt::format("range end index {} out of range for slice of length {}", (c + 1) * s.dimensions,
                      s.centroids.size()));
  }
  return s.centroids.data() + c * s.dimensions;
}

}  // namespace

std::expected<void, IvfPqError> IvfPqState::check_config(IvfPqState& s, int32_t num_centroids, int32_t max_iterations) {
  // The zero test must come first, since a remainder by zero is undefined. 768 dimensions in 48
  // subspaces pass with 16 floats each; 100 in 48 leave a remainder of 4 and are refused.
  if (s.num_subspaces == 0 || s.dimensions % s.num_subspaces != 0) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::SubspacesNotDivisor, s.dimensions, s.num_subspaces));
  }
  // Codes hold 8 bits: more entries would alias, and none leaves nothing to seed.
  if (num_centroids < 1 || num_centroids > 256) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::CentroidsOutOfRange, widen(num_centroids)));
  }
  // Widened, a negative count would run the codebook training practically forever.
  if (max_iterations < 0) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::NegativeIterations, widen(max_iterations)));
  }
  // Written only after all checks have passed, so a refused state keeps its former value.
  s.subspace_dim = s.dimensions / s.num_subspaces;
  return {};
}

std::expected<IvfPqState, IvfPqError> IvfPqState::create(const IvfPqConfig& c) {
  IvfPqState s;
  s.dimensions = widen(c.dimensions);
  s.n_clusters = widen(c.n_clusters);
  s.n_probe = widen(c.n_probe);
  s.metric = c.metric;
  s.num_subspaces = widen(c.num_subspaces);
  s.num_centroids = widen(c.num_centroids);
  s.max_iterations = widen(c.max_iterations);
  s.use_residuals = c.use_residuals;
  // Has to run before the sizes below are computed, because it sets subspace_dim, and it refuses
  // bad settings before any codebook is allocated.
  if (auto ok = check_config(s, c.num_centroids, c.max_iterations); !ok) return std::unexpected(ok.error());
  uint64_t per_book;
  // Two steps guard the size: first the floats of one codebook, then the bytes of all of them.
  // With 256 entries of 16 floats a book has 4096 floats, and 48 books take 786432 bytes. Negative
  // dimensions that happen to divide evenly, such as -64 by 64, are stopped here.
  if (__builtin_mul_overflow(s.num_centroids, s.subspace_dim, &per_book) ||
      per_book > std::numeric_limits<uint64_t>::max() / sizeof(float) / (s.num_subspaces == 0 ? 1 : s.num_subspaces)) {
    panic("capacity overflow");
  }
  s.codebooks.assign(s.num_subspaces, std::vector<float>(per_book, 0.0f));
  return s;
}

std::expected<void, IvfPqError> IvfPqState::add_training_vectors(std::span<const float> floats, uint64_t num_vectors) {
  // Centroids and codebooks are not involved yet: the vectors wait in the buffer until train()
  // takes them.
  return training.add<IvfPqError>(trained, floats, num_vectors, dimensions);
}

std::expected<void, IvfPqError> IvfPqState::train() {
  // Training again is a successful no-op that leaves the buffer alone; clear() makes the index
  // trainable again.
  if (trained) return {};
  TrainingBuffer taken = training.take();
  // Under cosine, insert and search encode and compare the unit vector (prepared_query):
  // the clusters and codebooks are trained on the same, or a training set whose norms
  // are far from 1 gives codebooks no inserted vector is near (every code the same).
  if (metric == DistanceMetric::Cosine && taken.vectors) {
    for (uint64_t i = 0; i < taken.count; ++i) {
      distance::normalize_in_place(std::span<float>(taken.vectors->data() + i * dimensions, dimensions));
    }
  }
  auto r = train_coarse<IvfPqError>(taken, dimensions, n_clusters, metric, num_centroids);
  // Until this point only the training buffer has been touched, so a failure leaves centroids,
  // codebooks and the trained flag as they were.
  if (!r) return std::unexpected(r.error());
  const uint64_t count = taken.count;
  // Relies on a successful coarse training implying that the buffer holds vectors.
  std::vector<float>& data = *taken.vectors;
  centroids = std::move(r->centroids);
  // Overwrites the training vectors in place with their offset from the assigned centroid: (3, 5)
  // under centroid (1, 4) becomes (2, 1). The codebooks must learn from these offsets because
  // insert encodes the same kind of difference.
  if (use_residuals) {
    for (uint64_t i = 0; i < count; ++i) {
      const float* c = centroids.data() + uint64_t{r->assignments[i]} * dimensions;
      float* v = data.data() + i * dimensions;
      for (uint64_t j = 0; j < dimensions; ++j) v[j] -= c[j];
    }
  }
  codebooks = ivf_pq::train_codebooks(shape(), data, count, max_iterations);
  // The coordinate-major copy is derived from the books, so it is rebuilt after they are replaced
  // and before insert or search asks for it.
  codebooks.refresh(shape());
  std::vector<float> dist(n_clusters * n_clusters);
  const auto kernel = distance::kernel(metric);
  for (uint64_t i = 0; i < n_clusters; ++i) {
    std::span<const float> ci(centroids.data() + i * dimensions, dimensions);
    // Starts at the diagonal and mirrors each value, treating the metric as symmetric: 3 clusters
    // take 6 kernel calls for 9 cells.
    for (uint64_t j = i; j < n_clusters; ++j) {
      const float d = kernel(ci, std::span<const float>(centroids.data() + j * dimensions, dimensions));
      dist[i * n_clusters + j] = d;
      dist[j * n_clusters + i] = d;
    }
  }
  centroid_distances = std::move(dist);
  // Indexing creates missing entries, so each cluster ends up with an empty list. The hints run
  // parallel to the lists and are dropped with them.
  for (uint64_t c = 0; c < n_clusters; ++c) inverted_lists[c].clear();
  list_cells.clear();
  trained = true;
  return {};
}

std::expected<void, IvfPqError> IvfPqState::insert(uint64_t vector_id, std::span<const float> vector) {
  // All refusals come before the first change, so a rejected vector leaves lists and codes
  // untouched.
  if (!trained) return std::unexpected(IvfPqError::of(IvfPqError::Kind::NotTrained));
  if (vector.size() != dimensions) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = finite_input<IvfPqError>(vector); !ok) return ok;
  const std::vector<float> q = ivf::prepared_query(metric, vector);
  const uint64_t c = ivf::nearest_centroid(view(*this), q);
  // Must outlive books, which may be a view into it when the cached transposed copy cannot be
  // used.
  std::vector<float> scratch;
  const auto books = codebooks.transposed(shape(), scratch);
  // The residual is taken from the centroid whose list receives the id. Search subtracts that
  // list's centroid from the query, so code and table describe the same offset.
  const std::vector<uint8_t> code = use_residuals
                                        ? ivf_pq::encode_t(shape(), books, residual(q, centroid(*this, c), dimensions))
                                        : ivf_pq::encode_t(shape(), books, q);
  auto& list = inverted_lists[c];
  auto& slots = list_cells[c];
  // Compared before either side grows. A new cluster counts as aligned, with 0 hints for 0 ids.
  const bool aligned = slots.size() == list.size();
  list.push_back(vector_id);
  const uint32_t slot = pq_codes.put(vector_id, code);
  if (aligned) {
    slots.push_back(pq_codes.cell_of(slot));
  } else {
    // Hints that no longer run parallel are dropped whole; searches then find this cluster's codes
    // by id until the next relink.
    list_cells.erase(c);
  }
  // New codes take cells at the arena's end, away from their lists' other codes: once as
  // many have come as the arena held (at least 4096), the arena is laid out by list again.
  // Amortised, each insert pays for a constant number of code moves.
  if (++inserts_since_relink >= std::max<uint64_t>(4096, pq_codes.size() / 2)) relink_lists();
  return {};
}

bool IvfPqState::remove(uint64_t vector_id, std::span<const float> vector) {
  // A vector of another length names no cluster: refused, nothing removed.
  if (!trained || vector.size() != dimensions) return false;
  // The list is found from the vector, not the id, so the caller has to pass the vector that was
  // inserted; a different one may lead to another cluster.
  const uint64_t c = ivf::nearest_centroid(view(*this), ivf::prepared_query(metric, vector));
  bool removed = false;
  if (auto it = inverted_lists.find(c); it != inverted_lists.end()) {
    auto& list = it->second;
    if (auto pos = std::find(list.begin(), list.end(), vector_id); pos != list.end()) {
      auto slots = list_cells.find(c);
      // Done before the list shrinks, as both the size comparison and the position refer to the
      // old list. The last hint moves into the gap just as the last id does: removing 7 from [7,
      // 9, 4] gives [4, 9], with the hints in the same order.
      if (slots != list_cells.end() && slots->second.size() == list.size()) {
        auto& v = slots->second;
        v[static_cast<size_t>(pos - list.begin())] = v.back();
        v.pop_back();
      } else if (slots != list_cells.end()) {
        // Hints one short of the list would match its count after the removal and pass for
        // parallel, so they go now.
        list_cells.erase(slots);
      }
      *pos = list.back();
      list.pop_back();
      removed = true;
    }
  }
  // The code is erased by id even if no listing was found. A listing left in another cluster is
  // then skipped by search, which passes over ids without a code.
  removed |= pq_codes.erase(vector_id) > 0;
  return removed;
}

// The configuration stays, and the codebooks are zeroed in place at their present sizes, so the
// index can be trained again.
void IvfPqState::clear() {
  centroids.clear();
  inverted_lists.clear();
  pq_codes.clear();
  list_cells.clear();
  centroid_distances.reset();
  trained = false;
  training = TrainingBuffer{};
  for (auto& book : codebooks) std::fill(book.begin(), book.end(), 0.0f);
}

void IvfPqState::relink_lists() {
  using ivf_pq::CodeStore;
  // The codes go into the arena list by list, in list order, so that a probe reads its
  // list's codes side by side; then every listing remembers its code's cell.
  list_cells.clear();
  // Works in two passes because reordering moves the cells: the hints first hold slots, and these
  // become cell numbers once the new layout stands. This relies on slots staying valid across the
  // reorder.
  std::vector<uint32_t> order;
  for (const auto& [c, ids] : inverted_lists) {
    auto& slots = list_cells[c];
    slots.reserve(ids.size());
    for (uint64_t id : ids) {
      const uint32_t slot = pq_codes.find(id);
      // An id without a code still gets a placeholder, which keeps hints and list the same length,
      // but it takes no part in the order.
      slots.push_back(slot);
      if (slot != CodeStore::kNone) order.push_back(slot);
    }
  }
  pq_codes.reorder_cells(order);
  for (auto& [c, slots] : list_cells) {
    for (uint32_t& x : slots) x = x == CodeStore::kNone ? CodeStore::kNone : pq_codes.cell_of(x);
  }
  inserts_since_relink = 0;
}

std::vector<SearchHit> ivf_pq::search_core(const IvfPqState& s, const StoreLookup& store, std::span<const float> query,
                                           uint64_t k, uint64_t p, std::optional<float> threshold) {
  if (!s.trained) return {};
  const std::vector<float> q = ivf::prepared_query(s.metric, query);
  // Zero probes leave nothing to scan, and the result is empty.
  const std::vector<uint64_t> probed = p > 0 ? ivf::probed_clusters(view(s), q, p) : std::vector<uint64_t>{};
  const PqShape shape = s.shape();
  std::vector<float> scratch;
  const std::span<const float> books = s.codebooks.transposed(shape, scratch);
  std::vector<float> table;
  // Without residuals one table serves all lists. With them the query's offset differs per
  // centroid, so the table is built inside the loop instead.
  if (!s.use_residuals) build_distance_table_t(shape, books, q, table);
  CandidateHeap heap(k);
  const CodeStore& codes = s.pq_codes;
  const uint64_t M = shape.num_subspaces;
  // Codes are scored eight at a time, then offered to the heap in list order.
  uint64_t batch_ids[8];
  const uint8_t* batch_codes[8];
  float batch_d[8];
  size_t n = 0;
  // Reads the table by reference, so pending codes must be scored before the table is rebuilt.
  // Candidates under the similarity threshold are dropped before the heap and cannot push out a
  // valid one.
  auto flush = [&] {
    code_distances8(shape, table, batch_codes, n, batch_d);
    for (size_t l = 0; l < n; ++l) {
      if (threshold && distance::similarity(s.metric, batch_d[l]) < *threshold) continue;
      heap.offer(batch_ids[l], batch_d[l]);
    }
    n = 0;
  };
  if (!s.inverted_lists.empty()) {
    for (uint64_t c : probed) {
      auto it = s.inverted_lists.find(c);
      if (it == s.inverted_lists.end() || it->second.empty()) continue;
      if (s.use_residuals) build_distance_table_t(shape, books, residual(q, centroid(s, c), s.dimensions), table);
      const std::vector<uint64_t>& ids = it->second;
      const uint32_t* hints = nullptr;
      if (auto h = s.list_cells.find(c); h != s.list_cells.end() && h->second.size() == ids.size()) {
        hints = h->second.data();
      }
      constexpr size_t kAhead = 16;  // cells are scattered: ask for them early
      if (hints) {
        // Requests the first 16 cells; after that step i asks for cell i + 16, so each request
        // runs 16 codes ahead of its use.
        for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) codes.prefetch(hints[i]);
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t id = ids[i];
        const uint8_t* code = nullptr;
        if (hints) {
          if (i + kAhead < ids.size()) codes.prefetch(hints[i + kAhead]);
          code = codes.hinted(hints[i], id);
        }
        // The hint holds codes of the arena's width only; that width may differ from M
        // in a store an image brought, so the length is checked either way.
        if (!code || codes.width() != M) {
          const uint32_t slot = codes.find(id);
          if (slot == CodeStore::kNone) continue;
          const std::span<const uint8_t> c = codes.code(slot);
          // Only a bare pointer goes into the batch, and code_distances8 reads M bytes through it
          // without knowing the length.
          if (c.size() < M) panic(fmt::format("range end index {} out of range for slice of length {}", M, c.size()));
          code = c.data();
        }
        batch_ids[n] = id;
        batch_codes[n] = code;
        if (++n == 8) flush();
      }
      flush();  // the next list has another table
    }
  }
  const auto& v2n = store.store().vector_to_node;
  std::vector<SearchHit> hits;
  // Hits come out nearest first. An id the store does not know is still returned, with node id 0.
  for (const auto& e : heap.drain()) {
    auto n = v2n.find(e.id);
    hits.push_back({e.id, n == v2n.end() ? 0 : n->second, e.distance, distance::similarity(s.metric, e.distance)});
  }
  return hits;
}

std::vector<SearchHit> IvfPqState::search(const StoreLookup& store, std::span<const float> query, uint64_t k,
                                          const std::optional<SearchOptionsRecord>& options) const {
  // Presence decides, not value: a given n_probe of 0 is used as it is and probes nothing.
  const uint64_t p = options && options->n_probe ? *options->n_probe : n_probe;
  return ivf_pq::search_core(*this, store, query, k, p, options ? options->threshold : std::nullopt);
}

std::vector<SearchHit> IvfPqState::search_multi(const StoreLookup& store, std::span<const std::vector<float>> queries,
                                                uint64_t k, Aggregation aggregation,
                                                std::optional<float> threshold) const {
  if (queries.empty() || !trained) return {};
  return ivf::merge_multi(queries, k, aggregation, threshold, metric, [&](std::span<const float> q, uint64_t kk) {
    // The single searches run without a threshold and with the index's own n_probe; the threshold
    // goes to merge_multi, along with the aggregation.
    return ivf_pq::search_core(*this, store, q, kk, n_probe, std::nullopt);
  });
}

IvfStatsRecord IvfPqState::stats() const { return ivf::list_stats(trained, n_clusters, inverted_lists); }

}  // namespace zentoq::vector
