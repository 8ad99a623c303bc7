// The engine's property value: null, bool, signed 64-bit int, 64-bit float, UTF-8
// string, or a vector of 32-bit floats. The tag numbers are stored in the WAL and in
// snapshot value slots and must not change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zentoq {

enum class PropTag : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4, Vector = 5 };

struct PropertyValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<float>> v;

  PropertyValue() = default;
  // A copy makes the string or vector before the variant holds it: the variant's own copy
  // constructor, when that allocation fails, destroys an alternative it never made (the
  // bytes that were there before are taken for one).
  PropertyValue(const PropertyValue& o) : v(copy_of(o.v)) {}
  PropertyValue(PropertyValue&&) noexcept = default;
  PropertyValue& operator=(const PropertyValue&) = default;
  PropertyValue& operator=(PropertyValue&&) noexcept = default;
  static PropertyValue null() { return {}; }
  static PropertyValue of_bool(bool b) { return PropertyValue{b}; }
  static PropertyValue of_int(int64_t i) { return PropertyValue{i}; }
  static PropertyValue of_float(double d) { return PropertyValue{d}; }
  static PropertyValue of_string(std::string s) { return PropertyValue{std::move(s)}; }
  static PropertyValue of_vector(std::vector<float> f) { return PropertyValue{std::move(f)}; }

  PropTag tag() const { return static_cast<PropTag>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v); }
  const double* as_float() const { return std::get_if<double>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const std::vector<float>* as_vector() const { return std::get_if<std::vector<float>>(&v); }

  // Structural equality; floats compare by value (0.0 == -0.0, NaN != NaN). The MVCC
  // publisher, which must also tell -0.0 from 0.0, compares float bits beside it
  // (mvcc/version_chain/publish.cpp).
  bool operator==(const PropertyValue&) const = default;

 private:
  template <typename T>
  explicit PropertyValue(T&& x) : v(std::forward<T>(x)) {}

  using Variant = decltype(v);
  static Variant copy_of(const Variant& o) {
    if (const auto* s = std::get_if<std::string>(&o)) return Variant(std::in_place_type<std::string>, *s);
    if (const auto* f = std::get_if<std::vector<float>>(&o)) return Variant(std::in_place_type<std::vector<float>>, *f);
    return o;  // the other alternatives are copied without allocating
  }
};

using SharedValue = std::shared_ptr<const PropertyValue>;

// An optional copy (a string or vector gets its own buffer).
inline std::optional<PropertyValue> clone_opt(const std::optional<PropertyValue>& v) { return v; }

}  // namespace zentoq
