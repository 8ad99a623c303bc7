// Room for more elements in a container grown call by call.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/mapping.h"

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

// reserve_more for a buffer that may grow to hundreds of megabytes (a bulk load's): its
// new room is advised for huge pages (platform::reserve_huge), so that filling it takes
// one page fault per 2 MiB.
template <typename V>
void reserve_more_huge(V& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) platform::reserve_huge(v, std::max(need, v.capacity() * 2));
}

// reserve_more_huge for a buffer that seldom holds more than `limit` elements (a bulk
// transaction's, which must fit the WAL region when it is written there): its room grows
// eightfold at a time, but not past the limit (nor below what is needed), so that
// filling it copies what it held about a seventh of its size in all rather than once.
// Once a call needs more than the limit the buffer has outgrown it (a load that goes
// into the image instead of the WAL): from there it doubles, as reserve_more_huge does,
// so that a long run of calls stays linear. Room never written costs address space only.
template <typename V>
void reserve_more_bounded(V& v, size_t extra, size_t limit) {
  const size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  const size_t room = need > limit ? v.capacity() * 2 : std::min(limit, v.capacity() * 8);
  platform::reserve_huge(v, std::max(need, room));
}

}  // namespace zentoq
