// The PQ codes of an index by vector id: an open-addressing table from id to slot and one
// arena of `width` bytes per slot, instead of a hash map of small vectors.
//
//   table   power-of-two array of {id u64, slot u32}, linear probing, at most 3/4 full;
//           a removal shifts the following run back (no tombstones)
//   slots   per slot the id and its cell: an arena cell, kOdd, or kFree once removed
//           (freed slots and cells are reused by later puts)
//   arena   cell c at c x (16 + width): id u64, live u8, 7 zero bytes, the code. The id
//           and the live byte let a scan that remembers a cell check it with the one
//           memory access that also brings the code.
//
// `width` is the length of the first code stored into an empty store (M for every code
// the index itself makes). A code of another length can only come from an image; it is
// kept whole beside the arena (taking no cell, so an image of many short codes cannot
// make the arena grow by `width` each) so that the searches can refuse it, and so that
// it is written back as it was read. Every allocation is thus bounded by a small multiple
// of the bytes the codes arrived in.
//
// A put of an id already present rewrites its slot in place: the slot number an inverted
// list remembers for the id stays valid, and the last code wins for every listing.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentoq::vector::ivf_pq {

class CodeStore {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  using value_type = std::pair<const uint64_t, std::vector<uint8_t>>;

  CodeStore() = default;
  CodeStore(std::initializer_list<value_type> init);

  // Stores (or replaces) the id's code; its slot.
  uint32_t put(uint64_t id, std::span<const uint8_t> code);
  // 1 when the id had a code (now removed, its slot freed), else 0.
  size_t erase(uint64_t id);
  // The id's slot, or kNone.
  uint32_t find(uint64_t id) const;
  // Whether `slot` is in use by `id`: a remembered slot is trusted only after this.
  bool holds(uint32_t slot, uint64_t id) const {
    return slot < slot_ids_.size() && cells_[slot] != kFree && slot_ids_[slot] == id;
  }
  // The code in a slot in use.
  std::span<const uint8_t> code(uint32_t slot) const {
    const uint32_t c = cells_[slot];
    if (c < kOdd) return {arena_.data() + uint64_t{c} * stride() + kRecordHead, width_};
    return odd_.at(slot);
  }
  // The arena cell of a slot in use, or kNone for a code of another length.
  uint32_t cell_of(uint32_t slot) const { return cells_[slot] < kOdd ? cells_[slot] : kNone; }
  // The code of `id` when arena cell `cell` holds it (live), else nullptr.
  const uint8_t* hinted(uint32_t cell, uint64_t id) const {
    if (cell >= cell_count_) return nullptr;
    const uint8_t* rec = arena_.data() + uint64_t{cell} * stride();
    uint64_t held;
    std::memcpy(&held, rec, sizeof held);
    return rec[8] == 1 && held == id ? rec + kRecordHead : nullptr;
  }
  void prefetch(uint32_t cell) const {
    if (cell < cell_count_) __builtin_prefetch(arena_.data() + uint64_t{cell} * stride());
  }
  // The id's code (std::out_of_range when absent).
  std::vector<uint8_t> at(uint64_t id) const;

  size_t size() const { return live_; }
  // The length of the codes the arena holds.
  uint64_t width() const { return width_; }
  bool empty() const { return live_ == 0; }
  void clear();

  // Renumbers the arena cells in the order the slots are named (first naming counts;
  // kNone and slots of other-length codes are passed over; cells not named follow), so
  // that codes read in that order lie side by side. Slots and codes are unchanged.
  void reorder_cells(std::span<const uint32_t> slots);

  // f(id, code) for every stored code, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t s = 0; s < slot_ids_.size(); ++s) {
      if (cells_[s] != kFree) f(slot_ids_[s], code(s));
    }
  }

  // Same ids with the same codes.
  bool operator==(const CodeStore& other) const;

  // `store[id] = code`, as with a map.
  class Setter {
   public:
    Setter& operator=(const std::vector<uint8_t>& code) {
      store_.put(id_, code);
      return *this;
    }

   private:
    friend class CodeStore;
    Setter(CodeStore& store, uint64_t id) : store_(store), id_(id) {}
    CodeStore& store_;
    uint64_t id_;
  };
  Setter operator[](uint64_t id) { return Setter(*this, id); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  static constexpr uint32_t kOdd = UINT32_MAX - 1;
  static constexpr uint64_t kRecordHead = 16;
  uint64_t stride() const { return kRecordHead + width_; }
  struct Cell {
    uint64_t id;
    uint32_t slot;  ///< kNone: empty cell
  };
  uint64_t home(uint64_t id) const { return (id * 0x9E3779B97F4A7C15ull) >> shift_; }
  void grow();
  uint32_t new_slot(uint64_t id);
  // Gives slot s the cell its code needs (an arena cell for `width` bytes, else kOdd).
  void place(uint32_t s, size_t len);
  void release(uint32_t s);

  std::vector<Cell> table_;
  unsigned shift_ = 64;
  std::vector<uint64_t> slot_ids_;
  std::vector<uint32_t> cells_;
  std::vector<uint8_t> arena_;
  std::vector<uint32_t> free_, free_cells_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> odd_;
  uint32_t width_ = 0;
  uint32_t cell_count_ = 0;
  size_t live_ = 0;
};

}  // namespace zentoq::vector::ivf_pq
