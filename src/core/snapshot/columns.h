// Typed read-only views of image sections: a section read as an array of little-endian
// u32 or u64 entries, as the layout in format.h gives each section's width.
//
// A view spans the bytes the Snapshot hands out for its section and holds none of its
// own: it stays valid for as long as the Snapshot lives. Its size is the number of whole
// entries (a trailing partial entry is not part of it), and the view of an absent or
// undecodable section is empty, so callers test sizes, not presence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "util/binary.h"

namespace zentoq {

template <typename T>
class ColumnView {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  ColumnView() = default;
  explicit ColumnView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size() / sizeof(T); }
  bool empty() const { return size() == 0; }

  // Entry i, which the caller has checked against size(); beyond it, a panic.
  T operator[](uint64_t i) const {
    if constexpr (sizeof(T) == 4) {
      return binary::read_u32_at_index(bytes_, i);
    } else {
      return binary::read_u64_at_index(bytes_, i);
    }
  }
  // Starts fetching entry i into the cache, so that a read of it later in a walk of
  // random entries finds it there; nothing beyond the end.
  void prefetch(uint64_t i) const {
    if (i < size()) __builtin_prefetch(bytes_.data() + i * sizeof(T));
  }
  // Entry i, or nothing beyond the end.
  std::optional<T> at(uint64_t i) const {
    if (i >= size()) return std::nullopt;
    return (*this)[i];
  }

 private:
  std::span<const uint8_t> bytes_;
};

using U32Column = ColumnView<uint32_t>;
using U64Column = ColumnView<uint64_t>;

// One direction of the image's adjacency (CSR): the run of phys p is positions
// [offsets[p], offsets[p + 1]); each position holds the other end's phys and the edge type.
struct AdjacencyColumns {
  U32Column offsets;
  U32Column peers;
  U32Column etypes;
};

}  // namespace zentoq
