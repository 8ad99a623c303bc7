// The graph's edge values as reads return them: an edge end (edge type, neighbour) and
// an edge key (source, edge type, destination). Plain values, ordered field by field.
#pragma once

#include <compare>
#include <cstdint>

namespace zentoq {

// One element of a node's ordered edge set: the other end of the edge and its type.
// Sets of these are ordered by (edge type, node id), both unsigned ascending, which is
// the order adjacency reads return. A node's set is a sorted run in blocks, so the run
// reads in order straight from contiguous memory.
struct EdgeEnd {
  // A u64 on a 4-byte alignment, read and written by value, so that an end takes 12
  // bytes instead of 16: the in-memory delta holds two ends per edge. It converts to and
  // from uint64_t, and no reference to a misaligned u64 can be taken from it.
  class Node {
   public:
    constexpr Node(uint64_t v = 0) noexcept : lo_(static_cast<uint32_t>(v)), hi_(static_cast<uint32_t>(v >> 32)) {}
    constexpr operator uint64_t() const noexcept { return uint64_t{hi_} << 32 | lo_; }

   private:
    uint32_t lo_;
    uint32_t hi_;
  };

  uint32_t etype = 0;
  Node node = 0;

  friend constexpr std::strong_ordering operator<=>(const EdgeEnd& a, const EdgeEnd& b) noexcept {
    if (auto c = a.etype <=> b.etype; c != 0) return c;
    return uint64_t{a.node} <=> uint64_t{b.node};
  }
  friend constexpr bool operator==(const EdgeEnd& a, const EdgeEnd& b) noexcept {
    return a.etype == b.etype && uint64_t{a.node} == uint64_t{b.node};
  }
};
static_assert(sizeof(EdgeEnd) == 12 && alignof(EdgeEnd) == 4);

// A directed edge: (source, edge type, destination).
struct EdgeKey {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;

  auto operator<=>(const EdgeKey&) const = default;
  bool operator==(const EdgeKey&) const = default;
};

}  // namespace zentoq
