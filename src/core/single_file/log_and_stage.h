// The write step of every engine writer (nodes.cpp, edges.cpp, properties.cpp, labels.cpp,
// node_vectors.cpp): one record of the calling thread's write transaction, logged, then
// staged. Included only by the engine files that write.
//
// log_and_stage(tx, type, payload, stage, keys, invalidate) runs, in this order:
//
//   1. The payload is encoded: payload(out) into the thread's scratch buffer for a single
//      change; for a batch, whose exact size is computed first (InPlace), straight into
//      the transaction's record buffer, a payload the frame's u32 length field cannot
//      describe being refused (WalBufferFull) before anything is written.
//   2. The record is logged: into the active WAL region at once, or kept in the record
//      buffer only for a bulk transaction (log_tx_record, append_tx_frames). On error the
//      step ends here: nothing is staged, no key recorded, no cache touched.
//   3. stage(staged) puts the change into the transaction (its pending delta, its staged
//      edges: StagedTx, tx_state.h) holding tx.mu; a batch's record and change go in
//      under one hold of it.
//   4. Outside a bulk load (which records no keys, and whose commit clears every cache):
//      with MVCC, keys(write_key) hands each write key to write_key(key), all under one
//      hold of the transaction manager's lock; then invalidate(cache) drops what the
//      caches hold for the change, under one hold of the cache lock, when a manager is
//      present and enabled.
//
// kNoKeys and kNoInvalidation skip step 4's parts (and their locks) for a change that
// has none.
//
// A change logged as several records (an edge deletion with the deletions of its
// properties) passes write_step::Records in place of the type and payload: their frames
// go into the WAL in one append, so a region without room for all of them takes none,
// and the change is staged only once they are in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/single_file/engine_cache.h"
#include "core/single_file/single_file_db.h"
#include "util/binary.h"

namespace zentoq {

namespace write_step {

// The payload buffer of the single-change writers: one per thread, reused, so a warm
// writer allocates nothing for its WAL payload. A buffer that grew for one huge value is
// released when the writer is done with it. Writers never nest, so one buffer serves all.
class PayloadScratch {
 public:
  PayloadScratch() : buf_(storage()) { buf_.clear(); }
  ~PayloadScratch() {
    if (buf_.capacity() > kMaxKept) std::vector<uint8_t>().swap(buf_);
  }
  PayloadScratch(const PayloadScratch&) = delete;
  PayloadScratch& operator=(const PayloadScratch&) = delete;

  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  static constexpr size_t kMaxKept = 64 * 1024;
  static std::vector<uint8_t>& storage() {
    thread_local std::vector<uint8_t> buf;
    return buf;
  }
  std::vector<uint8_t>& buf_;
};

// The payload of one record encoder of core/wal/record.h (a direct call) with its
// arguments (held by reference: the payload is encoded before the writer returns).
template <auto Encode, typename... Args>
auto encoded(const Args&... args) {
  return [&args...](std::vector<uint8_t>& out) { Encode(out, args...); };
}

// A batch payload of exactly `len` bytes, which put(out) appends.
template <typename Put>
struct InPlace {
  uint64_t len;
  Put put;
};
template <typename Put>
InPlace(uint64_t, Put) -> InPlace<Put>;

template <typename T>
inline constexpr bool kIsInPlace = false;
template <typename Put>
inline constexpr bool kIsInPlace<InPlace<Put>> = true;

// Several records of one change, which put(tx_id, out) appends to `out` as whole frames.
template <typename Put>
struct Records {
  Put put;
};
template <typename Put>
Records(Put) -> Records<Put>;

// A change without write keys, or without cache entries to drop.
struct None {};
inline constexpr None kNoKeys{};
inline constexpr None kNoInvalidation{};

// The item count that heads a batch payload.
inline void put_count(std::vector<uint8_t>& out, size_t n) { binary::put_u32(out, static_cast<uint32_t>(n)); }

// The write keys of an edge added or deleted, in this order.
inline auto edge_keys(uint64_t src, uint32_t etype, uint64_t dst) {
  return [=](auto&& write_key) {
    write_key(mvcc::ConflictKey::edge(src, etype, dst));
    write_key(mvcc::ConflictKey::neighbors_out(src, std::nullopt));
    write_key(mvcc::ConflictKey::neighbors_in(dst, std::nullopt));
    write_key(mvcc::ConflictKey::neighbors_out(src, etype));
    write_key(mvcc::ConflictKey::neighbors_in(dst, etype));
  };
}

// The cache entries of one node, or of one edge.
inline auto invalidate_node(uint64_t node) {
  return [=](CacheManager& cache) { cache.invalidate_node(node); };
}
inline auto invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  return [=](CacheManager& cache) { cache.invalidate_edge(src, etype, dst); };
}

}  // namespace write_step

template <typename Payload, typename Stage, typename Keys, typename Invalidate>
Status SingleFileDb::log_and_stage(TxState& tx, WalRecordType type, Payload&& payload, Stage&& stage, Keys&& keys,
                                   Invalidate&& invalidate) {
  if constexpr (write_step::kIsInPlace<std::remove_cvref_t<Payload>>) {
    if (payload.len > WalRecord::kMaxPayload) return fail(oversized_record(payload.len));
    MutexLock tl(tx.mu);
    const size_t mark = tx.record_buffer.size();
    WalRecord::open_frame(type, tx.tx_id, payload.len, tx.record_buffer);
    payload.put(tx.record_buffer);
    WalRecord::close_frame(tx.record_buffer, mark);
    ZQ_TRY(append_tx_frames(tx, mark));
    StagedTx staged = tx.staged();
    std::forward<Stage>(stage)(staged);
  } else {
    write_step::PayloadScratch scratch;
    std::forward<Payload>(payload)(scratch.bytes());
    ZQ_TRY(log_tx_record(tx, type, scratch.bytes()));
    MutexLock tl(tx.mu);
    StagedTx staged = tx.staged();
    std::forward<Stage>(stage)(staged);
  }
  return record_keys_and_invalidate(tx, std::forward<Keys>(keys), std::forward<Invalidate>(invalidate));
}

template <typename Put, typename Stage, typename Keys, typename Invalidate>
Status SingleFileDb::log_and_stage(TxState& tx, write_step::Records<Put> records, Stage&& stage, Keys&& keys,
                                   Invalidate&& invalidate) {
  {
    MutexLock tl(tx.mu);
    // The change comes after the staged edge batches, as log_tx_record's does.
    tx.fold_staged_edges();
    const size_t mark = tx.record_buffer.size();
    records.put(tx.tx_id, tx.record_buffer);
    ZQ_TRY(append_tx_frames(tx, mark));
    StagedTx staged = tx.staged();
    std::forward<Stage>(stage)(staged);
  }
  return record_keys_and_invalidate(tx, std::forward<Keys>(keys), std::forward<Invalidate>(invalidate));
}

template <typename Keys, typename Invalidate>
Status SingleFileDb::record_keys_and_invalidate(TxState& tx, Keys&& keys, Invalidate&& invalidate) {
  if (tx.bulk) return {};
  if constexpr (!std::is_same_v<std::remove_cvref_t<Keys>, write_step::None>) {
    if (mvcc_) {
      auto tm = mvcc_->tx_manager().lock();
      std::forward<Keys>(keys)([&](mvcc::ConflictKey key) { tm->record_write(tx.tx_id, std::move(key)); });
    }
  }
  if constexpr (!std::is_same_v<std::remove_cvref_t<Invalidate>, write_step::None>) {
    cache_->if_enabled(std::forward<Invalidate>(invalidate));
  }
  return {};
}

}  // namespace zentoq
