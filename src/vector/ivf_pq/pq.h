// Product quantisation: a vector is cut into M equal slices (subspaces), each slice is
// replaced by the number of its nearest entry in that subspace's codebook of K entries,
// and distances to a query are read from a table of M x K squared slice distances.
//
// Every squared distance adds the squared differences one by one in index order from 0,
// in 32-bit floats (no kernel, no re-association), so training, encoding and the tables
// give the same bits on every processor. A table sum adds the terms of each block of
// eight subspaces in order, adds the block sum to the total, then adds the M mod 8
// remaining terms one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/kmeans/kmeans.h"

namespace zentoq::vector::ivf_pq {

// The shape of a quantiser. dims = num_subspaces x subspace_dim.
struct PqShape {
  uint64_t num_subspaces = 0;  ///< M
  uint64_t num_centroids = 0;  ///< K, 1..256
  uint64_t subspace_dim = 0;
  uint64_t dims() const { return num_subspaces * subspace_dim; }
};

// Sum of (a[i] - b[i])^2 for i = 0..n-1, in order.
float squared_distance(const float* a, const float* b, uint64_t n);

// k-means of K entries on the n slices of subspace s of `data` (n vectors of
// shape.dims() floats): k-means++ seeding weighted by the squared distance itself, then
// exactly max_iterations Lloyd iterations with no convergence test. K x subspace_dim
// floats. Requires 1 <= K <= n.
std::vector<float> train_subspace(const PqShape& shape, uint64_t s, std::span<const float> data, uint64_t n,
                                  uint64_t max_iterations, RandomSource& rng);

// Every subspace, one pool task each, each drawing from the running thread's own
// generator seeded from the kernel's entropy.
std::vector<std::vector<float>> train_codebooks(const PqShape& shape, std::span<const float> data, uint64_t n,
                                                uint64_t max_iterations);

// Checks that the codebooks fit the shape (M codebooks of at least K x subspace_dim
// floats); an index image can bring others. A mismatch panics.
void check_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks);

// One byte per subspace: the nearest entry (strict <, lowest entry wins ties). Reads the
// first dims() floats of v (panics when v is shorter).
std::vector<uint8_t> encode(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                            std::span<const float> v);

// M x K squared slice distances, entry [s x K + j]. Reads the first dims() floats of x.
void build_distance_table(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                          std::span<const float> x, std::vector<float>& table);

// The codebooks coordinate-major, for building many tables: float [(s x sd + i) x K + j]
// is coordinate i of entry j of codebook s. Checks the codebooks against the shape.
std::vector<float> transpose_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks);
// build_distance_table from transposed codebooks, with the same bits.
void build_distance_table_t(const PqShape& shape, std::span<const float> transposed, std::span<const float> x,
                            std::vector<float>& table);

// encode() from transposed codebooks, with the same bytes.
std::vector<uint8_t> encode_t(const PqShape& shape, std::span<const float> transposed, std::span<const float> v);

// The distance of one code under a table, in the fixed block order. A code shorter than M
// or naming an entry >= K panics.
float code_distance(const PqShape& shape, std::span<const float> table, std::span<const uint8_t> code);

// code_distance of n <= 8 codes at once (codes[l] holds at least M bytes), with the
// same bits for each; distances to out[0..n).
void code_distances8(const PqShape& shape, std::span<const float> table, const uint8_t* const* codes, size_t n,
                     float* out);

// The candidate heap of the searches: a max-heap on distance of at most k pairs, whose
// sift rules (strictly greater only; left child before an equal right one) fix the order
// in which equal distances come out.
class CandidateHeap {
 public:
  struct Entry {
    uint64_t id;
    float distance;
  };
  explicit CandidateHeap(uint64_t k) : k_(k) {}
  void offer(uint64_t id, float distance);
  // The pops, reversed: ascending distance.
  std::vector<Entry> drain();

 private:
  void sift_up(size_t i);
  void pop_top();
  uint64_t k_;
  std::vector<Entry> heap_;
};

}  // namespace zentoq::vector::ivf_pq
