// The tokenizer against nlohmann-json's strict parser on generated and mutated
// documents (all valid UTF-8): both accept exactly the same texts, and accepted texts
// give the same values, numbers compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "any_value.h"
#include "util/json/writer.h"

using zentoq::json::Number;
using zentoq::test::Any;
using zentoq::test::parse_any;

namespace {

// Writes random JSON by recursive descent from a seeded engine, so a run can be repeated.
// Unmutated documents follow the grammar but may still be refused, because an exponent can take a
// number beyond the range of a double.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    ws(out);
    return out;
  }

  // Byte-level damage that keeps the text valid UTF-8: JSON punctuation, digits,
  // letters and escapes inserted, removed or replaced, or the text cut short at a
  // character boundary.
  std::string mutate(std::string s) {
    // Each piece is whole UTF-8, the two-byte character included, so inserting one at a character
    // boundary keeps the text valid. Several are wrong in most places on purpose: lone surrogate
    // escapes, a raw control character, an overflowing number and a doubled zero.
    static const std::string kPieces[] = {
        "[", "]",  "{", "}", ",", ":",   "\"",      "\\",      "0",     "1",    "-",        "+", ".",  "e", "E",
        " ", "\n", "t", "n", "u", "\\u", "\\uD800", "\\uDC00", "1e999", "\x01", "\xc3\xa9", "x", "00", "/"};
    const int rounds = 1 + static_cast<int>(rng_() % 3);
    // Cutting at position 0 empties the text and ends the rounds early; the empty document is
    // still a useful input for both parsers.
    for (int k = 0; k < rounds && !s.empty(); ++k) {
      // The position may equal the size, which means appending. Otherwise the loop below steps
      // over continuation bytes (10xxxxxx): in the two bytes C3 A9, position 1 moves on to 2.
      size_t at = rng_() % (s.size() + 1);
      while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
      const auto& piece = kPieces[rng_() % std::size(kPieces)];
      switch (rng_() % 4) {
        case 0:
          s.insert(at, piece);
          break;
        case 1: {
          // Covers one whole character, so no half of a multi-byte sequence is left behind. At the
          // end of the text min() keeps end equal to at, and nothing is erased.
          size_t end = std::min(s.size(), at + 1);
          while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
          s.erase(at, end - at);
          break;
        }
        case 2:
          s.resize(at);
          break;
        default: {
          // Same range as in the erase case; at the end of the text it is empty and the
          // replacement becomes an append.
          size_t end = std::min(s.size(), at + 1);
          while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
          s.replace(at, end - at, piece);
        }
      }
    }
    return s;
  }

 private:
  // Each further character has a chance of one in four, so a call adds a third of a character on
  // average and often none.
  void ws(std::string& out) {
    static const char kWs[] = {' ', '\t', '\n', '\r'};
    while (rng_() % 4 == 0) out.push_back(kWs[rng_() % 4]);
  }

  void string(std::string& out) {
    // Surrogate escapes come only as a full pair and raw bytes only as full sequences, so a string
    // is valid until mutate() damages it.
    static const std::string kChars[] = {"a",
                                         "Z",
                                         " ",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b",
                                         "\\f",
                                         "\\n",
                                         "\\r",
                                         "\\t",
                                         "\\u0041",
                                         "\\u00e9",
                                         "\\uD83D\\uDE00",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         "\\u0000",
                                         "1"};
    out.push_back('"');
    // With 0 to 5 pieces, empty strings are common, and so objects with repeated names occur;
    // same_value() has to deal with them.
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) out += kChars[rng_() % std::size(kChars)];
    out.push_back('"');
  }

  void number(std::string& out) {
    switch (rng_() % 6) {
      case 0:
        out += std::to_string(rng_() % 1000);
        break;
      case 1:
        out += "-" + std::to_string(rng_());
        break;
      case 2:
        // The cast comes first so that the product is taken in 64 bits. It wraps modulo 2^64,
        // which is defined for unsigned types, and gives integers of up to 20 digits that still
        // fit uint64_t.
        out += std::to_string(static_cast<uint64_t>(rng_()) * rng_() * rng_());
        break;
      case 3: {
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        zentoq::json::append_double(out, d(rng_));
        break;
      }
      case 4: {
        out += std::to_string(rng_() % 100);
        out += rng_() % 2 ? "e" : "E";
        out += rng_() % 2 ? "-" : "+";
        // Exponents up to 329 pass both ends of the double range: 10e+308 overflows and 1e-329
        // underflows to zero.
        out += std::to_string(rng_() % 330);
        break;
      }
      default:
        // The first text is 2^64, one more than uint64_t holds, so both parsers must turn to a
        // double.
        out += rng_() % 2 ? "18446744073709551616" : "0.000001e-3";
    }
  }

  void value(std::string& out, int depth) {
    ws(out);
    // From depth 7 on only scalars are picked, so at most seven containers nest, far below the
    // reader's recursion limit.
    const uint32_t pick = depth > 6 ? rng_() % 5 : rng_() % 7;
    switch (pick) {
      case 0:
        out += "null";
        break;
      case 1:
        out += rng_() % 2 ? "true" : "false";
        break;
      case 2:
        string(out);
        break;
      case 3:
      case 4:
        number(out);
        break;
      case 5: {
        out.push_back('[');
        // Between 0 and 3 children, 1.5 on average; as two picks in seven are containers, a value
        // has about 0.43 children on average and documents stay small.
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          value(out, depth + 1);
        }
        ws(out);
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          ws(out);
          string(out);
          ws(out);
          out.push_back(':');
          value(out, depth + 1);
        }
        ws(out);
        out.push_back('}');
      }
    }
    ws(out);
  }

  std::mt19937 rng_;
};

bool same_double(double a, double b) {
  // nlohmann reads -0 as the integer 0; everything else must agree to the bit.
  if (a == 0 && b == 0) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult same_value(const Any& a, const nlohmann::json& j) {
  using K = Any::Kind;
  // A match returns from inside the switch; a break out of a case leads to the shared failure at
  // the end.
  switch (a.kind) {
    case K::Null:
      if (j.is_null()) return ::testing::AssertionSuccess();
      break;
    case K::Bool:
      if (j.is_boolean() && j.get<bool>() == a.b) return ::testing::AssertionSuccess();
      break;
    case K::String:
      if (j.is_string() && j.get<std::string>() == a.str) return ::testing::AssertionSuccess();
      break;
    case K::Number:
      if (a.num.kind == Number::Kind::Unsigned && j.is_number_unsigned() && j.get<uint64_t>() == a.num.u) {
        return ::testing::AssertionSuccess();
      }
      // is_number_integer() also holds for unsigned values in nlohmann, so the kind on our side is
      // what separates this branch from the one above.
      if (a.num.kind == Number::Kind::Signed && j.is_number_integer() && j.get<int64_t>() == a.num.i) {
        return ::testing::AssertionSuccess();
      }
      // Takes any number on the other side, because -0 is a Float here and an integer there.
      if (a.num.kind == Number::Kind::Float && j.is_number() && same_double(a.num.f, j.get<double>())) {
        return ::testing::AssertionSuccess();
      }
      break;
    case K::Array: {
      if (!j.is_array() || j.size() != a.items.size()) break;
      for (size_t i = 0; i < a.items.size(); ++i) {
        // The innermost failure is passed up unchanged, so the message shows the element that
        // differs and not the whole array.
        if (auto r = same_value(a.items[i], j[i]); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case K::Object: {
      if (!j.is_object()) break;
      // Later members win in both readers.
      nlohmann::json seen = nlohmann::json::object();
      // Counts distinct names, since members keeps repeats. For {"a":1,"a":2} there are two
      // members but one name, which matches the size of the other object.
      for (const auto& [k, v] : a.members) seen[k] = true;
      if (seen.size() != j.size()) break;
      for (size_t i = 0; i < a.members.size(); ++i) {
        bool later = false;
        // Looks for the same name further on; in the example the first "a" is skipped and only the
        // value 2 is compared.
        for (size_t k = i + 1; k < a.members.size(); ++k) later |= a.members[k].first == a.members[i].first;
        if (later) continue;
        if (!j.contains(a.members[i].first)) break;
        if (auto r = same_value(a.members[i].second, j.at(a.members[i].first)); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "differs from " << j.dump();
}

TEST(Differential, AcceptsExactlyWhatNlohmannAccepts) {
  Generator gen(20261212);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string doc = gen.document();
    // Every third document stays unmutated, 13334 of the 40000, so that enough texts are accepted.
    if (i % 3 != 0) doc = gen.mutate(std::move(doc));
    const auto ours = parse_any(doc);
    nlohmann::json theirs;
    bool their_ok = true;
    try {
      theirs = nlohmann::json::parse(doc);
    } catch (const nlohmann::json::exception&) {
      their_ok = false;
    }
    // Must be an assertion that stops the test: same_value() below dereferences our result, which
    // holds a value only if both sides agree.
    ASSERT_EQ(ours.has_value(), their_ok)
        << "document: " << doc << "\nours: " << (ours ? std::string("accepted") : ours.error().text());
    if (their_ok) {
      ++accepted;
      ASSERT_TRUE(same_value(*ours, theirs)) << "document: " << doc;
    } else {
      ++refused;
    }
  }
  // Both sides of the comparison are exercised.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(refused, 5000);
}

}  // namespace
