// Product quantisation: the summation orders (chosen so that any other order gives other
// bits), the seeding weight, the exact iteration count, one pool task per subspace, and
// the candidate heap's order among equal distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "base/panic.h"
#include "vector/ivf_pq/pq.h"
#include "vector/kmeans/pool.h"

using namespace zentoq;
using namespace zentoq::vector;
using namespace zentoq::vector::ivf_pq;

namespace {

class Scripted final : public RandomSource {
 public:
  Scripted(std::deque<uint64_t> indexes, std::deque<uint32_t> words) : idx_(indexes), words_(words) {}
  uint64_t below(uint64_t n) override {
    EXPECT_FALSE(idx_.empty());
    const uint64_t v = idx_.empty() ? 0 : idx_.front();
    if (!idx_.empty()) idx_.pop_front();
    EXPECT_LT(v, n);
    return v;
  }
  uint32_t next_u32() override {
    EXPECT_FALSE(words_.empty());
    const uint32_t v = words_.empty() ? 0 : words_.front();
    if (!words_.empty()) words_.pop_front();
    return v;
  }
  bool used_up() const { return idx_.empty() && words_.empty(); }

 private:
  std::deque<uint64_t> idx_;
  std::deque<uint32_t> words_;
};

uint32_t word_for(double u) { return static_cast<uint32_t>(u * 16777216.0) << 8; }

TEST(Pq, SquaredDistanceAddsInIndexOrder) {
  // 4096^2 = 2^24: adding 1 twice in order rounds back to 2^24 both times; any grouping
  // of the two ones first gives 2^24 + 2.
  const float a[] = {4096.0f, 1.0f, 1.0f};
  const float b[] = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(squared_distance(a, b, 3), 16777216.0f);
  const float r[] = {1.0f, 1.0f, 4096.0f};
  EXPECT_EQ(squared_distance(r, b, 3), 16777218.0f);
}

TEST(Pq, CodeDistanceSumsBlocksOfEightThenTheRest) {
  // M = 10, K = 1: terms 2^24, then nine ones. The block's seven ones vanish one by one,
  // the block sum is added to 0, then the two trailing ones vanish one at a time.
  const PqShape shape{10, 1, 1};
  std::vector<float> table = {16777216.0f, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<uint8_t> code(10, 0);
  EXPECT_EQ(code_distance(shape, table, code), 16777216.0f);
  // Ones first: 7 + 2^24 rounds to 2^24 + 8 in the block; another block order would differ.
  std::vector<float> late = {1, 1, 1, 1, 1, 1, 1, 16777216.0f, 1, 1};
  EXPECT_EQ(code_distance(shape, late, code), 16777224.0f);
  // M = 16: two blocks, each summed alone and added to the total.
  const PqShape two{16, 1, 1};
  std::vector<float> t16(16, 1.0f);
  t16[0] = 16777216.0f;
  EXPECT_EQ(code_distance(two, t16, std::vector<uint8_t>(16, 0)), 16777224.0f);
}

TEST(Pq, CodeDistanceRefusesShortCodesAndUnknownEntries) {
  const PqShape shape{4, 2, 1};
  const std::vector<float> table(8, 1.0f);
  EXPECT_THROW(code_distance(shape, table, std::vector<uint8_t>{0, 1, 0}), Panic);
  EXPECT_THROW(code_distance(shape, table, std::vector<uint8_t>{0, 1, 2, 0}), Panic);
  EXPECT_EQ(code_distance(shape, table, std::vector<uint8_t>{0, 1, 1, 0}), 4.0f);
}

TEST(Pq, SeedingWeightIsTheSquaredDistanceItself) {
  // Slices 0, 1, 3: weights 0, 1, 9 (total 10); squared again they would be 0, 1, 81.
  // u = 0.09 puts the target at 0.9, inside vector 1's weight; with 82 it would reach 2.
  const PqShape shape{1, 2, 1};
  const std::vector<float> data = {0.0f, 1.0f, 3.0f};
  Scripted rng({0}, {word_for(0.09)});
  EXPECT_EQ(train_subspace(shape, 0, data, 3, 0, rng), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_TRUE(rng.used_up());
  // A walk that never reaches 0 (all weights 0) takes vector 0.
  const std::vector<float> same = {2.0f, 2.0f, 2.0f};
  Scripted zero({1}, {word_for(0.5)});
  EXPECT_EQ(train_subspace(shape, 0, same, 3, 0, zero), (std::vector<float>{2.0f, 2.0f}));
}

// The reference Lloyd step in one dimension.
std::vector<float> lloyd_1d(std::vector<float> book, const std::vector<float>& x, int iterations) {
  for (int it = 0; it < iterations; ++it) {
    std::vector<float> sum(book.size(), 0.0f);
    std::vector<uint64_t> count(book.size(), 0);
    for (float v : x) {
      float best = INFINITY;
      size_t bj = 0;
      for (size_t j = 0; j < book.size(); ++j) {
        const float d = (v - book[j]) * (v - book[j]);
        if (d < best) best = d, bj = j;
      }
      sum[bj] += v;
      ++count[bj];
    }
    for (size_t j = 0; j < book.size(); ++j) {
      if (count[j]) book[j] = sum[j] / static_cast<float>(count[j]);
    }
  }
  return book;
}

TEST(Pq, RunsExactlyMaxIterationsWithoutConvergenceTest) {
  // Points that drift for many iterations: each run must equal the reference after
  // exactly that many steps, including steps that change nothing any more.
  std::vector<float> x;
  for (int i = 0; i < 40; ++i) x.push_back(static_cast<float>(i * i % 97) * 0.37f);
  const PqShape shape{1, 3, 1};
  for (int iterations : {0, 1, 2, 3, 7, 30}) {
    Scripted rng({0}, {word_for(0.2), word_for(0.7)});
    const std::vector<float> book = train_subspace(shape, 0, x, x.size(), iterations, rng);
    Scripted seeds({0}, {word_for(0.2), word_for(0.7)});
    const std::vector<float> seeded = train_subspace(shape, 0, x, x.size(), 0, seeds);
    EXPECT_EQ(book, lloyd_1d(seeded, x, iterations)) << iterations;
  }
}

TEST(Pq, CodebooksAreOnePoolRunWithOneTaskPerSubspace) {
  const PqShape shape{6, 4, 2};
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> data(50 * shape.dims());
  for (auto& v : data) v = u(g);
  const uint64_t before = pool::TEST_runs();
  const auto books = train_codebooks(shape, data, 50, 0);
  EXPECT_EQ(pool::TEST_runs(), before + 1);
  ASSERT_EQ(books.size(), 6u);
  // With no iterations every entry is a slice of its own subspace.
  for (uint64_t s = 0; s < 6; ++s) {
    ASSERT_EQ(books[s].size(), 8u);
    for (uint64_t j = 0; j < 4; ++j) {
      bool found = false;
      for (uint64_t l = 0; l < 50 && !found; ++l) {
        found = std::memcmp(&books[s][j * 2], &data[l * 12 + s * 2], 8) == 0;
      }
      EXPECT_TRUE(found) << s << "/" << j;
    }
  }
  // The generators are seeded from entropy: two trainings differ.
  const auto again = train_codebooks(shape, data, 50, 0);
  EXPECT_NE(books, again);
}

TEST(Pq, EncodeAndTableAgree) {
  const PqShape shape{2, 3, 2};
  const std::vector<std::vector<float>> books = {{0, 0, 1, 1, 5, 5}, {2, 2, 2, 2, -1, 0}};
  const std::vector<float> v = {0.9f, 1.2f, -1.0f, 0.1f};
  const auto code = encode(shape, books, v);
  EXPECT_EQ(code, (std::vector<uint8_t>{1, 2}));
  // Equal distances: the lowest entry wins.
  EXPECT_EQ(encode(shape, books, std::vector<float>{0, 0, 2, 2}), (std::vector<uint8_t>{0, 0}));
  std::vector<float> table;
  build_distance_table(shape, books, v, table);
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[1], squared_distance(v.data(), &books[0][2], 2));
  EXPECT_EQ(table[3 + 2], squared_distance(v.data() + 2, &books[1][4], 2));
  EXPECT_THROW(encode(shape, books, std::vector<float>{1, 2, 3}), Panic);
  EXPECT_THROW(build_distance_table(shape, {books[0]}, v, table), Panic);
  EXPECT_THROW(build_distance_table(shape, {books[0], {1, 2}}, v, table), Panic);
}

TEST(Pq, TableEntriesAreTheOrderedSquaredDistances) {
  // Mixed magnitudes, so that any other order of a slice's terms changes the bits.
  const PqShape shape{3, 37, 5};
  std::mt19937 g(11);
  std::uniform_real_distribution<float> u(-1, 1);
  auto value = [&] { return u(g) * (u(g) > 0 ? 4096.0f : 0.01f); };
  std::vector<std::vector<float>> books(3, std::vector<float>(37 * 5));
  for (auto& b : books)
    for (auto& f : b) f = value();
  std::vector<float> x(15);
  for (auto& f : x) f = value();
  std::vector<float> table;
  build_distance_table(shape, books, x, table);
  for (uint64_t s = 0; s < 3; ++s) {
    for (uint64_t j = 0; j < 37; ++j) {
      float want = 0.0f;
      for (uint64_t i = 0; i < 5; ++i) {
        const float d = x[s * 5 + i] - books[s][j * 5 + i];
        want += d * d;
      }
      EXPECT_EQ(std::memcmp(&table[s * 37 + j], &want, 4), 0) << s << "/" << j;
    }
  }
}

TEST(Pq, HeapOrderOfEqualDistances) {
  CandidateHeap h(3);
  for (uint64_t id = 1; id <= 5; ++id) h.offer(id, 1.0f);
  std::vector<uint64_t> ids;
  for (const auto& e : h.drain()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 1}));
  CandidateHeap none(0);
  none.offer(1, 0.0f);
  EXPECT_TRUE(none.drain().empty());
}

TEST(Pq, HeapKeepsTheKSmallest) {
  std::mt19937 g(9);
  std::uniform_int_distribution<int> u(0, 50);
  for (uint64_t k : {1u, 4u, 17u, 200u}) {
    CandidateHeap h(k);
    std::vector<float> all;
    for (uint64_t id = 0; id < 150; ++id) {
      const float d = static_cast<float>(u(g));
      all.push_back(d);
      h.offer(id, d);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min<size_t>(k, all.size()));
    std::vector<float> got;
    for (const auto& e : h.drain()) got.push_back(e.distance);
    EXPECT_EQ(got, all) << k;
  }
}

}  // namespace
