// Checkpoint methods of `Database`: the blocking and the background checkpoint, and the
// test whether the active WAL region is full enough for one. None needs a transaction;
// all take the handle's lock for reading.
#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::fast;
using graph::kFast;

constexpr const char* kThreshold[] = {"threshold"};

PyObject* checkpoint(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::write(self, "checkpoint", [](SingleFileDb& db) { return db.checkpoint(); });
  });
}

PyObject* background_checkpoint(PyObject* self, PyObject*) {
  return py::guard([&]() -> PyObject* {
    return graph::write(self, "background checkpoint", [](SingleFileDb& db) { return db.background_checkpoint(); });
  });
}

// used / size of the active region >= threshold, in 64-bit floating point: a NaN
// threshold is never reached, nor one above 1.0.
PyObject* should_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{"Database.should_checkpoint()", kThreshold, 0};
    double threshold = 0.5;
    if (!py::parse_args(sig, args, nargs, kwnames, threshold)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return db.should_checkpoint(threshold); },
        [](bool due) { return py::to_python(due); });
  });
}

const PyMethodDef kMethods[] = {
    {"checkpoint", checkpoint, METH_NOARGS, "checkpoint($self)\n--\n\n"},
    {"background_checkpoint", background_checkpoint, METH_NOARGS, "background_checkpoint($self)\n--\n\n"},
    {"should_checkpoint", fast(&should_checkpoint), kFast, "should_checkpoint($self, threshold=0.5)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> checkpoint_methods() { return kMethods; }

}  // namespace zentoq::bindings
