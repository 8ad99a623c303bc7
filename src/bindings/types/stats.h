// The statistics classes DbStats, MvccStats (reached through DbStats.mvcc_stats),
// CacheStats and CheckResult around the records of stats_records.h. None can be
// constructed from Python and none has a setter; every read builds a new Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/types/stats_records.h"

namespace zentoq::bindings {

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* mvcc_stats_type();
PyTypeObject* cache_stats_type();
PyTypeObject* check_result_type();
PyTypeObject* db_stats_type();

}  // namespace zentoq::bindings
