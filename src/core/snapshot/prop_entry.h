// One property of a record a snapshot image is written from: its key and its value. A
// scalar is held in the entry; a string or vector is shared with the layer it came from
// (the delta's own value, or one made shared as it is read) or -- for a string read from
// an image -- a view of that image's text: a checkpoint that folds a large image into the
// next one then holds no second copy of the image's strings. A checkpoint holds one entry
// per property of the whole graph, hence the size kept small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/value/property_value.h"

namespace zentoq {

struct PropEntry {
  // Alternatives 0-3 are the scalars, at the index of their PropTag.
  using Held = std::variant<std::monostate, bool, int64_t, double, SharedValue, std::string_view>;

  uint32_t key_id = 0;
  // A view is valid only while whoever made the entry keeps its bytes alive (for an
  // image's text: the Snapshot, SnapshotRuns::keep_alive).
  Held held;

  PropEntry() = default;
  PropEntry(uint32_t key, SharedValue value) : key_id(key), held(std::move(value)) {}
  PropEntry(uint32_t key, std::string_view text) : key_id(key), held(text) {}
  // A scalar goes into the entry, a string or vector into a value of its own to share.
  PropEntry(uint32_t key, PropertyValue value) : key_id(key) {
    switch (value.tag()) {
      case PropTag::Null:
        break;
      case PropTag::Bool:
        held = *value.as_bool();
        break;
      case PropTag::Int:
        held = *value.as_int();
        break;
      case PropTag::Float:
        held = *value.as_float();
        break;
      case PropTag::String:
      case PropTag::Vector:
        held = std::make_shared<const PropertyValue>(std::move(value));
        break;
    }
  }

  PropTag tag() const {
    if (held.index() < 4) return static_cast<PropTag>(held.index());
    if (const auto* s = std::get_if<SharedValue>(&held)) return (*s)->tag();
    return PropTag::String;
  }
  std::optional<std::string_view> string() const {
    if (const auto* t = std::get_if<std::string_view>(&held)) return *t;
    const auto* s = std::get_if<SharedValue>(&held);
    const std::string* text = s ? (*s)->as_string() : nullptr;
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  // f(const PropertyValue&) with the value: a shared one as it is, a scalar made on the
  // stack, a viewed string copied.
  template <class F>
  decltype(auto) with_value(F&& f) const {
    switch (held.index()) {
      case 1:
        return f(PropertyValue::of_bool(std::get<bool>(held)));
      case 2:
        return f(PropertyValue::of_int(std::get<int64_t>(held)));
      case 3:
        return f(PropertyValue::of_float(std::get<double>(held)));
      case 4:
        return f(*std::get<SharedValue>(held));
      case 5:
        return f(PropertyValue::of_string(std::string(std::get<std::string_view>(held))));
      default:
        return f(PropertyValue::null());
    }
  }
};

static_assert(sizeof(PropEntry) <= 32, "a checkpoint holds one entry per property of the graph");

}  // namespace zentoq
