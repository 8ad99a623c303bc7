/*
 * Panics with the length and index when a range check fails.
 */
#include "util/binary.h"

#include <fmt/format.h>

namespace zentoq {

namespace binary {

// Must not return: the callers access the buffer next.
void out_of_bounds(size_t len, size_t index) {
  panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

}  // namespace binary
}  // namespace zentoq
