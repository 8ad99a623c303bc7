// k-means: error order, the seeding walk on scripted draws, the assignment rules, the
// loop's iteration counts, repeatability on both paths and the pool threshold.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "vector/kmeans/chacha.h"
#include "vector/kmeans/kmeans.h"
#include "vector/kmeans/pool.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

constexpr auto kL2 = DistanceMetric::Euclidean;

// Draws taken from scripts; running out is a test failure.
class Scripted final : public RandomSource {
 public:
  Scripted(std::deque<uint64_t> indexes, std::deque<uint32_t> words) : idx_(indexes), words_(words) {}
  uint64_t below(uint64_t n) override {
    EXPECT_FALSE(idx_.empty());
    const uint64_t v = idx_.front();
    idx_.pop_front();
    EXPECT_LT(v, n);
    return v;
  }
  uint32_t next_u32() override {
    EXPECT_FALSE(words_.empty());
    const uint32_t v = words_.front();
    words_.pop_front();
    return v;
  }

 private:
  std::deque<uint64_t> idx_;
  std::deque<uint32_t> words_;
};

// The word whose top 24 bits give u = q / 2^24.
uint32_t word_for(uint32_t q) { return q << 8; }

std::vector<float> clustered(uint64_t n, uint64_t d, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> v(n * d);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t x = 0; x < d; ++x) v[i * d + x] = static_cast<float>((i % 7) * (x % 3)) + noise(g);
  }
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KMeans, ErrorsInOrder) {
  struct Case {
    uint64_t n, d, k, len;
    std::string text;
  };
  const Case cases[] = {
      {0, 4, 0, 3, "Number of clusters must be at least 1"},
      {5, 4, 10, 3, "Not enough vectors: 5 < 10 clusters"},
      {10, 4, 3, 39, "Dimension mismatch: expected 40, got 39"},
      {uint64_t{1} << 62, 8, 1, 0, "Dimension mismatch: expected 0, got 0"},
  };
  for (const auto& c : cases) {
    std::vector<float> data(c.len, 1.0f);
    KMeansConfig cfg;
    cfg.k = c.k;
    cfg.seed = 1;
    if (c.len == 0) {
      // The wrapped product equals the length: the list is far too short for n
      // vectors, and the call is abandoned instead of reading past it.
      EXPECT_THROW((void)kmeans::kmeans(data, c.n, c.d, cfg, kL2), Panic);
      continue;
    }
    auto r = kmeans::kmeans(data, c.n, c.d, cfg, kL2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(KMeans, SeedingWalk) {
  // One dimension: vectors 0, 1, 3. First seed vector 0; weights then 0, 1, 9 (total
  // 10); u = 0.05 gives target 0.5, which the walk spends at vector 1. The weights
  // become min(0,1) 0, min(1,0) 0, min(9,4) 4; u = 0.5 gives target 2: vector 2.
  const std::vector<float> data = {0, 1, 3};
  Scripted s({0}, {word_for(838861), word_for(1u << 23)});
  EXPECT_EQ(kmeans::init_plus_plus(data, 3, 1, 3, kL2, s), (std::vector<float>{0, 1, 3}));

  // A vector whose distances are NaN keeps weight +inf: the total and the target are
  // infinite, the walk never reaches 0 and vector 0 is taken.
  const std::vector<float> nan_first = {NAN, 1, 2};
  Scripted t({1}, {word_for(5)});
  auto c = kmeans::init_plus_plus(nan_first, 3, 1, 2, kL2, t);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], 1.0f);
  EXPECT_TRUE(std::isnan(c[1]));

  // All weights 0: target 0, vector 0 is taken every time.
  const std::vector<float> equal = {5, 5, 5};
  Scripted u({2}, {word_for(77), word_for(123456)});
  EXPECT_EQ(kmeans::init_plus_plus(equal, 3, 1, 3, kL2, u), (std::vector<float>{5, 5, 5}));
}

TEST(KMeans, AssignmentRules) {
  // Clusters 2 and 5 are equally near the vector: 2 wins. An all-NaN row goes to 0 and
  // adds +inf.
  const std::vector<float> centroids = {10, 10, 20, 20, 1, 1, 30, 30, -5, -5, 1, 1};
  const std::vector<float> data = {0, 0, NAN, NAN};
  std::vector<uint32_t> a(2, 99);
  const float inertia = kmeans::assign_sequential(data, 2, 2, centroids, 6, kL2, a);
  EXPECT_EQ(a[0], 2u);
  EXPECT_EQ(a[1], 0u);
  EXPECT_EQ(inertia, std::numeric_limits<float>::infinity());
}

TEST(KMeans, IterationCounts) {
  const auto data = clustered(200, 4, 3);
  KMeansConfig cfg;
  cfg.k = 5;
  cfg.seed = 42;
  cfg.max_iterations = 0;
  auto r0 = kmeans::kmeans(data, 200, 4, cfg, kL2);
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0->iterations, 0u);
  EXPECT_FALSE(r0->converged);
  {
    class Source final : public RandomSource {
     public:
      ChaCha12 g = ChaCha12::from_seed(42);
      uint64_t below(uint64_t n) override { return g.below(n); }
      uint32_t next_u32() override { return g.next_u32(); }
    } src;
    EXPECT_TRUE(same_bits(r0->centroids, kmeans::init_plus_plus(data, 200, 4, 5, kL2, src)));
  }
  std::vector<uint32_t> a(200);
  EXPECT_EQ(r0->inertia, kmeans::assign_sequential(data, 200, 4, r0->centroids, 5, kL2, a));
  EXPECT_EQ(r0->assignments, a);

  cfg.max_iterations = 1;
  auto r1 = kmeans::kmeans(data, 200, 4, cfg, kL2);
  EXPECT_EQ(r1->iterations, 1u);
  EXPECT_FALSE(r1->converged);

  cfg.max_iterations = 100;
  auto r = kmeans::kmeans(data, 200, 4, cfg, kL2);
  EXPECT_TRUE(r->converged);
  EXPECT_GE(r->iterations, 2u);
}

TEST(KMeans, IdenticalVectorsConvergeAtTwoInClusterZero) {
  const std::vector<float> data(30 * 3, 0.25f);
  KMeansConfig cfg;
  cfg.k = 4;
  cfg.seed = 9;
  auto r = kmeans::kmeans(data, 30, 3, cfg, kL2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_EQ(r->assignments, std::vector<uint32_t>(30, 0));
  EXPECT_EQ(r->centroids, std::vector<float>(12, 0.25f));
}

TEST(KMeans, EmptyClusterKeepsItsCentroid) {
  // Two copies of a and one b. Seeds: a (index 0), b, and then a again (all weights 0);
  // the second a never wins a tie, so its cluster stays empty and keeps the seed.
  const std::vector<float> data = {1, 1, 1, 1, 4, 0};
  KMeansConfig cfg;
  cfg.k = 3;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    cfg.seed = seed;
    auto r = kmeans::kmeans(data, 3, 2, cfg, kL2);
    ASSERT_TRUE(r.has_value());
    for (uint64_t c = 0; c < 3; ++c) {
      bool used = false;
      for (auto x : r->assignments) used |= x == c;
      if (!used) {
        const float cx = r->centroids[c * 2], cy = r->centroids[c * 2 + 1];
        EXPECT_TRUE((cx == 1 && cy == 1) || (cx == 4 && cy == 0)) << cx << "," << cy;
      }
    }
  }
}

TEST(KMeans, FixedSeedIsRepeatableOnBothPaths) {
  for (uint64_t n : {uint64_t{1999}, uint64_t{5000}}) {
    const auto data = clustered(n, 8, 11);
    KMeansConfig cfg;
    cfg.k = 16;
    cfg.seed = 1234;
    cfg.max_iterations = 6;
    auto a = kmeans::kmeans(data, n, 8, cfg, DistanceMetric::Cosine);
    // Disturb thread timing: busy threads compete with the pool for the processors.
    std::atomic<bool> stop{false};
    std::vector<std::thread> noise;
    for (int i = 0; i < 3; ++i) {
      noise.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
    auto b = kmeans::kmeans(data, n, 8, cfg, DistanceMetric::Cosine);
    stop = true;
    for (auto& t : noise) t.join();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(same_bits(a->centroids, b->centroids)) << n;
    EXPECT_EQ(a->assignments, b->assignments);
    EXPECT_EQ(a->inertia, b->inertia);
  }
}

TEST(KMeans, PoolOnlyFromTheThreshold) {
  KMeansConfig cfg;
  cfg.k = 3;
  cfg.seed = 5;
  cfg.max_iterations = 2;
  const auto small = clustered(1999, 2, 1);
  const uint64_t before = pool::TEST_runs();
  ASSERT_TRUE(kmeans::kmeans(small, 1999, 2, cfg, kL2).has_value());
  EXPECT_EQ(pool::TEST_runs(), before);
  const auto big = clustered(2000, 2, 1);
  ASSERT_TRUE(kmeans::kmeans(big, 2000, 2, cfg, kL2).has_value());
  EXPECT_GT(pool::TEST_runs(), before);
}

TEST(KMeans, EntropyFailureAbandonsTraining) {
  const auto data = clustered(20, 2, 1);
  KMeansConfig cfg;
  cfg.k = 2;
  platform::TEST_fail_random_bytes(true);
  EXPECT_THROW((void)kmeans::kmeans(data, 20, 2, cfg, kL2), Panic);
  platform::TEST_fail_random_bytes(false);
  EXPECT_TRUE(kmeans::kmeans(data, 20, 2, cfg, kL2).has_value());
}

TEST(Pool, RethrowsATaskPanicAndStaysUsable) {
  EXPECT_THROW(pool::run(64,
                         [](size_t i) {
                           if (i == 17) panic("boom");
                         }),
               Panic);
  std::atomic<int> sum{0};
  pool::run(100, [&](size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
}

// The system refuses the pool's threads after the first one (an address-space limit
// leaves room for one more thread stack): the pool works with the threads it has, and
// the training gives the same bits as with all of them.
TEST(Pool, ThreadsTheSystemRefusesOnlyMakeItSmaller) {
#if defined(ZENTOQ_SANITIZED)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
  if (platform::available_cpus() < 2) GTEST_SKIP() << "the pool makes no threads here";
  const uint64_t n = 5000;
  const auto data = clustered(n, 8, 21);
  KMeansConfig cfg;
  cfg.k = 8;
  cfg.seed = 99;
  cfg.max_iterations = 4;
  const auto want = kmeans::kmeans(data, n, 8, cfg, kL2);
  ASSERT_TRUE(want.has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child the pool starts afresh on its next run, under the limit. Its threads
    // get stacks twice the usual size, so that none comes from the stacks this process
    // inherited from the parent's threads.
    pthread_attr_t attr;
    size_t stack = size_t{8} << 20;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      stack *= 2;
      ::pthread_attr_setstacksize(&attr, stack);
      if (::pthread_setattr_default_np(&attr) != 0) ::_exit(4);
      ::pthread_attr_destroy(&attr);
    }
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + stack + stack / 2 + (size_t{1} << 20);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
    const auto got = kmeans::kmeans(data, n, 8, cfg, kL2);
    const bool same =
        got.has_value() && same_bits(got->centroids, want->centroids) && got->assignments == want->assignments;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
#endif
}

}  // namespace
