// The run arena: where RunAllocator takes memory from (chunks only inside a bulk scope,
// small arrays only), that arrays outlive their scope, grow, move and die on any thread,
// and that chunks whose arrays are all gone are used again instead of new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/delta/delta_types.h"
#include "core/delta/run_arena.h"

namespace zentoq {
namespace {

using Ints = std::vector<uint64_t, RunAllocator<uint64_t>>;

TEST(RunArenaTest, CarvesOnlySmallArraysInsideAScope) {
  struct Case {
    const char* name;
    bool scoped;
    size_t elements;
    bool carved;
  };
  const Case cases[] = {
      {"outside a scope", false, 10, false},
      {"small, in a scope", true, 10, true},
      {"at the carving limit", true, 8192, true},
      {"above the carving limit", true, 8193, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ints v;
    {
      std::optional<run_arena::BulkScope> scope;
      if (c.scoped) scope.emplace();
      v.reserve(c.elements);
    }
    EXPECT_EQ(run_arena::owns(v.data()), c.carved);
    // Usable after its scope, and growing moves it to the heap.
    for (uint64_t i = 0; i < c.elements + 1; ++i) v.push_back(i);
    EXPECT_FALSE(run_arena::owns(v.data()));
    for (uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
  }
}

// Arrays and shared values made in a scope, freed later on other threads, in any order;
// nested scopes carve as the outer one does.
TEST(RunArenaTest, ArraysDieAnywhereAfterTheirScope) {
  std::vector<Ints> arrays;
  std::vector<SharedValue> values;
  {
    run_arena::BulkScope outer;
    run_arena::BulkScope inner;
    for (uint64_t i = 0; i < 20000; ++i) {
      arrays.emplace_back(1 + i % 40, i);
      values.push_back(std::allocate_shared<const PropertyValue>(RunAllocator<PropertyValue>(),
                                                                 PropertyValue::of_int(static_cast<int64_t>(i))));
    }
  }
  for (uint64_t i = 0; i < arrays.size(); ++i) {
    ASSERT_TRUE(run_arena::owns(arrays[i].data()));
    ASSERT_TRUE(std::all_of(arrays[i].begin(), arrays[i].end(), [&](uint64_t x) { return x == i; }));
    ASSERT_EQ(*values[i], PropertyValue::of_int(static_cast<int64_t>(i)));
  }
  std::vector<Ints> moved = std::move(arrays);
  std::thread a([&] {
    for (size_t i = 0; i < moved.size(); i += 2) moved[i] = Ints();
  });
  std::thread b([&] {
    for (size_t i = values.size(); i-- > 0;) values[i].reset();
  });
  a.join();
  b.join();
  for (size_t i = 1; i < moved.size(); i += 2) ASSERT_EQ(moved[i].front(), i);
  moved.clear();
}

// Rounds of a scope that fills several chunks, each round's arrays freed before the
// next: the chunks are used again, so the addresses stay within a few chunks' span.
TEST(RunArenaTest, FreedChunksAreUsedAgain) {
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<Ints> arrays;
    run_arena::BulkScope scope;
    for (int i = 0; i < 3000; ++i) {
      arrays.emplace_back(512, 7);  // 4 KiB each: 12 MiB a round
      ASSERT_TRUE(run_arena::owns(arrays.back().data()));
      const auto at = reinterpret_cast<uintptr_t>(arrays.back().data());
      lo = std::min(lo, at);
      hi = std::max(hi, at);
    }
  }
  EXPECT_LT(hi - lo, uintptr_t{64} << 20);
}

TEST(RunArenaTest, NoBytesComeFromTheHeap) {
  run_arena::BulkScope scope;
  EXPECT_EQ(run_arena::allocate(0, 8), nullptr);
  // A chunk filled to its last byte, then nothing asked for: still the heap.
  std::vector<Ints> fill;
  for (int i = 0; i < 2000; ++i) fill.emplace_back(1000, 1);
  EXPECT_EQ(run_arena::allocate(0, 1), nullptr);
}

TEST(RunArenaTest, RegionTakesAQuarterOfALimitedAddressSpace) {
  constexpr size_t GiB = size_t{1} << 30;
  const struct {
    size_t limit;
    size_t want;
  } cases[] = {
      {SIZE_MAX, 64 * GiB},              // no limit
      {1024 * GiB, 64 * GiB},            // a limit far above the region
      {70 * GiB, 17 * GiB + (GiB / 2)},  // a quarter, in whole chunks
      {70 * GiB + 3, 17 * GiB + (GiB / 2)},
      {256 << 20, 64 << 20},  // the smallest region worth carving from
      {255 << 20, 0},         // below it: no arena
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_arena::region_bytes_for(c.limit), c.want) << c.limit;
}

}  // namespace
}  // namespace zentoq
