#include "vector/distance/distance.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "base/panic.h"
#include "platform/system.h"
#include "vector/distance/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zentoq::vector::distance {
namespace {

using detail::KernelSet;

// Makes the call's floating-point arithmetic exact IEEE: flush-to-zero and
// denormals-are-zero cleared and rounding to nearest, whatever another library loaded
// into the process left set; the caller's state is restored on return.
class ExactFloatScope {
 public:
  ExactFloatScope() {
#if defined(__x86_64__)
    saved_ = _mm_getcsr();
    constexpr unsigned kDaz = 1u << 6, kRounding = 3u << 13, kFtz = 1u << 15;
    const unsigned exact = saved_ & ~(kDaz | kRounding | kFtz);
    if (exact != saved_) {
      _mm_setcsr(exact);
      changed_ = true;
    }
#endif
  }
  ~ExactFloatScope() {
#if defined(__x86_64__)
    if (changed_) _mm_setcsr(saved_);
#endif
  }
  ExactFloatScope(const ExactFloatScope&) = delete;
  ExactFloatScope& operator=(const ExactFloatScope&) = delete;

 private:
  unsigned saved_ = 0;
  bool changed_ = false;
};

// `x` through an empty asm. The compiler does not know that the rounding mode orders
// arithmetic, so it may move register arithmetic across the mode's change (the loads
// and stores of memory stay in place); a value that enters and leaves a scope's
// arithmetic through this step is computed inside the scope.
inline float in_scope(float x) {
#if defined(__x86_64__)
  asm volatile("" : "+x"(x));
#endif
  return x;
}

Isa best_isa() {
#if defined(__x86_64__)
  const auto& f = platform::cpu_features();
  if (f.avx512f) return Isa::Avx512;
  if (f.avx2) return Isa::Avx2;
  return Isa::Sse2;
#else
  return Isa::Scalar;
#endif
}

std::atomic<Isa>& isa_slot() {
  static std::atomic<Isa> slot{best_isa()};
  return slot;
}

const KernelSet& kernels() {
  switch (isa_slot().load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case Isa::Sse2:
      return detail::kSse2Kernels;
    case Isa::Avx2:
      return detail::kAvx2Kernels;
    case Isa::Avx512:
      return detail::kAvx512Kernels;
#endif
    default:
      return detail::kScalarKernels;
  }
}

void check_lengths(size_t a, size_t b) {
  if (a != b) panic(fmt::format("vector length mismatch: {} vs {}", a, b));
}

float raw_sum(bool squares, std::span<const float> a, std::span<const float> b) {
  check_lengths(a.size(), b.size());
  const float* row = b.data();
  float out = 0;
  ExactFloatScope exact;
  const KernelSet& k = kernels();
  (squares ? k.sq_rows : k.dot_rows)(a.data(), &row, 1, a.size(), &out);
  return out;
}

// Turns raw sums (dot products or sums of squares) into the metric's distances.
void to_distances(DistanceMetric m, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (m) {
      case DistanceMetric::Cosine:
        out[i] = 1.0f - out[i];
        break;
      case DistanceMetric::Euclidean:
        out[i] = std::sqrt(out[i]);
        break;
      case DistanceMetric::DotProduct:
        out[i] = -out[i];
        break;
    }
  }
}

constexpr KernelFn kKernels[3] = {cosine_distance, euclidean_distance, dot_distance};

// The squared norm of finite elements overflowed 32 bits (an element above about 1.8e19):
// the norm is taken in 64 bits, where no float vector overflows, and each element is
// scaled there and rounded once. A vector holding an infinity or a NaN has no norm and
// is left as it is.
void normalize_overflowing(std::span<float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  if (!std::isfinite(sum)) return;
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) * inv);
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) { return raw_sum(false, a, b); }

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  const float d = dot(a, b);
  // 1 - d rounds: under the caller's rounding mode it could differ from the blocked
  // calls, which take it inside their exact scope.
  ExactFloatScope exact;
  return in_scope(1.0f - in_scope(d));
}

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
  const float s = raw_sum(true, a, b);
  ExactFloatScope exact;
  return in_scope(std::sqrt(in_scope(s)));
}

float dot_distance(std::span<const float> a, std::span<const float> b) { return -dot(a, b); }

KernelFn kernel(DistanceMetric m) { return kKernels[metric_code(m) % 3]; }

void normalize_in_place(std::span<float> v) {
  const float raw = dot(v, v);
  ExactFloatScope exact;
  const float sum = in_scope(raw);
  // A vector already of unit length, to the rounding of its squared norm, is left as it
  // is: scaling it again moves its elements by a rounding step, so a normalized vector
  // copied into another store (a replica's reseed) would never equal its source, and
  // the copy would be rewritten on every pass.
  const float unit_tolerance = std::max<float>(4.0f, static_cast<float>(v.size())) * FLT_EPSILON;
  if (std::fabs(sum - 1.0f) <= unit_tolerance) return;
  if (sum == INFINITY) {
    normalize_overflowing(v);
    return;
  }
  const float norm = std::sqrt(sum);
  if (!(norm > 1e-10f)) return;
  const float inv = 1.0f / norm;
  for (float& x : v) x = x * inv;
}

float similarity(DistanceMetric m, float d) {
  switch (m) {
    case DistanceMetric::Cosine:
      return 1.0f - d;
    case DistanceMetric::Euclidean:
      return 1.0f / (d + 1.0f);
    case DistanceMetric::DotProduct:
      return -d;
  }
  return 1.0f - d;
}

void distances_to_vectors(DistanceMetric m, std::span<const float> query, std::span<const float* const> rows,
                          float* out) {
  if (rows.empty()) return;
  ExactFloatScope exact;
  const KernelSet& k = kernels();
  const auto fn = m == DistanceMetric::Euclidean ? k.sq_rows : k.dot_rows;
  fn(query.data(), rows.data(), rows.size(), query.size(), out);
  to_distances(m, out, rows.size());
}

void distances_to_rows(DistanceMetric m, std::span<const float> query, const float* rows, size_t n_rows, float* out) {
  constexpr size_t kChunk = 256;
  const float* ptrs[kChunk];
  const size_t dim = query.size();
  for (size_t start = 0; start < n_rows; start += kChunk) {
    const size_t n = std::min(kChunk, n_rows - start);
    for (size_t i = 0; i < n; ++i) ptrs[i] = rows + (start + i) * dim;
    distances_to_vectors(m, query, std::span<const float* const>(ptrs, n), out + start);
  }
}

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return "scalar";
    case Isa::Sse2:
      return "sse2";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
  }
  return "scalar";
}

bool isa_supported(Isa isa) {
#if defined(__x86_64__)
  const auto& f = platform::cpu_features();
  switch (isa) {
    case Isa::Scalar:
    case Isa::Sse2:
      return true;
    case Isa::Avx2:
      return f.avx2;
    case Isa::Avx512:
      return f.avx512f && f.avx2;
  }
  return false;
#else
  return isa == Isa::Scalar;
#endif
}

bool TEST_force_isa(std::optional<Isa> isa) {
  const Isa chosen = isa.value_or(best_isa());
  if (!isa_supported(chosen)) return false;
  isa_slot().store(chosen, std::memory_order_relaxed);
  return true;
}

}  // namespace zentoq::vector::distance
