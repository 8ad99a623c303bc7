// The path search's heap: the order in which entries leave decides which of several
// equally short paths is found, so it is pinned here against a few push sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/traversal/min_heap.h"

namespace zentoq::traversal {
namespace {

struct HeapCase {
  const char* name;
  std::vector<HeapEntry> pushes;
  std::vector<uint64_t> order;  // nodes in the order pop() hands them out
};

class HeapOrder : public ::testing::TestWithParam<HeapCase> {};

TEST_P(HeapOrder, PopsInTheFixedTieOrder) {
  MinHeap heap;
  for (const HeapEntry& e : GetParam().pushes) heap.push(e);
  std::vector<uint64_t> got;
  while (auto e = heap.pop()) got.push_back(e->node);
  EXPECT_EQ(got, GetParam().order);
  EXPECT_TRUE(heap.empty());
  EXPECT_FALSE(heap.pop().has_value());
}

// a=1, b=2, c=3, d=4, e=5.
const HeapCase kCases[] = {
    {"four_equal", {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}}, {1, 3, 2, 4}},
    {"one", {{7, 0.0}}, {7}},
    {"two_equal", {{1, 2.0}, {2, 2.0}}, {1, 2}},
    {"three_equal", {{1, 1.0}, {2, 1.0}, {3, 1.0}}, {1, 2, 3}},
    {"five_equal", {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {5, 1.0}}, {1, 3, 5, 2, 4}},
    {"ascending", {{1, 1.0}, {2, 2.0}, {3, 3.0}}, {1, 2, 3}},
    {"descending", {{1, 3.0}, {2, 2.0}, {3, 1.0}}, {3, 2, 1}},
    {"cheaper_later", {{1, 2.0}, {2, 2.0}, {3, 1.0}, {4, 2.0}}, {3, 1, 2, 4}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeapOrder, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::traversal
