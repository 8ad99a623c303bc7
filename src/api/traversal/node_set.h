// Node-id sets and maps for one walk or one search: open addressing with linear probing
// over a power-of-two table, no allocation per entry and no erase (a walk only adds).
//
// NodeSet also switches to a bitmap once it holds many ids, for the ids below the
// bound it was given (the engine's next node id): large walks then test and mark a bit
// per id instead of probing. Ids at or above the bound stay in the hash table. Both
// forms give the same answers; only the cost differs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/delta/delta_types.h"

namespace zentoq::traversal {

// id -> uint32 value. The id UINT64_MAX marks a free slot and is kept aside.
class NodeIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // The value of `id`, or kAbsent.
  uint32_t find(uint64_t id) const {
    if (id == kFree) return has_free_key_ ? free_key_value_ : kAbsent;
    if (keys_.empty()) return kAbsent;
    for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
      if (keys_[i] == id) return values_[i];
      if (keys_[i] == kFree) return kAbsent;
    }
  }
  // Inserts (id, value) unless id is present; returns the value held for id afterwards.
  uint32_t insert(uint64_t id, uint32_t value) {
    if (id == kFree) {
      if (!has_free_key_) {
        has_free_key_ = true;
        free_key_value_ = value;
        ++size_;
      }
      return free_key_value_;
    }
    if ((size_ + 1) * 4 > keys_.size() * 3) grow();
    for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
      if (keys_[i] == id) return values_[i];
      if (keys_[i] == kFree) {
        keys_[i] = id;
        values_[i] = value;
        ++size_;
        return value;
      }
    }
  }
  size_t size() const { return size_; }
  // Calls f(id) for every id held, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    if (has_free_key_) f(kFree);
    for (uint64_t k : keys_) {
      if (k != kFree) f(k);
    }
  }

 private:
  static constexpr uint64_t kFree = UINT64_MAX;

  size_t slot_of(uint64_t id) const { return static_cast<size_t>(hash_mix(id)) & mask_; }
  void grow() {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<uint32_t> old_values = std::move(values_);
    const size_t cap = old_keys.empty() ? 64 : old_keys.size() * 2;
    keys_.assign(cap, kFree);
    values_.assign(cap, 0);
    mask_ = cap - 1;
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kFree) continue;
      size_t j = slot_of(old_keys[i]);
      while (keys_[j] != kFree) j = (j + 1) & mask_;
      keys_[j] = old_keys[i];
      values_[j] = old_values[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_free_key_ = false;
  uint32_t free_key_value_ = 0;
};

class NodeSet {
 public:
  // Ids below `dense_bound` may go to the bitmap; 0 keeps everything hashed.
  explicit NodeSet(uint64_t dense_bound = 0) : dense_bound_(dense_bound <= kMaxDenseBound ? dense_bound : 0) {}

  // Adds the id; false when it was there already.
  bool insert(uint64_t id) {
    if (!bits_.empty() && id < dense_bound_) {
      uint64_t& word = bits_[id >> 6];
      const uint64_t bit = uint64_t{1} << (id & 63);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    const size_t before = hashed_.size();
    hashed_.insert(id, 0);
    if (hashed_.size() == before) return false;
    if (bits_.empty() && dense_bound_ != 0 && hashed_.size() >= dense_switch()) go_dense();
    return true;
  }

 private:
  // A bitmap of up to 512 MiB; beyond that the ids stay hashed.
  static constexpr uint64_t kMaxDenseBound = uint64_t{1} << 32;

  // The bitmap costs a bit per id below the bound; it pays off once the set holds about
  // one id per bitmap word, and never before a few thousand ids, so small walks stay
  // cheap.
  size_t dense_switch() const {
    const uint64_t words = (dense_bound_ + 63) / 64;
    return static_cast<size_t>(words < 4096 ? 4096 : words);
  }
  void go_dense() {
    bits_.assign((dense_bound_ + 63) / 64, 0);
    NodeIndex rest;
    hashed_.for_each([&](uint64_t id) {
      if (id < dense_bound_) {
        bits_[id >> 6] |= uint64_t{1} << (id & 63);
      } else {
        rest.insert(id, 0);
      }
    });
    hashed_ = std::move(rest);
  }

  uint64_t dense_bound_;
  std::vector<uint64_t> bits_;
  NodeIndex hashed_;
};

}  // namespace zentoq::traversal
