// Every code path of the distance kernels against a plain scalar reference written
// straight from the summation order: same 32-bit patterns (two NaNs count as equal).
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include "base/panic.h"
#include "vector/distance/distance.h"

namespace zentoq::vector::distance {
namespace {

// The reference order: partial sum j takes element j of each block of eight; the tail
// goes into partial 0; partials combined left to right; each term rounded before adding.
float ref_sum(bool squares, const float* a, const float* b, size_t n) {
  // For n = 19, two whole blocks put elements 0 to 15 into the partials, two into each; elements
  // 16 to 18 then land in p[0]. An empty input leaves eight zeros and returns 0.
  float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t blocks = n / 8;
  for (size_t blk = 0; blk < blocks; ++blk) {
    for (size_t j = 0; j < 8; ++j) {
      const size_t i = blk * 8 + j;
      // Storing the term in a volatile rounds it to float before the addition, so the compiler
      // cannot fuse the two into one multiply-add and change the reference bits.
      volatile float t = squares ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
      p[j] = p[j] + t;
    }
  }
  for (size_t i = blocks * 8; i < n; ++i) {
    volatile float t = squares ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
    p[0] = p[0] + t;
  }
  float s = p[0];
  for (size_t j = 1; j < 8; ++j) s = s + p[j];
  return s;
}

// No norm is divided out, so the cosine case is a true cosine distance just for unit vectors. The
// dot product is negated so that a smaller result means nearer under each metric. With n = 0 the
// dot case gives -0.0, which same_bits tells apart from 0.0.
float ref_distance(DistanceMetric m, const float* a, const float* b, size_t n) {
  switch (m) {
    case DistanceMetric::Cosine:
      return 1.0f - ref_sum(false, a, b, n);
    case DistanceMetric::Euclidean:
      return std::sqrt(ref_sum(true, a, b, n));
    case DistanceMetric::DotProduct:
      return -ref_sum(false, a, b, n);
  }
  return 0;
}

// Comparing bit patterns separates -0.0 from 0.0, which == would call equal. NaNs match whatever
// their payload, since the payload that comes out of an operation can depend on operand order.
bool same_bits(float x, float y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
}

// Keeps the levels this machine supports, so what a run covers depends on its processor.
std::vector<Isa> machine_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::Scalar, Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
    if (isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct};

enum class Values { Moderate, AnyBits, Specials, Overflowing };

float draw(Values kind, std::mt19937& rng) {
  // Drawn together, these give 0 * INFINITY and INFINITY - INFINITY, both NaN. 1e-39f lies below
  // FLT_MIN (about 1.18e-38) and is subnormal; 1e-20f is normal, but its square 1e-40 is not.
  static const float kSpecials[] = {0.0f,    -0.0f,    FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, -FLT_MIN, 1e-39f, -3e-39f,
                                    FLT_MAX, -FLT_MAX, INFINITY,     -INFINITY,     NAN,     1.0f,     -2.5f,  1e-20f};
  switch (kind) {
    case Values::Moderate:
      return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
    case Values::AnyBits:
      // The generator's result type may be wider than 32 bits, and bit_cast demands equal sizes,
      // hence the inner cast.
      return std::bit_cast<float>(static_cast<uint32_t>(rng()));
    case Values::Specials:
      return kSpecials[rng() % std::size(kSpecials)];
    case Values::Overflowing:
      // Products near the ends of this range pass FLT_MAX: 3e19 squared is 9e38, against about
      // 3.4e38. Infinite terms of opposite sign then meet as NaN in a dot product.
      return std::uniform_real_distribution<float>(-3e19f, 3e19f)(rng);
  }
  return 0;
}

// Forces one instruction set for a scope; the destructor lifts it even when a fatal assertion
// returns early. It goes back to no forcing, not to an earlier forced level, so two of these must
// not be nested.
class ForcedIsa {
 public:
  explicit ForcedIsa(Isa isa) { EXPECT_TRUE(TEST_force_isa(isa)); }
  ~ForcedIsa() { TEST_force_isa(std::nullopt); }
};

// Compares one query against n candidates through the blocked call, the gathered call
// and the single-pair kernels.
void expect_paths_match(const std::vector<float>& q, const std::vector<float>& rows, size_t n,
                        const std::string& what) {
  const size_t dim = q.size();
  // The pointers refer into the rows buffer itself, so the blocked, gathered and single calls read
  // the same floats for candidate c. rows must hold n * dim values.
  std::vector<const float*> ptrs;
  for (size_t c = 0; c < n; ++c) ptrs.push_back(rows.data() + c * dim);
  for (Isa isa : machine_isas()) {
    ForcedIsa forced(isa);
    for (DistanceMetric m : kMetrics) {
      std::vector<float> blocked(n), gathered(n);
      distances_to_rows(m, q, rows.data(), n, blocked.data());
      distances_to_vectors(m, q, ptrs, gathered.data());
      for (size_t c = 0; c < n; ++c) {
        const float ref = ref_distance(m, q.data(), ptrs[c], dim);
        const float single = compute(m, q, std::span<const float>(ptrs[c], dim));
        // A fatal failure returns just from this helper; a caller that loops has to test
        // HasFatalFailure itself.
        ASSERT_TRUE(same_bits(ref, blocked[c]) && same_bits(ref, gathered[c]) && same_bits(ref, single))
            << what << " isa=" << isa_name(isa) << " metric=" << int(metric_code(m)) << " candidate " << c << ": ref "
            << ref << " blocked " << blocked[c] << " gathered " << gathered[c] << " single " << single;
      }
    }
  }
}

TEST(DistanceKernels, EveryPathMatchesTheReferenceBitForBit) {
  std::mt19937 rng(20);
  std::vector<size_t> lengths;
  // Lengths 0 to 67 include the empty vector, tails without a whole block, and each remainder
  // modulo 8, 16, 32 and 64.
  for (size_t n = 0; n <= 67; ++n) lengths.push_back(n);
  lengths.push_back(128);
  lengths.push_back(1536);
  for (Values kind : {Values::Moderate, Values::AnyBits, Values::Specials, Values::Overflowing}) {
    for (size_t dim : lengths) {
      // Counts 1 to 17 leave each remainder modulo 4, 8 and 16, so a kernel that takes candidates
      // in groups also runs its leftover path.
      for (size_t n = 1; n <= 17; ++n) {
        // Of the lengths above, this cuts down just 1536, which runs with 1, 5, 9, 13 and 17
        // candidates.
        if (dim > 128 && n % 4 != 1) continue;  // keep the long vectors cheap
        std::vector<float> q(dim), rows(dim * n);
        for (float& x : q) x = draw(kind, rng);
        for (float& x : rows) x = draw(kind, rng);
        expect_paths_match(q, rows, n, fmt::format("kind={} dim={} n={}", int(kind), dim, n));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Inputs for which a fused multiply-add would round differently from a multiply and an
// add; the fused model is computed here to prove that the input discriminates.
struct Canary {
  const char* name;
  DistanceMetric metric;
  // Both vectors have the same length, at least 2, and are zero between the first and last
  // elements; fused_model relies on that.
  std::vector<float> a, b;
};

// Rounds the first product, then adds the last one through fmaf with a single rounding, as a
// contracted loop would. Under the reference order both terms meet in partial 0 for lengths 2, 9
// and 17, because the last index (1, 8 or 16) is a tail element.
float fused_model(const Canary& c) {
  const float x0 = c.metric == DistanceMetric::Euclidean ? c.a[0] - c.b[0] : c.a[0];
  const float y0 = c.metric == DistanceMetric::Euclidean ? x0 : c.b[0];
  const size_t last = c.a.size() - 1;
  const float xl = c.metric == DistanceMetric::Euclidean ? c.a[last] - c.b[last] : c.a[last];
  const float yl = c.metric == DistanceMetric::Euclidean ? xl : c.b[last];
  const float s = std::fmaf(xl, yl, x0 * y0);  // every other term is zero
  switch (c.metric) {
    case DistanceMetric::Cosine:
      return 1.0f - s;
    case DistanceMetric::Euclidean:
      return std::sqrt(s);
    case DistanceMetric::DotProduct:
      return -s;
  }
  return 0;
}

std::vector<Canary> canaries() {
  // up squared is 1 + 2^-11 + 2^-24. The last part is half the float spacing above 1, a tie that
  // rounds to even, so the rounded product is 1 + 2^-11.
  const float up = 1.0f + std::ldexp(1.0f, -12);
  const float sq_d = 0x1.001002p+0f;
  const float small = std::ldexp(1.0f, -12);
  const float neg = -(1.0f + std::ldexp(1.0f, -11));
  std::vector<Canary> out;
  for (size_t n : {2u, 9u, 17u}) {  // the tail, a second block, a third block
    std::vector<float> a(n, 0.0f), b(n, 0.0f), zeros(n, 0.0f);
    // The first term is -(1 + 2^-11) and the last rounds to 1 + 2^-11, so separate operations give
    // exactly 0. Fused, the 2^-24 survives: the dot distance becomes -2^-24 instead of -0.0, and
    // the cosine distance 1 - 2^-24 instead of 1.
    a[0] = 1.0f, b[0] = neg, a[n - 1] = up, b[n - 1] = up;
    out.push_back({"dot", DistanceMetric::DotProduct, a, b});
    out.push_back({"cosine", DistanceMetric::Cosine, a, b});
    std::vector<float> e(n, 0.0f);
    // With u = 2^-23, the first term is u/2 and sq_d squared is just over 1 + 2^-11 + 2.5u, which
    // rounds to 3u. Adding u/2 is a tie that goes to 4u, while the fused sum stays at 3u. The
    // square roots then differ by one step: sq_d + u against sq_d.
    e[0] = small, e[n - 1] = sq_d;
    out.push_back({"euclidean", DistanceMetric::Euclidean, e, zeros});
  }
  return out;
}

TEST(DistanceKernels, ContractionCanary) {
  for (const Canary& c : canaries()) {
    const float ref = ref_distance(c.metric, c.a.data(), c.b.data(), c.a.size());
    // Checks the input before the kernels: if both models agreed, a contracted kernel would pass
    // unnoticed.
    ASSERT_FALSE(same_bits(ref, fused_model(c))) << c.name << " does not discriminate";
    for (Isa isa : machine_isas()) {
      ForcedIsa forced(isa);
      for (size_t n = 1; n <= 9; ++n) {
        std::vector<float> rows;
        // Each row is a copy of b, so one reference holds for the whole batch, whichever part of
        // the kernel computes a given row.
        for (size_t r = 0; r < n; ++r) rows.insert(rows.end(), c.b.begin(), c.b.end());
        std::vector<float> out(n);
        distances_to_rows(c.metric, c.a, rows.data(), n, out.data());
        for (size_t r = 0; r < n; ++r) {
          EXPECT_TRUE(same_bits(ref, out[r])) << c.name << " n=" << c.a.size() << " isa=" << isa_name(isa) << " block "
                                              << n << ": contracted to " << out[r] << ", expected " << ref;
        }
      }
    }
  }
}

TEST(DistanceKernels, SubnormalsStayExactUnderFlushToZeroAndStateIsRestored) {
  // In MXCSR, bit 15 flushes subnormal results to zero and bit 6 reads subnormal operands as zero.
  const unsigned ftz_daz = (1u << 15) | (1u << 6);
  std::vector<float> q(19), rows(19 * 9);
  std::mt19937 rng(7);
  // A whole number up to 1000 times 2^-140 stays below the smallest normal float, 2^-126, and is a
  // multiple of 2^-149, so each value is an exact subnormal.
  for (float& x : q) x = std::ldexp(float(rng() % 1000 + 1), -140);
  for (float& x : rows) x = std::ldexp(float(rng() % 1000 + 1), -140);
  // Products of two of these subnormals underflow to zero, so each sum is just half of the row's
  // element 3.
  q[3] = 0.5f;  // a product that lands in the subnormal range
  std::vector<float> refs;
  // The references are taken before the flags are set, because the scalar loop would flush under
  // them too.
  for (size_t c = 0; c < 9; ++c) refs.push_back(ref_sum(false, q.data(), rows.data() + c * 19, 19));
  const unsigned before = _mm_getcsr();
  for (Isa isa : machine_isas()) {
    ForcedIsa forced(isa);
    _mm_setcsr(before | ftz_daz);
    std::vector<float> out(9);
    distances_to_rows(DistanceMetric::DotProduct, q, rows.data(), 9, out.data());
    const float single = dot(q, std::span<const float>(rows.data(), 19));
    std::vector<float> v = {1e-39f, 0.0f};
    normalize_in_place(v);
    // The old register goes back before the checks run: with subnormal operands read as zero,
    // comparing v[0] with 1e-39f would also accept 0.
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after, before | ftz_daz) << isa_name(isa);
    for (size_t c = 0; c < 9; ++c) EXPECT_TRUE(same_bits(-refs[c], out[c])) << isa_name(isa) << c;
    EXPECT_TRUE(same_bits(refs[0], single)) << isa_name(isa);
    // A zero reference would match a flushed result, so the checks above mean something just when
    // this holds.
    EXPECT_NE(refs[0], 0.0f);
    EXPECT_EQ(v[0], 1e-39f);  // norm below 1e-10: unchanged, not flushed
  }
}

// A rounding mode left set by another library changes no distance: the single-pair
// kernels and the blocked call give the round-to-nearest bits under each of the three
// other modes, and the caller's mode is restored.
TEST(DistanceKernels, EveryRoundingModeGivesTheNearestRoundedDistances) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const unsigned before = _mm_getcsr();
  for (int round = 0; round < 200; ++round) {
    std::vector<float> q(1 + rng() % 40), r(q.size());
    for (float& x : q) x = u(rng);
    for (float& x : r) x = u(rng);
    for (DistanceMetric m : kMetrics) {
      // Computed in the mode found at entry, before the loop below changes it.
      const float want = ref_distance(m, q.data(), r.data(), q.size());
      for (unsigned mode = 1; mode < 4; ++mode) {
        // Bits 13 and 14 of MXCSR hold the rounding mode: 0 is nearest, 1 down, 2 up, 3 toward
        // zero.
        const unsigned set = (before & ~(3u << 13)) | (mode << 13);
        _mm_setcsr(set);
        float blocked;
        distances_to_rows(m, q, r.data(), 1, &blocked);
        const float single = compute(m, q, r);
        const unsigned after = _mm_getcsr();
        // Restored before the check, because FAIL returns from the test and would leave the mode
        // set for later ones.
        _mm_setcsr(before);
        if (!(same_bits(want, single) && same_bits(want, blocked) && after == set)) {
          FAIL() << "metric=" << int(metric_code(m)) << " mode=" << mode << " dims=" << q.size() << ": want " << want
                 << " single " << single << " blocked " << blocked << " mxcsr " << after;
        }
      }
    }
  }
}

TEST(DistanceKernels, Normalisation) {
  std::vector<float> v = {3, 4};
  normalize_in_place(v);
  EXPECT_EQ(v[0], 0.6f);
  EXPECT_EQ(v[1], 0.8f);
  const float inv = 1.0f / 5.0f;
  EXPECT_EQ(v[0], 3.0f * inv);  // one division, then multiplications
  std::vector<float> tiny = {1e-12f, 0.0f};
  normalize_in_place(tiny);
  EXPECT_EQ(tiny[0], 1e-12f);
  EXPECT_EQ(tiny[1], 0.0f);
  // The norm is NaN here; scaling by it would turn the 1.0 into NaN as well, so the vector must
  // come back unscaled.
  std::vector<float> with_nan = {NAN, 1.0f};
  normalize_in_place(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
  std::vector<float> empty;
  normalize_in_place(empty);
}

// A squared norm that overflows float (finite elements above about 1.8e19) still gives
// the unit vector: each element is x / |x| with |x| taken in double, rounded once.
TEST(DistanceKernels, NormalisationOfAnOverflowingNorm) {
  struct Case {
    const char* name;
    std::vector<float> v;
  };
  // The element -FLT_MAX outweighs the 1e30 ones, so it ends near -1 and the others near 2.9e-9.
  std::vector<float> wide(1536, 1e30f);
  wide[7] = -FLT_MAX;
  const Case cases[] = {
      {"two near the top", {3.4e38f, 3.4e38f}},
      {"largest float", {FLT_MAX, 0.0f}},
      {"mixed signs and small parts", {1e20f, -1e20f, 1.0f, 0.0f, 2e19f}},
      {"one huge among nine", {1, 2, 3, 4, 5, 6, 7, 8, 3e19f}},
      {"wide", wide},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.v;
    normalize_in_place(v);
    // FLT_MAX squared is about 1.2e77, far inside the range of double, so this sum stays finite
    // where a float sum would not.
    double sum = 0;
    for (float x : c.v) sum += double(x) * double(x);
    const double norm = std::sqrt(sum);
    double unit = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      // The comparison is exact, so the order of operations matters: one reciprocal, then a
      // product in double. Dividing by norm could differ in the last bit.
      EXPECT_EQ(v[i], static_cast<float>(double(c.v[i]) * (1.0 / norm))) << c.name << " " << i;
      unit += double(v[i]) * double(v[i]);
    }
    EXPECT_NEAR(unit, 1.0, 1e-5) << c.name;
    std::vector<float> again = v;
    normalize_in_place(again);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(same_bits(v[i], again[i])) << c.name << " " << i;
  }
  // No norm: an infinity or a NaN among huge elements leaves the vector as it was.
  for (const std::vector<float>& bad : {std::vector<float>{INFINITY, 3e38f}, std::vector<float>{NAN, 3e38f}}) {
    // The 3e38 in second place is the telling element: scaling by an infinite or NaN norm would
    // change it.
    std::vector<float> v = bad;
    normalize_in_place(v);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(same_bits(v[i], bad[i])) << i;
  }
}

// Normalising a normalized vector changes no bit: a copy of a stored vector inserted
// into another store holds the same floats.
TEST(DistanceKernels, NormalisationIsIdempotent) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (size_t dims : {2, 4, 17, 128, 1536}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<float> v(dims);
      for (float& x : v) x = g(rng);
      normalize_in_place(v);
      std::vector<float> again = v;
      normalize_in_place(again);
      // Scaling again by a computed norm that is one rounding step away from 1 would move last
      // bits, so the second call has to leave the vector alone.
      for (size_t i = 0; i < dims; ++i) ASSERT_TRUE(same_bits(v[i], again[i])) << dims << " " << i;
    }
  }
}

TEST(DistanceKernels, LengthMismatchPanicsWithBothLengths) {
  const std::vector<float> a = {1, 2, 3}, b = {1, 2};
  try {
    // A missing panic reaches FAIL, which returns rather than throws, so the handler below cannot
    // swallow it.
    dot(a, b);
    FAIL() << "no panic";
  } catch (const Panic& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("vector length mismatch"), std::string::npos) << what;
    EXPECT_NE(what.find('3'), std::string::npos);
    EXPECT_NE(what.find('2'), std::string::npos);
  }
  EXPECT_THROW(euclidean_distance(a, b), Panic);
}

TEST(DistanceMetrics, NamesSimilarityAndTable) {
  struct Case {
    const char* name;
    DistanceMetric want;
  };
  const Case cases[] = {{"COSINE", DistanceMetric::Cosine},
                        {"", DistanceMetric::Cosine},
                        {"manhattan", DistanceMetric::Cosine},
                        {"L2", DistanceMetric::Euclidean},
                        {"Euclidean", DistanceMetric::Euclidean},
                        {"dot", DistanceMetric::DotProduct},
                        {"DotProduct", DistanceMetric::DotProduct},
                        {"DOT_PRODUCT", DistanceMetric::DotProduct},
                        {"l 2", DistanceMetric::Cosine}};
  // Letter case is ignored and unknown names fall back to cosine; an inner space is not skipped,
  // so "l 2" counts as unknown.
  for (const Case& c : cases) EXPECT_EQ(parse_metric(c.name), c.want) << c.name;
  // The values agree with 1 - d for cosine, 1 / (1 + d) for Euclidean (1 / 4 = 0.25) and -d for
  // dot product.
  EXPECT_EQ(similarity(DistanceMetric::Cosine, -1.0f), 2.0f);
  EXPECT_EQ(similarity(DistanceMetric::Euclidean, 3.0f), 0.25f);
  EXPECT_EQ(similarity(DistanceMetric::DotProduct, -5.0f), 5.0f);
  EXPECT_EQ(metric_from_code(3), std::nullopt);
  EXPECT_EQ(metric_from_code(2), DistanceMetric::DotProduct);
  const std::vector<float> q = {1, 0}, v = {2, 0};
  // v is not a unit vector, which shows that the cosine kernel divides by no norm: q.v = 2 gives 1
  // - 2 = -1, where a normalised cosine distance would be 0.
  EXPECT_EQ(kernel(DistanceMetric::Cosine)(q, v), -1.0f);
  EXPECT_EQ(kernel(DistanceMetric::Euclidean)(q, v), 1.0f);
  EXPECT_EQ(kernel(DistanceMetric::DotProduct)(q, v), -2.0f);
}

}  // namespace
}  // namespace zentoq::vector::distance
