// The open-time configuration classes: `SyncMode`, `SnapshotParseMode` (immutable
// objects carrying one mode code) and `RuntimeProfile` (an `OpenOptions` plus an
// optional close-time checkpoint threshold), and the three preset functions.
//
// A mode argument is taken by type check and copy of its code; the Python object is
// never kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "bindings/open_options.h"
#include "bindings/py/convert.h"
#include "core/single_file/open_options.h"

namespace zentoq::bindings {

struct RuntimeProfile {
  OpenOptions open_options;
  std::optional<double> close_checkpoint_if_wal_usage_at_least;
};

PyTypeObject* runtime_profile_type();
PyTypeObject* sync_mode_type();
PyTypeObject* snapshot_parse_mode_type();

// The three presets, fresh on every call.
RuntimeProfile recommended_safe_profile();
RuntimeProfile recommended_balanced_profile();
RuntimeProfile recommended_reopen_heavy_profile();

// The module functions returning them (no arguments).
PyMethodDef recommended_safe_profile_def();
PyMethodDef recommended_balanced_profile_def();
PyMethodDef recommended_reopen_heavy_profile_def();

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct Converter<SyncMode> {
  static bool from_py(PyObject* obj, SyncMode& out);
  static PyObject* to_py(SyncMode mode);
};

template <>
struct Converter<SnapshotParseMode> {
  static bool from_py(PyObject* obj, SnapshotParseMode& out);
  static PyObject* to_py(SnapshotParseMode mode);
};

template <>
struct Converter<bindings::RuntimeProfile> {
  static PyObject* to_py(const bindings::RuntimeProfile& profile);
};

}  // namespace zentoq::py
