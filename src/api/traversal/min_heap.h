// The path search's priority queue: a binary min-heap in an array of (node id, cost),
// ordered by cost alone. Its exact mechanics fix which of several entries of equal cost
// leaves first, and with that which of several equally short paths the search returns,
// so it is written out here rather than taken from std::priority_queue or
// std::push_heap, whose tie orders differ.
//
//   push  append; move up while strictly cheaper than the parent ((i - 1) / 2)
//   pop   take the root; move the hole from the root to the bottom, each time pulling up
//         the cheaper child (the right one on equal costs; the only one when there is
//         one); put the last entry into the hole and move it up strictly
//
// Four entries of equal cost pushed as a, b, c, d therefore leave as a, c, b, d.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zentoq::traversal {

struct HeapEntry {
  uint64_t node = 0;
  double cost = 0.0;
};

class MinHeap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  void push(HeapEntry e) {
    items_.push_back(e);
    sift_up(items_.size() - 1);
  }

  std::optional<HeapEntry> pop() {
    if (items_.empty()) return std::nullopt;
    const HeapEntry top = items_.front();
    const HeapEntry last = items_.back();
    items_.pop_back();
    if (items_.empty()) return top;
    const size_t n = items_.size();
    size_t hole = 0;
    while (2 * hole + 2 < n) {
      const size_t left = 2 * hole + 1;
      const size_t right = left + 1;
      const size_t child = items_[left].cost < items_[right].cost ? left : right;
      items_[hole] = items_[child];
      hole = child;
    }
    if (2 * hole + 1 < n) {
      items_[hole] = items_[2 * hole + 1];
      hole = 2 * hole + 1;
    }
    items_[hole] = last;
    sift_up(hole);
    return top;
  }

 private:
  void sift_up(size_t i) {
    const HeapEntry e = items_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(e.cost < items_[parent].cost)) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = e;
  }

  std::vector<HeapEntry> items_;
};

}  // namespace zentoq::traversal
