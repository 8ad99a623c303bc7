#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>

#include "platform/big_array.h"
#include "util/parallel.h"

namespace zentoq {
namespace {

// Faulting pages in ahead of the writes must never change what an array holds, nor reach
// past it: a length that is no multiple of a page or slice, and room asked for beyond
// the capacity, are where a slip would show.
TEST(PopulateInParts, KeepsContentAndStaysInsideTheArray) {
  BigVector<uint32_t> v;
  v.reserve((size_t{9} << 20) / 4 + 7);  // a few slices and an odd tail
  v.resize(1000);
  std::iota(v.begin(), v.end(), 1u);

  populate_room(v, v.capacity() * 4);  // clamped to the capacity
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i + 1);

  v.resize(v.capacity());
  for (size_t i = 1000; i < v.size(); ++i) ASSERT_EQ(v[i], 0u);
  std::iota(v.begin(), v.end(), 7u);
  populate_in_parts(v.data() + 1, (v.size() - 2) * 4);  // unaligned at both ends
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i + 7);
}

}  // namespace
}  // namespace zentoq
