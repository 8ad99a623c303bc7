// Releases the interpreter lock for the life of the object, so that other Python threads
// run while this one waits (a sleep, a poll interval, a network exchange). Nothing inside
// may touch a Python object; no handle lock may be held across it (a thread that holds
// the interpreter lock could then wait for that lock while this one waits to get the
// interpreter lock back).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zentoq::py {

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zentoq::py
