// The per-path kernels behind distance.h. Each computes, for n candidate vectors of
// `dim` floats, the raw combined sum of the fixed order described in distance.h: the dot
// product (dot_rows) or the sum of squared differences (sq_rows). They assume the
// floating-point control state has already been made exact by the caller.
#pragma once

#include <cstddef>
#include <type_traits>

namespace zentoq::vector::distance::detail {

using RowsFn = void (*)(const float* q, const float* const* rows, size_t n, size_t dim, float* out);

struct KernelSet {
  RowsFn dot_rows;
  RowsFn sq_rows;
};

extern const KernelSet kScalarKernels;
#if defined(__x86_64__)
extern const KernelSet kSse2Kernels;
extern const KernelSet kAvx2Kernels;
extern const KernelSet kAvx512Kernels;
#endif

// Runs `block(std::integral_constant<int, B>, first)` over n candidates: full blocks of
// Max, then one partial block of the rest (B < Max).
template <int B, typename F>
inline void run_partial_block(size_t rest, size_t first, F& block) {
  if constexpr (B > 0) {
    if (rest == B) {
      block(std::integral_constant<int, B>{}, first);
    } else {
      run_partial_block<B - 1>(rest, first, block);
    }
  }
}
template <int Max, typename F>
inline void for_each_block(size_t n, F&& block) {
  size_t c = 0;
  for (; c + Max <= n; c += Max) block(std::integral_constant<int, Max>{}, c);
  run_partial_block<Max - 1>(n - c, c, block);
}

// Finishes one candidate from its eight partial sums: the tail elements [from, dim) go
// into p[0] in order, then p0..p7 are combined left to right.
template <bool kSquares>
inline float finish(float* p, const float* q, const float* r, size_t from, size_t dim) {
  for (size_t i = from; i < dim; ++i) {
    if constexpr (kSquares) {
      const float d = q[i] - r[i];
      p[0] = p[0] + d * d;
    } else {
      p[0] = p[0] + q[i] * r[i];
    }
  }
  float s = p[0];
  for (int j = 1; j < 8; ++j) s = s + p[j];
  return s;
}

}  // namespace zentoq::vector::distance::detail
