// Copying a property value that holds a string or a vector when memory runs out throws
// bad_alloc and leaves nothing to destroy: the copy lands in memory that held anything
// before (a vector's spare capacity), and nothing of it may be taken for a value.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/value/property_value.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

TEST(PropertyValueCopyOutOfMemory, ThrowsAndLeavesNothingBehind) {
  const PropertyValue cases[] = {
      PropertyValue::of_string(std::string(200, 's')),
      PropertyValue::of_vector(std::vector<float>(64, 1.5f)),
  };
  for (const PropertyValue& original : cases) {
    alignas(PropertyValue) unsigned char slot[sizeof(PropertyValue)];
    std::memset(slot, 0xAB, sizeof slot);
    bool refused = false;
    {
      reliability::AllocationCountdown countdown(1);
      try {
        new (slot) PropertyValue(original);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << static_cast<int>(original.tag());
    if (!refused) std::launder(reinterpret_cast<PropertyValue*>(slot))->~PropertyValue();
    // With memory there the copy is whole.
    const PropertyValue copy(original);
    EXPECT_EQ(copy, original);
  }
}

}  // namespace
}  // namespace zentoq::test
