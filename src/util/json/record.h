// Records, lists, id maps and unit variants on top of the pull reader.
//
// A record (a struct with named fields) is read from either of two forms:
//   map form       {"name": value, ...}: unknown members are skipped (still checked as
//                  well-formed), a repeated field fails with "duplicate field `x`", and
//                  the first required field left out, in declaration order, fails with
//                  "missing field `x`" once the closing brace is read;
//   sequence form  [value, ...] with every field in declaration order: too few fail
//                  with "invalid length N, expected struct X with M elements" once the
//                  closing bracket is read, one too
//                  many with "trailing characters" (or "trailing comma").
// Anything else fails with "invalid type: {found}, expected struct X".
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json/reader.h"

namespace zentoq::json {

struct RecordShape {
  std::string_view name;                     // X in "struct X"
  std::span<const std::string_view> fields;  // declaration order, at most 64
  uint64_t optional = 0;                     // bit i: field i may be absent in the map form
  // Fields the array form holds, the leading ones (0: all). Those after them are
  // extensions that only the map form carries, so that adding one leaves the array
  // form, and its messages, as they were.
  size_t array_fields = 0;
  size_t array_len() const { return array_fields == 0 ? fields.size() : array_fields; }
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// Reads a record; `field(i)` reads the value of field i under the cursor and returns a
// Result<void>. Optional fields that the map form leaves out are not visited; the
// caller keeps their defaults.
template <typename ReadField>
Result<void> read_record(Reader& r, const RecordShape& shape, ReadField&& field) {
  const int c = r.peek_significant();
  if (c < 0) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c == '[') {
    if (auto e = r.enter_peeked(); !e) return e;
    bool first = true;
    for (size_t i = 0; i < shape.array_len(); ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // Reported once the closing bracket is read, like every failure found after the
        // record's last token.
        if (auto e = r.end_array(); !e) return e;
        return std::unexpected(r.error(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, shape.name, shape.array_len())));
      }
      if (auto e = field(i); !e) return e;
    }
    return r.end_array();
  }
  if (c != '{') return std::unexpected(r.invalid_type(fmt::format("struct {}", shape.name)));
  if (auto e = r.enter_peeked(); !e) return e;
  uint64_t seen = 0;
  bool first = true;
  for (;;) {
    auto more = r.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto name = r.read_name();
    if (!name) return std::unexpected(std::move(name.error()));
    size_t i = 0;
    while (i < shape.fields.size() && shape.fields[i] != *name) ++i;
    if (i == shape.fields.size()) {
      if (auto e = r.colon(); !e) return e;
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (seen & bit) return std::unexpected(r.error(fmt::format("duplicate field `{}`", shape.fields[i])));
    seen |= bit;
    if (auto e = r.colon(); !e) return e;
    if (auto e = field(i); !e) return e;
  }
  const uint64_t all = shape.fields.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << shape.fields.size()) - 1;
  if (auto e = r.end_object(); !e) return e;
  if (const uint64_t missing = all & ~seen & ~shape.optional; missing != 0) {
    return std::unexpected(
        r.error(fmt::format("missing field `{}`", shape.fields[static_cast<size_t>(std::countr_zero(missing))])));
  }
  return {};
}

// A list: `element()` reads each element under the cursor. Expected text "a sequence".
template <typename ReadElement>
Result<void> read_array(Reader& r, ReadElement&& element) {
  if (auto e = r.enter('[', "a sequence"); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto e = element(); !e) return e;
  }
  return r.end_array();
}

// A map: `key()` reads each member's name under the cursor and `value(key)` its value.
// Expected text "a map".
template <typename ReadKey, typename ReadValue>
Result<void> read_map(Reader& r, ReadKey&& key, ReadValue&& value) {
  if (auto e = r.enter('{', "a map"); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (auto e = r.colon(); !e) return e;
    if (auto e = value(std::move(*k)); !e) return e;
  }
  return r.end_object();
}

// A map from unsigned ids written as quoted decimal names ("17"); `value(id)` reads
// each value.
template <typename ReadValue>
Result<void> read_id_map(Reader& r, ReadValue&& value) {
  return read_map(r, [&] { return r.read_u64_name(); }, value);
}

// A map from names; `value(name)` reads each value.
template <typename ReadValue>
Result<void> read_name_map(Reader& r, ReadValue&& value) {
  return read_map(
      r,
      [&]() -> Result<std::string> {
        auto name = r.read_name();
        if (!name) return std::unexpected(std::move(name.error()));
        return std::string(*name);
      },
      value);
}

// A unit variant: one of `names` as a string, or a one-member object {"Name": null}.
// The index of the name read.
Result<size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names);

}  // namespace zentoq::json
