// Sidecar paths: where a database's replication directory lives, how two spellings of
// one directory are recognised, and the decimal components of commit tokens and
// transport cursors.
//
// Paths are parsed here component by component rather than with std::filesystem, which
// treats trailing separators and "." components differently from what the sidecar keys
// need.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentoq::replication {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kPrimaryLockFile = "primary.lock";
inline constexpr std::string_view kProgressFile = "replica-progress.json";
inline constexpr std::string_view kProgressLockFile = "replica-progress.lock";

// The components of a path: empty ones and "." dropped (a leading "." of a relative
// path is kept, as it says "here"), ".." kept as written.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;
};
PathParts split_path(std::string_view path);
std::string join_parts(const PathParts& p);

// The path joined with one more name ("a" + "b" = "a/b"; "" + "b" = "b").
std::string join(std::string_view dir, std::string_view name);

// The sidecar directory of a database file: "<name>.replication" beside it, or
// "replication-sidecar" when the path does not end in a file name (empty, "/", "..").
std::string default_sidecar_path(std::string_view db_path);

// realpath when the path exists, else the path unchanged.
std::string canonical_or_original(const std::string& path);
// Absolute (joined to the working directory), then canonical when possible.
std::string absolute_path(const std::string& path);
// The absolute forms are equal component by component.
bool same_path(const std::string& a, const std::string& b);
// Whether a and b name one location, also when the file there does not exist yet: links
// in the last component are followed as far as they lead (a link to a file not created
// yet included), the directory above is made canonical, and the results are compared
// component by component.
bool same_location(const std::string& a, const std::string& b);
// A registry key: the canonical form, normalised component by component, so that
// doubled separators, "." and a trailing separator make no difference.
std::string canonical_key(const std::string& path);

// The directory part of a path: nullopt when the path has no parent (empty, "/").
std::optional<std::string> parent_of(std::string_view path);

// "segment-" + the id as 20 zero-padded digits + ".rlog".
std::string segment_file_name(uint64_t id);
// The id of a name segment_file_name gives; nothing for any other name.
std::optional<uint64_t> segment_id_of_file_name(std::string_view name);

// The colon-separated parts of a token or cursor, as written (empty parts kept).
std::vector<std::string_view> split_identifier(std::string_view text);

// One colon-separated component of a token or cursor (absent when the input had fewer
// parts). Returns the value or the error text; the caller picks the error kind.
std::expected<uint64_t, std::string> parse_identifier_component(std::optional<std::string_view> component,
                                                                std::string_view name, std::string_view text);

// Bytes that are not UTF-8 become U+FFFD, one per maximal invalid subsequence.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zentoq::replication
