// Importing an export document (the JSON form) into an open database.
//
// The whole document is parsed first: a file that cannot be read or parsed changes
// nothing. Then, in this order:
//   1. the import's first transaction begins (a read-only database or a thread that
//      already has a transaction fails here, before any name is defined);
//   2. every label, edge type and property key of the document's schema that the target
//      lacks is created through the durable get-or-create, so each has a fresh, non-zero
//      id that survives whatever happens to the import's batches;
//   3. nodes in document order, committed every `batch_size` created nodes: with skip on,
//      a keyed node whose key exists (also among nodes this import made) is not created
//      but mapped to the existing node; properties are set by name through the schema;
//   4. edges between the mapped nodes, committed every `batch_size` added edges, with
//      their properties set by name; an edge whose end is not in the document is left
//      out; a known `etype_name` maps the edge type, else its number is kept.
// A phase's last transaction is committed when it holds a write and rolled back when it
// is empty. A failure rolls back the current batch only: earlier batches stay.
//
// A document whose records would take the WAL to the automatic checkpoint's threshold
// skips the WAL instead (Engine::load_skips_wal): through it, it would cost a rewrite of
// the whole image per threshold's worth of records. Then steps 3 and 4 run in one bulk
// transaction with batch calls, creating, skipping and mapping exactly as above, and its
// commit folds it into a new image (Engine::commit_into_image): the same graph and
// counts, written all at once, so a failure or a crash leaves none of it (the names stay
// as above).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup/export_reader.h"
#include "base/error.h"
#include "base/value/property_value.h"

namespace zentoq {
class Engine;
}

namespace zentoq::backup {

struct ImportCounts {
  uint64_t nodes = 0;    // created
  uint64_t edges = 0;    // added
  uint64_t skipped = 0;  // not created because their key existed
};

struct ImportSettings {
  std::optional<int64_t> batch_size;  // absent, 0 or negative: 1000
  std::optional<bool> skip_existing;  // only an explicit false turns skipping off
};

Result<ImportCounts> import_from_json_file(Engine& db, const std::string& path, ImportSettings settings);

// A document value as the property its `type` names ("bool", "int", "float", "string",
// "vector"; anything else is null); a value of another form gives the type's zero.
PropertyValue import_value(const ImportProp& prop);

}  // namespace zentoq::backup
