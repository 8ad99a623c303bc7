// Room for more elements in a container grown call by call.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zentoq {

// Makes room for `extra` more elements. When the capacity must grow it at least doubles:
// a buffer that every call extends by the call's size then costs amortised constant time
// per element. Reserving exactly size() + extra would copy everything already held on
// each call, which makes a long run of calls quadratic.
template <typename Container>
void reserve_more(Container& c, size_t extra) {
  const size_t need = c.size() + extra;
  if (need > c.capacity()) c.reserve(std::max(need, c.capacity() * 2));
}

}  // namespace zentoq
