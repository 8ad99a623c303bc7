// VersionArena: the versions of one chain set as parallel arrays indexed by a 32-bit
// slot, with a free-slot list, and the chain algorithms that walk it.
//
// A chain is a singly linked list of slots from a head (newest) through `prev` links to
// the oldest version; kNoSlot ends it. Chains are kept ordered by commit timestamp,
// newest first, even when commits publish out of timestamp order. A slot equal to
// kNoSlot or beyond the arrays is no version.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/panic.h"

namespace zentoq::mvcc {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Who is reading: a transaction (its id and start timestamp), or a read outside any
// transaction (reader id 0 and the largest timestamp: the newest version).
struct ReadView {
  uint64_t reader_id = 0;
  uint64_t start_ts = 0;

  // A version is visible when the reader wrote it, when it committed before the reader
  // began, or when it is a base version (transaction id and timestamp 0).
  bool sees(uint64_t tx_id, uint64_t commit_ts) const {
    return tx_id == reader_id || (commit_ts != 0 && commit_ts < start_ts) || (commit_ts == 0 && tx_id == 0);
  }
};

template <typename P>
struct Version {
  P payload{};
  uint64_t tx_id = 0;
  uint64_t commit_ts = 0;
  bool operator==(const Version&) const = default;
};

// What one collector pass asks of every chain.
struct PruneRule {
  uint64_t horizon = 0;
  // The start timestamps readers can hold, ascending (TxManager::reader_starts).
  std::span<const uint64_t> readers;
  bool depth_cut = false;
  // With depth_cut: the newest `depth_keep` versions are kept whatever their age.
  uint64_t depth_keep = 1;
};

struct PruneCounts {
  uint64_t by_horizon = 0;
  uint64_t by_depth = 0;
};

template <typename P>
class VersionArena {
 public:
  bool valid(uint32_t slot) const { return slot < tx_.size(); }
  const P& payload(uint32_t slot) const { return payload_[slot]; }
  uint64_t tx(uint32_t slot) const { return tx_[slot]; }
  uint64_t ts(uint32_t slot) const { return ts_[slot]; }
  uint32_t prev(uint32_t slot) const { return prev_[slot]; }
  size_t live() const { return tx_.size() - free_.size(); }

  // Room in the free-slot list for every slot, so that pruning never allocates: a pass
  // that ran out of memory half way would leave a chain holding a slot it had already
  // cleared (or freed), which readers would take for a version. Called by the pass
  // before it changes anything.
  void reserve_free() { free_.reserve(tx_.size()); }

  // Inserts a version into the chain at `head`, keeping it ordered by commit timestamp
  // (a version with the same timestamp as the head goes in front of it).
  void insert(uint32_t& head, P payload, uint64_t tx, uint64_t ts) {
    if (!valid(head) || ts_[head] <= ts) {
      head = alloc(std::move(payload), tx, ts, head);
      return;
    }
    uint32_t at = head;
    while (valid(prev_[at]) && ts_[prev_[at]] > ts) at = prev_[at];
    const uint32_t slot = alloc(std::move(payload), tx, ts, prev_[at]);
    prev_[at] = slot;
  }

  // The newest version the reader sees, or kNoSlot.
  uint32_t first_visible(uint32_t head, const ReadView& view) const {
    for (uint32_t s = head; valid(s); s = prev_[s]) {
      if (view.sees(tx_[s], ts_[s])) return s;
    }
    return kNoSlot;
  }

  std::vector<Version<P>> copy(uint32_t head) const {
    std::vector<Version<P>> out;
    for (uint32_t s = head; valid(s); s = prev_[s]) out.push_back({payload_[s], tx_[s], ts_[s]});
    return out;
  }

  // Applies one collector pass to the chain at `head`. Horizon prune: keep the versions
  // at or above the horizon and the newest one below it; when even the head is below it,
  // the whole chain goes (readers then see the current state, which equals the head).
  // Depth cut: beyond the newest `depth_keep` versions, drop every version that no reader
  // in `rule.readers` would pick, i.e. none starts in (its timestamp, the timestamp of
  // its newer neighbour]. Returns true when the chain is gone.
  bool prune(uint32_t& head, const PruneRule& rule, PruneCounts& counts) {
    if (!valid(head)) return true;
    uint32_t newer = kNoSlot;
    uint32_t s = head;
    while (valid(s) && ts_[s] >= rule.horizon) {
      newer = s;
      s = prev_[s];
    }
    if (valid(s)) {
      if (newer == kNoSlot) {
        counts.by_horizon += release_from(head);
        head = kNoSlot;
        return true;
      }
      counts.by_horizon += release_from(prev_[s]);
      prev_[s] = kNoSlot;
    }
    if (!rule.depth_cut) return false;

    uint32_t kept = head;
    uint64_t newer_ts = ts_[head];
    for (uint64_t i = 1; i < rule.depth_keep && valid(prev_[kept]); ++i) {
      kept = prev_[kept];
      newer_ts = ts_[kept];
    }
    s = prev_[kept];
    while (valid(s)) {
      const uint32_t older = prev_[s];
      const uint64_t ts = ts_[s];
      auto reader = std::upper_bound(rule.readers.begin(), rule.readers.end(), ts);
      if (reader != rule.readers.end() && *reader <= newer_ts) {
        prev_[kept] = s;
        kept = s;
      } else {
        release(s);
        ++counts.by_depth;
      }
      newer_ts = ts;
      s = older;
    }
    prev_[kept] = kNoSlot;
    return false;
  }

 private:
  uint32_t alloc(P payload, uint64_t tx, uint64_t ts, uint32_t prev) {
    if (!free_.empty()) {
      const uint32_t slot = free_.back();
      free_.pop_back();
      payload_[slot] = std::move(payload);
      tx_[slot] = tx;
      ts_[slot] = ts;
      prev_[slot] = prev;
      return slot;
    }
    if (tx_.size() >= kNoSlot) panic("version arena is full");
    payload_.push_back(std::move(payload));
    tx_.push_back(tx);
    ts_.push_back(ts);
    prev_.push_back(prev);
    return static_cast<uint32_t>(tx_.size() - 1);
  }

  // Frees the slot; its payload (a shared value, a key) is released at once.
  void release(uint32_t slot) {
    payload_[slot] = P{};
    prev_[slot] = kNoSlot;
    free_.push_back(slot);
  }

  uint64_t release_from(uint32_t s) {
    uint64_t n = 0;
    while (valid(s)) {
      const uint32_t older = prev_[s];
      release(s);
      ++n;
      s = older;
    }
    return n;
  }

  std::vector<P> payload_;
  std::vector<uint64_t> tx_;
  std::vector<uint64_t> ts_;
  std::vector<uint32_t> prev_;
  std::vector<uint32_t> free_;
};

}  // namespace zentoq::mvcc
