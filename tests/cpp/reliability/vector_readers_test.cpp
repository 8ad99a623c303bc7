// The vector readers on valid and damaged inputs: no single allocation beyond a bound
// proportional to the input, accepted or refused (tests/reliability/vector_reader_campaign.cpp).
#include <gtest/gtest.h>

#include "reliability/campaign.h"

namespace zentoq::reliability {
namespace {

TEST(VectorReaders, AllocateInProportionToTheirInput) {
  CampaignSize size;
  size.seed = 20261212;
  size.damage_rounds = 150;
  Summary s;
  const uint64_t n = run_vector_reader_campaign(size, s);
  EXPECT_TRUE(s.failures.empty()) << s.text();
  EXPECT_GT(n, 4u * 150u);
}

}  // namespace
}  // namespace zentoq::reliability
