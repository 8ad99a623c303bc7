// The project's one strict JSON reader: a pull tokenizer over a complete text.
//
// Callers walk the document in the order they expect it and read typed values
// straight into their own structures; no document tree is ever built, so memory stays
// at the size of the input plus one scratch string.
//
// Grammar: RFC 8259 with no extensions. White space is space, tab, LF and CR. Strings
// must be valid UTF-8 once their escapes are decoded; a \u escape of a surrogate must
// be a leading one followed by a trailing one. Arrays and objects nest at most
// kMaxDepth - 1 levels, also inside values that are skipped.
//
// Positions: the line counts from 1 and the column is the number of bytes read on that
// line (0 before the first). A failure found on a byte that was read reports the
// position after it (`position()`); one found by looking at the next byte without
// taking it reports the position as if it had been taken (`peek_position()`). Failures
// found by a caller (missing field, invalid value, ...) report `position()` at the
// moment of detection.
//
// Every message ends with " at line L column C". The texts are fixed: they reach users
// through the error messages of the index searches and of the import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zentoq::json {

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  Position position;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// A number as written: a non-negative integer that fits 64 bits, a negative one that
// fits 64 bits, or anything else (fraction, exponent, too large, -0) as the nearest
// double.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  // The nearest double of the value, whatever its kind.
  double as_double() const;
  // How an "invalid type"/"invalid value" message names it: integer `5`,
  // integer `-5`, floating point `1.5`.
  std::string describe() const;
};

// The syntax messages.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kNumericKey = "invalid value: expected key to be a number in quotes";
}  // namespace msg

class Reader {
 public:
  // Opening the kMaxDepth-th nested array or object fails.
  static constexpr uint32_t kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // ---- positions and failures
  Position position() const { return position_of(pos_); }
  Position peek_position() const { return position_of(pos_ < text_.size() ? pos_ + 1 : pos_); }
  Position position_of(size_t offset) const;
  Error error(std::string_view message) const { return Error{std::string(message), position()}; }
  Error peek_error(std::string_view message) const { return Error{std::string(message), peek_position()}; }
  size_t offset() const { return pos_; }

  // ---- bytes
  // Skips white space; the next byte, or -1 at the end of the text.
  int peek_significant() {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // ---- scalars; each skips white space first. `expected` names the wanted thing in
  // the "invalid type: {found}, expected {expected}" message.
  Result<Number> read_number(std::string_view expected);
  Result<uint64_t> read_u64();  // expected "u64"
  Result<uint32_t> read_u32();  // expected "u32"
  Result<double> read_f64();    // expected "f64"
  // The nearest double, then the nearest float (expected "f32").
  Result<float> read_f32();
  Result<bool> read_bool();  // expected "a boolean"
  // A string, decoded; the view stays valid until the next read.
  Result<std::string_view> read_string(std::string_view expected = "a string");
  // null (expected "unit").
  Result<void> read_null(std::string_view expected = "unit");
  // Any value, checked as well-formed and thrown away. Arrays and objects inside it
  // count towards the depth limit.
  Result<void> skip_value();
  // After the document: only white space may follow.
  Result<void> finish();

  // ---- arrays and objects
  // Takes `open` ('[' or '{') and enters a level; otherwise the invalid-type failure
  // for `expected` (or the EOF one).
  Result<void> enter(char open, std::string_view expected);
  // Enters a level at the bracket under the cursor, which the caller has peeked.
  Result<void> enter_peeked();
  void leave() { --depth_; }
  // Before each element: true when one follows, false at ']' (which stays unread).
  // `first` starts true for each array and is kept by the caller.
  Result<bool> next_element(bool& first);
  // After the last wanted element: the ']' (or the trailing-characters / trailing-comma
  // failures when more follows).
  Result<void> end_array();
  // Before each member: true when a name follows (the cursor is on its quote), false at
  // '}' (which stays unread). `first` as for next_element.
  Result<bool> next_member(bool& first);
  // The member name as text.
  Result<std::string_view> read_name();
  // The member name as an unsigned integer in quotes ("17"), at most `max` (a larger one
  // fails with "invalid value: ..., expected {expected}").
  Result<uint64_t> read_u64_name(std::string_view expected = "u64", uint64_t max = UINT64_MAX);
  Result<void> colon();
  Result<void> end_object();

  // The failure for a value of the wrong kind under the cursor: reads the value to
  // name it ("invalid type: string \"x\", expected {expected}").
  Error invalid_type(std::string_view expected);
  uint32_t depth() const { return depth_; }

 private:
  Result<void> parse_ident(std::string_view rest);
  // The number under the cursor ('-' or a digit).
  Result<Number> parse_number();
  // A string whose opening quote has been taken; decoded into scratch_ (validated) or
  // only checked (skip: escapes checked, code points not).
  Result<std::string_view> parse_string();
  Result<void> skip_string();
  Result<uint16_t> hex_escape();
  Result<void> parse_unicode_escape();
  Result<void> enter_level();
  // Before an element or member: takes the ',' that must separate it from the previous
  // one; the next significant byte (-1 at the end).
  Result<int> after_separator(bool& first, std::string_view not_separated, std::string_view eof);

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  std::string scratch_;
};

}  // namespace zentoq::json
