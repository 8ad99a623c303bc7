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

// Module function `open_database` (METH_FASTCALL | METH_KEYWORDS).
PyObject* py_open_database(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

}  // namespace zentoq::bindings
