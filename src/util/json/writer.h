// The JSON writer. Compact layout: no white space between tokens. Pretty layout: every
// member of a non-empty object and every element of a non-empty array on a line of its
// own, indented two spaces per level, a member written as name, ": ", value, and the
// closing bracket of a non-empty object or array on its own line at the indentation of
// the line that opened it; empty ones are "{}" and "[]". No line break at the end.
//
//   strings   between double quotes; " and \ escaped by a backslash; U+0008, U+0009,
//             U+000A, U+000C, U+000D as \b \t \n \f \r; any other byte below 0x20 as
//             \u00xx (lower-case hex); everything else, / and U+007F included, copied.
//   integers  decimal digits, "-" in front of negatives.
//   floats    the shortest digits that read back to the same double. With e the
//             decimal exponent of the first digit: plain notation for -5 <= e <= 15,
//             always with a fraction (1.0, 0.00001, 1000000000000000.0); otherwise the
//             first digit, "." and the other digits when there are any, "e", a sign,
//             the exponent (1e+16, 1.5e-7, 5e-324). -0.0 keeps its sign. JSON has no
//             form for NaN or the infinities: they are written as the integer 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentoq::json {

void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double v);

class Writer {
 public:
  enum class Layout : uint8_t { Compact, Pretty };
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), pretty_(layout == Layout::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member name; the next call writes its value.
  void name(std::string_view n);

  void null() {
    value_start();
    out_ += "null";
  }
  void boolean(bool b) {
    value_start();
    out_ += b ? "true" : "false";
  }
  void integer(uint64_t v);
  void integer(int64_t v);
  void number(double v) {
    value_start();
    append_double(out_, v);
  }
  void string(std::string_view s) {
    value_start();
    append_string(out_, s);
  }

 private:
  void value_start();
  void open(char c);
  void close(char c);
  void new_line(size_t depth);

  std::string& out_;
  bool pretty_ = false;
  std::vector<bool> first_;  // per open level: nothing written in it yet
  bool after_name_ = false;
};

}  // namespace zentoq::json
