/*
 * Takes paths, segment file names and colon-separated identifiers apart and puts them together
 * again. split_path and join_parts work on text alone, and the parent, sidecar and key functions
 * build on them. same_path and same_location first ask the file system for canonical forms and
 * then compare components, so that differences in spelling drop out. The identifier functions
 * report bad input through their return values.
 */
#include "replication/paths.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace zentoq::replication {

PathParts split_path(std::string_view path) {
  PathParts out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  // The bound includes path.size(), where a trailing separator leaves one last empty part to drop;
  // i then moves past the end and the loop stops. "/a//./b/" gives an absolute path with the parts
  // a and b, while "./a" keeps its dot.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "." only means something as the first component of a relative path.
    if (!part.empty() && (part != "." || i == 0)) out.parts.emplace_back(part);
    i = j + 1;
  }
  return out;
}

std::string join_parts(const PathParts& p) {
  std::string out = p.absolute ? "/" : "";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += p.parts[i];
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  // Returning here also protects back() below, which needs at least one character.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent_of(std::string_view path) {
  PathParts p = split_path(path);
  // "/" and "" have no parts and so no parent, while "db" has the parent "", which join turns back
  // into a bare name. Nothing is looked up: the parent of "a/.." is "a".
  if (p.parts.empty()) return std::nullopt;
  p.parts.pop_back();
  return join_parts(p);
}

std::string default_sidecar_path(std::string_view db_path) {
  const PathParts p = split_path(db_path);
  std::string name = "replication-sidecar";
  if (!p.parts.empty() && p.parts.back() != ".." && p.parts.back() != ".") {
    // "data/app.db" gives "data/app.db.replication". Only the last name has invalid UTF-8
    // replaced; the parent keeps its bytes.
    name = utf8_lossy(p.parts.back()) + ".replication";
  }
  auto parent = parent_of(db_path);
  if (!parent) return name;
  return join(*parent, name);
}

std::string canonical_or_original(const std::string& path) {
  if (auto r = platform::real_path(path)) return *r;
  return path;
}

std::string absolute_path(const std::string& path) {
  std::string abs = path;
  if (path.empty() || path.front() != '/') {
    // If the working directory cannot be read, the path stays relative.
    if (auto cwd = platform::current_directory()) abs = join(*cwd, path);
  }
  return canonical_or_original(abs);
}

bool same_path(const std::string& a, const std::string& b) {
  const PathParts pa = split_path(absolute_path(a));
  const PathParts pb = split_path(absolute_path(b));
  return pa.absolute == pb.absolute && pa.parts == pb.parts;
}

namespace {

// Where `path` leads: its links followed (at most 40, as the kernel does), then the
// canonical form, or the canonical parent joined with the last name when nothing exists
// there yet.
std::string location_of(const std::string& path) {
  std::string at = path;
  // The limit also ends a cycle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    auto target = platform::read_link(at);
    if (!target) break;
    // A relative target counts from the directory of the link: "/d/db" pointing to "x.db" leads to
    // "/d/x.db".
    at = !target->empty() && target->front() == '/' ? *target : join(parent_of(at).value_or(""), *target);
  }
  std::string abs = absolute_path(at);
  // `abs` is already canonical if the file exists, so this call only asks whether it does.
  if (platform::real_path(abs)) return abs;
  PathParts parts = split_path(abs);
  if (parts.parts.empty()) return abs;
  const std::string name = parts.parts.back();
  parts.parts.pop_back();
  return join(canonical_or_original(join_parts(parts)), name);
}

}  // namespace

bool same_location(const std::string& a, const std::string& b) {
  const PathParts pa = split_path(location_of(a));
  const PathParts pb = split_path(location_of(b));
  return pa.absolute == pb.absolute && pa.parts == pb.parts;
}

std::string canonical_key(const std::string& path) { return join_parts(split_path(canonical_or_original(path))); }

// 20 digits hold the largest 64-bit id, and the zero padding makes names sort in the order of
// their ids.
std::string segment_file_name(uint64_t id) { return fmt::format("segment-{:020}.rlog", id); }

std::optional<uint64_t> segment_id_of_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "segment-";
  constexpr std::string_view kSuffix = ".rlog";
  // The exact length, 8 + 20 + 5 = 33, keeps prefix and suffix from overlapping and fixes where
  // the digits lie.
  if (name.size() != kPrefix.size() + 20 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), 20);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Twenty digits can exceed 64 bits, as twenty nines do, which sets `ec`; a character that is no
  // digit stops the parse before the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "3:17" gives "3" and "17", "3:" gives "3" and an empty part, and empty text gives one empty
// part. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_identifier(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

std::expected<uint64_t, std::string> parse_identifier_component(std::optional<std::string_view> component,
                                                                std::string_view name, std::string_view text) {
  if (!component) return std::unexpected(fmt::format("invalid replication identifier ({} missing): {}", name, text));
  if (component->empty()) return std::unexpected(fmt::format("invalid {}: {}", name, *component));
  // Every character is checked before any arithmetic, so a long component with a stray letter is
  // reported as invalid, not as an overflow.
  for (char c : *component) {
    if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid {}: {}", name, *component));
  }
  uint64_t v = 0;
  for (char c : *component) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= UINT64_MAX without computing it. For v = 1844674407370955161 a next
    // digit of 5 still fits and gives the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(fmt::format("invalid replication identifier ({} overflow): {}", name, text));
    }
    v = v * 10 + d;
  }
  return v;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const text::Utf8Sequence seq = text::utf8_sequence_at(s, i);
    if (seq.valid)
      out.append(s.substr(i, seq.len));
    else
      out += "\xEF\xBF\xBD";
    // The loop relies on a length of at least 1 for invalid sequences too, or it would not
    // advance.
    i += seq.len;
  }
  return out;
}

}  // namespace zentoq::replication
