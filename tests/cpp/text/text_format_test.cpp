/*
 * Checks the text forms of doubles, strings, optionals, vectors and Unicode code points against
 * tables of expected output. Most tests walk a local array of cases and open a trace for each row,
 * so a failure names the row that caused it. The round-trip test uses generated doubles instead
 * and parses the text back. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/debug_string.h"
#include "base/text/unicode_props.h"
#include "util/text_format.h"

namespace zentoq::text {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The strings are borrowed pointers, so whatever they point to must outlive the table. A null
// display means the loop checks only the debug form.
struct FloatCase {
  double value;
  const char* display;
  const char* debug;
};

// Rows sit on both sides of the points where debug turns to an exponent: 9999999999999998.0 is
// written out but 1e16 is not, and 0.0001 is written out but 1.5e-5 is not. Display never uses an
// exponent here. Negative zero keeps its sign, while a negated NaN loses it.
TEST(FloatText, DisplayAndDebugForms) {
  // 5e-324 has its only digit in the 324th decimal place, hence 323 zeros before the 5. The named
  // string keeps the pointer stored in the table valid.
  const std::string tiny = "0." + std::string(323, '0') + "5";
  const FloatCase cases[] = {
      {1.0, "1", "1.0"},
      {-0.0, "-0", "-0.0"},
      {0.0, "0", "0.0"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {1e20, "100000000000000000000", "1e20"},
      {1.2345e20, "123450000000000000000", "1.2345e20"},
      {-1.5e300, nullptr, "-1.5e300"},
      {1e-4, "0.0001", "0.0001"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {-1.5e-5, "-0.000015", "-1.5e-5"},
      {5e-324, tiny.c_str(), "5e-324"},
      {123456.789, "123456.789", "123456.789"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(float_display(c.value), c.display);
    }
    EXPECT_EQ(float_debug(c.value), c.debug);
  }
  // 1.5e300 is 15 times 10^299, so 299 zeros follow the 15.
  EXPECT_EQ(float_display(-1.5e300), "-15" + std::string(299, '0'));
}

// Both forms must read back as the very same double, whatever the bit pattern.
TEST(FloatText, BothFormsRoundTripRandomBitPatterns) {
  // The fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN text carries no payload bits, so a NaN could not be compared bit for bit after parsing.
    if (!std::isfinite(v)) continue;
    for (const std::string& s : {float_display(v), float_debug(v)}) {
      double back = std::strtod(s.c_str(), nullptr);
      // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << std::hexfloat << v << " " << s;
    }
  }
}

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The named escapes row passes its length, 6, because the input ends in a NUL that would otherwise
// cut it short. Some literals are split before a b, which a hex escape would take as another
// digit. Malformed UTF-8 gives one U+FFFD per byte in these rows: two for the truncated sequence,
// three for the encoded surrogate.
TEST(DebugQuote, EscapesAndPassThrough) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc xyz", R"("abc xyz")"},
      {"named escapes", std::string("\\\"\t\r\n\0", 6), R"("\\\"\t\r\n\0")"},
      {"single quote kept", "it's", R"("it's")"},
      {"other C0 controls", "\x01\x1f", R"("\u{1}\u{1f}")"},
      {"DEL and C1", "\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"combining acute", "e\xcc\x81", R"("e\u{301}")"},
      {"combining mark first", "\xcc\x81", R"("\u{301}")"},
      {"zero width space (format)", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"soft hyphen (format)", "\xc2\xad", R"("\u{ad}")"},
      {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
      {"unassigned", "\xcd\xb8", R"("\u{378}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"emoji + variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},
      {"latin, CJK, Hangul", "\xc3\xa9\xe4\xb8\xad\xea\xb0\x80", "\"\xc3\xa9\xe4\xb8\xad\xea\xb0\x80\""},
      {"invalid byte",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"truncated sequence", "\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.input), c.expected);
  }
}

// Values inside a container follow the debug rules: 2.0 keeps its fraction, 1e20 its exponent, and
// strings are quoted and escaped.
TEST(DebugForms, OptionalsVectorsAndScalars) {
  EXPECT_EQ(debug(std::optional<int64_t>()), "None");
  EXPECT_EQ(debug(std::optional<int64_t>(-5)), "Some(-5)");
  EXPECT_EQ(debug(std::optional<uint64_t>(UINT64_MAX)), "Some(18446744073709551615)");
  EXPECT_EQ(debug(std::optional<int64_t>(INT64_MIN)), "Some(-9223372036854775808)");
  EXPECT_EQ(debug(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug(std::optional<double>(2.0)), "Some(2.0)");
  EXPECT_EQ(debug(std::optional<std::string>("a\nb")), R"(Some("a\nb"))");
  EXPECT_EQ(debug(std::optional<std::vector<double>>(std::vector<double>{1, 2.5, 1e20})), "Some([1.0, 2.5, 1e20])");
  EXPECT_EQ(debug(std::optional<std::vector<double>>(std::vector<double>{})), "Some([])");
  EXPECT_EQ(debug(true), "true");
  EXPECT_EQ(debug(uint32_t{4294967295u}), "4294967295");
}

struct PropCase {
  char32_t cp;
  bool printable;
  bool extend;
};

// The two properties are independent: U+0300 has both, U+200C only extends. Neighbouring rows such
// as 0x36f and 0x370 catch a range that ends one place off.
TEST(UnicodeProps, TableLookupsAtRangeEdges) {
  const PropCase cases[] = {
      {0x1f, false, false},     {0x20, true, false},     {0x7e, true, false},    {0x7f, false, false},
      {0x9f, false, false},     {0xa0, false, false},    {0xa1, true, false},    {0x2ff, true, false},
      {0x300, true, true},      {0x36f, true, true},     {0x370, true, false},   {0x200c, false, true},
      {0xd800, false, false},   {0xfe0f, true, true},    {0xfeff, false, false}, {0xfffd, true, false},
      {0x1f600, true, false},   {0xe0001, false, false}, {0xe0100, true, true},  {0xf0000, false, false},
      {0x10ffff, false, false},
  };
  for (const auto& c : cases) {
    // C++20 deletes streaming of char32_t to a narrow stream, so the trace takes an integer and
    // prints it in decimal: 0x300 shows as 768.
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(unicode::is_printable(c.cp), c.printable);
    EXPECT_EQ(unicode::is_grapheme_extend(c.cp), c.extend);
  }
}

}  // namespace
}  // namespace zentoq::text
