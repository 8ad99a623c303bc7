// The PropValue record: the Python-side carrier of one property value, and its
// conversions to and from the engine's PropertyValue. Free of the Python API (the two
// object functions are defined with the class in prop_value.cpp) so that the record's
// logic can be used and tested on its own.
//
//   prop_type  field set      engine tag
//   "null"     none           0
//   "bool"     bool_value     1
//   "int"      int_value      2
//   "float"    float_value    3
//   "string"   string_value   4
//   "vector"   vector_value   5 (elements stored as 32-bit floats)
//
// The kind is matched by exact comparison of prop_type; a field left empty although its
// kind needs it reads as that kind's zero, and an unknown kind reads as null.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/value/property_value.h"
#include "util/text_format.h"

struct _object;
typedef struct _object PyObject;

namespace zentoq::bindings {

// The nearest 32-bit float to `v`: IEEE round-to-nearest-even, beyond the 32-bit range
// an infinity of the same sign, NaN stays NaN.
inline float round_to_f32(double v) {
  // Halfway between FLT_MAX and 2^128: from here on the nearest float (ties to even,
  // and FLT_MAX's significand is odd) is infinity. The cast is only defined for values
  // that fit.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(v) >= kOverflow) {
    return std::signbit(v) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

struct PropValue {
  enum class Kind { Null, Bool, Int, Float, String, Vector, Unknown };

  std::string prop_type;
  std::optional<bool> bool_value;
  std::optional<int64_t> int_value;
  std::optional<double> float_value;
  std::optional<std::string> string_value;
  std::optional<std::vector<double>> vector_value;

  static PropValue null() { return of_kind("null"); }
  static PropValue of_bool(bool v) {
    PropValue r = of_kind("bool");
    r.bool_value = v;
    return r;
  }
  static PropValue of_int(int64_t v) {
    PropValue r = of_kind("int");
    r.int_value = v;
    return r;
  }
  static PropValue of_float(double v) {
    PropValue r = of_kind("float");
    r.float_value = v;
    return r;
  }
  static PropValue of_string(std::string v) {
    PropValue r = of_kind("string");
    r.string_value = std::move(v);
    return r;
  }
  static PropValue of_vector(std::vector<double> v) {
    PropValue r = of_kind("vector");
    r.vector_value = std::move(v);
    return r;
  }

  Kind kind() const {
    if (prop_type == "null") return Kind::Null;
    if (prop_type == "bool") return Kind::Bool;
    if (prop_type == "int") return Kind::Int;
    if (prop_type == "float") return Kind::Float;
    if (prop_type == "string") return Kind::String;
    if (prop_type == "vector") return Kind::Vector;
    return Kind::Unknown;
  }

  // Never fails; the fields the kind does not use are dropped.
  PropertyValue to_property_value() && { return to_property_value(std::move(*this).pack()); }

  // Never fails; vector elements are widened exactly.
  static PropValue from_property_value(PropertyValue value) {
    switch (value.tag()) {
      case PropTag::Null:
        return null();
      case PropTag::Bool:
        return of_bool(*value.as_bool());
      case PropTag::Int:
        return of_int(*value.as_int());
      case PropTag::Float:
        return of_float(*value.as_float());
      case PropTag::String:
        return of_string(std::move(std::get<std::string>(value.v)));
      case PropTag::Vector: {
        const std::vector<float>& f = *value.as_vector();
        return of_vector(std::vector<double>(f.begin(), f.end()));
      }
    }
    return null();
  }

  // PropValue { prop_type: "int", bool_value: None, int_value: Some(5), ... }
  std::string debug_form() const {
    std::string out = "PropValue { prop_type: ";
    text::append_debug(out, std::string_view(prop_type));
    out += ", bool_value: ";
    text::append_debug(out, bool_value);
    out += ", int_value: ";
    text::append_debug(out, int_value);
    out += ", float_value: ";
    text::append_debug(out, float_value);
    out += ", string_value: ";
    text::append_debug(out, string_value);
    out += ", vector_value: ";
    text::append_debug(out, vector_value);
    out += " }";
    return out;
  }

  // The class's text form. A string is shown between quotes as it is, unescaped.
  std::string repr() const {
    switch (kind()) {
      case Kind::Null:
        return "PropValue(null)";
      case Kind::Bool:
        return fmt::format("PropValue({})", text::bool_text(bool_value.value_or(false)));
      case Kind::Int:
        return fmt::format("PropValue({})", int_value.value_or(0));
      case Kind::Float:
        return fmt::format("PropValue({})", text::float_display(float_value.value_or(0.0)));
      case Kind::String:
        return fmt::format("PropValue(\"{}\")", string_value ? std::string_view(*string_value) : std::string_view());
      case Kind::Vector:
        return fmt::format("PropValue(vector, len={})", vector_value ? vector_value->size() : 0);
      case Kind::Unknown:
        break;
    }
    return "PropValue(unknown)";
  }

  // What a PropValue object keeps: the value alone, its kind being the alternative's
  // index in the order of the table above (null first). The record's other fields are
  // derived from it when read, so an object costs little more than its value.
  using Packed = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<double>>;

  Packed pack() && {
    switch (kind()) {
      case Kind::Bool:
        return bool_value.value_or(false);
      case Kind::Int:
        return int_value.value_or(0);
      case Kind::Float:
        return float_value.value_or(0.0);
      case Kind::String:
        return string_value ? std::move(*string_value) : std::string();
      case Kind::Vector:
        return vector_value ? std::move(*vector_value) : std::vector<double>();
      case Kind::Null:
      case Kind::Unknown:
        break;
    }
    return std::monostate{};
  }

  static PropValue unpack(const Packed& v) {
    switch (v.index()) {
      case 1:
        return of_bool(std::get<1>(v));
      case 2:
        return of_int(std::get<2>(v));
      case 3:
        return of_float(std::get<3>(v));
      case 4:
        return of_string(std::get<4>(v));
      case 5:
        return of_vector(std::get<5>(v));
      default:
        return null();
    }
  }

  // The engine value of a packed value (moved from when given as an rvalue); vector
  // elements are rounded to 32-bit floats.
  template <typename P>
    requires std::same_as<std::remove_cvref_t<P>, Packed>
  static PropertyValue to_property_value(P&& v) {
    switch (v.index()) {
      case 1:
        return PropertyValue::of_bool(std::get<1>(v));
      case 2:
        return PropertyValue::of_int(std::get<2>(v));
      case 3:
        return PropertyValue::of_float(std::get<3>(v));
      case 4:
        return PropertyValue::of_string(std::get<4>(std::forward<P>(v)));
      case 5: {
        const std::vector<double>& d = std::get<5>(v);
        std::vector<float> out;
        out.reserve(d.size());
        for (double x : d) out.push_back(round_to_f32(x));
        return PropertyValue::of_vector(std::move(out));
      }
      default:
        return PropertyValue::null();
    }
  }

  // A copy of the record of a PropValue object; for anything else false with TypeError
  // "'<type>' object cannot be converted to 'PropValue'" set (the caller wraps it as
  // its argument error, as py::convert_arg does).
  static bool extract(PyObject* obj, PropValue& out);
  // The value a PropValue object keeps, read in place (valid while the object lives);
  // for anything else nullptr with extract's TypeError set.
  static const Packed* packed(PyObject* obj);
  // A new PropValue object owning `record`; nullptr with MemoryError set.
  static PyObject* create_object(PropValue record);
  static PyObject* create_object(Packed value);

 private:
  static PropValue of_kind(const char* kind) {
    PropValue r;
    r.prop_type = kind;
    return r;
  }
};

}  // namespace zentoq::bindings
