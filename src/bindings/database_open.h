// The three doors that open a database - Database(path, options=None),
// Database.open(path, options=None) and open_database(path, options=None) - share
// open_database_object; only the name in their argument errors differs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "bindings/open_options.h"

namespace zentoq::bindings {

// Opens the engine (open_single_file_db) and wraps it in a new Database object.
PyObject* open_database_object(std::string path, const std::optional<OpenOptions>& options);

// The module function `open_database`'s method-table entry.
PyMethodDef open_database_def();

}  // namespace zentoq::bindings
