// The records a checkpoint carries over for transactions still open.
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "core/single_file/checkpoint/open_transactions.h"

namespace zentoq {
namespace {

// Feeds hand-written WAL record sequences and a set of live transaction ids to
// open_transaction_frames, and compares the result with encode_frames of the records that should
// survive. In these cases a transaction's records survive from its last Begin on, provided its id
// is live and no Commit or Rollback ends it. Survivors keep their WAL order. A nonzero tag leads
// the payload, so records of one type and transaction stay distinguishable.
WalRecord rec(WalRecordType type, uint64_t tx, uint8_t tag = 0) {
  WalRecord r;
  r.type = type;
  r.tx_id = tx;
  if (tag != 0) r.payload = {tag, 0, 0, 0, 0, 0, 0, 0};
  return r;
}

using T = WalRecordType;

struct CarryCase {
  const char* name;
  std::vector<WalRecord> records;
  // Being listed here is not enough: the first case lists 1 and 2, yet their Commit and Rollback
  // drop them. Transaction 5 has neither record and is dropped because it is absent.
  std::unordered_set<uint64_t> live;
  std::vector<WalRecord> expected;
};

const CarryCase kCarryCases[] = {
    {"committed_and_rolled_back_are_dropped",
     {rec(T::Begin, 1), rec(T::DeleteNode, 1, 1), rec(T::Commit, 1), rec(T::Begin, 2), rec(T::DeleteNode, 2, 2),
      rec(T::Rollback, 2)},
     {1, 2},
     {}},
    {"open_transaction_kept_in_wal_order_across_interleaving",
     {rec(T::Begin, 1), rec(T::Begin, 2), rec(T::DeleteNode, 1, 1), rec(T::DeleteNode, 2, 2), rec(T::Commit, 2),
      rec(T::DeleteNode, 1, 3)},
     {1},
     {rec(T::Begin, 1), rec(T::DeleteNode, 1, 1), rec(T::DeleteNode, 1, 3)}},
    {"records_before_the_last_begin_are_dropped",
     {rec(T::Begin, 4), rec(T::DeleteNode, 4, 1), rec(T::Begin, 4), rec(T::DeleteNode, 4, 2)},
     {4},
     {rec(T::Begin, 4), rec(T::DeleteNode, 4, 2)}},
    {"abandoned_transaction_not_in_the_map_is_dropped",
     {rec(T::Begin, 5), rec(T::DeleteNode, 5, 1), rec(T::Begin, 6)},
     {6},
     {rec(T::Begin, 6)}},
    {"records_without_begin_are_dropped", {rec(T::DeleteNode, 7, 1), rec(T::Commit, 7)}, {7}, {}},
};

class OpenTransactionFrames : public ::testing::TestWithParam<CarryCase> {};

TEST_P(OpenTransactionFrames, KeepsExactlyWhatReplayWouldNeed) {
  const CarryCase& c = GetParam();
  std::vector<WalFrame> frames;
  for (const WalRecord& r : c.records) frames.push_back(WalFrame{r.type, r.flags, r.tx_id, r.payload});
  // Comparing encoded bytes checks order and payloads too, not just which records were kept.
  EXPECT_EQ(checkpoint::open_transaction_frames(frames, c.live), checkpoint::encode_frames(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenTransactionFrames, ::testing::ValuesIn(kCarryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
