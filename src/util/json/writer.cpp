/*
 * Appends JSON text directly to a string owned by the caller. Each name, value and opening bracket
 * goes through value_start first, which decides on the comma and line break from a stack with one
 * flag per open level. Callers must follow each name with one value and pair each open with its
 * close.
 */
#include "util/json/writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/panic.h"

namespace zentoq::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the pending stretch of bytes that need no escape; it is copied in one append when an
  // escape or the end is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall into the
    // escape branch.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  // The sign is written here and the digits come from the absolute value, which is how -0.0
  // becomes "-0.0".
  if (std::signbit(v)) out.push_back('-');
  // Shortest round trip in scientific form: "d[.ddd]e[+-]x".
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  if (ec != std::errc()) panic("float formatting overflowed its buffer");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  const char* e = buf + epos + 1;
  // from_chars accepts a minus sign but not a plus, so the plus has to be stepped over.
  if (*e == '+') ++e;
  std::from_chars(e, end, exp);
  if (exp < -5 || exp > 15) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00123 the digits are "123" and exp is -3, so two zeros go in after the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<size_t>(exp) + 1;
  // For 1500 the digits are "15" and int_len is 4, so two zeros pad it to "1500.0".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
    return;
  }
  out.append(digits, 0, int_len);
  out.push_back('.');
  out.append(digits, int_len);
}

void Writer::value_start() {
  // The name already placed the comma and indentation for this member, so its value adds neither.
  if (after_name_) {
    after_name_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) new_line(first_.size());
  }
}

void Writer::new_line(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::name(std::string_view n) {
  value_start();
  append_string(out_, n);
  out_ += pretty_ ? ": " : ":";
  after_name_ = true;
}

void Writer::integer(uint64_t v) {
  value_start();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::integer(int64_t v) {
  value_start();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::open(char c) {
  // Must run before the push, since the comma belongs to the enclosing level.
  value_start();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  const bool empty = first_.back();
  // Popped before the line break so that the bracket is indented at the enclosing level.
  first_.pop_back();
  if (pretty_ && !empty) new_line(first_.size());
  out_.push_back(c);
}

}  // namespace zentoq::json
