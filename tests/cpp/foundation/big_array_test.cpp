#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/mapping.h"

namespace zentoq {
namespace {

// Kilobytes resident in [begin, end), summed over the mappings /proc/self/smaps lists
// there (advice splits one mapping into several).
size_t resident_kib(uintptr_t begin, uintptr_t end) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  size_t kib = 0;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo >= begin && hi <= end;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      kib += std::stoul(line.substr(4));
    }
  }
  return kib;
}

// An array that ends inside a huge page holds only what it touches there: the huge pages
// it fills whole may be huge, the last one stays in small pages.
TEST(HugeArray, HoldsNoMoreThanItTouches) {
  for (const size_t bytes : {size_t{1} << 20, (size_t{5} << 20) + (size_t{300} << 10)}) {
    auto* p = static_cast<uint8_t*>(platform::map_huge_array(bytes));
    if (p == nullptr) {
      ADD_FAILURE() << "no mapping for " << bytes;
      continue;
    }
    std::memset(p, 1, bytes);
    const auto at = reinterpret_cast<uintptr_t>(p);
    const size_t span = (bytes + (size_t{2} << 20) - 1) & ~((size_t{2} << 20) - 1);
    EXPECT_LE(resident_kib(at, at + span), bytes / 1024) << bytes;
    platform::unmap_huge_array(p, bytes);
  }
}

}  // namespace
}  // namespace zentoq
