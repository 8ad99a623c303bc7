// Exact distance kernels, L2 normalisation and the similarity rule.
//
// Every sum (dot product, sum of squared differences, sum of squares) is taken in one
// fixed order, so a distance is the same 32-bit pattern on every processor and on every
// code path:
//   - eight partial sums p0..p7; element i of each full block of eight (i = 8b + j) is
//     added to p_j, blocks in order;
//   - the n mod 8 elements after the last full block are added, in order, to p0;
//   - the result is ((((((p0 + p1) + p2) + p3) + p4) + p5) + p6) + p7;
//   - each term (a[i] * b[i], or (a[i] - b[i])^2) is rounded to a float before it is
//     added: never a fused multiply-add.
// The SIMD paths keep partial sum j in lane j of each candidate's accumulator, and every
// call runs with flush-to-zero and denormals-are-zero cleared (restored on return), so
// they reproduce the scalar order bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vector/distance/metric.h"

namespace zentoq::vector::distance {

// Dot product of two vectors of equal length; a length mismatch is a programming error
// (panic: "vector length mismatch: {} vs {}").
float dot(std::span<const float> a, std::span<const float> b);

float cosine_distance(std::span<const float> a, std::span<const float> b);     // 1 - dot
float euclidean_distance(std::span<const float> a, std::span<const float> b);  // sqrt(sum sq)
float dot_distance(std::span<const float> a, std::span<const float> b);        // -dot

using KernelFn = float (*)(std::span<const float>, std::span<const float>);
// The kernel of a metric, from a table of three in code order.
KernelFn kernel(DistanceMetric m);
inline float compute(DistanceMetric m, std::span<const float> a, std::span<const float> b) { return kernel(m)(a, b); }

// Scales to unit L2 norm: only when the norm exceeds 1e-10f is every element multiplied
// by 1 / norm (one division, then multiplications); otherwise, and for a NaN norm, the
// vector is left unchanged. A squared norm beyond the float range is taken in double
// instead, so a vector of huge finite elements still becomes its unit vector.
void normalize_in_place(std::span<float> v);

// Cosine 1 - d, Euclidean 1 / (d + 1), DotProduct -d; all in 32-bit floats.
float similarity(DistanceMetric m, float d);

// Many candidates against one query, the form every scan uses (brute force, k-means
// assignment, centroid ranking, IVF lists). out[i] is bit for bit compute(m, query, row i).
// `rows` holds n_rows vectors of query.size() floats, one after another.
void distances_to_rows(DistanceMetric m, std::span<const float> query, const float* rows, size_t n_rows, float* out);
// The same with each candidate anywhere in memory; every rows[i] has query.size() floats.
void distances_to_vectors(DistanceMetric m, std::span<const float> query, std::span<const float* const> rows,
                          float* out);

// Code paths, chosen once at run time from the processor's features.
enum class Isa : uint8_t { Scalar, Sse2, Avx2, Avx512 };
std::string_view isa_name(Isa isa);
bool isa_supported(Isa isa);
// Test hook: forces a path (false when the machine lacks it); nothing restores the
// automatic choice.
bool TEST_force_isa(std::optional<Isa> isa);

}  // namespace zentoq::vector::distance
