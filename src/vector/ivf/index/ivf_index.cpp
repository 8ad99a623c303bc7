/*
 * Files vector ids under their nearest centroid and answers queries by scanning only the lists of
 * the closest centroids. Training must succeed before an insert is accepted or a search finds
 * anything. The lists hold ids alone: a search ranks the centroids, resolves the ids of the probed
 * lists to floats through StoreLookup and keeps the best k in a heap. Searches with several
 * queries run that same search once per query and merge the hits by node. Broken internal counts
 * panic, while ids that the store no longer resolves are skipped.
 */
#include "vector/ivf/index/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "base/panic.h"
#include "vector/distance/distance.h"

namespace zentoq::vector {

std::string IvfError::to_string() const {
  switch (kind) {
    case Kind::AlreadyTrained:
      return "Index already trained";
    case Kind::NotTrained:
      return "Index not trained";
    case Kind::NoTrainingVectors:
      return "No training vectors provided";
    case Kind::NotEnoughTrainingVectors:
      return fmt::format("Not enough training vectors: {} < {} clusters", a, b);
    case Kind::DimensionMismatch:
      // The order of a and b matters: a is the expected size and b the one received, as insert
      // passes them.
      return fmt::format("Dimension mismatch: expected {}, got {}", a, b);
    case Kind::InvalidVector:
      return fmt::format("Invalid vector: {}", text);
    case Kind::TrainingFailed:
      break;
  }
  return fmt::format("Training failed: {}", text);
}

// The word must already be in lower case: "MAX" matches nothing and falls back to Min, like any
// unknown word.
Aggregation aggregation_from_lowered(std::string_view word) {
  if (word == "max") return Aggregation::Max;
  if (word == "avg" || word == "average") return Aggregation::Mean;
  if (word == "sum") return Aggregation::Sum;
  return Aggregation::Min;
}

namespace {

void check_length(uint64_t a, uint64_t b) {
  if (a != b) panic(fmt::format("vector length mismatch: {} vs {}", a, b));
}

// Zero-length centroids take no floats, so nothing else bounds their count: an image
// may claim four billion of them. Beyond this many the state counts as inconsistent.
constexpr uint64_t kMaxEmptyCentroids = uint64_t{1} << 24;

}  // namespace

bool ivf::centroids_fit(const CentroidView& s) {
  uint64_t need;
  // The product is compared only once it is known not to have overflowed. Surplus floats are
  // accepted: 4 clusters x 3 dimensions need 12 floats, and 15 also pass.
  return !__builtin_mul_overflow(s.n_clusters, s.dimensions, &need) && need <= s.floats.size() &&
         !(s.dimensions == 0 && s.n_clusters > kMaxEmptyCentroids);
}

namespace {

// The centroid floats, checked to hold n_clusters x dimensions of them.
const float* centroid_rows(const ivf::CentroidView& s) {
  // The callers hand the returned pointer on without a length, so this check is what bounds their
  // reads.
  if (!ivf::centroids_fit(s)) {
    panic(fmt::format("range end index {} out of range for slice of length {}", s.dimensions, s.floats.size()));
  }
  return s.floats.data();
}

ivf::CentroidView view(const IvfState& s) { return {s.metric, s.centroids, s.n_clusters, s.dimensions}; }

// Stable order by ascending distance; a NaN is neither smaller nor larger than
// anything. Bottom-up merge sort, which stays in bounds whatever the comparisons say.
template <typename T, typename Key>
void stable_sort_by(std::vector<T>& v, Key key) {
  std::vector<T> tmp(v.size());
  // Each pass merges neighbouring sorted runs of width elements: keys 3, 1, 2 become 1, 3 | 2 and
  // then 1, 2, 3. The right run wins only when strictly smaller, so ties, and comparisons with a
  // NaN, take the left element.
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) tmp[o++] = key(v[j]) < key(v[i]) ? v[j++] : v[i++];
      while (i < mid) tmp[o++] = v[i++];
      while (j < hi) tmp[o++] = v[j++];
    }
    v.swap(tmp);
  }
}

// NaN above everything, so that the heap below has a consistent order.
bool total_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct Candidate {
  float distance;
  uint64_t id;
};

// The priority queue puts its largest element on top, so the worst candidate kept so far is the
// one at hand for eviction.
struct LargestOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const { return total_less(a.distance, b.distance); }
};

}  // namespace

// Works on a copy, so the caller's query stays as it was. The cosine kernel is 1 - dot, which is
// the cosine distance only for vectors of unit length.
std::vector<float> ivf::prepared_query(DistanceMetric metric, std::span<const float> query) {
  std::vector<float> q(query.begin(), query.end());
  if (metric == DistanceMetric::Cosine) distance::normalize_in_place(q);
  return q;
}

// Expects a query that went through prepared_query and returns at most p cluster numbers, nearest
// first. A p above the cluster count is cut to it.
std::vector<uint64_t> ivf::probed_clusters(const CentroidView& s, std::span<const float> q, uint64_t p) {
  const uint64_t n = s.n_clusters;
  if (n == 0) return {};
  const float* rows = centroid_rows(s);
  check_length(q.size(), s.dimensions);
  std::vector<float> dist(n);
  distance::distances_to_rows(s.metric, q, rows, n, dist.data());
  std::vector<std::pair<float, uint64_t>> ranked(n);
  bool nan = false;
  for (uint64_t c = 0; c < n; ++c) {
    ranked[c] = {dist[c], c};
    nan |= std::isnan(dist[c]);
  }
  const uint64_t take = std::min(p, n);
  if (!nan) {
    // Pairs compare by distance and then by cluster number, so ties go to the lower number:
    // distances 0.5, 0.2, 0.5 with p = 2 give clusters 1 and 0.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end());
  } else {
    // A NaN breaks the strict ordering that std::partial_sort requires, so such input takes the
    // merge sort that tolerates it.
    stable_sort_by(ranked, [](const auto& e) { return e.first; });
  }
  std::vector<uint64_t> out(take);
  for (uint64_t i = 0; i < take; ++i) out[i] = ranked[i].second;
  return out;
}

void ivf::sort_hits(std::vector<SearchHit>& hits) {
  stable_sort_by(hits, [](const SearchHit& h) { return h.distance; });
}

namespace {

std::vector<SearchHit> search_core(const IvfState& s, const StoreLookup& store, std::span<const float> query,
                                   uint64_t k, uint64_t p, std::optional<float> threshold) {
  if (!s.trained) return {};
  const std::vector<float> q = ivf::prepared_query(s.metric, query);
  // Ranking comes before the test for empty lists, so with at least one cluster a query of the
  // wrong length panics even when nothing is filed.
  const std::vector<uint64_t> probed = ivf::probed_clusters(view(s), q, p);
  if (s.inverted_lists.empty()) return {};
  const uint64_t dims = store.store().config.dimensions;
  std::priority_queue<Candidate, std::vector<Candidate>, LargestOnTop> top;
  std::vector<const float*> rows;
  std::vector<uint64_t> ids;
  std::vector<float> dist;
  for (uint64_t c : probed) {
    auto it = s.inverted_lists.find(c);
    if (it == s.inverted_lists.end()) continue;
    // rows and ids are filled in step, so dist[i] belongs to ids[i]. Skipped ids enter neither.
    rows.clear();
    ids.clear();
    for (uint64_t id : it->second) {
      const float* v = store.vector(id, dims);
      if (v == nullptr) continue;
      // The store's dimensions come from its own configuration and may differ from the index's;
      // the kernel must not run on unequal lengths.
      check_length(q.size(), dims);
      rows.push_back(v);
      ids.push_back(id);
    }
    dist.resize(rows.size());
    distance::distances_to_vectors(s.metric, q, rows, dist.data());
    for (size_t i = 0; i < rows.size(); ++i) {
      const float d = dist[i];
      // The threshold is a similarity, not a distance: under cosine, distance 0.3 is similarity
      // 0.7 and falls to a threshold of 0.8. A NaN similarity passes this test, unlike the one in
      // merge_multi.
      if (threshold && distance::similarity(s.metric, d) < *threshold) continue;
      // With k = 0 this is false from the start, and the k > 0 test below then keeps top() from
      // being called on an empty heap. At equal distance the candidate met first stays.
      if (top.size() < k) {
        top.push({d, ids[i]});
      } else if (k > 0 && total_less(d, top.top().distance)) {
        // The heap's own order decides what is kept: a plain `<` would let a NaN on top
        // keep out every number after it.
        top.pop();
        top.push({d, ids[i]});
      }
    }
  }
  std::vector<Candidate> sorted;
  while (!top.empty()) {
    sorted.push_back(top.top());
    top.pop();
  }
  // The heap gives up its largest distance first, so the list is turned round to run from nearest
  // to farthest.
  std::reverse(sorted.begin(), sorted.end());
  std::vector<SearchHit> hits;
  hits.reserve(sorted.size());
  const auto& v2n = store.store().vector_to_node;
  for (const Candidate& c : sorted) {
    auto n = v2n.find(c.id);
    // A vector without a node entry is still a hit, reported with node 0.
    hits.push_back({c.id, n == v2n.end() ? 0 : n->second, c.distance, distance::similarity(s.metric, c.distance)});
  }
  return hits;
}

}  // namespace

namespace {

// Marks, in the dense table, an id whose location is inconsistent: reaching it panics.
const float kInconsistent = 0.0f;

}  // namespace

// The lookup keeps bare pointers to fragments and their row data, so these must stay in place and
// unchanged for as long as it is used.
StoreLookup::StoreLookup(const StoreRef& s) : store_(s) {
  for (const Fragment& f : s.fragments) fragments_[f.id] = &f;  // the last of an id wins
  uint64_t max_id = 0;
  for (const auto& [id, loc] : s.vector_locations) max_id = std::max(max_id, id);
  // A dense table of row pointers when the ids are compact (one array read per
  // candidate); the maps otherwise. Never sized from a count the text merely claims.
  if (s.vector_locations.empty() || max_id / 4 > s.vector_locations.size() + 1024) return;
  // With 1000 locations the test above allows max_id / 4 up to 2024, so ids up to 8099 get a
  // table. Gaps between ids stay null and read as not found.
  dense_.assign(max_id + 1, nullptr);
  const uint64_t dims = s.config.dimensions;
  for (const auto& [id, loc] : s.vector_locations) {
    bool inconsistent = false;
    const float* row = locate(loc, dims, inconsistent);
    // An inconsistent row is only marked here, so that building the lookup does not panic over a
    // vector no search asks for.
    dense_[id] = inconsistent ? &kInconsistent : row;
  }
}

// A null result has two meanings: with the flag untouched the vector is absent or deleted, with
// the flag set the store's counts contradict each other. For row groups of 100 and 4 dimensions,
// local index 250 is group 2, slot 50, floats 200 to 203.
const float* StoreLookup::locate(const VectorLocation& loc, uint64_t dims, bool& inconsistent) const {
  auto f = fragments_.find(loc.fragment_id);
  if (f == fragments_.end()) return nullptr;
  const Fragment& frag = *f->second;
  const uint64_t i = loc.local_index;
  // Tested before the group size, so a deleted vector is merely absent even where the size is
  // zero.
  if (frag.is_deleted(i)) return nullptr;
  const uint64_t r = store_.config.row_group_size;
  if (r == 0) {
    inconsistent = true;
    return nullptr;
  }
  const uint64_t g = i / r, slot = i % r;
  if (g >= frag.row_groups.size()) return nullptr;
  const RowGroup& rg = frag.row_groups[g];
  if (slot >= rg.count) return nullptr;
  uint64_t start = 0, end = 0;
  if (__builtin_mul_overflow(slot, dims, &start) || __builtin_add_overflow(start, dims, &end) || end > rg.data.size()) {
    inconsistent = true;
    return nullptr;
  }
  return rg.data.data() + start;
}

const float* StoreLookup::vector(uint64_t id, uint64_t dims) const {
  const VectorLocation* loc = nullptr;
  if (!dense_.empty()) {
    if (id >= dense_.size()) return nullptr;
    const float* row = dense_[id];
    // Cached pointers hold only for the configured dimensions, since slot * dims sets where a row
    // starts. A marked id goes on to locate, which raises the flag again for the panic below.
    if (row != &kInconsistent && dims == store_.config.dimensions) return row;
    loc = &store_.vector_locations.at(id);
  } else if (auto it = store_.vector_locations.find(id); it != store_.vector_locations.end()) {
    loc = &it->second;
  }
  if (loc == nullptr) return nullptr;
  bool inconsistent = false;
  const float* row = locate(*loc, dims, inconsistent);
  if (inconsistent) {
    if (store_.config.row_group_size == 0) panic("attempt to calculate the remainder with a divisor of zero");
    panic(fmt::format("row group data ends before vector {} of {} floats", id, dims));
  }
  return row;
}

std::expected<void, IvfError> IvfState::add_training_vectors(std::span<const float> floats, uint64_t num_vectors) {
  return training.add<IvfError>(trained, floats, num_vectors, dimensions);
}

// Training an already trained index succeeds and changes nothing. If training fails, the
// centroids, the lists and the trained flag stay as they were.
std::expected<void, IvfError> IvfState::train() {
  if (trained) return {};
  auto r = train_coarse<IvfError>(training.take(), dimensions, n_clusters, metric);
  if (!r) return std::unexpected(r.error());
  centroids = std::move(r->centroids);
  // Indexing creates the list of each cluster, so clusters that never receive a vector still count
  // as empty in the statistics.
  for (uint64_t c = 0; c < n_clusters; ++c) inverted_lists[c].clear();
  trained = true;
  return {};
}

// Takes a vector already prepared for the metric. The strict comparison gives ties to the lower
// cluster and passes over NaN; if no distance is below infinity, the answer is cluster 0.
uint64_t ivf::nearest_centroid(const CentroidView& s, std::span<const float> v) {
  if (s.n_clusters == 0) return 0;
  const float* rows = centroid_rows(s);
  check_length(v.size(), s.dimensions);
  std::vector<float> dist(s.n_clusters);
  distance::distances_to_rows(s.metric, v, rows, s.n_clusters, dist.data());
  float best = std::numeric_limits<float>::infinity();
  uint64_t best_c = 0;
  for (uint64_t c = 0; c < s.n_clusters; ++c) {
    if (dist[c] < best) {
      best = dist[c];
      best_c = c;
    }
  }
  return best_c;
}

uint64_t IvfState::nearest_centroid(std::span<const float> vector) const {
  return ivf::nearest_centroid(view(*this), ivf::prepared_query(metric, vector));
}

std::expected<void, IvfError> IvfState::insert(uint64_t vector_id, std::span<const float> vector) {
  if (!trained) return std::unexpected(IvfError::of(IvfError::Kind::NotTrained));
  if (vector.size() != dimensions) {
    return std::unexpected(IvfError::of(IvfError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = finite_input<IvfError>(vector); !ok) return ok;
  // Nothing checks for the id beforehand, so inserting it twice files it twice.
  inverted_lists[nearest_centroid(vector)].push_back(vector_id);
  return {};
}

// Looks only in the list of the cluster nearest to the given vector, so it must be called with the
// vector the id was inserted with; another one may lead to a different list and return false.
bool IvfState::remove(uint64_t vector_id, std::span<const float> vector) {
  if (!trained || vector.size() != dimensions) return false;
  auto it = inverted_lists.find(nearest_centroid(vector));
  if (it == inverted_lists.end()) return false;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), vector_id);
  if (pos == list.end()) return false;
  *pos = list.back();
  // The last id fills the gap instead of shifting the rest, so list order is not kept: removing 5
  // from 5, 7, 9 leaves 9, 7. Only the first occurrence goes.
  list.pop_back();
  return true;
}

// Cluster count, dimensions, probe count and metric survive, so the index can be trained again
// with the same settings.
void IvfState::clear() {
  centroids.clear();
  inverted_lists.clear();
  trained = false;
  training = TrainingBuffer{};
}

std::vector<SearchHit> IvfState::search(const StoreRef& store, std::span<const float> query, uint64_t k,
                                        const std::optional<SearchOptionsRecord>& options) const {
  // Returning here spares an untrained index the walk over all store locations that building a
  // lookup costs.
  if (!trained) return {};
  return search(StoreLookup(store), query, k, options);
}

std::vector<SearchHit> IvfState::search(const StoreLookup& lookup, std::span<const float> query, uint64_t k,
                                        const std::optional<SearchOptionsRecord>& options) const {
  const uint64_t p = options && options->n_probe ? *options->n_probe : n_probe;
  return search_core(*this, lookup, query, k, p, options ? options->threshold : std::nullopt);
}

std::vector<SearchHit> IvfState::search_multi(const StoreRef& store, std::span<const std::vector<float>> queries,
                                              uint64_t k, Aggregation aggregation,
                                              std::optional<float> threshold) const {
  if (queries.empty() || !trained) return {};
  return search_multi(StoreLookup(store), queries, k, aggregation, threshold);
}

std::vector<SearchHit> IvfState::search_multi(const StoreLookup& lookup, std::span<const std::vector<float>> queries,
                                              uint64_t k, Aggregation aggregation,
                                              std::optional<float> threshold) const {
  if (queries.empty() || !trained) return {};
  return ivf::merge_multi(queries, k, aggregation, threshold, metric, [&](std::span<const float> q, uint64_t kk) {
    // No threshold goes to the single searches, because it applies to a node's combined distance,
    // known only after the merge.
    return search_core(*this, lookup, q, kk, n_probe, std::nullopt);
  });
}

std::vector<SearchHit> ivf::merge_multi(std::span<const std::vector<float>> queries, uint64_t k,
                                        Aggregation aggregation, std::optional<float> threshold, DistanceMetric metric,
                                        const QuerySearch& search) {
  struct Group {
    uint64_t node_id;
    uint64_t first_vector;
    std::vector<float> distances;
  };
  std::vector<Group> groups;
  std::unordered_map<uint64_t, size_t> by_node;
  for (const auto& q : queries) {
    // Hits of one node collapse into one group, so each query asks for twice k. A node's combined
    // distance covers only the hits returned here, not its other vectors.
    for (const SearchHit& h : search(q, k * 2)) {
      // The current group count becomes the node's index only if the node is new; otherwise the
      // stored index is kept. The first vector met represents its node.
      auto [it, fresh] = by_node.try_emplace(h.node_id, groups.size());
      if (fresh) groups.push_back({h.node_id, h.vector_id, {}});
      groups[it->second].distances.push_back(h.distance);
    }
  }
  std::vector<SearchHit> hits;
  hits.reserve(groups.size());
  for (const Group& g : groups) {
    float d;
    switch (aggregation) {
      case Aggregation::Max:
        d = -std::numeric_limits<float>::infinity();
        // fmax and fmin pass over a NaN when the other operand is a number, so one NaN distance
        // does not decide the result.
        for (float x : g.distances) d = std::fmax(d, x);
        break;
      case Aggregation::Mean:
      case Aggregation::Sum:
        // Negative zero leaves every addend unchanged, even -0.0, which a start at +0.0 would turn
        // positive. Distances 0.2 and 0.4 give about 0.6 as Sum and 0.3 as Mean.
        d = -0.0f;
        for (float x : g.distances) d += x;
        if (aggregation == Aggregation::Mean) d /= static_cast<float>(g.distances.size());
        break;
      case Aggregation::Min:
      default:
        d = std::numeric_limits<float>::infinity();
        for (float x : g.distances) d = std::fmin(d, x);
    }
    const float sim = distance::similarity(metric, d);
    // Written as a negation so that a NaN similarity is dropped.
    if (threshold && !(sim >= *threshold)) continue;
    hits.push_back({g.first_vector, g.node_id, d, sim});
  }
  // Sorting must come before the cut to k. Being stable, it leaves nodes of equal distance in the
  // order they were first met.
  sort_hits(hits);
  if (k < hits.size()) hits.resize(k);
  return hits;
}

IvfStatsRecord IvfState::stats() const { return ivf::list_stats(trained, n_clusters, inverted_lists); }

IvfStatsRecord ivf::list_stats(bool trained, uint64_t n_clusters,
                               const std::unordered_map<uint64_t, std::vector<uint64_t>>& inverted_lists) {
  IvfStatsRecord r;
  r.trained = trained;
  // Keeps the low 32 bits and reads them as signed, so counts from 2^31 up appear negative.
  r.n_clusters = static_cast<int32_t>(static_cast<uint32_t>(n_clusters));
  uint64_t total = 0, empty = 0, lo = 0, hi = 0;
  bool first = true;
  for (const auto& [c, list] : inverted_lists) {
    const uint64_t n = list.size();
    total += n;
    empty += n == 0;
    // The first list seeds both bounds; without it the minimum would stay at its initial 0. Lists
    // of 4 and 6 ids give 4 and 6, and no lists at all give 0 and 0.
    lo = first ? n : std::min(lo, n);
    hi = first ? n : std::max(hi, n);
    first = false;
  }
  r.total_vectors = static_cast<int64_t>(total);
  // The mean divides by the cluster count, not by the number of lists, and is computed in float
  // before widening, so it carries float precision only.
  r.avg_vectors_per_cluster =
      n_clusters == 0 ? 0.0 : static_cast<double>(static_cast<float>(total) / static_cast<float>(n_clusters));
  r.empty_cluster_count = static_cast<int32_t>(static_cast<uint32_t>(empty));
  r.min_cluster_size = static_cast<int32_t>(static_cast<uint32_t>(lo));
  r.max_cluster_size = static_cast<int32_t>(static_cast<uint32_t>(hi));
  return r;
}

}  // namespace zentoq::vector
