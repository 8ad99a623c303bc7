// The IVF-PQ index core: the creation refusals, training, insert/delete with their codes,
// searches on hand-built states whose answers are known, and refusals of states whose
// parts disagree (as an image can bring them).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/panic.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"
#include "vector_ivf_pq/empty_store.h"

using namespace zentoq;
using zentoq::test::EmptyStore;
using namespace zentoq::vector;

namespace {

TEST(IvfPqIndex, CreationRefusals) {
  struct Case {
    IvfPqConfig config;
    std::string text;
  };
  // Sets only the four fields that the refusals depend on; the rest stay at their defaults.
  auto cfg = [](int32_t dims, int32_t m, int32_t k, int32_t it) {
    IvfPqConfig c;
    c.dimensions = dims;
    c.num_subspaces = m;
    c.num_centroids = k;
    c.max_iterations = it;
    return c;
  };
  // Zero subspaces must be caught before a remainder is taken. Dimensions of -1 are widened to an
  // unsigned 64-bit value, 2^64 - 1, which leaves 15 when divided by 48 and so fails the
  // divisibility check under that large number.
  const Case cases[] = {
      {cfg(100, 48, 256, 20), "Dimensions (100) must be divisible by num_subspaces (48)"},
      {cfg(96, 0, 256, 20), "Dimensions (96) must be divisible by num_subspaces (0)"},
      {cfg(96, 48, 300, 20), "num_centroids (300) must be between 1 and 256"},
      {cfg(96, 48, 0, 20), "num_centroids (0) must be between 1 and 256"},
      {cfg(96, 48, -1, 20), "num_centroids (-1) must be between 1 and 256"},
      {cfg(96, 48, 256, -1), "max_iterations (-1) must not be negative"},
      {cfg(-1, 48, 256, 20), "Dimensions (18446744073709551615) must be divisible by num_subspaces (48)"},
  };
  for (const auto& c : cases) {
    auto s = IvfPqState::create(c.config);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.text);
  }
  // 100 / 10 gives slices of 10 floats, and 256 entries of 10 floats make the 2560 of one
  // codebook.
  auto ok = IvfPqState::create(cfg(100, 10, 256, 20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->subspace_dim, 10u);
  EXPECT_EQ(ok->codebooks.size(), 10u);
  EXPECT_EQ(ok->codebooks[0].size(), 2560u);
}

// Row-major vectors in five groups by index modulo 5, with noise around each group's centre:
// vector 2 has about 2 * 2 = 4 at position 1. The fixed seed makes the data repeatable, though not
// what training makes of it.
std::vector<float> clustered(uint64_t n, uint64_t d, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> v(n * d);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t x = 0; x < d; ++x) v[i * d + x] = static_cast<float>((i % 5) * ((x % 3) + 1)) + noise(g);
  }
  return v;
}

// Slices are 8 / 4 = 2 floats, so a codebook holds 16 * 2 = 32. Probes equal clusters, so a search
// without options visits all of them.
IvfPqConfig small_config(bool residuals, DistanceMetric metric = DistanceMetric::Euclidean) {
  IvfPqConfig c;
  c.dimensions = 8;
  c.n_clusters = 4;
  c.n_probe = 4;
  c.metric = metric;
  c.num_subspaces = 4;
  c.num_centroids = 16;
  c.max_iterations = 5;
  c.use_residuals = residuals;
  return c;
}

IvfPqState small_index(bool residuals, DistanceMetric metric = DistanceMetric::Euclidean) {
  return *IvfPqState::create(small_config(residuals, metric));
}

TEST(IvfPqIndex, TrainingErrorsAndState) {
  IvfPqState s = small_index(true);
  const auto data = clustered(10, 8, 1);
  ASSERT_TRUE(s.add_training_vectors(data, 10));
  // Ten vectors are enough for the 4 clusters but not for the 16 codebook entries; both minimums
  // apply.
  EXPECT_EQ(s.train().error().to_string(), "Not enough training vectors: 10 < 16 required");
  // The failed attempt used up the buffered vectors, so a caller must add the whole set again
  // before retrying.
  EXPECT_EQ(s.train().error().to_string(), "No training vectors provided");
  ASSERT_TRUE(s.add_training_vectors(clustered(3, 8, 1), 3));
  // Three vectors miss both minimums, and the cluster count is the one reported.
  EXPECT_EQ(s.train().error().to_string(), "Not enough training vectors: 3 < 4 required");
  EXPECT_FALSE(s.trained);

  IvfPqState zero = small_index(true);
  // Set on the state after creation, so that training itself meets it. Forty vectors satisfy the
  // 16 entries, which lets the k-means error through, prefixed with "Training failed: ".
  zero.n_clusters = 0;
  ASSERT_TRUE(zero.add_training_vectors(clustered(40, 8, 1), 40));
  EXPECT_EQ(zero.train().error().to_string(), "Training failed: Number of clusters must be at least 1");
  EXPECT_FALSE(zero.trained);

  ASSERT_TRUE(s.add_training_vectors(clustered(200, 8, 2), 200));
  ASSERT_TRUE(s.train());
  EXPECT_TRUE(s.trained);
  // 4 centroids of 8 floats; the distances below are a 4 by 4 matrix in row order.
  EXPECT_EQ(s.centroids.size(), 32u);
  ASSERT_TRUE(s.centroid_distances);
  ASSERT_EQ(s.centroid_distances->size(), 16u);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ((*s.centroid_distances)[i * 4 + j], (*s.centroid_distances)[j * 4 + i]);
  }
  // Training creates a list for each cluster, even though no vector has been inserted yet.
  EXPECT_EQ(s.inverted_lists.size(), 4u);
  EXPECT_EQ(s.stats().total_vectors, 0);
  EXPECT_TRUE(s.train());  // a trained index is left as it is
  EXPECT_EQ(s.add_training_vectors(data, 1).error().to_string(), "Index already trained");
}

TEST(IvfPqIndex, InsertDeleteAndCodes) {
  IvfPqState s = small_index(true);
  ASSERT_TRUE(s.add_training_vectors(clustered(200, 8, 3), 200));
  ASSERT_TRUE(s.train());
  const auto v = clustered(1, 8, 4);
  EXPECT_EQ(s.insert(7, std::vector<float>(7, 0)).error().to_string(), "Dimension mismatch: expected 8, got 7");
  ASSERT_TRUE(s.insert(7, v));
  // Inserting an id again is not refused: its list gains a second entry, while the codes, keyed by
  // id, still hold one. That is why the total is 2 and the code count 1.
  ASSERT_TRUE(s.insert(7, v));
  EXPECT_EQ(s.stats().total_vectors, 2);
  EXPECT_EQ(s.pq_codes.size(), 1u);
  EXPECT_FALSE(s.remove(7, std::vector<float>(9, 0)));  // wrong length: refused, nothing removed
  EXPECT_EQ(s.pq_codes.size(), 1u);
  // Each call takes out one of the two entries, so the third finds nothing and returns false.
  EXPECT_TRUE(s.remove(7, v));
  EXPECT_TRUE(s.remove(7, v));
  EXPECT_FALSE(s.remove(7, v));
  EXPECT_EQ(s.stats().total_vectors, 0);

  // Without residuals the code does not depend on the cluster.
  IvfPqState plain = small_index(false);
  ASSERT_TRUE(plain.add_training_vectors(clustered(200, 8, 3), 200));
  ASSERT_TRUE(plain.train());
  ASSERT_TRUE(plain.insert(1, v));
  EXPECT_EQ(plain.pq_codes.at(1), ivf_pq::encode(plain.shape(), plain.codebooks, v));

  // Clearing returns the index to its untrained form: codebooks keep their size of 32 floats but
  // become zeros, and training vectors are accepted again instead of failing with "Index already
  // trained".
  s.clear();
  EXPECT_FALSE(s.trained);
  EXPECT_TRUE(s.centroids.empty());
  EXPECT_FALSE(s.centroid_distances);
  for (const auto& book : s.codebooks) EXPECT_EQ(book, std::vector<float>(32, 0.0f));
  ASSERT_TRUE(s.add_training_vectors(clustered(100, 8, 5), 100));
  EXPECT_TRUE(s.train());
}

// An index of zero dimensions accepts vectors of no floats (as the IVF index does): its
// codebooks hold no floats, every code is M zero bytes and every distance 0.
TEST(IvfPqIndex, ZeroDimensionsTrainInsertAndSearch) {
  for (bool residuals : {false, true}) {
    IvfPqConfig c = small_config(residuals);
    c.dimensions = 0;
    IvfPqState s = *IvfPqState::create(c);
    // With no floats the data cannot show how many vectors there are, so the count of 20 alone has
    // to satisfy the minimum of 16.
    ASSERT_TRUE(s.add_training_vectors({}, 20));
    ASSERT_TRUE(s.train());
    EXPECT_TRUE(s.trained);
    for (const auto& book : s.codebooks) EXPECT_TRUE(book.empty());
    ASSERT_TRUE(s.insert(7, {}));
    // All entries are at distance 0, and the lowest index wins a tie.
    EXPECT_EQ(s.pq_codes.at(7), (std::vector<uint8_t>{0, 0, 0, 0}));
    EmptyStore store;
    const auto hits = s.search(store.lookup(), {}, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].vector_id, 7u);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

// A hand-built index: 2 dims, 2 subspaces of 1, K = 2, two clusters at 0 and 10.
IvfPqState hand_built(bool residuals) {
  // Borrows the 8-dimensional index for its metric and residual setting, then replaces the shape,
  // centroids, codebooks, lists and codes together, because they must agree with one another. The
  // centroid distances stay unset.
  IvfPqState s = small_index(residuals);
  s.dimensions = 2;
  s.num_subspaces = 2;
  s.subspace_dim = 1;
  s.num_centroids = 2;
  s.n_clusters = 2;
  s.n_probe = 2;
  s.trained = true;
  s.centroids = {0, 0, 10, 10};
  s.codebooks = {{0, 1}, {0, 2}};
  s.inverted_lists = {{0, {1, 2, 3}}, {1, {4}}};
  // Byte s of a code picks an entry of codebook s. Without residuals, vector 2 with {1, 1} stands
  // for (1, 2), and vector 4 with {0, 1} for (0, 2).
  s.pq_codes = {{1, {0, 0}}, {2, {1, 1}}, {3, {1, 0}}, {4, {0, 1}}};
  return s;
}

TEST(IvfPqIndex, SearchDistancesFromTables) {
  EmptyStore store;
  const auto lookup = store.lookup();
  IvfPqState s = hand_built(false);
  // Table from q = (0, 0): subspace 0 {0, 1}, subspace 1 {0, 4}.
  auto hits = s.search(lookup, std::vector<float>{0, 0}, 10, std::nullopt);
  std::vector<std::pair<uint64_t, float>> got;
  for (const auto& h : hits) got.emplace_back(h.vector_id, h.distance);
  // Sums by code: vector 1 is 0 + 0, vector 3 is 1 + 0, vector 4 is 0 + 4 and vector 2 is 1 + 4.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, float>>{{1, 0}, {3, 1}, {4, 4}, {2, 5}}));
  EXPECT_EQ(hits[0].node_id, 0u);
  // Euclidean similarity is 1 / (1 + distance), here 1 / (1 + 1).
  EXPECT_EQ(hits[1].similarity, 0.5f);
  // Residuals: cluster 1's table comes from q - (10, 10).
  IvfPqState r = hand_built(true);
  hits = r.search(lookup, std::vector<float>{10, 10}, 10, std::nullopt);
  ASSERT_EQ(hits.size(), 4u);
  // In cluster 1 the residual is (0, 0), so code {0, 1} costs 0 + 4. In cluster 0 it is (10, 10),
  // where the best code, {1, 1}, costs 81 + 64 = 145.
  EXPECT_EQ(hits[0].vector_id, 4u);
  EXPECT_EQ(hits[0].distance, 4.0f);
  // Probes, k and threshold.
  SearchOptionsRecord one{1, std::nullopt};
  // One probe visits only cluster 1, the nearest, which lists vector 4 alone.
  EXPECT_EQ(r.search(lookup, std::vector<float>{10, 10}, 10, one).size(), 1u);
  // A given probe count of 0 means no clusters; it does not fall back to the index's own setting.
  SearchOptionsRecord none{0, std::nullopt};
  EXPECT_TRUE(r.search(lookup, std::vector<float>{10, 10}, 10, none).empty());
  // The largest possible k must yield just the four stored vectors, so k cannot be used directly
  // as an allocation size.
  EXPECT_EQ(r.search(lookup, std::vector<float>{10, 10}, static_cast<uint64_t>(-1), std::nullopt).size(), 4u);
  EXPECT_TRUE(r.search(lookup, std::vector<float>{10, 10}, 0, std::nullopt).empty());
  SearchOptionsRecord thr{std::nullopt, 0.5f};  // euclidean: sums up to 1.0
  // The limit is inclusive: vectors 1 and 3, at 0 and 1, remain.
  EXPECT_EQ(s.search(lookup, std::vector<float>{0, 0}, 10, thr).size(), 2u);
  // A listed id without a code is skipped; an id listed twice comes twice.
  s.pq_codes.erase(3);
  // Vector 1 now sits in both clusters. Without residuals its code gives distance 0 in either, so
  // its two hits come first, ahead of vectors 4 and 2.
  s.inverted_lists[1].push_back(1);
  hits = s.search(lookup, std::vector<float>{0, 0}, 10, std::nullopt);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].vector_id, 1u);
  EXPECT_EQ(hits[1].vector_id, 1u);
}

TEST(IvfPqIndex, InconsistentStatesAbortTheCall) {
  EmptyStore store;
  const auto lookup = store.lookup();
  const std::vector<float> q = {0, 0};
  using Mutate = void (*)(IvfPqState&);
  // Each change breaks one agreement between parts: codes need 2 bytes below 2, there must be 2
  // codebooks of 2 floats, and 2 centroids in 2 dimensions need 4 floats.
  const Mutate cases[] = {
      [](IvfPqState& s) { s.pq_codes[1] = {0}; },     // code shorter than M
      [](IvfPqState& s) { s.pq_codes[1] = {0, 7}; },  // entry beyond K
      [](IvfPqState& s) { s.codebooks[1] = {0}; },    // short codebook
      [](IvfPqState& s) { s.codebooks.pop_back(); },  // codebook count other than M
      [](IvfPqState& s) { s.centroids.resize(3); },   // too few centroids
  };
  // Both modes are tried because the tables are built differently: from the query itself, or from
  // its residual for each cluster.
  for (bool residuals : {false, true}) {
    for (const auto& m : cases) {
      IvfPqState s = hand_built(residuals);
      m(s);
      EXPECT_THROW(s.search(lookup, q, 10, std::nullopt), Panic);
    }
  }
  IvfPqState s = hand_built(true);
  s.codebooks.pop_back();
  // The vector has the right length, so the panic comes from the missing codebook; a wrong length
  // would return an error instead.
  EXPECT_THROW((void)s.insert(9, q), Panic);
  IvfPqState t = hand_built(true);
  // Search returns a plain list with no place for an error, so a query of the wrong length panics,
  // unlike insert.
  EXPECT_THROW(t.search(lookup, std::vector<float>{0}, 10, std::nullopt), Panic);
}

}  // namespace
