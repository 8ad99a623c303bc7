// The operation option classes: plain records of optional settings, each field None
// (unset: the consuming operation applies its own default) or a value of the field's
// type. The classes check type and range only; the consumers decide what a value means.
//
//   class                      fields
//   CompressionOptions         enabled bool, compression_type text, min_size u32, level i32
//   SingleFileOptimizeOptions  compression CompressionOptions (held by value)
//   VacuumOptions              shrink_wal bool, min_wal_size u64
//   ExportOptions              include_nodes, include_edges, include_schema, pretty bool
//   ImportOptions              skip_existing bool, batch_size i64
//   StreamOptions              batch_size i64
//   PaginationOptions          limit i64, cursor text
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/py/record_class.h"

namespace zentoq::bindings {

struct CompressionOptions {
  std::optional<bool> enabled;
  std::optional<std::string> compression_type;
  std::optional<uint32_t> min_size;
  std::optional<int32_t> level;

  // A copy of the record of a CompressionOptions object; for anything else false with
  // TypeError "'<type>' object cannot be converted to 'CompressionOptions'" set.
  static bool extract(PyObject* obj, CompressionOptions& out);
  // None for an absent record, else a new object holding it; nullptr with an error set.
  static PyObject* create_object(std::optional<CompressionOptions> record);
};

struct SingleFileOptimizeOptions {
  std::optional<CompressionOptions> compression;
};

struct VacuumOptions {
  std::optional<bool> shrink_wal;
  std::optional<uint64_t> min_wal_size;
};

struct ExportOptions {
  std::optional<bool> include_nodes;
  std::optional<bool> include_edges;
  std::optional<bool> include_schema;
  std::optional<bool> pretty;
};

struct ImportOptions {
  std::optional<bool> skip_existing;
  std::optional<int64_t> batch_size;
};

struct StreamOptions {
  std::optional<int64_t> batch_size;
};

struct PaginationOptions {
  std::optional<int64_t> limit;
  std::optional<std::string> cursor;
};

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* compression_options_type();
PyTypeObject* single_file_optimize_options_type();
PyTypeObject* vacuum_options_type();
PyTypeObject* export_options_type();
PyTypeObject* import_options_type();
PyTypeObject* stream_options_type();
PyTypeObject* pagination_options_type();

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct RecordTraits<bindings::CompressionOptions> {
  static const RecordClassDecl<bindings::CompressionOptions>& decl();
};
template <>
struct RecordTraits<bindings::SingleFileOptimizeOptions> {
  static const RecordClassDecl<bindings::SingleFileOptimizeOptions>& decl();
};
template <>
struct RecordTraits<bindings::VacuumOptions> {
  static const RecordClassDecl<bindings::VacuumOptions>& decl();
};
template <>
struct RecordTraits<bindings::ExportOptions> {
  static const RecordClassDecl<bindings::ExportOptions>& decl();
};
template <>
struct RecordTraits<bindings::ImportOptions> {
  static const RecordClassDecl<bindings::ImportOptions>& decl();
};
template <>
struct RecordTraits<bindings::StreamOptions> {
  static const RecordClassDecl<bindings::StreamOptions>& decl();
};
template <>
struct RecordTraits<bindings::PaginationOptions> {
  static const RecordClassDecl<bindings::PaginationOptions>& decl();
};

}  // namespace zentoq::py
