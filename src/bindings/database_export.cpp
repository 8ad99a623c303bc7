// Export and import methods of `Database`: export_to_json, export_to_jsonl and
// import_from_json. Their errors reach Python as the engine error's display text alone.
#include "backup/export_document.h"
#include "backup/export_writer.h"
#include "backup/import.h"
#include "bindings/database.h"
#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "bindings/types/options.h"
#include "bindings/types/pages.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::fast;
using graph::kFast;

constexpr const char* kPathOptions[] = {"path", "options"};

template <typename Write>
PyObject* export_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const py::Signature& sig, Write&& write) {
  std::string path;
  std::optional<ExportOptions> options;
  if (!py::parse_args(sig, args, nargs, kwnames, path, options)) return nullptr;
  const ExportOptions o = options.value_or(ExportOptions{});
  const backup::ExportedDatabase::Include include{o.include_nodes.value_or(true), o.include_edges.value_or(true),
                                                  o.include_schema.value_or(true)};
  const bool pretty = o.pretty.value_or(false);
  auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
    return write(backup::ExportedDatabase::collect(db, include), path, pretty);
  });
  if (!r) return nullptr;
  if (!*r) return py::raise_db_error(r->error());
  return ExportResult::create_object(
      ExportResult{static_cast<int64_t>((*r)->nodes), static_cast<int64_t>((*r)->edges)});
}

PyObject* export_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.export_to_json()", kPathOptions, 1};
    return export_with(self, args, nargs, kwnames, sig,
                       [](const backup::ExportedDatabase& doc, const std::string& path, bool pretty) {
                         return backup::write_json(doc, path, pretty);
                       });
  });
}

PyObject* export_to_jsonl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.export_to_jsonl()", kPathOptions, 1};
    return export_with(self, args, nargs, kwnames, sig,
                       [](const backup::ExportedDatabase& doc, const std::string& path, bool) {
                         return backup::write_jsonl(doc, path);
                       });
  });
}

PyObject* import_from_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.import_from_json()", kPathOptions, 1};
    std::string path;
    std::optional<ImportOptions> options;
    if (!py::parse_args(sig, args, nargs, kwnames, path, options)) return nullptr;
    const ImportOptions o = options.value_or(ImportOptions{});
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) {
      return backup::import_from_json_file(db, path, {o.batch_size, o.skip_existing});
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_db_error(r->error());
    return ImportResult::create_object(ImportResult{static_cast<int64_t>((*r)->nodes),
                                                    static_cast<int64_t>((*r)->edges),
                                                    static_cast<int64_t>((*r)->skipped)});
  });
}

const PyMethodDef kMethods[] = {
    {"export_to_json", fast(&export_to_json), kFast, "export_to_json($self, path, options=None)\n--\n\n"},
    {"export_to_jsonl", fast(&export_to_jsonl), kFast, "export_to_jsonl($self, path, options=None)\n--\n\n"},
    {"import_from_json", fast(&import_from_json), kFast, "import_from_json($self, path, options=None)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> export_methods() { return kMethods; }

}  // namespace zentoq::bindings
