// A whole JSON value read through the pull reader into a small tree, for the tests
// that compare the reader with another parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json/reader.h"

namespace zentoq::test {

// A tagged value: kind tells which one of the other fields counts, and the rest keep their
// defaults. A fresh Any is a JSON null.
struct Any {
  // Defined below, where Any is complete: clang instantiates std::pair<std::string, Any>
  // for the implicit ones while Any is still incomplete.
  Any();
  Any(const Any&);
  Any(Any&&) noexcept;
  Any& operator=(const Any&);
  Any& operator=(Any&&) noexcept;
  ~Any();

  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  json::Number num;
  std::string str;
  std::vector<Any> items;
  // A vector of pairs, not a map, so source order and repeated names survive for the caller to
  // judge.
  std::vector<std::pair<std::string, Any>> members;
};
// inline lets several test files include this header without duplicate definitions.
inline Any::Any() = default;
inline Any::Any(const Any&) = default;
inline Any::Any(Any&&) noexcept = default;
inline Any& Any::operator=(const Any&) = default;
inline Any& Any::operator=(Any&&) noexcept = default;
inline Any::~Any() = default;

// Reads one value and recurses for the children of arrays and objects. It keeps no depth count of
// its own; the reader's recursion limit is what bounds the call stack.
inline json::Result<Any> read_any(json::Reader& r) {
  Any a;
  // Peeking leaves the character in place, so the read call chosen below still sees the value from
  // its start.
  const int c = r.peek_significant();
  if (c < 0) return std::unexpected(r.peek_error(json::msg::kEofValue));
  switch (c) {
    case 'n': {
      if (auto e = r.read_null(); !e) return std::unexpected(e.error());
      return a;
    }
    case 't':
    case 'f': {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      a.kind = Any::Kind::Bool;
      a.b = *v;
      return a;
    }
    case '"': {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      a.kind = Any::Kind::String;
      a.str = *s;
      return a;
    }
    case '[': {
      a.kind = Any::Kind::Array;
      if (auto e = r.enter_peeked(); !e) return std::unexpected(e.error());
      // Lives outside the loop because next_element needs to know across calls whether a comma
      // must come before the element.
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = read_any(r);
        if (!item) return item;
        a.items.push_back(std::move(*item));
      }
      if (auto e = r.end_array(); !e) return std::unexpected(e.error());
      return a;
    }
    case '{': {
      a.kind = Any::Kind::Object;
      if (auto e = r.enter_peeked(); !e) return std::unexpected(e.error());
      bool first = true;
      for (;;) {
        auto more = r.next_member(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto name = r.read_name();
        if (!name) return std::unexpected(name.error());
        // Copied before the reader moves on, so the key does not depend on it while the value is
        // read.
        std::string key(*name);
        if (auto e = r.colon(); !e) return std::unexpected(e.error());
        auto v = read_any(r);
        if (!v) return v;
        a.members.emplace_back(std::move(key), std::move(*v));
      }
      if (auto e = r.end_object(); !e) return std::unexpected(e.error());
      return a;
    }
    default:
      // Only a minus or a digit starts a number; "+1" and ".5" end in the expected-value error
      // below.
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r.read_number("a number");
        if (!n) return std::unexpected(n.error());
        a.kind = Any::Kind::Number;
        a.num = *n;
        return a;
      }
      return std::unexpected(r.peek_error(json::msg::kExpectedValue));
  }
}

// The document as a whole: one value and white space after it.
inline json::Result<Any> parse_any(std::string_view text) {
  json::Reader r(text);
  auto a = read_any(r);
  if (!a) return a;
  // Without this step "1 2" would pass as 1; with it the 2 is refused as trailing characters.
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return a;
}

}  // namespace zentoq::test
