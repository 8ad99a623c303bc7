// The frame of declared `Database` methods (py/method.h): each method is one
// `py::Method` declaration and one `db_def<kDecl>()` entry in its family's table.
//
// The declaration's body is one of:
//   - the engine call, `[](Engine& db, <params>...) { return db.x(...); }`: run under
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
//       .call = [](Engine& db, int64_t node_id) { return db.delete_node(graph::engine_id(node_id)); },
//       .action = "delete node",
//   };
//   const PyMethodDef kMethods[] = {db_def<kDeleteNode>(), ...};
//
// Arguments are all converted before the handle is borrowed or locked, and are moved
// into the body.
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/database.h"
#include "bindings/py/method.h"

namespace zentoq::bindings {

// A `db` parameter of a module function: the Database borrowed (shared) when the
// argument is converted, in parameter order, and held until the call returns (a
// metrics push drops it before it waits unlocked). A value
// of another type is TypeError "argument 'db': '<type>' object cannot be converted to
// 'Database'".
struct DbArg {
  std::optional<DatabaseBorrow> borrow;
  const DatabaseBorrow& get() const { return *borrow; }
};

// The engine step of the frames below: the body under the handle lock (`D.access`),
// then, with the lock released, its value as py::finish makes it (None for a void body).
template <const auto& D, typename Handle, typename... A>
PyObject* run_on_engine(const Handle& db, A&... xs) {
  constexpr HandleAccess access = D.access == py::Access::Write ? HandleAccess::Write : HandleAccess::Read;
  auto r = with_engine(db, access, [&](Engine& e) { return D.call(e, std::move(xs)...); });
  if (!r) return nullptr;
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Unit>) {
    Py_RETURN_NONE;
  } else {
    return py::finish<D>(std::move(*r));
  }
}

template <const auto& D>
using BodyFirst = typename py::method_detail::Callable<std::decay_t<decltype(D.call)>>::first;

struct DatabaseFrame {
  static constexpr char kClass[] = "Database";

  template <const auto& D, typename... A>
  static PyObject* run(PyObject* self, A&... xs) {
    if constexpr (std::is_same_v<BodyFirst<D>, PyObject*>) {
      return D.call(self, std::move(xs)...);
    } else {
      return run_on_engine<D>(self, xs...);
    }
  }
};

template <const auto& D>
PyMethodDef db_def() {
  return py::def<DatabaseFrame, D>();
}

// The frame of module functions whose first parameter is `db`: a body
// `[](Engine& db, <other params>...)` is the engine call, run as a Database
// method's is on the borrowed handle; a body `[](PyObject* module, const DbArg& db,
// <other params>...) -> PyObject*` is a frame of its own.
struct DbFunctionFrame {
  static constexpr char kClass[] = "";

  template <typename Tuple>
  struct WithDb;
  template <typename... A>
  struct WithDb<std::tuple<A...>> {
    using type = std::tuple<DbArg, A...>;
  };
  template <const auto& D>
    requires std::is_same_v<BodyFirst<D>, Engine&>
  using Args = typename WithDb<typename py::method_detail::Callable<std::decay_t<decltype(D.call)>>::args>::type;

  template <const auto& D, typename... A>
  static PyObject* run(PyObject* module, A&... xs) {
    if constexpr (std::is_same_v<BodyFirst<D>, PyObject*>) {
      return D.call(module, std::move(xs)...);
    } else {
      return engine_call<D>(xs...);
    }
  }

 private:
  template <const auto& D, typename... A>
  static PyObject* engine_call(DbArg& db, A&... xs) {
    return run_on_engine<D>(db.get(), xs...);
  }
};

template <const auto& D>
PyMethodDef db_function_def() {
  return py::def<DbFunctionFrame, D>();
}

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct Converter<bindings::DbArg> {
  static bool from_py(PyObject* obj, bindings::DbArg& out) {
    out.borrow.emplace(obj);
    return out.borrow->ok();
  }
};

}  // namespace zentoq::py
