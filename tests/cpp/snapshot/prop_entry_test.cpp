// PropEntry keeps its key in the tail padding of its value: whatever replaces or moves
// the value must leave the key alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/snapshot/prop_entry.h"

namespace zentoq {
namespace {

// One entry of every kind the writer is handed, the key telling them apart.
std::vector<PropEntry> every_kind() {
  static const std::string text = "viewed";
  std::vector<PropEntry> out;
  out.emplace_back(1, PropertyValue::null());
  out.emplace_back(2, PropertyValue::of_bool(true));
  out.emplace_back(3, PropertyValue::of_int(-7));
  out.emplace_back(4, PropertyValue::of_float(2.5));
  out.emplace_back(5, PropertyValue::of_string("held"));
  out.emplace_back(6, PropertyValue::of_vector({1.0f, 2.0f}));
  out.emplace_back(7, std::make_shared<const PropertyValue>(PropertyValue::of_int(9)));
  out.emplace_back(8, std::string_view(text));
  return out;
}

PropertyValue value_of(const PropEntry& e) {
  return e.with_value([](const PropertyValue& v) { return v; });
}

TEST(PropEntryTest, KeysSurviveEveryCopyMoveAndReplacementOfTheValue) {
  const std::vector<PropEntry> kinds = every_kind();
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(value_of(kinds[2]), PropertyValue::of_int(-7));
  EXPECT_EQ(kinds[4].string(), "held");
  EXPECT_EQ(kinds[5].tag(), PropTag::Vector);
  EXPECT_EQ(kinds[7].string(), "viewed");
  EXPECT_EQ(value_of(kinds[7]), PropertyValue::of_string("viewed"));
  for (const PropEntry& from : kinds) {
    for (const PropEntry& onto : kinds) {
      PropEntry copied = onto;
      copied = from;
      EXPECT_EQ(copied.key_id, from.key_id);
      EXPECT_EQ(value_of(copied), value_of(from));
      PropEntry moved = onto;
      moved = PropEntry(from);
      EXPECT_EQ(moved.key_id, from.key_id);
      EXPECT_EQ(value_of(moved), value_of(from));
      // The value alone replaced: the key stays the target's.
      PropEntry kept = onto;
      kept.held = from.held;
      EXPECT_EQ(kept.key_id, onto.key_id);
      EXPECT_EQ(value_of(kept), value_of(from));
    }
  }
  std::vector<PropEntry> shuffled = kinds;
  std::ranges::reverse(shuffled);
  std::ranges::sort(shuffled, {}, &PropEntry::key_id);
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(shuffled[i].key_id, kinds[i].key_id);
    EXPECT_EQ(value_of(shuffled[i]), value_of(kinds[i]));
  }
}

}  // namespace
}  // namespace zentoq
