// The fast paths of IVF-PQ against plain models, bit for bit: the code store against a
// map, eight-at-a-time scoring against code_distance, coordinate-major encoding and
// codebook training against the entry-at-a-time forms, and searches through the lists'
// slot hints against the same searches with no hints.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "base/panic.h"
#include "vector/ivf_pq/code_store.h"
#include "vector/ivf_pq/ivf_pq_index.h"
#include "vector/ivf_pq/pq.h"
#include "vector_ivf_pq/empty_store.h"

using namespace zentoq;
using zentoq::test::EmptyStore;
using namespace zentoq::vector;
using namespace zentoq::vector::ivf_pq;

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PqFast, CodeStoreBehavesAsAMap) {
  // Ids that share their low bits crowd the same cells, so removals shift long runs.
  std::mt19937_64 g(5);
  CodeStore store;
  std::map<uint64_t, std::vector<uint8_t>> model;
  std::map<uint64_t, uint32_t> slot_of;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = (g() % 300) << 40;
    if (g() % 3 == 0) {
      const size_t had = model.erase(id);
      EXPECT_EQ(store.erase(id), had);
      slot_of.erase(id);
    } else {
      std::vector<uint8_t> code(4);
      for (auto& b : code) b = static_cast<uint8_t>(g());
      const uint32_t slot = store.put(id, code);
      if (auto it = slot_of.find(id); it != slot_of.end()) {
        EXPECT_EQ(slot, it->second);  // rewritten in place
      }
      slot_of[id] = slot;
      model[id] = code;
    }
    if (step % 997 == 0) {
      ASSERT_EQ(store.size(), model.size());
      for (uint64_t k = 0; k < 300; ++k) {
        const uint64_t key = k << 40;
        auto it = model.find(key);
        const uint32_t s = store.find(key);
        ASSERT_EQ(s == CodeStore::kNone, it == model.end());
        if (it != model.end()) {
          EXPECT_TRUE(store.holds(s, key));
          EXPECT_EQ(store.at(key), it->second);
        }
      }
    }
  }
  size_t seen = 0;
  store.for_each([&](uint64_t id, std::span<const uint8_t> code) {
    ++seen;
    EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.end()), model.at(id));
  });
  EXPECT_EQ(seen, model.size());
}

TEST(PqFast, CodeStoreKeepsOddLengthsWhole) {
  CodeStore a{{1, {1, 2}}, {2, {3}}, {3, {4, 5, 6}}};
  EXPECT_EQ(a.at(1), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(a.at(2), (std::vector<uint8_t>{3}));
  EXPECT_EQ(a.at(3), (std::vector<uint8_t>{4, 5, 6}));
  a[2] = {7, 8};  // now of the arena's width
  EXPECT_EQ(a.at(2), (std::vector<uint8_t>{7, 8}));
  a[1] = {};
  EXPECT_TRUE(a.at(1).empty());
  CodeStore b{{3, {4, 5, 6}}, {2, {7, 8}}, {1, {}}};
  EXPECT_EQ(a, b);
  b[1] = {0};
  EXPECT_NE(a, b);
  // A remembered cell gives the code while it holds the id, and nothing once freed or
  // taken by another id; codes of another length have no cell.
  const uint32_t cell = a.cell_of(a.find(2));
  ASSERT_NE(a.hinted(cell, 2), nullptr);
  EXPECT_EQ(a.hinted(cell, 2)[1], 8);
  EXPECT_EQ(a.hinted(cell, 1), nullptr);
  EXPECT_EQ(a.cell_of(a.find(3)), CodeStore::kNone);
  EXPECT_EQ(a.erase(2), 1u);
  EXPECT_EQ(a.hinted(cell, 2), nullptr);
  a[5] = {9, 9};
  EXPECT_EQ(a.cell_of(a.find(5)), cell);
  EXPECT_EQ(a.hinted(cell, 2), nullptr);
  EXPECT_EQ(a.hinted(cell, 5)[0], 9);
  a[2] = {7, 8};
  // A freed slot goes to the next new id; the old id no longer holds it.
  const uint32_t s = a.find(3);
  EXPECT_EQ(a.erase(3), 1u);
  EXPECT_EQ(a.erase(3), 0u);
  EXPECT_FALSE(a.holds(s, 3));
  EXPECT_EQ(a.put(9, std::vector<uint8_t>{1, 1}), s);
  EXPECT_TRUE(a.holds(s, 9));
  EXPECT_THROW((void)a.at(3), std::out_of_range);
}

TEST(PqFast, EightAtOnceScoresAsOneAtATime) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-1, 1);
  auto value = [&] { return u(g) * (u(g) > 0 ? 16777216.0f : 0.37f); };
  for (uint64_t M : {1u, 7u, 8u, 10u, 16u, 17u, 32u}) {
    for (uint64_t K : {3u, 256u}) {
      const PqShape shape{M, K, 1};
      std::vector<float> table(M * K);
      for (auto& f : table) f = value();
      table[0] = std::numeric_limits<float>::quiet_NaN();
      table[K - 1] = std::numeric_limits<float>::infinity();
      for (size_t n = 1; n <= 8; ++n) {
        std::vector<std::vector<uint8_t>> codes(n, std::vector<uint8_t>(M));
        const uint8_t* ptrs[8];
        for (size_t l = 0; l < n; ++l) {
          for (auto& b : codes[l]) b = static_cast<uint8_t>(g() % K);
          ptrs[l] = codes[l].data();
        }
        float got[8];
        code_distances8(shape, table, ptrs, n, got);
        for (size_t l = 0; l < n; ++l) {
          EXPECT_TRUE(same_bits(got[l], code_distance(shape, table, codes[l]))) << M << "/" << K << "/" << l;
        }
      }
    }
  }
  const PqShape shape{2, 3, 1};
  const std::vector<float> table(6, 1.0f);
  const uint8_t bad[] = {0, 3};
  const uint8_t* ptrs[] = {bad};
  float out[8];
  EXPECT_THROW(code_distances8(shape, table, ptrs, 1, out), Panic);
}

// Lloyd iterations one entry at a time, as the one-entry form would run them, after the
// same seeding (which takes its first entry from slice 0 and the rest by weight).
class Fixed final : public RandomSource {
 public:
  uint64_t below(uint64_t) override { return 0; }
  uint32_t next_u32() override { return words_[i_++ % 3]; }

 private:
  uint32_t words_[3] = {0x40000000u, 0xC0000000u, 0x80000000u};
  size_t i_ = 0;
};

TEST(PqFast, CoordinateMajorEncodingAndTrainingMatchEntryAtATime) {
  // Small integers give many equal distances: the lowest entry must win every tie.
  std::mt19937 g(9);
  const PqShape shape{3, 11, 4};
  const uint64_t n = 200;
  std::vector<float> data(n * shape.dims());
  for (auto& f : data) f = static_cast<float>(g() % 4) + (g() % 5 == 0 ? 0.125f : 0.0f);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    Fixed a, b;
    const auto seeded = train_subspace(shape, s, data, n, 0, a);
    const auto book = train_subspace(shape, s, data, n, 3, b);
    // The model: three Lloyd iterations from the seeded entries.
    std::vector<float> want = seeded;
    const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
    for (int it = 0; it < 3; ++it) {
      std::vector<float> sums(K * sd, 0.0f);
      std::vector<uint64_t> counts(K, 0);
      for (uint64_t l = 0; l < n; ++l) {
        const float* x = &data[l * shape.dims() + s * sd];
        float best = std::numeric_limits<float>::infinity();
        uint64_t bj = 0;
        for (uint64_t j = 0; j < K; ++j) {
          const float d = squared_distance(x, &want[j * sd], sd);
          if (d < best) {
            best = d;
            bj = j;
          }
        }
        for (uint64_t i = 0; i < sd; ++i) sums[bj * sd + i] += x[i];
        ++counts[bj];
      }
      for (uint64_t j = 0; j < K; ++j) {
        if (counts[j] == 0) continue;
        for (uint64_t i = 0; i < sd; ++i) want[j * sd + i] = sums[j * sd + i] / static_cast<float>(counts[j]);
      }
    }
    ASSERT_EQ(book.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_bits(book[i], want[i])) << s << "/" << i;
  }
  std::vector<std::vector<float>> books(3);
  for (uint64_t s = 0; s < 3; ++s) {
    Fixed r;
    books[s] = train_subspace(shape, s, data, n, 2, r);
  }
  const auto t = transpose_codebooks(shape, books);
  for (uint64_t l = 0; l < n; ++l) {
    std::span<const float> v(&data[l * shape.dims()], shape.dims());
    EXPECT_EQ(encode_t(shape, t, v), encode(shape, books, v)) << l;
  }
}

TEST(PqFast, TablesOfEveryWidthMatchSquaredDistance) {
  // Entry counts that use every path: four vectors at once, one vector, single entries.
  std::mt19937 g(17);
  std::uniform_real_distribution<float> u(-1, 1);
  auto value = [&] { return u(g) * (u(g) > 0 ? 4096.0f : 0.01f); };
  for (uint64_t K : {1u, 7u, 8u, 16u, 37u, 64u, 100u, 200u, 256u}) {
    const PqShape shape{2, K, 3};
    std::vector<std::vector<float>> books(2, std::vector<float>(K * 3));
    for (auto& b : books)
      for (auto& f : b) f = value();
    std::vector<float> x(6);
    for (auto& f : x) f = value();
    std::vector<float> table;
    build_distance_table(shape, books, x, table);
    for (uint64_t s = 0; s < 2; ++s) {
      for (uint64_t j = 0; j < K; ++j) {
        EXPECT_TRUE(same_bits(table[s * K + j], squared_distance(&x[s * 3], &books[s][j * 3], 3))) << K << "/" << j;
      }
    }
  }
}

TEST(PqFast, CellHintsGiveTheSameHitsAsLookups) {
  std::mt19937 g(21);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const uint64_t d = 16;
  auto vec = [&] {
    std::vector<float> v(d);
    for (auto& f : v) f = noise(g);
    return v;
  };
  EmptyStore store;
  const auto lookup = store.lookup();
  for (bool residuals : {true, false}) {
    IvfPqConfig c;
    c.dimensions = d;
    c.n_clusters = 6;
    c.n_probe = 6;
    c.metric = DistanceMetric::Euclidean;
    c.num_subspaces = 8;
    c.num_centroids = 32;
    c.max_iterations = 4;
    c.use_residuals = residuals;
    IvfPqState s = *IvfPqState::create(c);
    std::vector<float> learn;
    for (int i = 0; i < 300; ++i) {
      const auto v = vec();
      learn.insert(learn.end(), v.begin(), v.end());
    }
    ASSERT_TRUE(s.add_training_vectors(learn, 300));
    ASSERT_TRUE(s.train());
    std::vector<std::vector<float>> vs;
    for (uint64_t id = 0; id < 400; ++id) {
      vs.push_back(vec());
      ASSERT_TRUE(s.insert(id, vs.back()));
    }
    // Deletes free slots that later ids take; re-inserts rewrite codes under other
    // listings; deletes with far vectors leave listings without codes.
    for (uint64_t id = 0; id < 400; id += 7) EXPECT_TRUE(s.remove(id, vs[id]));
    for (uint64_t id = 3; id < 400; id += 11) (void)s.remove(id, vec());
    for (uint64_t id = 400; id < 460; ++id) ASSERT_TRUE(s.insert(id, vec()));
    for (uint64_t id = 1; id < 400; id += 13) ASSERT_TRUE(s.insert(id, vec()));
    auto compare = [&](const IvfPqState& a_index, const IvfPqState& b_index) {
      for (int q = 0; q < 20; ++q) {
        const auto query = vec();
        const auto a = a_index.search(lookup, query, 25, std::nullopt);
        const auto b = b_index.search(lookup, query, 25, std::nullopt);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(a[i].vector_id, b[i].vector_id);
          EXPECT_TRUE(same_bits(a[i].distance, b[i].distance));
        }
      }
    };
    IvfPqState plain = s;
    plain.list_cells.clear();
    compare(s, plain);
    // Laid out by list: the same hits; then enough inserts to lay it out again by itself.
    IvfPqState relaid = s;
    relaid.relink_lists();
    compare(relaid, plain);
    for (uint64_t id = 1000; id < 5200; ++id) ASSERT_TRUE(s.insert(id, vec()));
    EXPECT_LT(s.inserts_since_relink, 4200u);
    for (uint64_t id = 1000; id < 5200; id += 5) (void)s.remove(id, vec());
    plain = s;
    plain.list_cells.clear();
    compare(s, plain);
  }
}

}  // namespace
