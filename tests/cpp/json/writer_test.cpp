// The compact writer: string escapes, number forms, layout, and a read-back through the
// reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "any_value.h"
#include "util/json/writer.h"

using namespace zentoq::json;

namespace {

// Pins the exact text that append_double and append_string add to a string, then the document a
// Writer builds from a run of calls. The last test also parses that document again, so the layout
// is checked both as bytes and as JSON.
TEST(Writer, DoubleForms) {
  struct Case {
    double v;
    const char* text;
  };
  // Fixed notation holds from 0.00001 up to 1e15, and whole numbers keep a .0; 0.000001 and 1e16
  // switch to an exponent. NaN and infinity have no JSON form and come out as 0.
  const Case cases[] = {{1.0, "1.0"},
                        {0.5, "0.5"},
                        {0.00001, "0.00001"},
                        {0.000001, "1e-6"},
                        {123.25, "123.25"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e+16"},
                        {1.5e-7, "1.5e-7"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {5e-324, "5e-324"},
                        {-0.0, "-0.0"},
                        {-2.5, "-2.5"},
                        {static_cast<double>(0.1f), "0.10000000149011612"},
                        {2.0, "2.0"},
                        {std::nan(""), "0"},
                        {-std::numeric_limits<double>::infinity(), "0"}};
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(Writer, StringEscapes) {
  std::string out;
  // A C++ hex escape takes in every hex digit after it, so \x01 and \x1f must be followed by a
  // character such as z or /. The slash, 0x7f and the UTF-8 bytes pass through unescaped.
  append_string(out, "q\"b\\t\tn\nr\rf\fb\bu\x01z\x1f/\x7f\xc3\xa9");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\bu\\u0001z\\u001f/\x7f\xc3\xa9\"");
}

TEST(Writer, CompactLayoutReadsBack) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.name("a");
  w.begin_array();
  // This is 2^64 - 1, too large for int64_t, so the unsigned value must not pass through a signed
  // type.
  w.integer(uint64_t{18446744073709551615u});
  w.integer(int64_t{-5});
  w.number(2.5);
  w.null();
  w.boolean(true);
  // Empty containers in the middle of an array check that the separating comma comes after a
  // closed container but not inside an empty one.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.name("b\"");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-5,2.5,null,true,{},[]],"b\"":"x"})");
  auto back = zentoq::test::parse_any(out);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->members.size(), 2u);
  // Members are compared by position, and the quote in the name must come back unescaped.
  EXPECT_EQ(back->members[1].first, "b\"");
}

}  // namespace
