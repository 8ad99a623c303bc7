// The health-check classes HealthCheckResult and HealthCheckEntry around the records of
// metrics/health.h. Neither can be constructed from Python; a result's truth value is
// `healthy`, an entry's is `passed`. `checks` and failed_checks() build a new list of
// new entry objects at every call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "metrics/health.h"

namespace zentoq::bindings {

PyTypeObject* health_check_entry_type();
PyTypeObject* health_check_result_type();

// A new HealthCheckResult object owning the record; nullptr with an exception set.
PyObject* health_check_result_to_python(metrics::HealthCheckResult record);

}  // namespace zentoq::bindings
