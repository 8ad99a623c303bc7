// Valid IVF and IVF-PQ images with a few bytes, counts or the length changed, read by
// the image readers in bulk (the fuzz targets' mutation loop, on random edits): every
// image is refused with an image error or accepted, and an accepted index answers every
// search and write without a panic. A trained index of no clusters is refused.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../fuzz/image_mutation.h"

using namespace zentoq;

namespace {

struct Kind {
  const char* name;
  std::vector<std::vector<uint8_t>> (*seeds)();
  fuzz::Outcome (*exercise)(std::span<const uint8_t>);
};

class ImageMutations : public ::testing::TestWithParam<Kind> {};

TEST_P(ImageMutations, AcceptedImagesNeverPanic) {
  const Kind& kind = GetParam();
  const auto seeds = kind.seeds();
  std::mt19937 rng(14000);
  size_t accepted = 0, refused = 0;
  constexpr int kRounds = 14000;
  for (int round = 0; round < kRounds; ++round) {
    const auto& seed = seeds[static_cast<size_t>(round) % seeds.size()];
    std::vector<uint8_t> edits(6 * (1 + rng() % 3));
    for (uint8_t& b : edits) b = static_cast<uint8_t>(rng());
    const auto image = fuzz::mutate_image(seed, edits);
    switch (kind.exercise(image)) {
      case fuzz::Outcome::Accepted:
        ++accepted;
        break;
      case fuzz::Outcome::Refused:
        ++refused;
        break;
      case fuzz::Outcome::Panicked:
        FAIL() << kind.name << ": round " << round << " panicked";
    }
  }
  // Both outcomes are met often: the edits reach the counts as well as the payloads.
  EXPECT_GT(accepted, kRounds / 10u) << kind.name;
  EXPECT_GT(refused, kRounds / 10u) << kind.name;
}

INSTANTIATE_TEST_SUITE_P(Readers, ImageMutations,
                         ::testing::Values(Kind{"ivf", fuzz::ivf_seed_images, fuzz::exercise_ivf},
                                           Kind{"ivf_pq", fuzz::ivf_pq_seed_images, fuzz::exercise_ivf_pq}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unedited seeds are accepted, and each passes the whole exercise.
TEST(ImageMutations, SeedsAreAccepted) {
  for (const auto& img : fuzz::ivf_seed_images()) EXPECT_EQ(fuzz::exercise_ivf(img), fuzz::Outcome::Accepted);
  for (const auto& img : fuzz::ivf_pq_seed_images()) EXPECT_EQ(fuzz::exercise_ivf_pq(img), fuzz::Outcome::Accepted);
}

// A trained index whose image names no clusters: training makes none without one, and
// an insert files its vector under the nearest cluster. The IVF-PQ fuzz target found
// edits of a seed that the reader took, whose insert then panicked; the IVF reader took
// such an index too, whose insert filed under a cluster its own image then refused.
TEST(ImageMutations, ATrainedIndexOfNoClustersIsRefused) {
  const auto pq_seeds = fuzz::ivf_pq_seed_images();
  const uint8_t edits[] = {0x79, 0x42, 0x3b, 0x3f, 0x42, 0xc5, 0x32, 0xbf, 0x02, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00};
  const auto found = fuzz::mutate_image(pq_seeds[0xc9 % pq_seeds.size()], edits);
  auto pq = vector::deserialize_ivf_pq(found);
  ASSERT_FALSE(pq.has_value());
  EXPECT_NE(pq.error().to_string().find("of a trained index of 0 clusters"), std::string::npos)
      << pq.error().to_string();

  size_t trained = 0;
  for (const auto& img : fuzz::ivf_seed_images()) {
    auto s = vector::deserialize_ivf(img);
    ASSERT_TRUE(s.has_value());
    if (!s->trained) continue;
    ++trained;
    s->n_clusters = 0;
    s->centroids.clear();
    s->inverted_lists.clear();
    auto back = vector::deserialize_ivf(vector::serialize_ivf(*s));
    ASSERT_FALSE(back.has_value());
    EXPECT_NE(back.error().to_string().find("of a trained index of 0 clusters"), std::string::npos)
        << back.error().to_string();
  }
  EXPECT_GT(trained, 0u);
}

}  // namespace
