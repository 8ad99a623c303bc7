/*
 * Maps vector ids to slot numbers that stay put, and keeps the code bytes apart from the lookup
 * table. A put probes for the id, allots a slot if there is none, lets place() pick the arena or
 * the side map by code length, and then copies the bytes. Slots and arena cells are numbered
 * separately and recycled through their own free lists, so reorder_cells() can move the bytes
 * while slot numbers held elsewhere stay valid.
 */
#include "vector/ivf_pq/code_store.h"

#include <algorithm>
#include <stdexcept>

#include "base/panic.h"

namespace zentoq::vector::ivf_pq {

CodeStore::CodeStore(std::initializer_list<value_type> init) {
  for (const auto& [id, code] : init) put(id, code);
}

uint32_t CodeStore::find(uint64_t id) const {
  if (table_.empty()) return kNone;
  const uint64_t mask = table_.size() - 1;
  // The probe ends because growth keeps at least a quarter of the table empty. The early return
  // above matters: with no table shift_ is 64, and shifting a 64-bit value by 64 is undefined.
  for (uint64_t i = home(id);; i = (i + 1) & mask) {
    const Cell& c = table_[i];
    if (c.slot == kNone) return kNone;
    if (c.id == id) return c.slot;
  }
}

void CodeStore::grow() {
  const uint64_t cap = table_.empty() ? 16 : table_.size() * 2;
  std::vector<Cell> old = std::move(table_);
  table_.assign(cap, Cell{0, kNone});
  // home() keeps the top log2(cap) bits of the product: for cap 16 shift_ is 60 and homes run from
  // 0 to 15. It must be set before the old cells are placed again.
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
  const uint64_t mask = cap - 1;
  for (const Cell& c : old) {
    if (c.slot == kNone) continue;
    uint64_t i = home(c.id);
    while (table_[i].slot != kNone) i = (i + 1) & mask;
    table_[i] = c;
  }
}

uint32_t CodeStore::new_slot(uint64_t id) {
  uint32_t s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
    slot_ids_[s] = id;
    cells_[s] = kFree;
  } else {
    // Slot numbers stay below kOdd, so none can be mistaken for kNone, the mark of an empty table
    // cell.
    if (slot_ids_.size() >= kOdd) panic("capacity overflow");
    s = static_cast<uint32_t>(slot_ids_.size());
    slot_ids_.push_back(id);
    cells_.push_back(kFree);
  }
  return s;
}

void CodeStore::place(uint32_t s, size_t len) {
  const bool arena = len == width_;
  // The slot already has the right kind of cell. The kFree test is needed because a fresh slot is
  // not below kOdd either, so with an odd length it would pass for one already placed.
  if (arena == (cells_[s] < kOdd) && cells_[s] != kFree) return;
  release(s);
  if (!arena) {
    cells_[s] = kOdd;
    return;
  }
  uint32_t cell;
  if (!free_cells_.empty()) {
    cell = free_cells_.back();
    free_cells_.pop_back();
  } else {
    if (cell_count_ >= kOdd - 1) panic("capacity overflow");
    cell = cell_count_++;
    arena_.resize(arena_.size() + stride());
  }
  uint8_t* rec = arena_.data() + uint64_t{cell} * stride();
  std::memcpy(rec, &slot_ids_[s], 8);
  rec[8] = 1;
  cells_[s] = cell;
}

void CodeStore::release(uint32_t s) {
  const uint32_t c = cells_[s];
  if (c == kOdd) odd_.erase(s);
  if (c < kOdd) {
    // With the live byte cleared, hinted() refuses a remembered cell although the old id is still
    // in the record.
    arena_[uint64_t{c} * stride() + 8] = 0;
    free_cells_.push_back(c);
  }
  cells_[s] = kFree;
}

uint32_t CodeStore::put(uint64_t id, std::span<const uint8_t> code) {
  if (code.size() >= kOdd) panic("capacity overflow");
  if (live_ == 0 && slot_ids_.empty()) width_ = static_cast<uint32_t>(code.size());
  uint32_t s = find(id);
  if (s == kNone) {
    // Growing changes the mask and the homes, so it comes before the probe for an empty cell. With
    // 16 cells the twelfth id gives 48 > 48 and fits; the thirteenth gives 52 > 48 and doubles the
    // table.
    if ((live_ + 1) * 4 > table_.size() * 3) grow();
    s = new_slot(id);
    const uint64_t mask = table_.size() - 1;
    uint64_t i = home(id);
    while (table_[i].slot != kNone) i = (i + 1) & mask;
    table_[i] = Cell{id, s};
    ++live_;
  }
  place(s, code.size());
  const uint32_t c = cells_[s];
  if (c < kOdd) {
    std::copy(code.begin(), code.end(),
              arena_.begin() + static_cast<std::ptrdiff_t>(uint64_t{c} * stride() + kRecordHead));
  } else {
    odd_[s].assign(code.begin(), code.end());
  }
  return s;
}

size_t CodeStore::erase(uint64_t id) {
  if (table_.empty()) return 0;
  const uint64_t mask = table_.size() - 1;
  uint64_t i = home(id);
  for (;; i = (i + 1) & mask) {
    if (table_[i].slot == kNone) return 0;
    if (table_[i].id == id) break;
  }
  const uint32_t s = table_[i].slot;
  release(s);
  free_.push_back(s);
  --live_;
  // Backward shift: pull later cells of the run into the hole unless their home lies
  // cyclically in (hole, cell].
  table_[i].slot = kNone;
  for (uint64_t j = (i + 1) & mask; table_[j].slot != kNone; j = (j + 1) & mask) {
    const uint64_t h = home(table_[j].id);
    // The second form is for a run that wraps. With 16 cells, hole 14 and cell 1, an entry with
    // home 15 stays, while one with home 14 moves, or a later find would stop at the hole.
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    table_[i] = table_[j];
    table_[j].slot = kNone;
    i = j;
  }
  // Removing the last code also resets width_, so the next put may set a new code length.
  if (live_ == 0) clear();
  return 1;
}

void CodeStore::reorder_cells(std::span<const uint32_t> slots) {
  const uint64_t stride = this->stride();
  std::vector<uint8_t> arena(uint64_t{cell_count_ - static_cast<uint32_t>(free_cells_.size())} * stride);
  std::vector<uint32_t> cells(cells_.size(), kFree);
  uint32_t next = 0;
  auto move = [&](uint32_t s) {
    // Skips kNone and other unknown slots, slots without an arena cell, and slots already moved.
    // cells_ keeps the old numbers until both passes are done, since the copy reads from them.
    if (s >= cells_.size() || cells_[s] >= kOdd || cells[s] != kFree) return;
    std::memcpy(arena.data() + uint64_t{next} * stride, arena_.data() + uint64_t{cells_[s]} * stride, stride);
    cells[s] = next++;
  };
  for (uint32_t s : slots) move(s);
  for (uint32_t s = 0; s < cells_.size(); ++s) move(s);
  for (uint32_t s = 0; s < cells_.size(); ++s) {
    if (cells_[s] < kOdd) cells_[s] = cells[s];
  }
  arena_ = std::move(arena);
  cell_count_ = next;
  free_cells_.clear();
}

std::vector<uint8_t> CodeStore::at(uint64_t id) const {
  const uint32_t s = find(id);
  if (s == kNone) throw std::out_of_range("no code for this id");
  const auto c = code(s);
  return {c.begin(), c.end()};
}

void CodeStore::clear() {
  table_.clear();
  shift_ = 64;
  slot_ids_.clear();
  cells_.clear();
  arena_.clear();
  free_.clear();
  free_cells_.clear();
  odd_.clear();
  width_ = 0;
  cell_count_ = 0;
  live_ = 0;
}

bool CodeStore::operator==(const CodeStore& other) const {
  // With equal counts and distinct ids, finding each id of this store in the other is enough; slot
  // order and width need not match.
  if (live_ != other.live_) return false;
  bool same = true;
  for_each([&](uint64_t id, std::span<const uint8_t> c) {
    if (!same) return;
    const uint32_t s = other.find(id);
    if (s == kNone) {
      same = false;
      return;
    }
    const auto d = other.code(s);
    same = std::equal(c.begin(), c.end(), d.begin(), d.end());
  });
  return same;
}

}  // namespace zentoq::vector::ivf_pq
