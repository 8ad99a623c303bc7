#include "core/snapshot/string_table.h"

#include <bit>
#include <cstring>

#include "platform/mapping.h"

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

size_t StringTable::slot_of(std::string_view text, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id == 0 || (s.tag == tag_of(hash) && text_of(s.id) == text)) return i;
  }
}

void StringTable::grow() { resize_index(slots_.size() * 2); }

void StringTable::resize_index(size_t slots) {
  BigVector<Slot> old = std::move(slots_);
  slots_ = BigVector<Slot>(slots, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == 0) continue;
    size_t i = static_cast<size_t>(hash_of(text_of(s.id))) & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = s;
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
