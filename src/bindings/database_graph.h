// The graph-operation method families of `Database` (nodes, edges, properties,
// checkpoints) and the few steps their bodies share.
//
// Every method is declared once with py::Method (database_method.h): bind and convert
// the arguments (all of them, before anything is locked or written), run one engine
// step under the handle's read lock, then build the Python result or raise. Node ids cross the boundary as
// signed 64-bit integers carried bit for bit into the engine's unsigned ids.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bindings/database.h"
#include "bindings/py/args.h"

namespace zentoq::bindings {

// In the order of the class's method table.
std::span<const PyMethodDef> node_methods();
std::span<const PyMethodDef> batch_methods();
std::span<const PyMethodDef> upsert_methods();
std::span<const PyMethodDef> edge_methods();
std::span<const PyMethodDef> prop_methods();
std::span<const PyMethodDef> name_methods();
std::span<const PyMethodDef> label_methods();
std::span<const PyMethodDef> compact_methods();
std::span<const PyMethodDef> checkpoint_methods();
std::span<const PyMethodDef> export_methods();
std::span<const PyMethodDef> stats_methods();
std::span<const PyMethodDef> cache_methods();
std::span<const PyMethodDef> page_methods();

namespace graph {

// The method-table names of hand-written method frames, kept for the families not yet
// declared with py::Method; the cast itself is py::fastcall's.
inline constexpr int kFast = py::kFastcall;
inline PyCFunction fast(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) { return py::fastcall(f); }

inline uint64_t engine_id(int64_t id) { return static_cast<uint64_t>(id); }
inline int64_t python_id(uint64_t id) { return static_cast<int64_t>(id); }

// A new list of ints, each id's 64 bits read as signed.
PyObject* ids_to_list(const std::vector<uint64_t>& ids);

// Runs an engine write (returning Status) under the handle's read lock: None, or
// RuntimeError "Failed to <action>: <error>".
template <typename Op>
PyObject* write(PyObject* self, std::string_view action, Op&& op) {
  auto r = with_engine(self, HandleAccess::Read, std::forward<Op>(op));
  if (!r) return nullptr;
  if (!*r) return py::raise_failed(action, r->error());
  Py_RETURN_NONE;
}

// Runs an engine step that cannot fail under the handle's read lock and hands its
// result to `convert` (called with the lock released).
template <typename Op, typename Convert>
PyObject* read(PyObject* self, Op&& op, Convert&& convert) {
  auto r = with_engine(self, HandleAccess::Read, std::forward<Op>(op));
  if (!r) return nullptr;
  return std::forward<Convert>(convert)(std::move(*r));
}

}  // namespace graph
}  // namespace zentoq::bindings
