// The small CPython toolkit shared by every binding file.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
