// The three doors that open a database - Database(path, options=None),
// Database.open(path, options=None) and open_database(path, options=None) - share one
// declared body (database_lifecycle.cpp); only the name in their argument errors differs.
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
// The constructor (the class's tp_new slot) and its signature, "(path, options=None)".
void* database_new_slot();
const char* database_constructor_signature();

}  // namespace zentoq::bindings
