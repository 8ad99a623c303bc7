// The readers of outside vector bytes under the allocation watch: the VEC1 record, the
// IVF image, the IVF-PQ image and the store's JSON text, each fed valid inputs and damaged
// copies of them (bytes flipped, cut short, counts and lengths overwritten with large
// values, digits stretched). Whether a reader accepts or refuses, no single allocation
// may exceed a bound proportional to the input: kPerByte bytes per input byte, plus
// kSlack for the fixed-size parts.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reliability/alloc_guard.h"
#include "reliability/campaign.h"
#include "vector/ivf/index/ivf_image.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/index/manifest_json.h"
#include "vector/ivf/serialize/vec1.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"
#include "vector/store/manifest.h"

namespace zentoq::reliability {
namespace {

using namespace zentoq::vector;

constexpr size_t kPerByte = 16;
constexpr size_t kSlack = 64u << 10;

std::vector<float> points(std::mt19937_64& g, size_t n, size_t d) {
  std::normal_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n * d);
  for (size_t i = 0; i < n; ++i) {
    for (size_t x = 0; x < d; ++x) v[i * d + x] = static_cast<float>(i % 4) + 0.1f * u(g);
  }
  return v;
}

std::vector<uint8_t> vec1_input(std::mt19937_64& g) {
  VectorStoreConfig cfg;
  cfg.dimensions = 4;
  cfg.metric = DistanceMetric::Euclidean;
  cfg.row_group_size = 4;
  cfg.fragment_target_size = 8;
  VectorManifest m(cfg);
  const auto v = points(g, 20, 4);
  for (uint64_t i = 0; i < 20; ++i) (void)m.insert(i + 1, std::span(v).subspan(i * 4, 4));
  m.delete_node(3);
  std::vector<uint8_t> out;
  write_vec1(m, out);
  return out;
}

std::vector<uint8_t> ivf_input(std::mt19937_64& g) {
  IvfState s;
  s.dimensions = 4;
  s.n_clusters = 3;
  s.metric = DistanceMetric::Euclidean;
  const auto v = points(g, 30, 4);
  if (!s.add_training_vectors(v, 30) || !s.train()) return {};
  for (uint64_t i = 0; i < 30; ++i) (void)s.insert(i, std::span(v).subspan(i * 4, 4));
  return serialize_ivf(s);
}

std::vector<uint8_t> ivf_pq_input(std::mt19937_64& g) {
  IvfPqConfig c;
  c.dimensions = 8;
  c.n_clusters = 3;
  c.metric = DistanceMetric::Euclidean;
  c.num_subspaces = 4;
  c.num_centroids = 8;
  c.max_iterations = 2;
  auto s = IvfPqState::create(c);
  const auto v = points(g, 40, 8);
  if (!s || !s->add_training_vectors(v, 40) || !s->train()) return {};
  for (uint64_t i = 0; i < 40; ++i) (void)s->insert(i, std::span(v).subspan(i * 8, 8));
  return serialize_ivf_pq(*s);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An image whose first code is long and whose many later codes are empty, then one more
// long one: codes of another length than the first must not each reserve its length.
std::vector<uint8_t> ivf_pq_odd_codes() {
  std::vector<uint8_t> out;
  put_u32(out, IVF_PQ_MAGIC);
  for (uint32_t v : {8u, 1u, 1u, 4u, 8u, 1u}) put_u32(out, v);
  out.resize(48, 0);
  for (int i = 0; i < 3; ++i) put_u32(out, 0);  // no centroids, lists or codebooks
  const uint32_t n = 2002;
  put_u32(out, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = (i == 0 || i + 1 == n) ? 4096 : 0;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(uint64_t{i} >> (8 * b)));
    put_u32(out, len);
    out.resize(out.size() + len, 1);
  }
  out.push_back(0);
  return out;
}

std::string manifest_input(std::mt19937_64& g) {
  std::string data;
  const auto v = points(g, 6, 2);
  for (size_t i = 0; i < v.size(); ++i) data += fmt::format("{}{}", i ? "," : "", v[i]);
  return fmt::format(
      R"({{"config":{{"dimensions":2,"metric":"Euclidean","row_group_size":4,"fragment_target_size":8,)"
      R"("normalize_on_insert":false}},"fragments":[{{"id":0,"state":"Active","row_groups":[{{"id":0,"count":4,)"
      R"("data":[{}]}}],"total_vectors":6,"deletion_bitmap":[0],"deleted_count":0}}],"active_fragment_id":0,)"
      R"("total_vectors":6,"total_deleted":0,"next_vector_id":6,"node_to_vector":{{"1":0,"2":1,"3":2}},)"
      R"("vector_to_node":{{"0":1,"1":2,"2":3}},"vector_locations":{{"0":{{"fragment_id":0,"local_index":0}},)"
      R"("1":{{"fragment_id":0,"local_index":1}},"2":{{"fragment_id":0,"local_index":2}}}}}})",
      data);
}

// One damaged copy: a few of the damage kinds, at random places.
std::vector<uint8_t> damage(std::vector<uint8_t> b, std::mt19937_64& g, bool text) {
  if (b.empty()) return b;
  const int kinds = 1 + static_cast<int>(g() % 3);
  for (int k = 0; k < kinds && !b.empty(); ++k) {
    const size_t at = g() % b.size();
    switch (g() % 5) {
      case 0:
        b[at] ^= static_cast<uint8_t>(1u << (g() % 8));
        break;
      case 1:
        b.resize(at);
        break;
      case 2: {  // a count or length made large
        static constexpr uint32_t kLarge[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000000u, 0x00100000u, 0x0000FFFFu};
        const uint32_t v = kLarge[g() % 5];
        const size_t aligned = at & ~size_t{3};
        for (size_t i = 0; i < 4 && aligned + i < b.size(); ++i) b[aligned + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      case 3:  // digits stretched (text), or a byte set high
        if (text) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 12, '9');
        } else {
          b[at] = 0xFF;
        }
        break;
      default: {  // a span repeated
        // Copied out first: a range inserted into the vector it comes from is undefined.
        const size_t len = std::min<size_t>(b.size() - at, 1 + g() % 64);
        const std::vector<uint8_t> span(b.begin() + static_cast<std::ptrdiff_t>(at),
                                        b.begin() + static_cast<std::ptrdiff_t>(at + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), span.begin(), span.end());
        break;
      }
    }
  }
  return b;
}

struct Reader {
  const char* name;
  bool text;
  void (*read)(const std::vector<uint8_t>&);
};

const Reader kReaders[] = {
    {"VEC1 record", false, [](const std::vector<uint8_t>& b) { (void)read_vec1(b); }},
    {"IVF image", false, [](const std::vector<uint8_t>& b) { (void)deserialize_ivf(b); }},
    {"IVF-PQ image", false, [](const std::vector<uint8_t>& b) { (void)deserialize_ivf_pq(b); }},
    {"store JSON", true,
     [](const std::vector<uint8_t>& b) {
       (void)manifest_from_json<VectorManifest>(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
     }},
};

}  // namespace

uint64_t run_vector_reader_campaign(const CampaignSize& size, Summary& out) {
  std::mt19937_64 g(size.seed ^ 0x56454331u);
  uint64_t checked = 0;
  for (size_t r = 0; r < std::size(kReaders); ++r) {
    const Reader& reader = kReaders[r];
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 0; i < 3; ++i) {
      switch (r) {
        case 0:
          seeds.push_back(vec1_input(g));
          break;
        case 1:
          seeds.push_back(ivf_input(g));
          break;
        case 2:
          seeds.push_back(ivf_pq_input(g));
          break;
        default: {
          const std::string t = manifest_input(g);
          seeds.emplace_back(t.begin(), t.end());
        }
      }
    }
    if (r == 2) seeds.push_back(ivf_pq_odd_codes());
    for (const auto& seed : seeds) {
      if (seed.empty()) {
        out.fail(fmt::format("[vector readers] no valid {} input was made", reader.name));
        continue;
      }
      for (uint64_t round = 0; round <= size.damage_rounds; ++round) {
        const std::vector<uint8_t> input = round == 0 ? seed : damage(seed, g, reader.text);
        const size_t limit = kPerByte * input.size() + kSlack;
        size_t largest = 0;
        std::string thrown;
        {
          AllocationWatch watch(limit);
          try {
            reader.read(input);
          } catch (const std::exception& e) {
            thrown = e.what();
          }
          largest = watch.largest_over_limit();
        }
        ++checked;
        if (largest) {
          out.fail(fmt::format("[vector readers] {} of {} bytes (round {}) allocated {} bytes at once", reader.name,
                               input.size(), round, largest));
        }
        if (!thrown.empty()) {
          out.fail(fmt::format("[vector readers] {} of {} bytes (round {}) threw: {}", reader.name, input.size(), round,
                               thrown));
        }
      }
    }
  }
  return checked;
}

}  // namespace zentoq::reliability
