// Synthetic clustered vectors shared by the vector benchmarks: a Gaussian mixture in a
// low-dimensional space, projected to `dim` dimensions by a fixed random matrix, plus
// noise. The same seed gives the same vectors on every machine.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zentoq::bench {

struct VectorData {
  size_t dim = 128;
  std::vector<float> rows;  // n x dim
};

inline VectorData clustered_vectors(size_t n, size_t dim = 128, uint32_t seed = 20, size_t latent = 16,
                                    size_t clusters = 256) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> centres(clusters * latent), proj(latent * dim);
  for (float& c : centres) c = 4.0f * gauss(rng);
  for (float& p : proj) p = gauss(rng) / 4.0f;
  VectorData d;
  d.dim = dim;
  d.rows.resize(n * dim);
  std::vector<float> z(latent);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(rng() % clusters) * latent];
    for (size_t j = 0; j < latent; ++j) z[j] = c[j] + gauss(rng);
    float* row = &d.rows[i * dim];
    for (size_t k = 0; k < dim; ++k) {
      float s = 0;
      for (size_t j = 0; j < latent; ++j) s += z[j] * proj[j * dim + k];
      row[k] = s + 0.05f * gauss(rng);
    }
  }
  return d;
}

}  // namespace zentoq::bench
