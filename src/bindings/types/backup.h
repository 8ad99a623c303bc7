// The backup classes: three option records (BackupOptions, RestoreOptions,
// OfflineBackupOptions: optional booleans kept as given; the functions apply the
// defaults) and the BackupResult value (path, size, timestamp, type), which Python code
// cannot construct.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "backup/backup.h"
#include "bindings/py/record_class.h"

namespace zentoq::bindings {

struct BackupOptions {
  std::optional<bool> checkpoint;
  std::optional<bool> overwrite;
};

struct RestoreOptions {
  std::optional<bool> overwrite;
};

struct OfflineBackupOptions {
  std::optional<bool> overwrite;
};

// A new BackupResult object; nullptr with an exception set.
PyObject* backup_result_to_python(backup::BackupResult result);

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* backup_options_type();
PyTypeObject* restore_options_type();
PyTypeObject* offline_backup_options_type();
PyTypeObject* backup_result_type();

// The module functions create_backup, restore_backup, backup_info, create_offline_backup.
PyMethodDef create_backup_def();
PyMethodDef restore_backup_def();
PyMethodDef backup_info_def();
PyMethodDef create_offline_backup_def();

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct RecordTraits<bindings::BackupOptions> {
  static const RecordClassDecl<bindings::BackupOptions>& decl();
};
template <>
struct RecordTraits<bindings::RestoreOptions> {
  static const RecordClassDecl<bindings::RestoreOptions>& decl();
};
template <>
struct RecordTraits<bindings::OfflineBackupOptions> {
  static const RecordClassDecl<bindings::OfflineBackupOptions>& decl();
};

}  // namespace zentoq::py
