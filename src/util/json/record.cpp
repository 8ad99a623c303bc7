/*
 * Turns a unit variant, written as a bare string or as a one-member object holding null, into its
 * index in the caller's name list, and words the accepted names for failure messages. Both forms
 * share one name lookup, and the first failure ends the read and goes back to the caller.
 */
#include "util/json/record.h"

namespace zentoq::json {

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

namespace {

// The view from read_string lasts only until the next read, so the comparison and the failure text
// both use it before the reader moves on.
Result<size_t> variant_name(Reader& r, std::span<const std::string_view> names) {
  auto name = r.read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected {}", *name, one_of(names))));
}

}  // namespace

Result<size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names) {
  const int c = r.peek_significant();
  if (c < 0) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c == '"') return variant_name(r, names);
  if (c != '{') return std::unexpected(r.peek_error(msg::kExpectedValue));
  if (auto e = r.enter_peeked(); !e) return std::unexpected(std::move(e.error()));
  auto index = variant_name(r, names);
  if (!index) return index;
  if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
  if (auto e = r.read_null("unit"); !e) return std::unexpected(std::move(e.error()));
  // Only the one member: anything but the closing brace is refused where it stands.
  const int end = r.peek_significant();
  // The byte was only peeked, so error() reports the position just before it, unlike the
  // peek_error() calls above.
  if (end != '}') return std::unexpected(r.error(end < 0 ? msg::kEofObject : msg::kExpectedValue));
  r.eat();
  // Balances the level that enter_peeked took; the string form never entered one.
  r.leave();
  return index;
}

}  // namespace zentoq::json
