// The frame of declared `Database` methods (py/method.h): each method is one
// `py::Method` declaration and one `db_def<kDecl>()` entry in its family's table.
//
// The declaration's body is one of:
//   - the engine call, `[](SingleFileDb& db, <params>...) { return db.x(...); }`: run under
//     the handle lock (`access`, read unless stated) by with_engine, which refuses a
//     child process, a poisoned lock and a closed handle. Its value is then, with the
//     lock released: a Result/Status raised as "Failed to <action>: ..." or its value
//     converted by `out` (None for Status); anything else converted by `out` (default
//     py::to_python; None for a void body).
//   - a frame of its own, `[](PyObject* self, <params>...) -> PyObject*`, for bodies that
//     check arguments before the handle is locked or take more than one engine step
//     (they call with_engine or graph::read/write themselves). A static method's self
//     is null.
//
//   constexpr py::Method kDeleteNode{
//       .name = "delete_node",
//       .params = "node_id",
//       .call = [](SingleFileDb& db, int64_t node_id) { return db.delete_node(graph::engine_id(node_id)); },
//       .action = "delete node",
//   };
//   const PyMethodDef kMethods[] = {db_def<kDeleteNode>(), ...};
//
// Arguments are all converted before the handle is borrowed or locked, and are moved
// into the body.
#pragma once

#include <type_traits>
#include <utility>

#include "bindings/database.h"
#include "bindings/py/method.h"

namespace zentoq::bindings {

struct DatabaseFrame {
  static constexpr char kClass[] = "Database";

  template <const auto& D, typename... A>
  static PyObject* run(PyObject* self, A&... xs) {
    using First = typename py::method_detail::Callable<std::decay_t<decltype(D.call)>>::first;
    if constexpr (std::is_same_v<First, PyObject*>) {
      return D.call(self, std::move(xs)...);
    } else {
      constexpr HandleAccess access = D.access == py::Access::Write ? HandleAccess::Write : HandleAccess::Read;
      auto r = with_engine(self, access, [&](SingleFileDb& db) { return D.call(db, std::move(xs)...); });
      if (!r) return nullptr;
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Unit>) {
        Py_RETURN_NONE;
      } else {
        return py::finish<D>(std::move(*r));
      }
    }
  }
};

template <const auto& D>
PyMethodDef db_def() {
  return py::def<DatabaseFrame, D>();
}

}  // namespace zentoq::bindings
