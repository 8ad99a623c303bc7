// Writing the export document to a file: one JSON document (compact or pretty) or JSON
// lines (one compact record per line: a "header", a "schema", then one "node" per node
// and one "edge" per edge; the members of each record's data sorted by name at every
// depth).
//
// The document is collected first; only then is the file written, as a backup copy is
// (place_file.h): a new file beside the target (0666 before the umask, or the old file's
// permission bits), synced, renamed over the target, the directory synced. The path is
// used as given; no directory is created. An old regular file at the path is replaced,
// unless any handle, in any process, holds it open for writing (a live database:
// LockFailed "Database is locked by another writer: <path>"); a directory, a FIFO or a
// device there is refused unopened, naming the path. The text goes out through an 8 KiB
// buffer. Errors: the file cannot be created or placed -> Io naming the path; a write
// fails while the JSON document is written -> Serialization with the system's text; a
// JSON-lines record or the final flush fails -> Io. A failed export leaves no file
// behind and the target as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/export_document.h"
#include "base/error.h"

namespace zentoq::backup {

struct ExportCounts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

Result<ExportCounts> write_json(const ExportedDatabase& doc, const std::string& path, bool pretty);
Result<ExportCounts> write_jsonl(const ExportedDatabase& doc, const std::string& path);

// The texts, for tests and for callers that keep the document in memory.
std::string json_text(const ExportedDatabase& doc, bool pretty);
std::string jsonl_line(std::string_view type, const ExportedDatabase& doc, size_t index);

}  // namespace zentoq::backup
