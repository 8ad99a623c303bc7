// The tokenizer on whole documents: what it accepts, the value it reads, and the exact
// message and position of each failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "any_value.h"
#include "util/json/reader.h"

using namespace zentoq::json;
using zentoq::test::Any;
using zentoq::test::parse_any;

namespace {

// error is the complete text with line and column, so a change of wording or of position fails the
// case.
struct FailCase {
  std::string text;
  std::string error;
};

class Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failures, MessageAndPosition) {
  const auto& c = GetParam();
  // Goes through parse_any(), so the check for trailing characters is covered along with the
  // reading itself.
  auto r = parse_any(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().text(), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Failures,
    ::testing::Values(
        FailCase{"", "EOF while parsing a value at line 1 column 0"},
        FailCase{"   ", "EOF while parsing a value at line 1 column 3"},
        FailCase{"[", "EOF while parsing a list at line 1 column 1"},
        FailCase{"[1", "EOF while parsing a list at line 1 column 2"},
        FailCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        FailCase{"[1,]", "trailing comma at line 1 column 4"}, FailCase{"[,1]", "expected value at line 1 column 2"},
        FailCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FailCase{"{", "EOF while parsing an object at line 1 column 1"},
        FailCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        FailCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FailCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FailCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        FailCase{"{1:2}", "key must be a string at line 1 column 2"},
        FailCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FailCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FailCase{"nulx", "expected ident at line 1 column 4"}, FailCase{"trUe", "expected ident at line 1 column 3"},
        FailCase{"x", "expected value at line 1 column 1"}, FailCase{"]", "expected value at line 1 column 1"},
        FailCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FailCase{"\"a\\", "EOF while parsing a string at line 1 column 3"},
        FailCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        FailCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        FailCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        FailCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FailCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        FailCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        FailCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        FailCase{"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        FailCase{std::string("\"a\x01\""),
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        FailCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        FailCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        FailCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        FailCase{"01", "invalid number at line 1 column 2"},
        FailCase{"-", "EOF while parsing a value at line 1 column 1"},
        FailCase{"-a", "invalid number at line 1 column 2"}, FailCase{"+1", "expected value at line 1 column 1"},
        FailCase{"1.", "EOF while parsing a value at line 1 column 2"},
        FailCase{"1.a", "invalid number at line 1 column 3"},
        FailCase{"1e", "EOF while parsing a value at line 1 column 2"},
        FailCase{"1e+x", "invalid number at line 1 column 4"}, FailCase{".5", "expected value at line 1 column 1"},
        FailCase{"1e400", "number out of range at line 1 column 5"},
        FailCase{"-1e400", "number out of range at line 1 column 6"},
        FailCase{"1e99999999999", "number out of range at line 1 column 12"},
        FailCase{"[1] x", "trailing characters at line 1 column 5"},
        FailCase{"1 2", "trailing characters at line 1 column 3"},
        FailCase{"{} {}", "trailing characters at line 1 column 4"},
        FailCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        FailCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        FailCase{"\n\n  x", "expected value at line 3 column 3"},
        FailCase{"[\r\n1 x]", "expected `,` or `]` at line 2 column 3"},
        FailCase{"[1,\n  {\"k\": [true, nul]}]", "expected ident at line 2 column 19"},
        FailCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"}));

// value is a double for each kind, because the test compares through as_double(); kind is checked
// separately.
struct NumberCase {
  std::string text;
  Number::Kind kind;
  double value;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, KindAndNearestValue) {
  const auto& c = GetParam();
  auto r = parse_any(c.text);
  // The message is built only on failure, so error() is not called on a result that holds a value.
  ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
  ASSERT_EQ(r->kind, Any::Kind::Number);
  EXPECT_EQ(r->num.kind, c.kind) << c.text;
  const double got = r->num.as_double();
  // Compares bits because == takes 0.0 and -0.0 as equal, and the rows "-0" and "-1e-400" depend
  // on the sign.
  EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << c.text << " read " << got;
}

// The integer rows sit on the limits: 2^64 - 1 is the last Unsigned and -2^63 the last Signed, and
// one step beyond either gives a Float. Next to a limit both texts round to the same double, so
// only the kind tells them apart. Underflow is no error and gives a zero that keeps its sign,
// unlike 1e400, which is out of range. A zero with a huge exponent is still zero.
INSTANTIATE_TEST_SUITE_P(
    Forms, Numbers,
    ::testing::Values(NumberCase{"0", Number::Kind::Unsigned, 0.0}, NumberCase{"-0", Number::Kind::Float, -0.0},
                      NumberCase{"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
                      NumberCase{"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
                      NumberCase{"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
                      NumberCase{"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
                      NumberCase{"1.0", Number::Kind::Float, 1.0}, NumberCase{"2.5E+3", Number::Kind::Float, 2500.0},
                      NumberCase{"0.1", Number::Kind::Float, 0.1}, NumberCase{"1e-400", Number::Kind::Float, 0.0},
                      NumberCase{"-1e-400", Number::Kind::Float, -0.0},
                      NumberCase{"0e99999999999", Number::Kind::Float, 0.0},
                      NumberCase{"1e-99999999999", Number::Kind::Float, 0.0},
                      NumberCase{"5e-324", Number::Kind::Float, 5e-324},
                      NumberCase{"1.7976931348623157e308", Number::Kind::Float, 1.7976931348623157e308},
                      NumberCase{"  7  ", Number::Kind::Unsigned, 7.0}));

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
  // The escaped and the raw form of the same character must give the same bytes, C3 A9. The
  // surrogate pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four bytes in
  // UTF-8.
  auto r = parse_any("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\xc3\xa9\"");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->str, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(Reader, DepthLimitCountsEveryLevel) {
  // 127 levels are the most allowed; the Failures table holds the other side, where the 128th
  // bracket is refused.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_any(ok).has_value());
  // The object uses one level and the arrays 126, so the total is again 127: both kinds of
  // container share one count.
  const std::string deep_object = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_any(deep_object).has_value());
}

TEST(Reader, SkipChecksFormAndDepthWithoutRecursion) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Skipping checks less than reading. A lone surrogate escape and 1e400 pass, since neither a
  // string nor a number is produced, while a bad escape letter or a leading zero still fails. Some
  // messages differ too: "[1,]" gives "expected value" here and "trailing comma" when read. The
  // text of 100000 brackets stops at the same column as the one of 128, so its length costs no
  // stack.
  const Case cases[] = {
      {R"({"a":[1,{"b":"\uDC00"},-0.5e-3,true,false,null,[]]})", ""},
      {R"([1,])", "expected value at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {R"([01])", "invalid number at line 1 column 3"},
      {R"([1.])", "invalid number at line 1 column 4"},
      {R"([1e400])", ""},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 2})", "expected `,` or `}` at line 1 column 8"},
      {R"([[1])", "EOF while parsing a list at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto s = r.skip_value();
    // finish() runs only after a successful skip, so the first error is the one compared.
    if (s) s = r.finish();
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.text << ": " << s.error().text();
      // Each level entered must have been left again, or a later read with the same reader would
      // have less depth to use.
      EXPECT_EQ(r.depth(), 0u);
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().text(), c.error) << c.text;
    }
  }
}

TEST(Reader, InvalidTypeNamesWhatWasFound) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Three outcomes are told apart: another type, an integer that does not fit, and text that is no
  // value at all. A scalar is read to its end before the error, so "null" gives column 4, but a
  // container is refused before its bracket is taken, hence column 0 for "[1]" and 1 for " {}".
  // Floats are printed with the shortest digits that read back the same, padded with zeros: 2^64
  // shows as 18446744073709552000.0.
  const Case cases[] = {
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"\"a\\tb\"", "invalid type: string \"a\\tb\", expected u64 at line 1 column 6"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {" {}", "invalid type: map, expected u64 at line 1 column 1"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 4"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_u64();
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
  // 4294967296 is 2^32, one above the largest u32. It fits u64, so the failure must come from the
  // narrower check and name that type.
  Reader r("4294967296");
  EXPECT_EQ(r.read_u32().error().text(), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
}

TEST(Reader, FloatsRoundToDoubleThenToFloat) {
  struct Case {
    const char* text;
    float want;
  };
  // 1 + 2^-24 + 2^-60 is nearest to itself as a double; as a double it is rounded to
  // 1 + 2^-24 which then ties to 1.0f (even), while rounding the decimal straight to a
  // float would give 1 + 2^-23.
  const Case cases[] = {{"1", 1.0f},
                        {"2.5", 2.5f},
                        {"0.1", static_cast<float>(0.1)},
                        {"1.00000005960464477539062500000000000000000000000000001", 1.0f},
                        {"1e39", INFINITY},
                        {"-1e39", -INFINITY},
                        {"3.4028235e38", 3.4028235e38f}};
  // 1e39 is finite as a double but too large for a float, so the narrowing gives infinity and not
  // an error; 3.4028235e38 is the largest finite float and must survive.
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_f32();
    ASSERT_TRUE(v.has_value()) << c.text;
    // Exact equality is intended: a result one float step away from the expected one is a rounding
    // error, and infinities of the same sign compare equal.
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

}  // namespace
