#include "vector/ivf_pq/pq.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/panic.h"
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

}  // namespace

float squared_distance(const float* a, const float* b, uint64_t n) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

std::vector<float> train_subspace(const PqShape& shape, uint64_t s, std::span<const float> data, uint64_t n,
                                  uint64_t max_iterations, RandomSource& rng) {
  const uint64_t sd = shape.subspace_dim, dims = shape.dims(), K = shape.num_centroids;
  if (K == 0 || n < K || data.size() / (dims == 0 ? 1 : dims) < n || s >= shape.num_subspaces) {
    panic(fmt::format("codebook training outside its domain: {} entries from {} vectors", K, n));
  }
  std::vector<float> slices(n * sd);
  for (uint64_t l = 0; l < n; ++l) {
    for (uint64_t i = 0; i < sd; ++i) slices[l * sd + i] = data[l * dims + s * sd + i];
  }
  std::vector<float> book(K * sd);
  auto copy_entry = [&](uint64_t entry, uint64_t from) {
    for (uint64_t i = 0; i < sd; ++i) book[entry * sd + i] = slices[from * sd + i];
  };
  copy_entry(0, rng.below(n));
  std::vector<float> weight(n, kInf);
  for (uint64_t c = 1; c < K; ++c) {
    float total = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      weight[j] = std::fmin(weight[j], squared_distance(&slices[j * sd], &book[(c - 1) * sd], sd));
      total += weight[j];
    }
    const uint32_t r = rng.next_u32();
    float target = total * (static_cast<float>(r >> 8) * 0x1p-24f);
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
  for (uint64_t it = 0; it < max_iterations; ++it) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (uint64_t l = 0; l < n; ++l) {
      const float* x = &slices[l * sd];
      const uint64_t j = nearest_entry(book.data(), K, sd, x);
      for (uint64_t i = 0; i < sd; ++i) sums[j * sd + i] += x[i];
      ++counts[j];
    }
    for (uint64_t j = 0; j < K; ++j) {
      if (counts[j] == 0) continue;
      const float c = static_cast<float>(counts[j]);
      for (uint64_t i = 0; i < sd; ++i) book[j * sd + i] = sums[j * sd + i] / c;
    }
  }
  return book;
}

std::vector<std::vector<float>> train_codebooks(const PqShape& shape, std::span<const float> data, uint64_t n,
                                                uint64_t max_iterations) {
  std::vector<std::vector<float>> books(shape.num_subspaces);
  pool::run(shape.num_subspaces, [&](size_t s) {
    ThreadRandom rng;
    books[s] = train_subspace(shape, s, data, n, max_iterations, rng);
  });
  return books;
}

void check_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks) {
  uint64_t need;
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
  if (v.size() < shape.dims()) {
    panic(fmt::format("range end index {} out of range for slice of length {}", shape.dims(), v.size()));
  }
}

}  // namespace

std::vector<uint8_t> encode(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                            std::span<const float> v) {
  check_codebooks(shape, codebooks);
  check_slices(shape, v);
  const uint64_t sd = shape.subspace_dim;
  std::vector<uint8_t> code(shape.num_subspaces);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    code[s] = static_cast<uint8_t>(nearest_entry(codebooks[s].data(), shape.num_centroids, sd, v.data() + s * sd));
  }
  return code;
}

std::vector<float> transpose_codebooks(const PqShape& shape, const std::vector<std::vector<float>>& codebooks) {
  check_codebooks(shape, codebooks);
  const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
  std::vector<float> t(shape.num_subspaces * sd * K);
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    const float* book = codebooks[s].data();
    for (uint64_t j = 0; j < K; ++j) {
      for (uint64_t i = 0; i < sd; ++i) t[(s * sd + i) * K + j] = book[j * sd + i];
    }
  }
  return t;
}

void build_distance_table_t(const PqShape& shape, std::span<const float> transposed, std::span<const float> x,
                            std::vector<float>& table) {
  check_slices(shape, x);
  const uint64_t sd = shape.subspace_dim, K = shape.num_centroids;
  if (transposed.size() != shape.num_subspaces * sd * K) panic("transposed codebooks of another shape");
  table.resize(shape.num_subspaces * K);
  // Coordinate by coordinate across the K entries: each entry's sum still takes its
  // squared differences in index order from 0 (the bits of squared_distance), while the
  // K sums are independent and proceed side by side over contiguous floats.
  for (uint64_t s = 0; s < shape.num_subspaces; ++s) {
    const float* slice = x.data() + s * sd;
    float* row = table.data() + s * K;
    std::fill(row, row + K, 0.0f);
    for (uint64_t i = 0; i < sd; ++i) {
      const float xi = slice[i];
      const float* col = transposed.data() + (s * sd + i) * K;
      for (uint64_t j = 0; j < K; ++j) {
        const float d = xi - col[j];
        row[j] += d * d;
      }
    }
  }
}

void build_distance_table(const PqShape& shape, const std::vector<std::vector<float>>& codebooks,
                          std::span<const float> x, std::vector<float>& table) {
  build_distance_table_t(shape, transpose_codebooks(shape, codebooks), x, table);
}

float code_distance(const PqShape& shape, std::span<const float> table, std::span<const uint8_t> code) {
  const uint64_t M = shape.num_subspaces, K = shape.num_centroids;
  if (code.size() < M) panic(fmt::format("range end index {} out of range for slice of length {}", M, code.size()));
  auto term = [&](uint64_t s) {
    const uint64_t b = code[s];
    if (b >= K) panic(fmt::format("code entry {} out of range for {} codebook entries", b, K));
    return table[s * K + b];
  };
  float total = 0.0f;
  uint64_t s = 0;
  for (; s + 8 <= M; s += 8) {
    float block = term(s);
    for (uint64_t i = 1; i < 8; ++i) block += term(s + i);
    total += block;
  }
  for (; s < M; ++s) total += term(s);
  return total;
}

void CandidateHeap::sift_up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(heap_[i].distance > heap_[parent].distance)) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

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
  return {out.rbegin(), out.rend()};
}

}  // namespace zentoq::vector::ivf_pq
