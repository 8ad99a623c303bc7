#include "base/text/debug_string.h"

#include <fmt/format.h>

#include "base/text/unicode_props.h"
#include "base/text/utf8.h"

namespace zentoq::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i] and advances i. A byte that does not begin a
// well-formed sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF,
// truncated) yields U+FFFD and consumes that byte alone, so the walk never reads past
// the end and never skips valid text.
char32_t next_code_point(std::string_view s, size_t& i) {
  const Utf8Sequence seq = utf8_sequence_at(s, i);
  if (!seq.valid) {
    ++i;
    return kReplacement;
  }
  // The lead byte's payload bits, by sequence length.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[seq.len];
  for (size_t k = 1; k < seq.len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += seq.len;
  return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_debug_quote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quote(out, s);
  return out;
}

}  // namespace zentoq::text
