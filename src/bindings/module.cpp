// The `_zentoq` extension module: initialisation and class registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(ZENTOQ_VERSION); }

PyMethodDef module_methods[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe module's version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_zentoq", nullptr, 0, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__zentoq(void) { return PyModule_Create(&module_def); }
