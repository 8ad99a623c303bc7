// One property of a record a snapshot image is written from: its key and its value. The
// value is either held, or shared with the layer it came from, or -- for a string read
// from an image -- a view of that image's text: a checkpoint that folds a large image
// into the next one then holds no second copy of the image's strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/value/property_value.h"

namespace zentoq {

struct PropEntry {
  uint32_t key_id = 0;
  // A view is valid only while whoever made the entry keeps its bytes alive (for an
  // image's text: the Snapshot, SnapshotRuns::keep_alive).
  std::variant<PropertyValue, SharedValue, std::string_view> held;

  // The value, or null for a string held as a view.
  const PropertyValue* value() const {
    if (const auto* v = std::get_if<PropertyValue>(&held)) return v;
    if (const auto* s = std::get_if<SharedValue>(&held)) return s->get();
    return nullptr;
  }
  PropTag tag() const {
    const PropertyValue* v = value();
    return v ? v->tag() : PropTag::String;
  }
  std::optional<std::string_view> string() const {
    if (const auto* t = std::get_if<std::string_view>(&held)) return *t;
    const PropertyValue* v = value();
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) return std::nullopt;
    return std::string_view(*s);
  }
};

}  // namespace zentoq
