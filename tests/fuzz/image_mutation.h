// Mutations of valid IVF and IVF-PQ index images, shared by the image readers' fuzz
// targets and the test that runs them in bulk. A stream of bytes (the fuzzer's input, or
// random bytes) is read as a list of edits of a valid image; the edited image is read,
// and an accepted one is searched, written to and searched again. A reader that accepts
// an image must make every one of those calls answer: none may panic.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/panic.h"
#include "vector/ivf/index/ivf_image.h"
#include "vector/ivf_pq/ivf_pq_image.h"

namespace zentoq::fuzz {

// Edits of five or six bytes each: a kind byte, a 32-bit position (taken modulo the
// length) and, by kind, a new byte, a count drawn from values that make counts agree or
// disagree, a bit to flip, or nothing (the image is cut after the position).
inline std::vector<uint8_t> mutate_image(std::span<const uint8_t> image, std::span<const uint8_t> edits) {
  static constexpr uint32_t kCounts[] = {0, 1, 2, 3, 4, 15, 16, 17, 255, 256, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
  std::vector<uint8_t> out(image.begin(), image.end());
  size_t i = 0;
  while (i + 6 <= edits.size() && !out.empty()) {
    const uint8_t kind = edits[i] % 4;
    uint32_t where;
    std::memcpy(&where, edits.data() + i + 1, 4);
    const uint8_t arg = edits[i + 5];
    i += 6;
    const size_t at = where % out.size();
    switch (kind) {
      case 0:
        out[at] = arg;
        break;
      case 1:
        if (out.size() >= 4) {
          const uint32_t v = kCounts[arg % std::size(kCounts)];
          std::memcpy(out.data() + where % (out.size() - 3), &v, 4);
        }
        break;
      case 2:
        out[at] ^= static_cast<uint8_t>(1u << (arg % 8));
        break;
      default:
        out.resize(at + 1);
        break;
    }
  }
  return out;
}

enum class Outcome { Refused, Accepted, Panicked };

// Queries of the index's own length (one of another length is the caller's fault, not
// the image's); indexes of more than 64 dimensions or 4096 clusters are read only, to
// keep the work per input small.
inline std::vector<float> query_for(uint64_t dims, float shift) {
  std::vector<float> q(dims);
  for (uint64_t j = 0; j < dims; ++j) q[j] = 0.25f * static_cast<float>(j % 7) - shift;
  return q;
}

// Searches, writes and searches again on an accepted image; `store` is what the index
// kind's search takes.
template <typename Index, typename Store>
Outcome exercise_accepted(Index& s, const Store& store, vector::Aggregation aggregation) {
  try {
    const std::vector<float> q = query_for(s.dimensions, 0.5f);
    (void)s.search(store, q, 5, std::nullopt);
    (void)s.search(store, q, 5, vector::SearchOptionsRecord{UINT64_MAX, std::nullopt});
    const std::vector<std::vector<float>> qs = {q, query_for(s.dimensions, -1.0f)};
    (void)s.search_multi(store, qs, 3, aggregation, std::nullopt);
    if (s.trained) {
      (void)s.insert(7, q);
      (void)s.search(store, q, 5, std::nullopt);
      (void)s.remove(7, q);
    }
  } catch (const Panic&) {
    return Outcome::Panicked;
  }
  return Outcome::Accepted;
}

// An empty store: the searches score the index's own lists.
struct EmptyStore {
  vector::VectorStoreConfig cfg;
  std::vector<vector::Fragment> fragments;
  std::unordered_map<uint64_t, vector::VectorLocation> locations;
  std::unordered_map<uint64_t, uint64_t> nodes;
  vector::StoreRef ref() const { return vector::StoreRef{cfg, fragments, locations, nodes}; }
};

// An accepted index of each kind, searched and written to.
inline Outcome exercise(vector::IvfState& s) {
  if (s.dimensions > 64 || s.n_clusters > 4096) return Outcome::Accepted;
  EmptyStore empty;
  empty.cfg.dimensions = s.dimensions;
  return exercise_accepted(s, empty.ref(), vector::Aggregation::Mean);
}

inline Outcome exercise(vector::IvfPqState& s) {
  if (s.dimensions > 64 || s.n_clusters > 4096 || s.num_subspaces > 64) return Outcome::Accepted;
  const EmptyStore empty;
  return exercise_accepted(s, vector::StoreLookup(empty.ref()), vector::Aggregation::Sum);
}

// An image read by its kind's reader, then, when accepted, exercised.
template <typename Read>
Outcome exercise_image(std::span<const uint8_t> image, Read&& read) {
  auto s = read(image);
  if (!s) return Outcome::Refused;
  return exercise(*s);
}

inline Outcome exercise_ivf(std::span<const uint8_t> image) { return exercise_image(image, vector::deserialize_ivf); }
inline Outcome exercise_ivf_pq(std::span<const uint8_t> image) {
  return exercise_image(image, vector::deserialize_ivf_pq);
}

// A fuzz target's input as an image: with the top bit of the first byte set, the rest
// edits one of `seeds` (chosen by that byte); otherwise the input is the image.
template <typename Use>
void use_fuzz_input(const uint8_t* data, size_t size, const std::vector<std::vector<uint8_t>>& seeds, Use&& use) {
  if (size > 0 && (data[0] & 0x80) != 0) {
    use(mutate_image(seeds[data[0] % seeds.size()], std::span(data + 1, size - 1)));
    return;
  }
  use(std::span(data, size));
}

// Valid images to start from: a new index and trained ones with filed vectors.
inline std::vector<float> seed_vectors(uint32_t seed, uint64_t n, uint64_t dims) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> data(n * dims);
  for (float& v : data) v = u(g);
  return data;
}

inline std::vector<std::vector<uint8_t>> ivf_seed_images() {
  std::vector<std::vector<uint8_t>> out;
  for (int variant = 0; variant < 3; ++variant) {
    vector::IvfState s;
    s.dimensions = 4;
    s.n_clusters = 3 + static_cast<uint64_t>(variant);
    s.n_probe = 2;
    s.metric = static_cast<vector::DistanceMetric>(variant % 3);
    if (variant > 0) {
      const auto data = seed_vectors(static_cast<uint32_t>(variant), 24, 4);
      (void)s.add_training_vectors(data, 24);
      (void)s.train();
      for (uint64_t id = 0; id < 16; ++id) (void)s.insert(id, std::span(data).subspan(id * 4, 4));
    }
    out.push_back(vector::serialize_ivf(s));
  }
  return out;
}

inline std::vector<std::vector<uint8_t>> ivf_pq_seed_images() {
  std::vector<std::vector<uint8_t>> out;
  for (int variant = 0; variant < 3; ++variant) {
    vector::IvfPqConfig c;
    c.dimensions = 8;
    c.n_clusters = 3;
    c.num_subspaces = variant == 2 ? 8 : 4;
    c.num_centroids = 8;
    c.use_residuals = variant != 2;
    c.metric = static_cast<vector::DistanceMetric>(variant % 3);
    vector::IvfPqState s = *vector::IvfPqState::create(c);
    if (variant > 0) {
      const auto data = seed_vectors(static_cast<uint32_t>(variant), 32, 8);
      (void)s.add_training_vectors(data, 32);
      (void)s.train();
      for (uint64_t id = 0; id < 12; ++id) (void)s.insert(id, std::span(data).subspan(id * 8, 8));
    }
    out.push_back(vector::serialize_ivf_pq(s));
  }
  return out;
}

}  // namespace zentoq::fuzz
