/*
 * Turns the options given in Python into engine settings and opens a single-file database with
 * them. A field table declares the Python class, and each option left unset stays an empty
 * optional up to the conversion. open_single_file_db drives the rest: it checks the paths, settles
 * the file name, has to_single_file_options run five apply steps over one settings object, and
 * passes the result to the engine. The conversion helpers return their errors as values;
 * open_single_file_db is where these become Python exceptions.
 */
#include "bindings/open_options.h"

#include <initializer_list>

#include <fmt/format.h>

#include "bindings/profiles.h"
#include "core/single_file/engine.h"
#include "platform/file.h"
#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using py::field;
using py::Field;
using O = OpenOptions;

// The member pointer ties an entry to its storage, and the string is the name Python sees. A new
// option needs an entry here and a line in one of the apply functions below; with the entry alone
// it would be accepted and have no effect.
constexpr Field<O> kFields[] = {
    field<&O::read_only>("read_only", "Open in read-only mode"),
    field<&O::create_if_missing>("create_if_missing", "Create database if it doesn't exist"),
    field<&O::mvcc>("mvcc", "Enable MVCC (snapshot isolation + conflict detection)"),
    field<&O::mvcc_gc_interval_ms>("mvcc_gc_interval_ms", "MVCC GC interval in ms"),
    field<&O::mvcc_retention_ms>("mvcc_retention_ms", "MVCC retention in ms"),
    field<&O::mvcc_max_chain_depth>("mvcc_max_chain_depth", "MVCC max version chain depth"),
    field<&O::page_size>("page_size", "Page size in bytes (default 4096)"),
    field<&O::wal_size>("wal_size", "WAL size in bytes (default 4MB for a new file; an existing file keeps its own)"),
    field<&O::auto_checkpoint>("auto_checkpoint", "Enable auto-checkpoint when WAL usage exceeds threshold"),
    field<&O::checkpoint_threshold>("checkpoint_threshold", "WAL usage threshold (0.0-1.0) to trigger auto-checkpoint"),
    field<&O::background_checkpoint>("background_checkpoint", "Use background (non-blocking) checkpoint"),
    field<&O::checkpoint_compression>("checkpoint_compression",
                                      "Compression options for checkpoint snapshots (single-file only)"),
    field<&O::cache_snapshot>("cache_snapshot", "Cache parsed snapshot in memory (single-file only)"),
    field<&O::cache_enabled>("cache_enabled", "Enable caching"),
    field<&O::cache_max_node_props>("cache_max_node_props", "Max node properties in cache"),
    field<&O::cache_max_edge_props>("cache_max_edge_props", "Max edge properties in cache"),
    field<&O::cache_max_traversal_entries>("cache_max_traversal_entries", "Max traversal cache entries"),
    field<&O::cache_max_query_entries>("cache_max_query_entries", "Max query cache entries"),
    field<&O::cache_query_ttl_ms>("cache_query_ttl_ms", "Query cache TTL in milliseconds"),
    // A constructor parameter only: no attribute shows or changes the mode.
    field<&O::sync_mode>("sync_mode", nullptr, false),
    field<&O::group_commit_enabled>("group_commit_enabled",
                                    "Enable group commit (coalesce WAL flushes across commits)"),
    field<&O::group_commit_window_ms>("group_commit_window_ms", "Group commit window in milliseconds"),
    field<&O::snapshot_parse_mode>("snapshot_parse_mode",
                                   "Snapshot parse mode: \"strict\" or \"salvage\" (single-file only)"),
    field<&O::replication_role>("replication_role", "Replication role: \"disabled\", \"primary\", or \"replica\""),
    field<&O::replication_sidecar_path>("replication_sidecar_path", "Replication sidecar path override"),
    field<&O::replication_source_db_path>("replication_source_db_path", "Source primary db path (replica role only)"),
    field<&O::replication_source_sidecar_path>("replication_source_sidecar_path",
                                               "Source primary sidecar path (replica role only)"),
    field<&O::replication_segment_max_bytes>("replication_segment_max_bytes",
                                             "Segment rotation threshold in bytes (primary role only)"),
    field<&O::replication_retention_min_entries>("replication_retention_min_entries",
                                                 "Minimum retained entries window (primary role only)"),
    field<&O::replication_retention_min_ms>("replication_retention_min_ms",
                                            "Minimum retained segment age in milliseconds (primary role only)"),
};

// A short form with three of the options, so two objects that print alike can still differ in the
// others.
std::string repr(const OpenOptions& o) {
  std::string out = "OpenOptions(read_only=";
  text::append_debug(out, o.read_only);
  out += ", create_if_missing=";
  text::append_debug(out, o.create_if_missing);
  out += ", cache_enabled=";
  text::append_debug(out, o.cache_enabled);
  out += ')';
  return out;
}

// Builds the error without raising it. The type travels as text and ends up inside the message
// that open_single_file_db raises.
OptionError value_error(std::string message) { return OptionError{"ValueError", std::move(message)}; }

// Python's str.lower() and ASCII lower-casing agree on every text that can equal one
// of the (ASCII, k-free) type names, so ASCII lower-casing decides the match exactly.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, including those of multi-byte UTF-8 characters, and
    // the locale plays no part: "GZip" becomes "gzip".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Applied = std::expected<void, OptionError>;

// A count or duration given in Python and the engine field it sets.
struct Count {
  // The members refer to the caller's objects and own nothing, so a Count is meant to live only
  // for the call to take it is written in.
  std::optional<uint64_t>& dst;
  const std::optional<int64_t>& src;
  std::string_view name;
};

// Sets each field whose count is given, in order. Counts are signed in Python and
// unsigned in the engine: a negative one would reach the engine as a huge count, so the
// first one is refused.
Applied take(std::initializer_list<Count> counts) {
  // Fields ahead of a refused one have already been set: with 5, -1, 7 the first becomes 5, the
  // second is refused and the third is not reached. Callers must therefore drop the target on
  // error, as those here do.
  for (const Count& c : counts) {
    if (!c.src) continue;
    // Zero is not refused; it counts as given and is stored.
    if (*c.src < 0) return std::unexpected(value_error(fmt::format("{} must be non-negative", c.name)));
    c.dst = static_cast<uint64_t>(*c.src);
  }
  return {};
}

// Read-only, creation and MVCC.
Applied apply_mode_options(const OpenOptions& o, SingleFileOpenOptions& s) {
  // Tests whether a value was given, not whether it is true: an explicit False overrides the
  // engine's default, while an unset option leaves it alone.
  if (o.read_only) s.read_only = *o.read_only;
  if (o.create_if_missing) s.create_if_missing = *o.create_if_missing;
  if (o.mvcc) s.mvcc = *o.mvcc;
  return take({{s.mvcc_gc_interval_ms, o.mvcc_gc_interval_ms, "mvcc_gc_interval_ms"},
               {s.mvcc_retention_ms, o.mvcc_retention_ms, "mvcc_retention_ms"},
               {s.mvcc_max_chain_depth, o.mvcc_max_chain_depth, "mvcc_max_chain_depth"}});
}

// Page and WAL sizes, checkpoints and their compression.
Applied apply_storage_options(const OpenOptions& o, SingleFileOpenOptions& s) {
  if (o.page_size) s.page_size = *o.page_size;
  // Without a size of its own the caller gets the one an existing file was made with.
  if (o.wal_size) {
    s.wal_size = *o.wal_size;
  } else {
    s.wal_size_from_file = true;
  }
  if (o.auto_checkpoint) s.auto_checkpoint = *o.auto_checkpoint;
  if (o.checkpoint_threshold) {
    // Two comparisons, so NaN passes through unchanged.
    double t = *o.checkpoint_threshold;
    // Out-of-range thresholds are clamped and not refused, unlike negative counts: 1.5 becomes 1.0
    // and -0.2 becomes 0.0.
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    s.checkpoint_threshold = t;
  }
  if (o.background_checkpoint) s.background_checkpoint = *o.background_checkpoint;
  if (o.snapshot_parse_mode) s.snapshot_parse_mode = *o.snapshot_parse_mode;
  // Replaces the whole block of defaults set in to_single_file_options, field by field nothing is
  // merged. Those defaults have compression on, but an options object that leaves enabled unset
  // turns it off, because parse_compression_options reads unset as false.
  if (o.checkpoint_compression) {
    auto c = parse_compression_options(*o.checkpoint_compression);
    if (!c) return std::unexpected(c.error());
    s.checkpoint_compression = *c;
  }
  return {};
}

// The caches: their sizes are read (and checked) only when caching is enabled.
Applied apply_cache_options(const OpenOptions& o, SingleFileOpenOptions& s) {
  // Unset counts as off. Returning here leaves s.cache untouched, and a negative cache size goes
  // unreported while caching is off.
  if (!o.cache_enabled.value_or(false)) return {};
  // Collected in locals first, so that an unset size can still be told from a given one when the
  // defaults are filled in.
  std::optional<uint64_t> node_props, edge_props, traversal, query, ttl;
  Applied ok = take({{node_props, o.cache_max_node_props, "cache_max_node_props"},
                     {edge_props, o.cache_max_edge_props, "cache_max_edge_props"},
                     {traversal, o.cache_max_traversal_entries, "cache_max_traversal_entries"},
                     {query, o.cache_max_query_entries, "cache_max_query_entries"},
                     {ttl, o.cache_query_ttl_ms, "cache_query_ttl_ms"}});
  if (!ok) return ok;
  CacheOptions cache;
  // value_or replaces only a missing size: an explicit 0 is passed on as 0, not as 10000.
  cache.property_cache = PropertyCacheConfig{node_props.value_or(10000), edge_props.value_or(10000)};
  // The second value is fixed; no Python option sets it.
  cache.traversal_cache = TraversalCacheConfig{traversal.value_or(5000), 100};
  // ttl stays optional, so an unset one reaches the cache configuration as empty and not as some
  // number.
  cache.query_cache = QueryCacheConfig{query.value_or(1000), ttl};
  cache.enabled = true;
  s.cache = cache;
  return {};
}

// Durability of a commit: sync mode and group commit (a negative window is ignored).
Applied apply_commit_options(const OpenOptions& o, SingleFileOpenOptions& s) {
  if (o.sync_mode) s.sync_mode = *o.sync_mode;
  if (o.group_commit_enabled) s.group_commit_enabled = *o.group_commit_enabled;
  // A window of 0 is stored, while -1 leaves the engine's default in place without an error.
  if (o.group_commit_window_ms && *o.group_commit_window_ms >= 0) {
    s.group_commit_window_ms = static_cast<uint64_t>(*o.group_commit_window_ms);
  }
  // This step cannot fail; it returns Applied so that its type matches the other steps in the list
  // that to_single_file_options loops over.
  return {};
}

// The role must match exactly, with no lower-casing as there is for compression types: "primary"
// is accepted and "Primary" is refused. An unset role keeps the engine's default.
Applied apply_replication_options(const OpenOptions& o, SingleFileOpenOptions& s) {
  if (o.replication_role) {
    const std::string& role = *o.replication_role;
    if (role == "disabled") {
      s.replication_role = ReplicationRole::Disabled;
    } else if (role == "primary") {
      s.replication_role = ReplicationRole::Primary;
    } else if (role == "replica") {
      s.replication_role = ReplicationRole::Replica;
    } else {
      return std::unexpected(
          value_error(fmt::format("Invalid replication_role '{}': invalid replication role: {}", role, role)));
    }
  }
  // Copied as optionals whether set or not, and whatever the role is. NUL bytes in these three
  // paths are caught earlier, in open_single_file_db.
  s.replication_sidecar_path = o.replication_sidecar_path;
  s.replication_source_db_path = o.replication_source_db_path;
  s.replication_source_sidecar_path = o.replication_source_sidecar_path;
  return take(
      {{s.replication_segment_max_bytes, o.replication_segment_max_bytes, "replication_segment_max_bytes"},
       {s.replication_retention_min_entries, o.replication_retention_min_entries, "replication_retention_min_entries"},
       {s.replication_retention_min_ms, o.replication_retention_min_ms, "replication_retention_min_ms"}});
}

// A backslash is an ordinary character here, so "a\b" is a single component.
bool is_separator(char c) { return c == '/'; }

}  // namespace

// Fills each unset field with a fixed default, so the result is complete without the caller's own
// defaults. The level and minimum size are filled in whatever the type is, even for "none".
std::expected<CompressionSettings, OptionError> parse_compression_options(const CompressionOptions& options) {
  CompressionSettings s;
  s.enabled = options.enabled.value_or(false);
  s.type = CompressionType::Zstd;
  if (options.compression_type) {
    // The lowered copy serves only the comparison; the error below quotes the caller's own
    // spelling.
    std::string lowered = ascii_lower(*options.compression_type);
    if (lowered == "none") {
      s.type = CompressionType::None;
    } else if (lowered == "zstd") {
      s.type = CompressionType::Zstd;
    } else if (lowered == "gzip") {
      s.type = CompressionType::Gzip;
    } else if (lowered == "deflate") {
      s.type = CompressionType::Deflate;
    } else {
      // This refusal carries the type RuntimeError, where the other refused options carry
      // ValueError.
      return std::unexpected(
          OptionError{"RuntimeError", fmt::format("Unknown compression_type: {}", *options.compression_type)});
    }
  }
  s.min_size = options.min_size.value_or(64);
  s.level = options.level.value_or(3);
  return s;
}

std::expected<SingleFileOpenOptions, OptionError> to_single_file_options(const OpenOptions& o) {
  SingleFileOpenOptions s;
  // These apply when no checkpoint_compression is given. Type, level and minimum size equal the
  // defaults in parse_compression_options; enabled differs, being true here and false there.
  s.checkpoint_compression.enabled = true;
  s.checkpoint_compression.type = CompressionType::Zstd;
  s.checkpoint_compression.level = 3;
  s.checkpoint_compression.min_size = 64;
  // In this order, so that of several refused fields the same one is reported.
  for (const auto apply : {apply_mode_options, apply_storage_options, apply_cache_options, apply_commit_options,
                           apply_replication_options}) {
    // Stops at the first refusal and discards the partly filled settings. With a negative
    // mvcc_retention_ms and an unknown replication_role, the MVCC error is the one returned.
    if (auto ok = apply(o, s); !ok) return std::unexpected(ok.error());
  }
  return s;
}

// Decides by the last component alone: "data/graph" becomes "data/graph.zentoq",
// "data/graph.zentoq" is returned unchanged and "data/graph.db" is refused. The file system is not
// consulted.
std::expected<std::string, std::string> resolve_database_path(std::string_view path) {
  // The last component that names something: separators repeat freely, and "." steps
  // (a trailing one included) do not count. ".." and the root name no file.
  std::string_view last;
  // Each turn skips separators, then takes one component. For "a//b/./" the parts are "a", "b",
  // "." and finally an empty one after the trailing slash; the last two are passed over, so last
  // ends as "b".
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") last = part;
  }
  bool has_extension = false;
  std::string_view extension;
  if (!last.empty() && last != "..") {
    // The final dot counts, so "graph.v2.zentoq" has the extension "zentoq". A dot in first
    // position starts a hidden name and not an extension: ".graph" becomes ".graph.zentoq".
    size_t dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      has_extension = true;
      // A trailing dot gives an empty extension, which still counts as one, so "graph." is refused
      // below and not completed.
      extension = last.substr(dot + 1);
    }
  }
  if (!has_extension) return std::string(path) + ".zentoq";
  // The comparison is case-sensitive: "graph.ZENTOQ" is refused.
  if (extension != "zentoq") return std::unexpected("Single-file databases must use the .zentoq extension");
  return std::string(path);
}

// Returns the engine, or nullptr with a Python exception set. The checks run from the cheapest to
// the open itself, and the first failure ends the call.
std::unique_ptr<Engine> open_single_file_db(std::string path, const std::optional<OpenOptions>& options) {
  // The system reads a path up to its first NUL: a replication path holding one would
  // name another file or directory, made or read before the open fails. Refused before
  // anything is touched, as the database path is.
  if (options) {
    for (const std::optional<std::string>* p :
         {&options->replication_sidecar_path, &options->replication_source_db_path,
          &options->replication_source_sidecar_path}) {
      if (*p && (*p)->find('\0') != std::string::npos) {
        py::raise_value_error("embedded null byte");
        return nullptr;
      }
    }
  }
  // Looks at the path as given, before any extension is added: an existing directory "data" is
  // reported as such and does not turn into "data.zentoq". When no kind can be determined the call
  // goes on, and the engine's open decides.
  auto kind = platform::path_kind(path);
  if (kind && *kind == platform::PathKind::Directory) {
    py::raise_runtime_error("Single-file databases require a file path, not a directory");
    return nullptr;
  }
  auto resolved = resolve_database_path(path);
  if (!resolved) {
    py::raise_runtime_error(resolved.error());
    return nullptr;
  }
  // Passing no options equals passing an object with nothing set, so the defaults are worked out
  // in one place.
  auto settings = to_single_file_options(options.value_or(OpenOptions{}));
  if (!settings) {
    // The exception raised is a RuntimeError even where the error names ValueError; that name
    // appears only in the text, as in "Failed to parse options: ValueError: mvcc_retention_ms must
    // be non-negative".
    py::raise_runtime_error(
        fmt::format("Failed to parse options: {}: {}", settings.error().type_name, settings.error().message));
    return nullptr;
  }
  // Both values are moved from here and must not be used afterwards.
  auto db = Engine::open(std::move(*resolved), std::move(*settings));
  if (!db) {
    // The writer lock's refusal reads as what it is, without the lock-error prefix (a
    // primary's sidecar lock keeps it).
    if (db.error().kind() == DbErrorKind::LockFailed && db.error().text().starts_with("Database is locked by")) {
      py::raise_runtime_error(fmt::format("Failed to open database: {}", db.error().text()));
    } else {
      py::raise_failed("open database", db.error());
    }
    return nullptr;
  }
  // Ownership of the open engine passes to the caller.
  return std::move(*db);
}

PyTypeObject* open_options_type() { return py::RecordClass<OpenOptions>::type(); }

}  // namespace zentoq::bindings

namespace zentoq::py {

// The declaration is built on the first call and lives as long as the process, so the returned
// reference stays valid. It brings together the field table and repr, which are private to this
// file.
const RecordClassDecl<bindings::OpenOptions>& RecordTraits<bindings::OpenOptions>::decl() {
  static const RecordClassDecl<bindings::OpenOptions> s{"OpenOptions", "Options for opening a database",
                                                        bindings::kFields, &bindings::repr};
  return s;
}

}  // namespace zentoq::py
