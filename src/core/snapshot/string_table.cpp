#include "core/snapshot/string_table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/mapping.h"
#include "util/parallel.h"

namespace zentoq {

namespace {
constexpr size_t kInitialSlots = 64;
uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
}  // namespace

StringTable::StringTable() : slots_(kInitialSlots) { ends_.push_back(0); }

StringTable::StringTable(Borrowing) : StringTable() {
  borrowing_ = true;
  views_.emplace_back();
}

size_t StringTable::slot_in(std::span<const Slot> slots, std::string_view text, uint64_t hash) const {
  const size_t mask = slots.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots[i];
    if (s.id == 0 || (s.tag == tag_of(hash) && text_of(s.id) == text)) return i;
  }
}

size_t StringTable::slot_of(std::string_view text, uint64_t hash) const { return slot_in(slots_, text, hash); }

void StringTable::place(std::span<Slot> slots, uint32_t id, uint64_t hash) {
  const size_t mask = slots.size() - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (slots[i].id != 0) i = (i + 1) & mask;
  slots[i] = Slot{id, tag_of(hash)};
}

void StringTable::index_texts(std::span<Slot> slots, uint64_t size) const {
  for (uint32_t id = 1; id < size; ++id) {
    const std::string_view text = text_of(id);
    if (!text.empty()) place(slots, id, hash_of(text));  // the empty name's entry is not indexed
  }
}

void StringTable::grow() { resize_index(slots_.size() * 2); }

void StringTable::resize_index(size_t slots) {
  BigVector<Slot> old = std::move(slots_);
  // A large index's fresh pages are faulted in on a few threads before it is cleared.
  slots_ = BigVector<Slot>();
  slots_.reserve(slots);
  populate_room(slots_, slots);
  slots_.resize(slots);
  for (const Slot& s : old) {
    if (s.id != 0) place(slots_, s.id, hash_of(text_of(s.id)));
  }
}

void StringTable::reserve(uint64_t strings, uint64_t bytes) {
  if (borrowing_) {
    views_.reserve(views_.size() + strings);
  } else {
    platform::reserve_huge(bytes_, bytes_.size() + bytes);
  }
  ends_.reserve(ends_.size() + strings);
  // At most half full with every text in.
  const uint64_t wanted = std::bit_ceil(2 * (indexed_ + strings) + 1);
  if (wanted > slots_.size()) resize_index(wanted);
}

uint32_t StringTable::append(std::string_view text) {
  // Ids past u32 wrap here; the writer refuses a table of more than 2^32 strings
  // before any id is written.
  const auto id = static_cast<uint32_t>(ends_.size());
  if (borrowing_) {
    views_.push_back(text);
  } else {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  ends_.push_back(ends_.back() + text.size());
  return id;
}

uint64_t StringTable::hash(std::string_view text) const {
  const uint64_t hash = hash_of(text);
  if (!slots_.empty()) __builtin_prefetch(slots_.data() + (static_cast<size_t>(hash) & (slots_.size() - 1)));
  return hash;
}

uint32_t StringTable::intern(std::string_view text) { return intern(text, hash_of(text)); }

uint32_t StringTable::intern(std::string_view text, uint64_t hash) {
  if (text.empty()) return 0;
  size_t at = slot_of(text, hash);
  if (slots_[at].id != 0) return slots_[at].id;
  if (2 * (indexed_ + 1) > slots_.size()) {
    grow();
    at = slot_of(text, hash);
  }
  const uint32_t id = append(text);
  slots_[at] = Slot{id, tag_of(hash)};
  ++indexed_;
  return id;
}

bool StringTable::claim(std::string_view text, uint64_t hash, uint32_t id) {
  const size_t mask = slots_.size() - 1;
  const Slot mine{id, tag_of(hash)};
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    std::atomic_ref<Slot> slot(slots_[i]);
    Slot seen = slot.load(std::memory_order_acquire);
    // Released with the claim: the text's view, which another thread's compare reads.
    while (seen.id == 0) {
      if (slot.compare_exchange_weak(seen, mine, std::memory_order_release, std::memory_order_acquire)) return true;
    }
    if (seen.tag == mine.tag && text_of(seen.id) == text) return false;
  }
}

void StringTable::truncate(uint64_t size) {
  views_.resize(size);
  ends_.resize(size);
  std::fill(slots_.begin(), slots_.end(), Slot{});
  index_texts(slots_, size);
}

bool StringTable::intern_distinct(uint64_t count, FunctionRef<std::string_view(uint64_t)> text_at,
                                  std::span<uint32_t> ids, size_t threads) {
  if (!borrowing_) return false;
  // Marks a text new to the table between the two passes; no id reaches it (checked).
  constexpr uint32_t kNew = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t kPerThread = 1 << 16;
  const uint64_t before = ends_.size();
  const size_t parts = static_cast<size_t>(std::clamp<uint64_t>(count / kPerThread, 1, std::max<size_t>(threads, 1)));
  auto first_of = [&](size_t k) { return part_start(count, parts, k); };

  // Pass 1: which texts are new. What the table holds already (the names) is looked up
  // in a small index of its own, not in the large one sized for every text.
  std::vector<Slot> known(std::bit_ceil(2 * indexed_ + 2));
  index_texts(known, before);
  std::vector<uint64_t> fresh(parts, 0);
  in_parts(parts, [&](size_t k) {
    uint64_t n = 0;
    for (uint64_t i = first_of(k); i < first_of(k + 1); ++i) {
      const std::string_view text = text_at(i);
      uint32_t id = 0;
      if (!text.empty()) {
        id = known[slot_in(known, text, hash_of(text))].id;
        if (id == 0) {
          id = kNew;
          ++n;
        }
      }
      ids[i] = id;
    }
    fresh[k] = n;
  });

  uint64_t total = 0;
  std::vector<uint64_t> first_id(parts);
  for (size_t k = 0; k < parts; ++k) {
    first_id[k] = before + total;
    total += fresh[k];
  }
  if (before + total >= kNew) return false;
  const uint64_t wanted = std::bit_ceil(2 * (indexed_ + total) + 1);
  if (wanted > slots_.size()) resize_index(wanted);
  // Their fresh pages faulted in on a few threads first, as the index's.
  populate_room(views_, before + total);
  populate_room(ends_, before + total);
  views_.resize(before + total);
  ends_.resize(before + total);

  // Pass 2: number and index the new texts. Each text's slot is random: its hash is
  // taken kAhead texts before it is claimed, which fetches the slot meanwhile.
  std::atomic<bool> repeated{false};
  in_parts(parts, [&](size_t k) {
    constexpr uint64_t kAhead = 16;
    std::array<uint64_t, kAhead> hashes{};
    const uint64_t first = first_of(k);
    const uint64_t end = first_of(k + 1);
    auto ahead = [&](uint64_t i) {
      if (i < end && ids[i] == kNew) hashes[i % kAhead] = hash(text_at(i));
    };
    for (uint64_t i = first; i < std::min(first + kAhead, end); ++i) ahead(i);
    auto id = static_cast<uint32_t>(first_id[k]);
    for (uint64_t i = first; i < end && !repeated.load(std::memory_order_relaxed); ++i) {
      if (ids[i] == kNew) {
        const std::string_view text = text_at(i);
        views_[id] = text;
        if (!claim(text, hashes[i % kAhead], id)) repeated.store(true, std::memory_order_relaxed);
        ids[i] = id++;
      }
      ahead(i + kAhead);
    }
  });
  if (repeated.load()) {
    truncate(before);
    return false;
  }
  for (uint64_t id = before; id < before + total; ++id) ends_[id] = ends_[id - 1] + views_[id].size();
  indexed_ += total;
  return true;
}

uint32_t StringTable::intern_name(std::string_view name) {
  if (!name.empty()) return intern(name);
  if (!empty_name_id_) empty_name_id_ = append({});
  return *empty_name_id_;
}

std::optional<uint32_t> StringTable::find(std::string_view text) const {
  if (text.empty()) return 0;
  const Slot& s = slots_[slot_of(text, hash_of(text))];
  if (s.id != 0) return s.id;
  return std::nullopt;
}

std::vector<uint8_t> StringTable::take_bytes() {
  if (!borrowing_) return std::move(bytes_);
  std::vector<uint8_t> out;
  platform::reserve_huge(out, byte_size());
  for (std::string_view t : views_) out.insert(out.end(), t.begin(), t.end());
  views_.clear();
  return out;
}

void StringTable::drop_lookups() {
  BigVector<Slot>().swap(slots_);
  BigVector<std::string_view>().swap(views_);
}

std::vector<std::span<const uint8_t>> StringTable::gather(std::vector<uint8_t>& copies) const {
  // Texts below this are copied unless they continue the span before them: a span costs
  // a gathered write an entry.
  constexpr size_t kCopyBelow = 512;
  std::vector<std::span<const uint8_t>> spans;
  // Run twice with the same choices: first to size `copies`, then to fill it, so that no
  // span into it moves.
  auto walk = [&](bool fill) {
    enum class Last { None, View, Copy } last = Last::None;
    const uint8_t* view_end = nullptr;
    uint64_t copied = 0;
    auto put = [&](const uint8_t* p, size_t n, bool extend) {
      if (!fill) return;
      if (extend) {
        spans.back() = {spans.back().data(), spans.back().size() + n};
      } else {
        spans.emplace_back(p, n);
      }
    };
    for (uint32_t id = 1; id < ends_.size(); ++id) {
      const std::string_view t = text_of(id);
      if (t.empty()) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(t.data());
      if (last == Last::View && p == view_end) {
        put(p, t.size(), true);
        view_end += t.size();
      } else if (t.size() < kCopyBelow) {
        if (fill) {
          std::memcpy(copies.data() + copied, p, t.size());
          put(copies.data() + copied, t.size(), last == Last::Copy);
        }
        copied += t.size();
        last = Last::Copy;
      } else {
        put(p, t.size(), false);
        view_end = p + t.size();
        last = Last::View;
      }
    }
    return copied;
  };
  copies.clear();
  copies.resize(walk(false));
  walk(true);
  return spans;
}

}  // namespace zentoq
