// The IVF-PQ image: layout of a new index, the round trip of a trained one, every cut of
// a valid image refused with the context of the read that failed, and the header checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vector/ivf_pq/ivf_pq_image.h"

using namespace zentoq;
using namespace zentoq::vector;

namespace {

// Yields "accepted" for an image that parses, so an unexpected success fails the string comparison
// instead of reading the error of a result that has none.
std::string error_of(const std::vector<uint8_t>& image) {
  auto s = deserialize_ivf_pq(image);
  return s ? std::string("accepted") : s.error().to_string();
}

// Fields other than these two keep their config defaults. The result of create is dereferenced
// unchecked, so dims must be divisible by m.
IvfPqState new_index(int32_t dims, int32_t m) {
  IvfPqConfig c;
  c.dimensions = dims;
  c.num_subspaces = m;
  return *IvfPqState::create(c);
}

// Overwrites four bytes in place without a bounds check: at + 4 must not exceed the image size.
void put32(std::vector<uint8_t>& img, size_t at, uint32_t v) { std::memcpy(img.data() + at, &v, 4); }

TEST(IvfPqImage, NewIndexLayout) {
  const auto img = serialize_ivf_pq(new_index(8, 4));
  // 48 header bytes, three counts of 4 (centroids, lists, codebooks), four codebooks of 4 + 512 *
  // 4 = 2052 bytes, the code count of 4 and one flag byte: 48 + 12 + 8208 + 4 + 1 = 8273.
  ASSERT_EQ(img.size(), 8273u);
  const uint32_t header[] = {0x49565051, 8, 100, 10, 4, 256, 20};
  for (size_t i = 0; i < 7; ++i) {
    uint32_t v;
    std::memcpy(&v, img.data() + 4 * i, 4);
    EXPECT_EQ(v, header[i]) << i;
  }
  EXPECT_EQ(img[28], 0);
  EXPECT_EQ(img[29], 0);
  EXPECT_EQ(img[30], 1);
  for (size_t i = 31; i < 48; ++i) EXPECT_EQ(img[i], 0);
  auto back = deserialize_ivf_pq(img);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subspace_dim, 2u);
  // Each of the 4 codebooks holds 256 entries of 8 / 4 = 2 floats, hence 512 zeros.
  EXPECT_EQ(back->codebooks, std::vector<std::vector<float>>(4, std::vector<float>(512, 0.0f)));
  EXPECT_FALSE(back->training.vectors);
  EXPECT_EQ(serialize_ivf_pq(*back), img);
}

// The data is fixed by the seed, but codebook training draws from entropy, so two calls give
// different indexes; compare only against the state or image of the same call. The checks are
// EXPECT because gtest's ASSERT macros need a void function. The ids are 0, 3, ..., 57.
IvfPqState trained_index() {
  IvfPqConfig c;
  c.dimensions = 8;
  c.n_clusters = 3;
  c.num_subspaces = 4;
  c.num_centroids = 8;
  c.metric = DistanceMetric::Euclidean;
  auto s = *IvfPqState::create(c);
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> data(64 * 8);
  for (auto& v : data) v = u(g);
  EXPECT_TRUE(s.add_training_vectors(data, 64));
  EXPECT_TRUE(s.train());
  for (uint64_t id = 0; id < 20; ++id) EXPECT_TRUE(s.insert(id * 3, std::span(data).subspan(id * 8, 8)));
  return s;
}

TEST(IvfPqImage, TrainedRoundTripGivesTheSameHits) {
  const IvfPqState s = trained_index();
  const auto img = serialize_ivf_pq(s);
  auto back = deserialize_ivf_pq(img);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->centroid_distances, s.centroid_distances);
  EXPECT_EQ(back->pq_codes, s.pq_codes);
  EXPECT_EQ(back->inverted_lists, s.inverted_lists);
  VectorStoreConfig cfg;
  std::vector<Fragment> fr;
  std::unordered_map<uint64_t, VectorLocation> loc;
  // Only vector 3 is mapped to a node; its hit, if among the ten, must carry the same node id on
  // both sides.
  std::unordered_map<uint64_t, uint64_t> nodes{{3, 33}};
  StoreLookup lookup(StoreRef{cfg, fr, loc, nodes});
  const std::vector<float> q = {0.1f, 0.2f, -0.3f, 0.4f, 0.5f, -0.6f, 0.7f, 0.8f};
  // Both searches run on the same query and lookup, so a difference can only come from the state.
  // Distances are compared exactly, since the floats must come back bit for bit.
  const auto a = s.search(lookup, q, 10, std::nullopt), b = back->search(lookup, q, 10, std::nullopt);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].vector_id, b[i].vector_id);
    EXPECT_EQ(a[i].distance, b[i].distance);
    EXPECT_EQ(a[i].node_id, b[i].node_id);
  }
}

TEST(IvfPqImage, EveryCutIsRefused) {
  const auto img = serialize_ivf_pq(trained_index());
  // Tries each length from 0 to one byte short of the whole, so each read in the parser meets a
  // cut at some point.
  for (size_t n = 0; n < img.size(); ++n) {
    auto s = deserialize_ivf_pq(std::span(img.data(), n));
    ASSERT_FALSE(s) << n;
    // A cut must be reported as missing bytes, not as a bad value parsed from a partial field.
    EXPECT_EQ(s.error().kind, SerializeError::Kind::BufferUnderflow) << n;
    EXPECT_LE(s.error().b, n) << n;  // the offset lies inside the data
  }
  // Bytes after the final flag are ignored, so a longer buffer still parses.
  std::vector<uint8_t> longer = img;
  longer.push_back(9);
  EXPECT_TRUE(deserialize_ivf_pq(longer));
  // With exactly the 48 header bytes present the header passes, and the next read, the centroid
  // count, is the one that fails.
  EXPECT_EQ(error_of({img.begin(), img.begin() + 48}),
            "Buffer underflow in IVF-PQ centroid count: need 4 bytes at offset 48, but only 0 available");
}

TEST(IvfPqImage, HeaderChecks) {
  const auto base = serialize_ivf_pq(new_index(8, 4));
  struct Case {
    // The offset to patch. The flag below picks a one-byte patch, needed for the metric at 28,
    // whose neighbours at 29 and 30 are separate fields.
    size_t at;
    uint32_t value;
    bool byte;
    std::string text;
  };
  // A refusal by the index construction comes back as an underflow error whose context is the
  // construction message; its sizes and offset are all 0.
  const std::string wrap = "Buffer underflow in IVF-PQ index construction: ";
  const std::string tail = ": need 0 bytes at offset 0, but only 0 available";
  const Case cases[] = {
      {0, 0x49564631, false, "Invalid magic: expected 0x49565051, got 0x49564631"},
      {28, 3, true, "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"},
      {4, 10, false, wrap + "Dimensions (10) must be divisible by num_subspaces (4)" + tail},
      {16, 0, false, wrap + "Dimensions (8) must be divisible by num_subspaces (0)" + tail},
      {20, 300, false, wrap + "num_centroids (300) must be between 1 and 256" + tail},
      {20, 0, false, wrap + "num_centroids (0) must be between 1 and 256" + tail},
      {24, 0xFFFFFFFF, false, wrap + "max_iterations (-1) must not be negative" + tail},
  };
  for (const auto& c : cases) {
    // Each case patches a fresh copy, so exactly one field is wrong and the expected message
    // cannot come from an earlier case.
    auto img = base;
    if (c.byte)
      img[c.at] = static_cast<uint8_t>(c.value);
    else
      put32(img, c.at, c.value);
    EXPECT_EQ(error_of(img), c.text);
  }
  // The header is checked as one 48-byte block, so the error names offset 0 rather than the field
  // that was cut.
  EXPECT_EQ(error_of({base.begin(), base.begin() + 47}),
            "Buffer underflow in IVF-PQ header: need 48 bytes at offset 0, but only 47 available");
  // The trained byte (29) and the closing distances flag hold 2 here. Such a value reads as false
  // instead of being refused, and writing the state again gives 0.
  auto two = base;
  two[29] = 2;
  two.back() = 2;
  auto s = deserialize_ivf_pq(two);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->trained);
  EXPECT_FALSE(s->centroid_distances);
  EXPECT_EQ(serialize_ivf_pq(*s).back(), 0);
}

TEST(IvfPqImage, LaterDuplicatesWinAndCountsAreBoundedByTheBytes) {
  // Header, C=0, two lists for cluster 5, the four codebooks, two codes for id 9, flag 0.
  std::vector<uint8_t> img = serialize_ivf_pq(new_index(8, 4));
  // Keeps only the header, which fixes the shape (8 dimensions, 4 subspaces, 256 entries) that the
  // body built below has to match.
  img.resize(48);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) img.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) img.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(0);
  u32(2);
  // A list is a cluster id, a length and then 64-bit vector ids.
  u32(5), u32(1), u64(1);
  u32(5), u32(2), u64(2), u64(3);
  u32(4);
  for (int b = 0; b < 4; ++b) {
    u32(512);
    img.resize(img.size() + 4 * 512, 0);
  }
  u32(2);
  // A code is a vector id, a length and that many bytes, one per subspace.
  u64(9), u32(4), img.insert(img.end(), {4, 4, 4, 4});
  u64(9), u32(4), img.insert(img.end(), {6, 7, 6, 7});
  img.push_back(0);
  auto s = deserialize_ivf_pq(img);
  ASSERT_TRUE(s);
  // The second list replaces the first: vector 1 is gone, not merged in.
  EXPECT_EQ(s->inverted_lists.at(5), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(s->pq_codes.at(9), (std::vector<uint8_t>{6, 7, 6, 7}));
  EXPECT_EQ(s->codebooks.size(), 4u);
  // A list count of 2^32 - 1 with no bytes behind it is refused, not reserved.
  std::vector<uint8_t> huge(img.begin(), img.begin() + 52);  // header, C = 0
  // The count occupies offsets 52 to 55, so the first list header, an id and a length of 4 bytes
  // each, is sought at 56.
  huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(error_of(huge),
            "Buffer underflow in IVF-PQ inverted list 0 header: need 8 bytes at offset 56, but only 0 available");
}

}  // namespace
