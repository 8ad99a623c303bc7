#include <gtest/gtest.h>

#include <string>

#include "base/text/utf8.h"

namespace zentoq {
namespace {

struct SequenceCase {
  std::string bytes;
  size_t len;
  bool valid;
};

// The sequence at the first byte: its length when well formed, else the longest prefix
// of one found there.
TEST(Utf8Test, SequenceAtFirstByte) {
  const SequenceCase cases[] = {
      {"a", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\xF4\x8F\xBF\xBF", 4, true},
      {"\x80", 1, false},      // a stray continuation byte
      {"\xC0\xAF", 1, false},  // never a lead byte (overlong)
      {"\xF5\x80\x80\x80", 1, false},
      {"\xE0\x80\x80", 1, false},      // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 1, false},  // above U+10FFFF
      {"\xE2\x82", 2, false},          // cut short
      {"\xF0\x9F\x98"
       "a",
       3, false},
  };
  for (const auto& c : cases) {
    const text::Utf8Sequence seq = text::utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.len, c.len) << testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

// Whole texts, long enough that the ASCII run is read a word at a time.
TEST(Utf8Test, ValidText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text, more than eight bytes", true},
      {"0123456789\xC3\xA9"
       "0123456789\xF0\x9F\x98\x80",
       true},
      {"0123456789\xED\xBF\xBF", false},
      {"0123456789abcdef\xE2\x82", false},
      {"01234567\x80", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(text::valid_utf8(bytes), valid) << testing::PrintToString(bytes);
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(text::valid_utf8(raw), valid);
  }
}

}  // namespace
}  // namespace zentoq
