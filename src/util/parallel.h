// Splitting one pass over a large array between a few threads started for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/function_ref.h"

namespace zentoq {

// Runs work(0) .. work(parts - 1) at once, each part after the first on a thread started
// for it; a part whose thread the system refuses runs on the calling thread after part
// 0. Returns once every part has ended, rethrowing the first part's exception, if any.
void in_parts(size_t parts, FunctionRef<void(size_t)> work);

// Part k of `parts` equal parts of [0, count): its first index (k = parts gives count).
inline uint64_t part_start(uint64_t count, size_t parts, size_t k) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(count) * k / parts);
}

// Faults in the whole pages of [data, data + bytes) for writing (platform::populate_pages)
// on a few threads, a huge page's worth at a time. Where a fresh page's first touch is
// dear (a hypervisor backs it), they share that cost out before one thread fills a
// large array.
void populate_in_parts(void* data, size_t bytes);

// The room for entries [v.size(), n) of `v` (a vector), as far as its capacity goes,
// faulted in as above.
template <typename V>
void populate_room(V& v, size_t n) {
  n = std::min(n, v.capacity());
  if (n > v.size()) populate_in_parts(v.data() + v.size(), (n - v.size()) * sizeof(typename V::value_type));
}

}  // namespace zentoq
