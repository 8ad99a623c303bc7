// The SSE2 path: each candidate's eight partial sums in two 128-bit registers (lanes
// 0-3 and 4-7), four candidates per block.
#if defined(__x86_64__)
#include <immintrin.h>

#include "vector/distance/kernels.h"

namespace zentoq::vector::distance::detail {
namespace {

template <bool kSquares>
inline __m128 term4(__m128 q, const float* r) {
  const __m128 x = _mm_loadu_ps(r);
  if constexpr (kSquares) {
    const __m128 d = _mm_sub_ps(q, x);
    return _mm_mul_ps(d, d);
  } else {
    return _mm_mul_ps(q, x);
  }
}

// Each candidate keeps eight running sums, p[0..3] in lo and p[4..7] in hi, so an element at index
// i always lands in sum i % 8. With dim 19, full is 16: the loop runs twice and finish gets
// elements 16 to 18 as the tail.
template <bool kSquares, int B>
void block_sse2(const float* q, const float* const* rows, size_t dim, float* out) {
  __m128 lo[B], hi[B];
  for (int c = 0; c < B; ++c) lo[c] = hi[c] = _mm_setzero_ps();
  const size_t full = dim / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    const __m128 qlo = _mm_loadu_ps(q + i);
    const __m128 qhi = _mm_loadu_ps(q + i + 4);
    for (int c = 0; c < B; ++c) {
      lo[c] = _mm_add_ps(lo[c], term4<kSquares>(qlo, rows[c] + i));
      hi[c] = _mm_add_ps(hi[c], term4<kSquares>(qhi, rows[c] + i + 4));
    }
  }
  for (int c = 0; c < B; ++c) {
    // _mm_store_ps needs a 16-byte aligned target; the inputs carry no such promise and are read
    // with loadu.
    alignas(16) float p[8];
    _mm_store_ps(p, lo[c]);
    _mm_store_ps(p + 4, hi[c]);
    out[c] = finish<kSquares>(p, q, rows[c], full, dim);
  }
}

template <bool kSquares>
void rows_sse2(const float* q, const float* const* rows, size_t n, size_t dim, float* out) {
  // The type of b carries the block size as a compile-time constant, and c offsets rows and out
  // alike, so results keep the candidates' order.
  for_each_block<4>(n, [&](auto b, size_t c) { block_sse2<kSquares, decltype(b)::value>(q, rows + c, dim, out + c); });
}

}  // namespace

const KernelSet kSse2Kernels = {rows_sse2<false>, rows_sse2<true>};

}  // namespace zentoq::vector::distance::detail
#endif
