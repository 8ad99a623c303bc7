// An adjacency run whose offsets a damaged image (salvage mode does not check the CRC)
// puts far past the edge arrays: the edge iterator must not promise more edges than
// the arrays hold, since readers reserve room for what it promises. (Found by the
// damage campaign: a flipped offset made get_out_edges reserve 32 GiB.)
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/snapshot/reader.h"

namespace zentoq {
namespace {

struct RunCase {
  const char* name;
  uint64_t begin, end;
  uint64_t most;  // edges the iterator may promise and yield
};

class DamagedRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(DamagedRun, PromisesNoMoreEdgesThanTheArraysHold) {
  const RunCase& c = GetParam();
  const std::vector<uint8_t> peers(3 * 4, 1), etypes(3 * 4, 2);  // three edges
  SnapshotEdgeIter it(peers, etypes, c.begin, c.end);
  EXPECT_LE(it.remaining(), c.most);
  uint64_t yielded = 0;
  while (it.next()) ++yielded;
  EXPECT_LE(yielded, c.most);
}

INSTANTIATE_TEST_SUITE_P(Runs, DamagedRun,
                         ::testing::Values(RunCase{"inside", 1, 3, 2},
                                           RunCase{"past_the_arrays", 1, uint64_t{1} << 33, 2},
                                           RunCase{"starts_past", 7, uint64_t{1} << 40, 0},
                                           RunCase{"reversed", 3, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
