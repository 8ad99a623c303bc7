#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/growth.h"

namespace zentoq {
namespace {

// The room a buffer has after one more call for `extra` elements.
struct GrowthCase {
  const char* name;
  size_t capacity;  // before the call, with `size` elements held
  size_t size;
  size_t extra;
  size_t limit;
  size_t doubled;  // reserve_more's room afterwards
  size_t bounded;  // reserve_more_bounded's room afterwards
};

const GrowthCase kGrowth[] = {
    {"first_call_takes_what_it_needs", 0, 0, 100, 10'000, 100, 100},
    {"room_left_changes_nothing", 800, 100, 50, 10'000, 800, 800},
    {"grows_eightfold", 100, 100, 1, 10'000, 200, 800},
    {"stops_at_the_limit", 800, 800, 1, 1'000, 1'600, 1'000},
    {"never_below_the_need", 1'000, 1'000, 500, 1'000, 2'000, 2'000},
    // Past the limit, each call copying everything held would make a long run quadratic.
    {"past_the_limit_doubles", 3'000, 3'000, 1, 1'000, 6'000, 6'000},
    {"first_call_past_the_limit_doubles", 800, 800, 500, 1'000, 1'600, 1'600},
    {"a_big_call_takes_its_size", 100, 100, 5'000, 100'000, 5'100, 5'100},
};

class Growth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, RoomAfterOneCall) {
  const GrowthCase& c = GetParam();
  auto prepared = [&] {
    std::vector<uint64_t> v;
    v.reserve(c.capacity);
    v.resize(c.size);
    return v;
  };
  std::vector<uint64_t> doubled = prepared();
  reserve_more(doubled, c.extra);
  EXPECT_EQ(doubled.capacity(), c.doubled);
  std::vector<uint64_t> bounded = prepared();
  reserve_more_bounded(bounded, c.extra, c.limit);
  EXPECT_EQ(bounded.capacity(), c.bounded);
  EXPECT_EQ(bounded.size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, Growth, ::testing::ValuesIn(kGrowth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
