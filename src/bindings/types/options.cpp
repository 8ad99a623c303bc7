/*
 * Describes seven option records to the generic RecordClass template, which supplies their Python
 * types, extraction and creation. For each record a field table pairs members with Python names, a
 * repr function builds the text form, and a RecordTraits decl() ties both to the class name and
 * doc string. A new setting therefore needs the struct member and a row in the field table, and a
 * change to the repr function if it is to show in the text.
 */
#include "bindings/types/options.h"

#include <fmt/format.h>

#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using py::field;
using py::Field;
using py::RecordClass;
using py::RecordClassDecl;
using text::debug;

using Compression = CompressionOptions;
// The member's type sets the range of a field: min_size is unsigned 32-bit and level signed
// 32-bit, so of these two only level can hold a negative number.
constexpr Field<Compression> kCompressionFields[] = {
    field<&Compression::enabled>("enabled"),
    field<&Compression::compression_type>("compression_type"),
    field<&Compression::min_size>("min_size"),
    field<&Compression::level>("level"),
};

using Optimize = SingleFileOptimizeOptions;
constexpr Field<Optimize> kOptimizeFields[] = {
    field<&Optimize::compression>("compression"),
};

constexpr Field<VacuumOptions> kVacuumFields[] = {
    field<&VacuumOptions::shrink_wal>("shrink_wal"),
    field<&VacuumOptions::min_wal_size>("min_wal_size"),
};

constexpr Field<ExportOptions> kExportFields[] = {
    field<&ExportOptions::include_nodes>("include_nodes"),
    field<&ExportOptions::include_edges>("include_edges"),
    field<&ExportOptions::include_schema>("include_schema"),
    field<&ExportOptions::pretty>("pretty"),
};

constexpr Field<ImportOptions> kImportFields[] = {
    field<&ImportOptions::skip_existing>("skip_existing"),
    field<&ImportOptions::batch_size>("batch_size"),
};

// batch_size is signed, so zero and negative numbers fit the field and reach the consumer, which
// has to deal with them. The same goes for batch_size in ImportOptions and limit in
// PaginationOptions.
constexpr Field<StreamOptions> kStreamFields[] = {
    field<&StreamOptions::batch_size>("batch_size"),
};

constexpr Field<PaginationOptions> kPaginationFields[] = {
    field<&PaginationOptions::limit>("limit"),
    field<&PaginationOptions::cursor>("cursor"),
};

// min_size is left out of the text form, as is include_schema below.
std::string compression_repr(const Compression& o) {
  // The text says `type` where the Python attribute is called compression_type.
  return fmt::format("CompressionOptions(enabled={}, type={}, level={})", debug(o.enabled), debug(o.compression_type),
                     debug(o.level));
}

std::string optimize_repr(const Optimize& o) {
  // Shows only whether a compression record is present, not what it holds. A CompressionOptions
  // with every field unset still counts as present.
  return fmt::format("SingleFileOptimizeOptions(compression={})", text::bool_text(o.compression.has_value()));
}

std::string vacuum_repr(const VacuumOptions& o) {
  return fmt::format("VacuumOptions(shrink_wal={}, min_wal_size={})", debug(o.shrink_wal), debug(o.min_wal_size));
}

// Two objects that differ only in include_schema give the same text, so do not compare options by
// their repr.
std::string export_repr(const ExportOptions& o) {
  return fmt::format("ExportOptions(include_nodes={}, include_edges={}, pretty={})", debug(o.include_nodes),
                     debug(o.include_edges), debug(o.pretty));
}

std::string import_repr(const ImportOptions& o) {
  return fmt::format("ImportOptions(skip_existing={}, batch_size={})", debug(o.skip_existing), debug(o.batch_size));
}

std::string stream_repr(const StreamOptions& o) {
  return fmt::format("StreamOptions(batch_size={})", debug(o.batch_size));
}

std::string pagination_repr(const PaginationOptions& o) {
  return fmt::format("PaginationOptions(limit={}, cursor={})", debug(o.limit), debug(o.cursor));
}

}  // namespace

// CompressionOptions is the only record here that is itself a field of another one, and the only
// one with this pair of functions: extract for the way in, create_object for the way out.
bool CompressionOptions::extract(PyObject* obj, CompressionOptions& out) {
  return RecordClass<CompressionOptions>::extract(obj, out);
}

PyObject* CompressionOptions::create_object(std::optional<CompressionOptions> record) {
  // This test must come first, since dereferencing an empty optional is undefined. Py_RETURN_NONE
  // returns from the function with a new reference to None.
  if (!record) Py_RETURN_NONE;
  return RecordClass<CompressionOptions>::create(std::move(*record));
}

PyTypeObject* compression_options_type() { return RecordClass<CompressionOptions>::type(); }
PyTypeObject* single_file_optimize_options_type() { return RecordClass<Optimize>::type(); }
PyTypeObject* vacuum_options_type() { return RecordClass<VacuumOptions>::type(); }
PyTypeObject* export_options_type() { return RecordClass<ExportOptions>::type(); }
PyTypeObject* import_options_type() { return RecordClass<ImportOptions>::type(); }
PyTypeObject* stream_options_type() { return RecordClass<StreamOptions>::type(); }
PyTypeObject* pagination_options_type() { return RecordClass<PaginationOptions>::type(); }

}  // namespace zentoq::bindings

namespace zentoq::py {

using namespace bindings;

// The decl() functions are defined in zentoq::py because RecordTraits belongs to that namespace;
// the using directive above makes the records, field tables and repr functions visible here.
const RecordClassDecl<CompressionOptions>& RecordTraits<CompressionOptions>::decl() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The field table it points to is constexpr and ready before any code runs, which makes
  // the order of static initialisation irrelevant. The other decl() functions follow the same
  // pattern.
  static const RecordClassDecl<CompressionOptions> s{
      "CompressionOptions", "Compression options for database optimization", kCompressionFields, &compression_repr};
  return s;
}

const RecordClassDecl<SingleFileOptimizeOptions>& RecordTraits<SingleFileOptimizeOptions>::decl() {
  static const RecordClassDecl<SingleFileOptimizeOptions> s{
      "SingleFileOptimizeOptions", "Options for optimizing a single-file database", kOptimizeFields, &optimize_repr};
  return s;
}

const RecordClassDecl<VacuumOptions>& RecordTraits<VacuumOptions>::decl() {
  static const RecordClassDecl<VacuumOptions> s{"VacuumOptions", "Options for vacuuming a single-file database",
                                                kVacuumFields, &vacuum_repr};
  return s;
}

const RecordClassDecl<ExportOptions>& RecordTraits<ExportOptions>::decl() {
  static const RecordClassDecl<ExportOptions> s{"ExportOptions", "Options for exporting a database", kExportFields,
                                                &export_repr};
  return s;
}

const RecordClassDecl<ImportOptions>& RecordTraits<ImportOptions>::decl() {
  static const RecordClassDecl<ImportOptions> s{"ImportOptions", "Options for importing into a database", kImportFields,
                                                &import_repr};
  return s;
}

const RecordClassDecl<StreamOptions>& RecordTraits<StreamOptions>::decl() {
  static const RecordClassDecl<StreamOptions> s{"StreamOptions", "Options for streaming node/edge batches",
                                                kStreamFields, &stream_repr};
  return s;
}

const RecordClassDecl<PaginationOptions>& RecordTraits<PaginationOptions>::decl() {
  static const RecordClassDecl<PaginationOptions> s{"PaginationOptions", "Options for cursor-based pagination",
                                                    kPaginationFields, &pagination_repr};
  return s;
}

}  // namespace zentoq::py
