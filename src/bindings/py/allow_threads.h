// Releases the interpreter lock for the life of the object, so that other Python threads
// run while this one waits (a sleep, a poll interval, a network exchange). Nothing inside
// may touch a Python object; no handle lock may be held across it (a thread that holds
// the interpreter lock could then wait for that lock while this one waits to get the
// interpreter lock back).
//
// A thread that asks for the interpreter lock back while another thread finalizes the
// interpreter (a daemon thread still waiting at exit) is ended inside
// PyEval_RestoreThread by pthread_exit, whose forced unwinding runs up through the caller
// to the thread's start, as it does for the interpreter's own waits. So the destructor
// lets it through (noexcept(false)), guard (py/errors.h) passes it on, and the frames
// between an AllowThreads and the entry point hold no Python object: their destructors
// run without the interpreter lock then.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zentoq::py {

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zentoq::py
