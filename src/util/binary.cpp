#include "util/binary.h"

#include <fmt/format.h>

namespace zentoq {

void panic(const std::string& what) { throw Panic(what); }

namespace binary {

void out_of_bounds(size_t len, size_t index) {
  panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

}  // namespace binary
}  // namespace zentoq
