// The AVX2 and AVX-512 paths.
//
// AVX2: one 256-bit accumulator per candidate, lane j holding partial sum j; blocks of
// eight candidates. A full block is finished by transposing the eight accumulators, so
// that register j holds partial j of every candidate, adding the tail elements to
// register 0 in order and summing the registers left to right: each lane then performs
// exactly the scalar order for its candidate.
//
// AVX-512: a 512-bit accumulator holds two candidates' eight-lane accumulators (low and
// high halves), never one candidate's sixteen lanes, which would split each partial sum.
// Its halves are finished like AVX2 accumulators.
//
// Both are compiled per function for their instruction set (target attribute) and only
// called after the processor was found to have it. Contraction stays off (global
// -ffp-contract=off), and neither target enables FMA code generation on its own.
#if defined(__x86_64__)
// GCC 12's AVX-512 insert/extract/broadcast intrinsics start from an undefined register
// and warn about it wherever they are inlined. Only for this file: in a unity build the
// files after it in its batch keep the warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // clang has no such group
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "vector/distance/kernels.h"

#define ZQ_AVX2 __attribute__((target("avx2")))
#define ZQ_AVX512 __attribute__((target("avx2,avx512f")))

namespace zentoq::vector::distance::detail {
namespace {

template <bool kSquares>
ZQ_AVX2 inline __m256 term8(__m256 q, __m256 x) {
  if constexpr (kSquares) {
    const __m256 d = _mm256_sub_ps(q, x);
    return _mm256_mul_ps(d, d);
  } else {
    return _mm256_mul_ps(q, x);
  }
}

// Finishes eight candidates whose accumulators are acc[0..7]; out[c] for candidate c.
template <bool kSquares>
ZQ_AVX2 inline void finish8(const __m256* acc, const float* q, const float* const* rows, size_t from, size_t dim,
                            float* out) {
  const __m256 t0 = _mm256_unpacklo_ps(acc[0], acc[1]);
  const __m256 t1 = _mm256_unpackhi_ps(acc[0], acc[1]);
  const __m256 t2 = _mm256_unpacklo_ps(acc[2], acc[3]);
  const __m256 t3 = _mm256_unpackhi_ps(acc[2], acc[3]);
  const __m256 t4 = _mm256_unpacklo_ps(acc[4], acc[5]);
  const __m256 t5 = _mm256_unpackhi_ps(acc[4], acc[5]);
  const __m256 t6 = _mm256_unpacklo_ps(acc[6], acc[7]);
  const __m256 t7 = _mm256_unpackhi_ps(acc[6], acc[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 p[8];  // p[j] lane c = partial sum j of candidate c
  p[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  p[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  p[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  p[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  p[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  p[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  p[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  p[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  for (size_t i = from; i < dim; ++i) {
    const __m256 x =
        _mm256_set_ps(rows[7][i], rows[6][i], rows[5][i], rows[4][i], rows[3][i], rows[2][i], rows[1][i], rows[0][i]);
    p[0] = _mm256_add_ps(p[0], term8<kSquares>(_mm256_set1_ps(q[i]), x));
  }
  __m256 s = p[0];
  for (int j = 1; j < 8; ++j) s = _mm256_add_ps(s, p[j]);
  _mm256_storeu_ps(out, s);
}

template <bool kSquares, int B>
ZQ_AVX2 void block_avx2(const float* q, const float* const* rows, size_t dim, float* out) {
  __m256 acc[B];
  for (int c = 0; c < B; ++c) acc[c] = _mm256_setzero_ps();
  const size_t full = dim / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    for (int c = 0; c < B; ++c) {
      acc[c] = _mm256_add_ps(acc[c], term8<kSquares>(qv, _mm256_loadu_ps(rows[c] + i)));
    }
  }
  if constexpr (B == 8) {
    finish8<kSquares>(acc, q, rows, full, dim, out);
  } else {
    for (int c = 0; c < B; ++c) {
      alignas(32) float p[8];
      _mm256_store_ps(p, acc[c]);
      out[c] = finish<kSquares>(p, q, rows[c], full, dim);
    }
  }
}

template <bool kSquares>
void rows_avx2(const float* q, const float* const* rows, size_t n, size_t dim, float* out) {
  for_each_block<8>(n, [&](auto b, size_t c) { block_avx2<kSquares, decltype(b)::value>(q, rows + c, dim, out + c); });
}

ZQ_AVX512 inline __m512 load_pair(const float* a, const float* b) {
  const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(a)));
  return _mm512_castpd_ps(_mm512_insertf64x4(lo, _mm256_castps_pd(_mm256_loadu_ps(b)), 1));
}

template <bool kSquares>
ZQ_AVX512 inline __m512 term16(__m512 q, __m512 x) {
  if constexpr (kSquares) {
    const __m512 d = _mm512_sub_ps(q, x);
    return _mm512_mul_ps(d, d);
  } else {
    return _mm512_mul_ps(q, x);
  }
}

// B candidates (1..8) in (B + 1) / 2 pair accumulators; an odd block repeats its last
// candidate in the unused half, whose result is dropped.
template <bool kSquares, int B>
ZQ_AVX512 void block_avx512(const float* q, const float* const* rows, size_t dim, float* out) {
  constexpr int P = (B + 1) / 2;
  const float* r[2 * P];
  for (int c = 0; c < 2 * P; ++c) r[c] = rows[c < B ? c : B - 1];
  __m512 acc[P];
  for (int k = 0; k < P; ++k) acc[k] = _mm512_setzero_ps();
  const size_t full = dim / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    const __m512 qq = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(q + i))));
    for (int k = 0; k < P; ++k) {
      acc[k] = _mm512_add_ps(acc[k], term16<kSquares>(qq, load_pair(r[2 * k] + i, r[2 * k + 1] + i)));
    }
  }
  __m256 halves[2 * P];
  for (int k = 0; k < P; ++k) {
    halves[2 * k] = _mm512_castps512_ps256(acc[k]);
    halves[2 * k + 1] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[k]), 1));
  }
  if constexpr (B == 8) {
    finish8<kSquares>(halves, q, rows, full, dim, out);
  } else {
    for (int c = 0; c < B; ++c) {
      alignas(32) float p[8];
      _mm256_store_ps(p, halves[c]);
      out[c] = finish<kSquares>(p, q, rows[c], full, dim);
    }
  }
}

template <bool kSquares>
void rows_avx512(const float* q, const float* const* rows, size_t n, size_t dim, float* out) {
  for_each_block<8>(n,
                    [&](auto b, size_t c) { block_avx512<kSquares, decltype(b)::value>(q, rows + c, dim, out + c); });
}

}  // namespace

const KernelSet kAvx2Kernels = {rows_avx2<false>, rows_avx2<true>};
const KernelSet kAvx512Kernels = {rows_avx512<false>, rows_avx512<true>};

}  // namespace zentoq::vector::distance::detail
#pragma GCC diagnostic pop
#endif
