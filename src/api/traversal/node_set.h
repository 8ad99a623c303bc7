// Node-id sets and maps for one walk or one search: open addressing with linear probing
// over a power-of-two table, no allocation per entry and no erase (a walk only adds).
//
// VisitedIds marks the ids below a bound (the engine's next node id) in a bitmap, and
// hashes the others; both forms give the same answers, only the cost differs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// A value the calling thread keeps between walks, lent to one borrower at a time: a
// borrow while it is out gets nothing, and the borrower uses a value of its own. `Tag`
// keeps apart spares of one type that hold different things.
template <typename T, typename Tag>
class ThreadSpare {
 public:
  static T* borrow() {
    Slot& slot = thread_slot();
    if (slot.lent) return nullptr;
    slot.lent = true;
    return &slot.value;
  }
  static void give_back() { thread_slot().lent = false; }

 private:
  struct Slot {
    T value;
    bool lent = false;
  };
  static Slot& thread_slot() {
    thread_local Slot slot;
    return slot;
  }
};

// The visited set of one walk: a bitmap over the ids below the bound (the engine's next
// node id) that the calling thread keeps between walks, plus a hash table for ids at or
// above the bound. A walk marks words of the borrowed bitmap and hands it back clean by
// zeroing only the words it marked, so it costs what it visits, not the graph's size,
// and no walk regrows a table from empty. A second set on a thread whose bitmap is
// borrowed, or a bound beyond what a thread keeps, uses a bitmap of its own.
//
// Beside the ids, the same bitmap holds the walk's settled image positions (below the
// same bound): a position is settled once the id at it is in the set, so that the
// adjacency visitor can pass over edges to it without reading the id (Engine::walk_edges).
class VisitedIds {
 public:
  explicit VisitedIds(uint64_t bound)
      : bound_(bound <= kMaxBound ? bound : 0), words_(static_cast<size_t>((bound_ + 63) / 64)) {
    if (2 * words_ <= kMaxKeptWords) {
      if (std::vector<uint64_t>* spare = Spare::borrow()) bits_ = spare;
    }
    if (bits_->size() < 2 * words_) bits_->resize(2 * words_, 0);
  }
  ~VisitedIds() {
    if (bits_ != &own_) {
      for (uint32_t w : touched_) (*bits_)[w] = 0;
      Spare::give_back();
    }
  }
  VisitedIds(const VisitedIds&) = delete;
  VisitedIds& operator=(const VisitedIds&) = delete;

  // Adds the id; false when it was there already.
  bool insert(uint64_t id) {
    if (id < bound_) return mark(static_cast<size_t>(id));
    const size_t before = hashed_.size();
    hashed_.insert(id, 0);
    return hashed_.size() != before;
  }
  // Marks an image position whose id is in the set; positions at or above the bound, and
  // kNoImagePosition, are not kept.
  void settle(uint64_t position) {
    if (position < bound_) mark(words_ * 64 + static_cast<size_t>(position));
  }
  // The settled positions, bit p of word p / 64.
  std::span<const uint64_t> settled() const { return {bits_->data() + words_, words_}; }
  // The image the settled positions belong to (Engine::walk_edges).
  std::optional<uint64_t>& settled_image() { return settled_image_; }

 private:
  // Bitmaps of up to 512 MiB; beyond that every id is hashed.
  static constexpr uint64_t kMaxBound = uint64_t{1} << 32;
  // A thread keeps a bitmap of up to 32 MiB (ids and positions below 2^27) between walks.
  static constexpr size_t kMaxKeptWords = size_t{1} << 22;

  // All zero while not lent.
  using Spare = ThreadSpare<std::vector<uint64_t>, VisitedIds>;

  // Sets bit i of the bitmap; false when it was set already.
  bool mark(size_t i) {
    uint64_t& word = (*bits_)[i >> 6];
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (word & bit) return false;
    if (word == 0) touched_.push_back(static_cast<uint32_t>(i >> 6));
    word |= bit;
    return true;
  }

  uint64_t bound_;
  size_t words_;  // per half: ids, then positions
  std::vector<uint64_t> own_;
  std::vector<uint64_t>* bits_ = &own_;
  std::vector<uint32_t> touched_;  // words marked, each once
  NodeIndex hashed_;
  std::optional<uint64_t> settled_image_;
};

// A vector the calling thread keeps between walks, for what a walk builds but does not
// hand back (the ids or hits it collects before they are copied out at their final size
// or into result objects): a warm thread grows nothing. Borrowed empty, handed back empty; a second borrow
// on the thread while one is out, or after a walk that grew it beyond what a thread keeps,
// gets a vector of its own.
template <typename T>
class ScratchVector {
 public:
  ScratchVector() {
    if (std::vector<T>* spare = Spare::borrow()) v_ = spare;
  }
  ~ScratchVector() {
    if (v_ == &own_) return;
    v_->clear();
    if (v_->capacity() * sizeof(T) > kMaxKeptBytes) std::vector<T>().swap(*v_);
    Spare::give_back();
  }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;

  std::vector<T>& operator*() { return *v_; }
  std::vector<T>* operator->() { return v_; }

 private:
  static constexpr size_t kMaxKeptBytes = size_t{64} << 20;

  // Empty while not lent.
  using Spare = ThreadSpare<std::vector<T>, ScratchVector>;

  std::vector<T> own_;
  std::vector<T>* v_ = &own_;
};

}  // namespace zentoq::traversal
