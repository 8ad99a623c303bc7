/*
 * Trains the codebooks of a product quantiser, encodes vectors with them and scores codes against
 * a query. Each subspace is handled alone: its slice of a vector is compared with K entries, and
 * the nearest entry's number becomes one byte of the code. For a query the same comparisons fill a
 * table of M rows by K distances, so scoring a code takes one lookup per subspace. The vector
 * kernels read codebooks transposed to coordinate-major order, a copy that Codebooks caches and
 * rebuilds on refresh. Additions keep a fixed order so that scalar and vector routes give the same
 * bits, and a bounded heap collects the nearest candidates.
 */
#include "vector/ivf_pq/pq.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"
#include "vector/ivf_pq/codebooks.h"
#include "vector/kmeans/chacha.h"
#include "vector/kmeans/pool.h"

namespace zentoq::vector::ivf_pq {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The generator of the thread that runs a codebook task: one per thread, seeded from
// the kernel's entropy on first use, so tasks share no random state.
class ThreadRandom final : public RandomSource {
 public:
  uint64_t below(uint64_t n) override { return gen().below(n); }
  uint32_t next_u32() override { return gen().next_u32(); }

 private:
  static ChaCha12& gen() {
    thread_local ChaCha12 g = ChaCha12::from_entropy();
    return g;
  }
};

// Entry of smallest squared distance to x among `count` rows of `n` floats.
uint64_t nearest_entry(const float* rows, uint64_t count, uint64_t n, const float* x) {
  // The strict comparison below keeps the lowest index on a tie: distances 3, 1, 1 give entry 1. A
  // NaN never wins, and if no distance is below infinity the answer is entry 0.
  float best = kInf;
  uint64_t best_j = 0;
  for (uint64_t j = 0; j < count; ++j) {
    const float d = squared_distance(x, rows + j * n, n);
    if (d < best) {
      best = d;
      best_j = j;
    }
  }
  return best_j;
}

// Floats side by side. Each lane does exactly the scalar operations of its own sum (the
// build does not contract a multiply and an add), so the bits do not depend on the width.
typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));

// out[j] = sum over i in order of (x[i] - cols[i x K + j])^2, for j < K: the entries of
// one coordinate-major codebook side by side, each with the bits of squared_distance.
// Four vectors of entries at a time keep four independent sums in flight.
template <class V>
[[gnu::always_inline]] inline void entry_distances_body(const float* cols, uint64_t K, uint64_t sd, const float* x,
                                                        float* out) {
  // Lanes per vector: 8 or 16 floats. The three loops take 4 x W, then W, then single entries;
  // with K = 100 and W = 8 they cover 96, 0 and 4 entries.
  constexpr uint64_t W = sizeof(V) / sizeof(float);
  uint64_t j = 0;
  for (; j + 4 * W <= K; j += 4 * W) {
    V a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (uint64_t i = 0; i < sd; ++i) {
      const float* col = cols + i * K + j;
      V c0, c1, c2, c3;
      // Copied rather than read through a vector pointer, because the columns need not be aligned
      // to the vector size.
      std::memcpy(&c0, col, sizeof c0);
      std::memcpy(&c1, col + W, sizeof c1);
      std::memcpy(&c2, col + 2 * W, sizeof c2);
      std::memcpy(&c3, col + 3 * W, sizeof c3);
      // The scalar x[i] is spread over all lanes, so each lane subtracts a different entry's
      // coordinate i.
      const V d0 = x[i] - c0, d1 = x[i] - c1, d2 = x[i] - c2, d3 = x[i] - c3;
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    std::memcpy(out + j, &a0, sizeof a0);
    std::memcpy(out + j + W, &a1, sizeof a1);
    std::memcpy(out + j + 2 * W, &a2, sizeof a2);
    std::memcpy(out + j + 3 * W, &a3, sizeof a3);
  }
  for (; j + W <= K; j += W) {
    V acc = {};
    for (uint64_t i = 0; i < sd; ++i) {
      V c;
      std::memcpy(&c, cols + i * K + j, sizeof c);
      const V d = x[i] - c;
      acc += d * d;
    }
    std::memcpy(out + j, &acc, sizeof acc);
  }
  // The leftover entries repeat the same additions one at a time, so an entry's result does not
  // depend on which loop handled it.
  for (; j < K; ++j) {
    float acc = 0.0f;
    for (uint64_t i = 0; i < sd; ++i) {
      const float d = x[i] - cols[i * K + j];
      acc += d * d;
    }
    out[j] = acc;
  }
}

// Needs no special instructions: the compiler lowers the 32-byte vectors to whatever the build's
// baseline offers.
void entry_distances_generic(const float* cols, uint64_t K, uint64_t sd, const float* x, float* out) {
  entry_distances_body<v8f>(cols, K, sd, x, out);
}

// The attribute lets the compiler use these instructions in this function alone, and the forced
// inlining brings the shared loop body under it. It may only be called after the processor check.
__attribute__((target("avx2"))) void entry_distances_avx2(const float* cols, uint64_t K, uint64_t sd, const float* x,
                                                          float* out) {
  entry_distances_body<v8f>(cols, K, sd, x, out);
}

__attribute__((target("avx512f"))) void entry_distances_avx512(const float* cols, uint64_t K, uint64_t sd,
                                                               const float* x, float* out) {
  entry_distances_body<v16f>(cols, K, sd, x, out);
}

void entry_distances(const float* cols, uint64_t K, uint64_t sd, const float* x, float* out) {
  // Determined once, on the first call, with the widest set tested first. Calling a variant the
  // processor lacks would end in an illegal instruction.
  static const int isa = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
  if (isa == 2) {
    entry_distances_avx512(cols, K, sd, x, out);
  } else if (isa == 1) {
    entry_distances_avx2(cols, K, sd, x, out);
  } else {
    entry_distances_generic(cols, K, sd, x, out);
  }
}

// The first entry of smallest distance (strict <), as nearest_entry picks it.
uint64_t first_min(const float* d, uint64_t count) {
  // A NaN fails the comparison and is passed over; if nothing is below infinity, entry 0 is
  // returned.
  float best = kInf;
  uint64_t best_j = 0;
  for (uint64_t j = 0; j < count; ++j) {
    if (d[j] < best) {
      best = d[j];
      best_j = j;
    }
  }
  return best_j;
}

// Entry-major rows (count x n) to coordinate-major columns (n x count).
void transpose_rows(const float* rows, uint64_t count, uint64_t n, float* cols) {
  // Two entries (a0, a1) and (b0, b1) turn from a0 a1 b0 b1 into a0 b0 a1 b1, which puts the same
  // coordinate of all entries side by side.
  for (uint64_t j = 0; j < count; ++j) {
    for (uint64_t i = 0; i < n; ++i) cols[i * count + j] = rows[j * n + i];
  }
}

}  // namespace

// Sums strictly in index order from 0. The vector kernels reproduce this order lane by lane, so
// changing it here would break their bitwise agreement.
float squared_distance(const float* a, const float* b, uint64_t n) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Runs k-means on one slice of the vectors: entries are seeded with a preference for distant
// points, then moved to the mean of their assigned slices for a fixed number of rounds. With zero
// rounds the seeds themselves are returned.
std::vector<float> train_subspace(const PqShape& shape, uint64_t s, std::span<const float> data, uint64_t n,
                                  uint64_t max_iterations, RandomSource& rng) {
  const uint64_t sd = shape.subspace_dim, dims = shape.dims(), K = shape.num_centroids;
  // The data must hold n vectors; vectors of no floats fit in any list (dims 0: every
  // slice is empty, every entry too).
  if (K == 0 || n < K || (dims != 0 && data.size() / dims < n) || s >= shape.num_subspaces) {
    panic(fmt::format("codebook training outside its domain: {} entries from {} vectors", K, n));
  }
  std::vector<float> slices(n * sd);
  for (uint64_t l = 0; l < n; ++l) {
    // Gathers the subspace's floats contiguously. With 8 dimensions and 2 floats per subspace,
    // subspace 3 of vector 2 starts at 2 * 8 + 3 * 2 = 22.
    for (uint64_t i = 0; i < sd; ++i) slices[l * sd + i] = data[l * dims + s * sd + i];
  }
  std::vector<float> book(K * sd);
  auto copy_entry = [&](uint64_t entry, uint64_t from) {
    for (uint64_t i = 0; i < sd; ++i) book[entry * sd + i] = slices[from * sd + i];
  };
  copy_entry(0, rng.below(n));
  // Holds each slice's squared distance to its nearest chosen entry. Only the newest entry has to
  // be compared per round, as the minimum already covers the earlier ones; infinity lets the first
  // comparison win.
  std::vector<float> weight(n, kInf);
  for (uint64_t c = 1; c < K; ++c) {
    float total = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      weight[j] = std::fmin(weight[j], squared_distance(slices.data() + j * sd, book.data() + (c - 1) * sd, sd));
      total += weight[j];
    }
    const uint32_t r = rng.next_u32();
    // Dropping 8 bits leaves 24, which a float holds exactly, so the factor lies in [0, 1). For r
    // = 0x80000000 it is 0.5; with weights 1, 3, 6 the target 5 falls to 4, 1, then -5, and slice
    // 2 is chosen.
    float target = total * (static_cast<float>(r >> 8) * 0x1p-24f);
    // Stays 0 if rounding keeps the target above zero to the end. When all slices coincide with
    // chosen entries the total is 0, and the first slice is taken again.
    uint64_t chosen = 0;
    for (uint64_t j = 0; j < n; ++j) {
      target -= weight[j];
      if (target <= 0.0f) {
        chosen = j;
        break;
      }
    }
    copy_entry(c, chosen);
  }
  std::vector<float> sums(K * sd);
  std::vector<uint64_t> counts(K);
  std::vector<float> cols(K * sd), dist(K);
  for (uint64_t it = 0; it < max_iterations; ++it) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    // The assignment reads the entries coordinate-major, K distances at once, each with
    // the bits of squared_distance: the same nearest entries as one entry at a time.
    transpose_rows(book.data(), K, sd, cols.data());
    for (uint64_t l = 0; l < n; ++l) {
      const float* x = slices.data() + l * sd;
      entry_distances(cols.data(), K, sd, x, dist.data());
      const uint64_t j = first_min(dist.data(), K);
      for (uint64_t i = 0; i < sd; ++i) sums[j * sd + i] += x[i];
      ++counts[j];
    }
    for (uint64_t j = 0; j < K; ++j) {
      // An entry that attracted no slice keeps its position; dividing by its count of 0 would fill
      // it with NaN.
      if (counts[j] == 0) continue;
      const float c = static_cast<float>(counts[j]);
      for (uint64_t i = 0; i < sd; ++i) book[j * sd + i] = sums[j * sd + i] / c;
    }
  }
  return book;
}

std::vector<std::vector<float>> train_codebooks(const PqShape& shape, std::span<const float> data, uint64_t n,
                                                uint64_t max_iterations) {
  // Sized before the tasks start, so each one writes its own element and needs no lock. Returning
  // it relies on pool::run waiting for all tasks.
  std::vector<std::vector<float>> books(shape.num_subspaces);
  pool::run(shape.num_subspaces, [&](size_t s) {
    ThreadRandom rng;
    books[s] = train_subspace(shape, s, data, n, max_iterations, rng);
  });
  return books;
}

void check_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks) {
  uint64_t need;
  // An overflowing entry size is reported like a wrong number of codebooks. Books longer than
  // needed pass, and their extra floats are not read.
  if (codebooks.size() != shape.num_subspaces ||
      __builtin_mul_overflow(shape.num_centroids, shape.subspace_dim, &need)) {
    panic(fmt::format("index out of bounds: {} codebooks for {} subspaces", codebooks.size(), shape.num_subspaces));
  }
  for (const auto& book : codebooks) {
    if (book.size() < need) {
      panic(fmt::format("range end index {} out of range for slice of length {}", need, book.size()));
    }
  }
}

namespace {

void check_slices(const PqShape& shape, std::span<const float> v) {
  // Longer vectors pass; only the first dims() floats are used.
  if (v.size() < shape.dims()) {
    panic(fmt::format("range end index {} out of range for slice of length {}", shape.dims(), v.size()));
  }
}

}  // namespace

// Scalar counterpart of encode_t that reads the entry-major books directly. Both pick the first
// smallest distance from identical bits, so they yield the same code.
std::vector<uint8_t> encode(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                            std::span<const float> v) {
  check_codebooks(shape, codebooks);
  check_slices(shape, v);
  const uint64_t sd = shape.subspace_dim;
  std::vector<uint8_t> code(shape.num_subspaces);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    // The entry number fits a byte only while K is at most 256, a limit check_config enforces for
    // the index.
    code[s] = static_cast<uint8_t>(nearest_entry(codebooks[s].data(), shape.num_centroids, sd, v.data() + s * sd));
  }
  return code;
}

std::vector<float> transpose_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks) {
  check_codebooks(shape, codebooks);
  const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
  // Book s fills sd * K floats from s * sd * K on, and within it coordinate i of entry j lies at i
  // * K + j.
  std::vector<float> t(shape.num_subspaces * sd * K);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) transpose_rows(codebooks[s].data(), K, sd, t.data() + s * sd * K);
  return t;
}

void build_distance_table_t(const PqShape& shape, std::span<const float> transposed, std::span<const float> x,
                            std::vector<float>& table) {
  check_slices(shape, x);
  const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
  // The kernel reads through bare pointers, so the copy must have exactly the size this shape
  // implies.
  if (transposed.size() != shape.num_subspaces * sd * K) panic("transposed codebooks of another shape");
  // Row s starts at s * K, the layout the scoring functions index. A table passed in again keeps
  // its capacity, which spares an allocation per probed list.
  table.resize(shape.num_subspaces * K);
  // Coordinate by coordinate across the K entries: each entry's sum still takes its
  // squared differences in index order from 0 (the bits of squared_distance), while the
  // K sums are independent and proceed side by side over contiguous floats.
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    entry_distances(transposed.data() + s * sd * K, K, sd, x.data() + s * sd, table.data() + s * K);
  }
}

// Only the K distances of the current subspace are needed at a time, so one small buffer is reused
// instead of building a full table.
std::vector<uint8_t> encode_t(const PqShape& shape, std::span<const float> transposed, std::span<const float> v) {
  check_slices(shape, v);
  const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
  if (transposed.size() != shape.num_subspaces * sd * K) panic("transposed codebooks of another shape");
  std::vector<uint8_t> code(shape.num_subspaces);
  std::vector<float> dist(K);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    entry_distances(transposed.data() + s * sd * K, K, sd, v.data() + s * sd, dist.data());
    code[s] = static_cast<uint8_t>(first_min(dist.data(), K));
  }
  return code;
}

// Does not panic on books that do not fit the shape: it drops the cached copy and marks it stale,
// which puts the panic off until transposed() is asked for them.
void Codebooks::refresh(const PqShape& shape) {
  uint64_t need;
  bool fits =
      books_.size() == shape.num_subspaces && !__builtin_mul_overflow(shape.num_centroids, shape.subspace_dim, &need);
  // Runs only if the first test passed, because need has no value otherwise.
  for (uint64_t s = 0; fits && s < books_.size(); ++s) fits = books_[s].size() >= need;
  if (!fits) {
    stale_ = true;
    transposed_.clear();
    return;
  }
  // The shape and the stale flag are updated after the copy is complete, so the cache is not
  // marked current before it is.
  transposed_ = transpose_codebooks(shape, books_);
  shape_ = shape;
  stale_ = false;
}

// Returns the cached copy only for the shape it was built for; otherwise each call transposes anew
// into the caller's scratch and leaves the cache as it is. The span is valid as long as whichever
// of the two it points into remains unchanged.
std::span<const float> Codebooks::transposed(const PqShape& shape, std::vector<float>& scratch) const {
  if (!stale_ && shape_.num_subspaces == shape.num_subspaces && shape_.num_centroids == shape.num_centroids &&
      shape_.subspace_dim == shape.subspace_dim) {
    return transposed_;
  }
  scratch = transpose_codebooks(shape, books_);
  return scratch;
}

void build_distance_table(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                          std::span<const float> x, std::vector<float>& table) {
  // The temporary transposed copy lives until the call has returned, long enough for the span made
  // from it.
  build_distance_table_t(shape, transpose_codebooks(shape, codebooks), x, table);
}

float code_distance(const PqShape& shape, std::span<const float> table, std::span<const uint8_t> code) {
  const uint64_t M = shape.num_subspaces, K = shape.num_centroids;
  if (code.size() < M) panic(fmt::format("range end index {} out of range for slice of length {}", M, code.size()));
  auto term = [&](uint64_t s) {
    const uint64_t b = code[s];
    // Without this check a byte of K or more would read the next subspace's row, or run past the
    // table in the last one.
    if (b >= K) panic(fmt::format("code entry {} out of range for {} codebook entries", b, K));
    return table[s * K + b];
  };
  float total = 0.0f;
  uint64_t s = 0;
  // Eight terms are summed apart before joining the total: 20 subspaces give two blocks and 4
  // single terms. The grouping affects rounding, so code_distances8 has to use the same one.
  for (; s + 8 <= M; s += 8) {
    float block = term(s);
    for (uint64_t i = 1; i < 8; ++i) block += term(s + i);
    total += block;
  }
  for (; s < M; ++s) total += term(s);
  return total;
}

// Expects a table of M x K floats and at least M bytes behind each code pointer; neither length is
// checked here.
void code_distances8(const PqShape& shape, std::span<const float> table, const uint8_t* const* codes, size_t n,
                     float* out) {
  const uint64_t M = shape.num_subspaces, K = shape.num_centroids;
  if (n == 0) return;
  if (n > 8) panic("more than eight codes at once");
  // With K = 256 no byte can be out of range, so the full-size case skips the check.
  if (K < 256) {
    for (size_t l = 0; l < n; ++l) {
      for (uint64_t s = 0; s < M; ++s) {
        if (codes[l][s] >= K) panic(fmt::format("code entry {} out of range for {} codebook entries", codes[l][s], K));
      }
    }
  }
  const uint8_t* c[8];
  // Unused lanes repeat code 0, which lets the loops below run over eight lanes with valid
  // pointers. With n = 3, lanes 3 to 7 are copies whose sums are never written out.
  for (size_t l = 0; l < 8; ++l) c[l] = codes[l < n ? l : 0];
  const float* t = table.data();
  // Lane l does code_distance's additions for code l, in the same order; the eight
  // chains are independent, so their latencies overlap.
  float total[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t s = 0;
  for (; s + 8 <= M; s += 8) {
    float block[8];
    const float* row = t + s * K;
    for (size_t l = 0; l < 8; ++l) block[l] = row[c[l][s]];
    for (uint64_t i = 1; i < 8; ++i) {
      row = t + (s + i) * K;
      for (size_t l = 0; l < 8; ++l) block[l] += row[c[l][s + i]];
    }
    for (size_t l = 0; l < 8; ++l) total[l] += block[l];
  }
  for (; s < M; ++s) {
    const float* row = t + s * K;
    for (size_t l = 0; l < 8; ++l) total[l] += row[c[l][s]];
  }
  for (size_t l = 0; l < n; ++l) out[l] = total[l];
}

// Keeps the greatest distance at the root, so the candidate to replace is at hand. The parent of
// position 5 is (5 - 1) / 2 = 2; equal distances do not swap.
void CandidateHeap::sift_up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(heap_[i].distance > heap_[parent].distance)) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

// Needs a non-empty heap. The last entry takes the root's place and sinks towards the greater
// child until neither child exceeds it; with a single entry the heap simply becomes empty.
void CandidateHeap::pop_top() {
  heap_[0] = heap_.back();
  heap_.pop_back();
  size_t i = 0;
  for (;;) {
    const size_t left = 2 * i + 1, right = left + 1;
    size_t taken = i;
    if (left < heap_.size() && heap_[left].distance > heap_[taken].distance) taken = left;
    if (right < heap_.size() && heap_[right].distance > heap_[taken].distance) taken = right;
    if (taken == i) return;
    std::swap(heap_[i], heap_[taken]);
    i = taken;
  }
}

// Fills up to k entries, then admits only candidates strictly nearer than the worst one kept, so a
// tie with it leaves the earlier entry. With k = 0 the heap stays empty and nothing is admitted.
void CandidateHeap::offer(uint64_t id, float distance) {
  if (heap_.size() < k_) {
    heap_.push_back({id, distance});
    sift_up(heap_.size() - 1);
  } else if (!heap_.empty() && distance < heap_[0].distance) {
    pop_top();
    heap_.push_back({id, distance});
    sift_up(heap_.size() - 1);
  }
}

std::vector<CandidateHeap::Entry> CandidateHeap::drain() {
  std::vector<Entry> out;
  out.reserve(heap_.size());
  while (!heap_.empty()) {
    out.push_back(heap_[0]);
    pop_top();
  }
  // Entries leave the heap farthest first, so the reversed copy is in ascending distance. The heap
  // is empty afterwards.
  return {out.rbegin(), out.rend()};
}

}  // namespace zentoq::vector::ivf_pq
