// The three module functions that push the replication metrics to a collector.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zentoq::bindings {

PyMethodDef push_otel_json_def();
PyMethodDef push_otel_protobuf_def();
PyMethodDef push_otel_grpc_def();

}  // namespace zentoq::bindings
