// Export and import methods of `Database`: export_to_json, export_to_jsonl and
// import_from_json. Their errors reach Python as the engine error's display text alone.
#include "backup/export_document.h"
#include "backup/export_writer.h"
#include "backup/import.h"
#include "bindings/database.h"
#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/types/options.h"
#include "bindings/types/pages.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

// Omitted options and an unset flag mean the same thing: include that part. A call with no options
// therefore exports nodes, edges and schema, and a part is left out only when its flag is
// explicitly False. Both export methods go through here, so the JSON and JSONL forms cannot drift
// apart in what they select.
backup::ExportedDatabase collect(Engine& db, const std::optional<ExportOptions>& options) {
  const ExportOptions o = options.value_or(ExportOptions{});
  const backup::ExportedDatabase::Include include{o.include_nodes.value_or(true), o.include_edges.value_or(true),
                                                  o.include_schema.value_or(true)};
  return backup::ExportedDatabase::collect(db, include);
}

PyObject* export_result(const backup::ExportCounts& counts) {
  return ExportResult::create_object(
      ExportResult{static_cast<int64_t>(counts.nodes), static_cast<int64_t>(counts.edges)});
}

// Collecting and writing the file both happen inside the engine call, so the handle's read lock is
// held until the file work is done, and a concurrent close waits for it. The counts become a
// Python object only afterwards.
constexpr py::Method kExportToJson{
    .name = "export_to_json",
    .params = "path, options=None",
    .call =
        [](Engine& db, const py::FilePath& path, const std::optional<ExportOptions>& options) {
          const bool pretty = options.value_or(ExportOptions{}).pretty.value_or(false);
          return backup::write_json(collect(db, options), path.text, pretty);
        },
    .out = export_result,
    .action = "",
};
// Honours the same include flags as the JSON export, but never reads the pretty option, so setting
// it has no effect here.
constexpr py::Method kExportToJsonl{
    .name = "export_to_jsonl",
    .params = "path, options=None",
    .call =
        [](Engine& db, const py::FilePath& path, const std::optional<ExportOptions>& options) {
          return backup::write_jsonl(collect(db, options), path.text);
        },
    .out = export_result,
    .action = "",
};
// No access is declared, so the import holds the handle lock for reading even though it adds data:
// that lock keeps the engine from being closed meanwhile and does not make the import exclusive.
constexpr py::Method kImportFromJson{
    .name = "import_from_json",
    .params = "path, options=None",
    .call =
        [](Engine& db, const py::FilePath& path, const std::optional<ImportOptions>& options) {
          const ImportOptions o = options.value_or(ImportOptions{});
          // Batch size and skip_existing are handed on as the caller gave them; no default is
          // filled in at this level.
          return backup::import_from_json_file(db, path.text, {o.batch_size, o.skip_existing});
        },
    .out =
        [](const auto& counts) {
          return ImportResult::create_object(ImportResult{static_cast<int64_t>(counts.nodes),
                                                          static_cast<int64_t>(counts.edges),
                                                          static_cast<int64_t>(counts.skipped)});
        },
    .action = "",
};

const PyMethodDef kMethods[] = {db_def<kExportToJson>(), db_def<kExportToJsonl>(), db_def<kImportFromJson>()};

}  // namespace

std::span<const PyMethodDef> export_methods() { return kMethods; }

}  // namespace zentoq::bindings
