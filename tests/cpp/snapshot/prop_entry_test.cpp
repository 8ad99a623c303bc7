// A property entry holds a scalar itself, a string or vector as a shared value, or a view
// of an image's text: each kind must read back as the value it was made from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/snapshot/prop_entry.h"

namespace zentoq {
namespace {

PropertyValue value_of(const PropEntry& e) {
  return e.with_value([](const PropertyValue& v) { return v; });
}

TEST(PropEntryTest, EveryKindReadsBackAsItWasMade) {
  static const std::string text = "viewed";
  struct Case {
    PropEntry entry;
    PropertyValue expected;
  };
  std::vector<Case> cases;
  cases.push_back({PropEntry(1, PropertyValue::null()), PropertyValue::null()});
  cases.push_back({PropEntry(2, PropertyValue::of_bool(true)), PropertyValue::of_bool(true)});
  cases.push_back({PropEntry(3, PropertyValue::of_int(-7)), PropertyValue::of_int(-7)});
  cases.push_back({PropEntry(4, PropertyValue::of_float(2.5)), PropertyValue::of_float(2.5)});
  cases.push_back({PropEntry(5, PropertyValue::of_string("held")), PropertyValue::of_string("held")});
  cases.push_back({PropEntry(6, PropertyValue::of_vector({1.0f, 2.0f})), PropertyValue::of_vector({1.0f, 2.0f})});
  cases.push_back(
      {PropEntry(7, std::make_shared<const PropertyValue>(PropertyValue::of_int(9))), PropertyValue::of_int(9)});
  cases.push_back({PropEntry(8, std::string_view(text)), PropertyValue::of_string("viewed")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.key_id);
    EXPECT_EQ(c.entry.tag(), c.expected.tag());
    EXPECT_EQ(value_of(c.entry), c.expected);
    const std::string* s = c.expected.as_string();
    EXPECT_EQ(c.entry.string(), s ? std::optional<std::string_view>(*s) : std::nullopt);
    // A copy carries the key and the value; it shares a string or vector, copies nothing.
    const PropEntry copy = c.entry;
    EXPECT_EQ(copy.key_id, c.entry.key_id);
    EXPECT_EQ(value_of(copy), c.expected);
  }
}

}  // namespace
}  // namespace zentoq
