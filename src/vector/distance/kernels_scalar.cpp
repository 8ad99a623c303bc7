// The scalar path: one candidate at a time, eight partial sums in an array.
#include "vector/distance/kernels.h"

namespace zentoq::vector::distance::detail {
namespace {

template <bool kSquares>
void rows_scalar(const float* q, const float* const* rows, size_t n, size_t dim, float* out) {
  const size_t full = dim / 8 * 8;
  for (size_t c = 0; c < n; ++c) {
    const float* r = rows[c];
    float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < full; i += 8) {
      for (size_t j = 0; j < 8; ++j) {
        if constexpr (kSquares) {
          const float d = q[i + j] - r[i + j];
          p[j] = p[j] + d * d;
        } else {
          p[j] = p[j] + q[i + j] * r[i + j];
        }
      }
    }
    out[c] = finish<kSquares>(p, q, r, full, dim);
  }
}

}  // namespace

const KernelSet kScalarKernels = {rows_scalar<false>, rows_scalar<true>};

}  // namespace zentoq::vector::distance::detail
