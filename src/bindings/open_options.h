// `OpenOptions`, the Python record of settings for opening a database, and the one
// routine that turns a path and those settings into an open engine.
//
// The record stores what the caller gave, unchecked: every field is optional and None
// means "use the default". Conversion into the engine's SingleFileOpenOptions fills
// the defaults and validates (to_single_file_options); the engine checks what only it
// can (page size, WAL size against the file).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/py/record_class.h"
#include "bindings/types/options.h"
#include "core/single_file/engine.h"
#include "core/single_file/open_options.h"

namespace zentoq::bindings {

struct OpenOptions {
  std::optional<bool> read_only;
  std::optional<bool> create_if_missing;
  std::optional<bool> mvcc;
  std::optional<int64_t> mvcc_gc_interval_ms;
  std::optional<int64_t> mvcc_retention_ms;
  std::optional<int64_t> mvcc_max_chain_depth;
  std::optional<uint32_t> page_size;
  std::optional<uint32_t> wal_size;
  std::optional<bool> auto_checkpoint;
  std::optional<double> checkpoint_threshold;
  std::optional<bool> background_checkpoint;
  std::optional<CompressionOptions> checkpoint_compression;
  std::optional<bool> cache_snapshot;
  std::optional<bool> cache_enabled;
  std::optional<int64_t> cache_max_node_props;
  std::optional<int64_t> cache_max_edge_props;
  std::optional<int64_t> cache_max_traversal_entries;
  std::optional<int64_t> cache_max_query_entries;
  std::optional<int64_t> cache_query_ttl_ms;
  std::optional<SyncMode> sync_mode;
  std::optional<bool> group_commit_enabled;
  std::optional<int64_t> group_commit_window_ms;
  std::optional<SnapshotParseMode> snapshot_parse_mode;
  std::optional<std::string> replication_role;
  std::optional<std::string> replication_sidecar_path;
  std::optional<std::string> replication_source_db_path;
  std::optional<std::string> replication_source_sidecar_path;
  std::optional<int64_t> replication_segment_max_bytes;
  std::optional<int64_t> replication_retention_min_entries;
  std::optional<int64_t> replication_retention_min_ms;
};

PyTypeObject* open_options_type();

// A refused option: the Python exception type it is reported as ("ValueError" or
// "RuntimeError") and its text. Opening shows it as
// "Failed to parse options: <type>: <text>".
struct OptionError {
  const char* type_name;
  std::string message;
};

// CompressionOptions -> the engine's settings: enabled (default false), the type code
// ("none" 0, "zstd" 1 (default), "gzip" 2, "deflate" 3, case-insensitive), level
// (default 3), minimum size (default 64). An unknown type fails with the RuntimeError
// text "Unknown compression_type: <text as given>".
std::expected<CompressionSettings, OptionError> parse_compression_options(const CompressionOptions& options);

// The engine settings for `options` with every unset field at its default.
std::expected<SingleFileOpenOptions, OptionError> to_single_file_options(const OpenOptions& options);

// The database file's path: `path` unchanged when its last component has the extension
// "zentoq", `path` + ".zentoq" when it has none; any other extension (the empty one of
// "db." included) is refused with "Single-file databases must use the .zentoq
// extension".
std::expected<std::string, std::string> resolve_database_path(std::string_view path);

// The shared open routine of open_database, Database(...) and Database.open: directory
// test, path rule, options, engine open. `path` holds no NUL: the callers' binders take it
// as a py::FilePath. Returns the engine, or nullptr with a Python RuntimeError set.
std::unique_ptr<Engine> open_single_file_db(std::string path, const std::optional<OpenOptions>& options);

}  // namespace zentoq::bindings

namespace zentoq::py {
template <>
struct RecordTraits<bindings::OpenOptions> {
  static const RecordClassDecl<bindings::OpenOptions>& decl();
};
}  // namespace zentoq::py
