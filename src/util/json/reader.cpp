/*
 * A pull parser for JSON text: the caller asks for the value it expects, and the reader advances
 * pos_ through text_ or returns an error with its place. A container is opened with enter, walked
 * with next_element or next_member, and closed with end_array or end_object; a member is its name,
 * then colon, then its value. finish comes last and refuses leftover text. Strings without escapes
 * are returned as views into text_; those with escapes are decoded into the shared scratch_, so
 * such a view lasts only until the next string that needs decoding. depth_ counts the open levels.
 */
#include "util/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text/debug_string.h"
#include "base/text/utf8.h"
#include "util/float_narrow.h"
#include "util/text_format.h"

namespace zentoq::json {
namespace {

// Takes an int so that the -1 callers use for the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns 0..15, or -1 for a byte that is no hex digit; hex_escape relies on the sign to spot a
// bad digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using text::append_utf8;

// The first byte at or after `from` that ends a plain run inside a string.
size_t string_run_end(std::string_view text, size_t from) {
  // Compared as unsigned: with a signed char, the bytes of multi-byte UTF-8 would be negative,
  // fall below 0x20 and end the run as if they were control characters.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = from;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  // Equals text.size() when nothing ended the run, which callers must test before reading the byte
  // there.
  return i;
}

}  // namespace

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Integers beyond 2^53 may be rounded, since a double holds 53 significant bits.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(u);
    case Kind::Signed:
      return static_cast<double>(i);
    case Kind::Float:
      break;
  }
  return f;
}

// The wording goes into "invalid type" and "invalid value" messages, so it shows the kind the
// parser chose: an integer too large for 64 bits is described as floating point.
std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u);
    case Kind::Signed:
      return fmt::format("integer `{}`", i);
    case Kind::Float:
      break;
  }
  std::string s = "floating point `";
  const size_t start = s.size();
  text::append_float_display(s, f);
  // A whole number printed without a point gets one, so 1 as a float reads 1.0 and cannot be taken
  // for an integer. Infinity and NaN are left alone.
  if (std::isfinite(f) && s.find('.', start) == std::string::npos) s += ".0";
  s.push_back('`');
  return s;
}

// Finds the line by counting newlines from the start of the text, so the cost grows with the
// offset; it suits errors rather than a call per token. The column is the number of bytes, not
// characters, between the last newline and the offset: in "ab\ncd", offset 4 gives column 1. An
// offset past the end is clamped to it.
Position Reader::position_of(size_t offset) const {
  Position p;
  const char* base = text_.data();
  const char* end = base + std::min(offset, text_.size());
  const char* line_start = base;
  for (const char* q = base; q < end;) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(end - q));
    if (nl == nullptr) break;
    ++p.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  p.column = static_cast<uint64_t>(end - line_start);
  return p;
}

// Matches the rest of a literal whose first letter the caller has already consumed, such as "ull"
// for null. What follows the literal is not looked at: in "nullx" the x is left for the next
// separator check or finish to refuse.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofValue));
    if (text_[pos_++] != want) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

// Checks the JSON grammar by hand first, then converts the accepted span with from_chars.
// Non-negative integers that fit 64 bits become Unsigned, negative ones down to -2^63 Signed, and
// the others Float. The caller must have seen a byte at pos_, because the first read is not
// bounds-checked.
Result<Number> Reader::parse_number() {
  const size_t start = pos_;
  const size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return std::unexpected(error(msg::kEofValue));
  const char first = text_[pos_++];
  // Remembers whether the mantissa has a digit other than 0. It matters for huge exponents:
  // 0e9999999999 is zero, while 1e9999999999 is out of range.
  bool nonzero_digit = first != '0';
  if (first == '0') {
    // JSON allows no leading zeros, so 01 is refused while 0, 0.5 and 0e1 go on.
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const size_t frac_start = pos_;
    while (pos_ < n && is_digit(text_[pos_])) {
      nonzero_digit |= text_[pos_] != '0';
      ++pos_;
    }
    if (pos_ == frac_start) {
      return std::unexpected(peek_error(pos_ < n ? msg::kInvalidNumber : msg::kEofValue));
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(text_[pos_++])) return std::unexpected(error(msg::kInvalidNumber));
    // Held in 64 bits so that the range test below cannot itself overflow: exp is at most
    // 2147483647 before it is multiplied by 10.
    int64_t exp = text_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      const int digit = text_[pos_++] - '0';
      // An exponent beyond 32 bits: infinity is refused, anything that would underflow
      // is zero.
      if (exp * 10 + digit > std::numeric_limits<int32_t>::max()) {
        if (nonzero_digit && positive_exp) return std::unexpected(error(msg::kNumberOutOfRange));
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        Number z;
        z.kind = Number::Kind::Float;
        z.f = negative ? -0.0 : 0.0;
        return z;
      }
      exp = exp * 10 + digit;
    }
  }
  Number out;
  if (!is_float) {
    uint64_t v = 0;
    // Steps over the minus sign, which from_chars does not accept for an unsigned type; the sign
    // is applied afterwards.
    const char* digits = text_.data() + (negative ? start + 1 : start);
    auto [end, ec] = std::from_chars(digits, text_.data() + int_end, v);
    // An integer above 2^64 - 1 fails here and falls through to the double conversion, so
    // 18446744073709551616 becomes a Float rather than an error.
    if (ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = v;
        return out;
      }
      // -0 is kept out because an integer has no negative zero; it goes on to become the double
      // -0.0. The upper bound admits 2^63, the magnitude of the smallest int64_t; anything beyond
      // it becomes a Float.
      if (v != 0 && v <= (uint64_t{1} << 63)) {
        out.kind = Number::Kind::Signed;
        // Negated while unsigned, where wrapping is defined: for v = 5 this is 2^64 - 5, which
        // converts to -5, and for v = 2^63 it gives the smallest int64_t. Negating after the cast
        // would overflow for that last value.
        out.i = static_cast<int64_t>(0 - v);
        return out;
      }
    }
  }
  out.kind = Number::Kind::Float;
  // Here the span starts at the sign, since from_chars takes a minus for a double.
  auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, out.f);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell them apart by the decimal exponent of
    // the first significant digit (overflow needs it above 308, underflow below -323).
    int64_t magnitude = 0;
    // From here i walks the mantissa digits, sign excluded.
    size_t i = negative ? start + 1 : start;
    const size_t mant_end = pos_;
    int64_t written_exp = 0;
    size_t e = text_.find_first_of("eE", i);
    // The search runs over the whole remaining text, so an e found past the number belongs to
    // something later and is ignored.
    if (e != std::string_view::npos && e < mant_end) {
      // from_chars accepts a minus but not a plus, so a plus is skipped along with the e. Reading
      // text_[e + 1] is within bounds because the grammar check required a digit after the e.
      std::from_chars(text_.data() + e + (text_[e + 1] == '+' ? 2 : 1), text_.data() + mant_end, written_exp);
    } else {
      e = mant_end;
    }
    int64_t int_digits = 0;
    bool seen = false;
    // Counts integer digits from the first nonzero one, so 123e400 has 3 and a magnitude of 3 +
    // 400 = 403: overflow.
    for (; i < e && text_[i] != '.'; ++i) {
      if (text_[i] != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (int_digits > 0) {
      magnitude = int_digits + written_exp;
    } else {
      // With no nonzero integer digit, the zeros after the point push the value down: 0.001e-400
      // has two, giving -400 - 2 = -402, an underflow. The ++i steps over the point.
      int64_t zeros = 0;
      for (++i; i < e && text_[i] == '0'; ++i) ++zeros;
      magnitude = written_exp - zeros;
    }
    // The sign is enough to decide, because a value that is out of range lies far from 1 in one
    // direction or the other.
    if (magnitude > 0) return std::unexpected(error(msg::kNumberOutOfRange));
    // Underflow is not an error; the sign survives, so -1e-400 reads as -0.0.
    out.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(out.f)) {
    return std::unexpected(error(msg::kNumberOutOfRange));
  }
  return out;
}

Result<uint16_t> Reader::hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(msg::kEofString));
  }
  uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
    // A bad digit is only noted here, and the -1 is masked to 15 to keep the shift going; the
    // value is discarded below, after pos_ has passed all four bytes.
    ok &= h >= 0;
    v = static_cast<uint16_t>((v << 4) | (h & 0xF));
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(msg::kInvalidEscape));
  return v;
}

Result<void> Reader::parse_unicode_escape() {
  auto n = hex_escape();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(scratch_, *n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
    if (text_[pos_++] != want) return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
  append_utf8(scratch_, 0x10000 + ((uint32_t{*n} - 0xD800) << 10) + (uint32_t{*n2} - 0xDC00));
  return {};
}

// Expects pos_ just past the opening quote and leaves it past the closing one. Copying starts only
// at the first escape, so a plain string costs no copy. The result points into text_ or scratch_,
// and in the latter case the next decoded string overwrites it.
Result<std::string_view> Reader::parse_string() {
  const size_t start = pos_;
  bool copied = false;
  for (;;) {
    const size_t run_start = pos_;
    pos_ = string_run_end(text_, pos_);
    // Once copying has begun, plain runs between escapes must be appended too, or the text after
    // the first escape would be lost.
    if (copied) scratch_.append(text_.substr(run_start, pos_ - run_start));
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view s = copied ? std::string_view(scratch_) : text_.substr(start, pos_ - start);
      ++pos_;
      // Checked once on the finished string, because the run scan lets bytes from 0x80 up through
      // unexamined.
      if (!text::valid_utf8(s)) return std::unexpected(error(msg::kInvalidCodePoint));
      return s;
    }
    ++pos_;
    // The run stops only at a quote, a backslash or a control byte, so what is left here is a raw
    // control character, which JSON requires to be escaped.
    if (c != '\\') return std::unexpected(error(msg::kControlCharacter));
    if (!copied) {
      // pos_ is already past the backslash, hence the - 1. assign also drops what an earlier
      // string left in scratch_.
      scratch_.assign(text_.substr(start, pos_ - 1 - start));
      copied = true;
    }
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
    switch (text_[pos_++]) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto r = parse_unicode_escape();
        if (!r) return std::unexpected(r.error());
        break;
      }
      default:
        return std::unexpected(error(msg::kInvalidEscape));
    }
  }
}

// Accepts the same escapes as parse_string but writes nothing to scratch_, so a view from an
// earlier read stays valid across a skip. The bytes are not checked as UTF-8 either.
Result<void> Reader::skip_string() {
  for (;;) {
    pos_ = string_run_end(text_, pos_);
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') return std::unexpected(error(msg::kControlCharacter));
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        // A skipped string is not decoded, so a lone surrogate is let through.
        auto r = hex_escape();
        if (!r) return std::unexpected(r.error());
        break;
      }
      default:
        return std::unexpected(error(msg::kInvalidEscape));
    }
  }
}

// Builds the message for a value of the wrong type by parsing it to describe it, which moves pos_
// past a scalar; arrays and objects are only named. If that value is itself malformed, its syntax
// error is returned instead: reading a u32 from "tru" reports the broken literal, not a type
// mismatch.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  // The cast keeps byte 0xFF apart from the -1 that marks the end.
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      auto r = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!r) return r.error();
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s) return s.error();
      found = "string " + text::debug_quote(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error(msg::kExpectedValue);
      auto num = parse_number();
      if (!num) return num.error();
      found = num->describe();
    }
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<Number> Reader::read_number(std::string_view expected) {
  const int c = peek_significant();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

namespace {

// A negative integer is a wrong value, but a float is a wrong type, even 3.0. Since parse_number
// turns -0 and integers above 64 bits into floats, those are reported as wrong types too.
Result<uint64_t> as_u64(const Reader& r, const Number& n, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return n.u;
    case Number::Kind::Signed:
      return std::unexpected(r.error(fmt::format("invalid value: {}, expected {}", n.describe(), expected)));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", n.describe(), expected)));
}

}  // namespace

Result<uint64_t> Reader::read_u64() {
  auto n = read_number("u64");
  if (!n) return std::unexpected(std::move(n.error()));
  return as_u64(*this, *n, "u64");
}

Result<uint32_t> Reader::read_u32() {
  auto n = read_number("u32");
  if (!n) return std::unexpected(std::move(n.error()));
  auto v = as_u64(*this, *n, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  // Range is checked on the 64-bit value before narrowing: 4294967296 is refused here instead of
  // wrapping to 0.
  if (*v > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(error(fmt::format("invalid value: {}, expected u32", n->describe())));
  }
  return static_cast<uint32_t>(*v);
}

// Integers are accepted as well, converted by as_double.
Result<double> Reader::read_f64() {
  auto n = read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  return n->as_double();
}

// A value a double can hold but a float cannot, such as 1e39, becomes infinity without an error;
// 1e400 already fails in parse_number.
Result<float> Reader::read_f32() {
  auto n = read_number("f32");
  if (!n) return std::unexpected(std::move(n.error()));
  return nearest_float(n->as_double());
}

Result<bool> Reader::read_bool() {
  const int c = peek_significant();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c == 't' || c == 'f') {
    ++pos_;
    auto r = parse_ident(c == 't' ? "rue" : "alse");
    if (!r) return std::unexpected(std::move(r.error()));
    return c == 't';
  }
  return std::unexpected(invalid_type("a boolean"));
}

// The view may lie in scratch_, so copy it before reading another string if it must last.
Result<std::string_view> Reader::read_string(std::string_view expected) {
  const int c = peek_significant();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string();
}

Result<void> Reader::read_null(std::string_view expected) {
  const int c = peek_significant();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c != 'n') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_ident("ull");
}

// Both checks and consumes: the limit is tested before the bracket at pos_ is taken, and depth_
// stays below kMaxDepth. Each success must be matched by one decrement when the level closes.
Result<void> Reader::enter_level() {
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(peek_error(msg::kRecursionLimit));
  ++depth_;
  ++pos_;
  return {};
}

Result<void> Reader::enter(char open, std::string_view expected) {
  const int c = peek_significant();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c != open) return std::unexpected(invalid_type(expected));
  return enter_level();
}

// For a caller that has already peeked at the bracket; the byte at pos_ is consumed without being
// checked.
Result<void> Reader::enter_peeked() { return enter_level(); }

// Handles the comma between items and returns the next significant byte without consuming it. The
// caller sets first to true for each container, and it is cleared here when the first item is met.
// After a comma the result may be negative or a closing bracket, which the callers must judge.
Result<int> Reader::after_separator(bool& first, std::string_view not_separated, std::string_view eof) {
  int c = peek_significant();
  if (c == ',' && !first) {
    ++pos_;
    return peek_significant();
  }
  if (c < 0) return std::unexpected(peek_error(eof));
  if (!first) return std::unexpected(peek_error(not_separated));
  first = false;
  return c;
}

// False means the closing bracket is next; it is left for end_array to consume. After true, the
// caller must read exactly one value before calling again.
Result<bool> Reader::next_element(bool& first) {
  if (peek_significant() == ']') return false;
  auto c = after_separator(first, msg::kExpectedListCommaOrEnd, msg::kEofList);
  if (!c) return std::unexpected(std::move(c.error()));
  // The bracket was not there on entry, so a comma has just been consumed: this is [1,].
  if (*c == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  if (*c < 0) return std::unexpected(peek_error(msg::kEofValue));
  return true;
}

Result<void> Reader::end_array() {
  const int c = peek_significant();
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  // A comma here means the caller expects no more elements. Looking past it separates [1,] from
  // [1,2], which has an element too many.
  if (c == ',') {
    ++pos_;
    return std::unexpected(peek_error(peek_significant() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters));
  }
  return std::unexpected(peek_error(c < 0 ? msg::kEofList : msg::kTrailingCharacters));
}

// Works like next_element, but true also promises that a quote is next, which read_name and
// read_u64_name step over without checking.
Result<bool> Reader::next_member(bool& first) {
  if (peek_significant() == '}') return false;
  auto c = after_separator(first, msg::kExpectedObjectCommaOrEnd, msg::kEofObject);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == '"') return true;
  if (*c == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  if (*c < 0) return std::unexpected(peek_error(msg::kEofValue));
  return std::unexpected(peek_error(msg::kKeyMustBeAString));
}

// Use or copy the name before reading the member's value: an escaped string there would overwrite
// scratch_.
Result<std::string_view> Reader::read_name() {
  ++pos_;
  return parse_string();
}

// Reads a key such as "42" as a number, with max inclusive. The digits must touch both quotes,
// since no whitespace is skipped inside them: a leading space gives kNumericKey and a trailing one
// kExpectedDoubleQuote.
Result<uint64_t> Reader::read_u64_name(std::string_view expected, uint64_t max) {
  ++pos_;
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  if (c != '-' && !is_digit(c)) return std::unexpected(error(msg::kNumericKey));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  auto v = as_u64(*this, *n, expected);
  if (!v) return v;
  if (*v > max) return std::unexpected(error(fmt::format("invalid value: {}, expected {}", n->describe(), expected)));
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(peek_error(msg::kExpectedDoubleQuote));
  ++pos_;
  return v;
}

Result<void> Reader::colon() {
  const int c = peek_significant();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return std::unexpected(peek_error(c < 0 ? msg::kEofObject : msg::kExpectedColon));
}

Result<void> Reader::end_object() {
  const int c = peek_significant();
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  return std::unexpected(peek_error(c < 0 ? msg::kEofObject : msg::kTrailingCharacters));
}

// Call after the top-level value; only then does text such as 1 2 fail.
Result<void> Reader::finish() {
  if (peek_significant() >= 0) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

// Iterative, so that the stack does not grow with the nesting of the input. `open`
// holds the brackets of the levels entered here; `enclosing` is the level whose
// first element has just been read and whose separator comes next.
Result<void> Reader::skip_value() {
  std::string open;
  // Restored on failure, since brackets entered before the error will not be closed; on success
  // each closing bracket has already undone its own level. pos_ stays where parsing stopped.
  const uint32_t base_depth = depth_;
  int enclosing = 0;
  auto fail = [&](Error e) -> Result<void> {
    depth_ = base_depth;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    const int c = peek_significant();
    if (c < 0) return fail(peek_error(msg::kEofValue));
    int frame = 0;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        auto r = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!r) return fail(r.error());
        break;
      }
      case '"': {
        ++pos_;
        auto r = skip_string();
        if (!r) return fail(r.error());
        break;
      }
      case '[':
      case '{': {
        // The surrounding level is set aside on open while the new bracket becomes the current
        // frame. The outermost bracket has no surrounding level, so nothing is pushed for it.
        if (enclosing != 0) open.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        auto r = enter_level();
        if (!r) return fail(r.error());
        frame = c;
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail(peek_error(msg::kExpectedValue));
        // Skipped numbers are checked for form, not range.
        if (c == '-') ++pos_;
        const size_t n = text_.size();
        const int d = pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
        if (d >= 0) ++pos_;
        if (d == '0') {
          if (pos_ < n && is_digit(text_[pos_])) return fail(peek_error(msg::kInvalidNumber));
        } else if (d >= '1' && d <= '9') {
          while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        } else {
          return fail(error(msg::kInvalidNumber));
        }
        if (pos_ < n && text_[pos_] == '.') {
          ++pos_;
          const size_t s = pos_;
          while (pos_ < n && is_digit(text_[pos_])) ++pos_;
          if (pos_ == s) return fail(peek_error(msg::kInvalidNumber));
        }
        if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
          ++pos_;
          if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
          const int e = pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
          if (e >= 0) ++pos_;
          if (!is_digit(e)) return fail(error(msg::kInvalidNumber));
          while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        }
      }
    }

    // False right after an opening bracket, where an item or the closing bracket must come but no
    // comma may; true once a value has ended.
    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!open.empty()) {
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    } else {
      // A scalar with no level around it was the whole value.
      return {};
    }

    // Closes as many levels as end in a row: in [1,{"a":2}] the brace closes the object, the array
    // comes back from open as the frame, and the next pass closes that too.
    for (;;) {
      const int s = peek_significant();
      if (s == ',' && accept_comma) {
        ++pos_;
        break;
      }
      // The bracket must match its own level, so [1} is an error.
      const bool closes = (s == ']' && frame == '[') || (s == '}' && frame == '{');
      if (!closes) {
        if (s < 0) return fail(peek_error(frame == '[' ? msg::kEofList : msg::kEofObject));
        if (accept_comma) {
          return fail(peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        }
        break;
      }
      ++pos_;
      --depth_;
      // open holds only the levels outside the current one, so when it is empty the outermost
      // bracket has just closed.
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    // Reached after an opening brace and after a comma alike; the key and colon are consumed here
    // so that the next pass starts at the value. A closing brace after a comma therefore fails as
    // kKeyMustBeAString.
    if (frame == '{') {
      int s = peek_significant();
      if (s != '"') return fail(peek_error(s < 0 ? msg::kEofObject : msg::kKeyMustBeAString));
      ++pos_;
      auto r = skip_string();
      if (!r) return fail(r.error());
      s = peek_significant();
      if (s != ':') return fail(peek_error(s < 0 ? msg::kEofObject : msg::kExpectedColon));
      ++pos_;
    }
    enclosing = frame;
  }
}

}  // namespace zentoq::json
