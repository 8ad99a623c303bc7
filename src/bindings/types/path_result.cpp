/*
 * Exposes the outcome of a path search to Python as two read-only classes, one for the whole
 * answer and one for a single edge of it. PathResult::create_object moves a finished record into a
 * new object, and the getters, len(), truth value and repr then read that record in place.
 * PathEdge objects are made from the record's plain edge structs when `edges` is read.
 */
#include "bindings/types/path_result.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

// A path of 1, 2, 3 with weight 2.5 gives "PathResult(path=[1, 2, 3], total_weight=2.50)". A
// result without a path returns early, so its default infinite weight is not printed.
std::string path_result_repr(const PathResult& r) {
  if (!r.found) return "PathResult(found=False)";
  return fmt::format("PathResult(path=[{}], total_weight={:.2f})", fmt::join(r.path, ", "), r.total_weight);
}

// An edge from 1 to 2 of type 7 reads "PathEdge(1 --[7]--> 2)".
std::string path_edge_repr(const PathEdge& e) {
  return fmt::format("PathEdge({} --[{}]--> {})", e.src, e.etype, e.dst);
}

PyObject* get_edges(PyObject* self, void*) {
  return guard(
      [&]() -> PyObject* { return detail::records_to_list(path_edge_type(), record_of<PathResult>(self).edges); });
}

Py_ssize_t path_len(PyObject* self) { return static_cast<Py_ssize_t>(record_of<PathResult>(self).path.size()); }

// Python prefers this slot to the length slot for truth tests; without it, bool() would follow
// len() instead of `found`.
int path_bool(PyObject* self) { return record_of<PathResult>(self).found ? 1 : 0; }

PyGetSetDef kPathResultGetSet[] = {
    {"path", get_field<PathResult, &PathResult::path>, nullptr, "Nodes in order from source to target", nullptr},
    {"edges", get_edges, nullptr, "Edges as PathEdge objects", nullptr},
    {"total_weight", get_field<PathResult, &PathResult::total_weight>, nullptr, "Sum of edge weights along the path",
     nullptr},
    {"found", get_field<PathResult, &PathResult::found>, nullptr, "Whether a path was found", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kPathEdgeGetSet[] = {
    {"src", get_field<PathEdge, &PathEdge::src>, nullptr, nullptr, nullptr},
    {"etype", get_field<PathEdge, &PathEdge::etype>, nullptr, nullptr, nullptr},
    {"dst", get_field<PathEdge, &PathEdge::dst>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record type named in the dealloc, in the getters and in the declaration's sizeof must be the
// same one, since all of them address the same box.
const PyType_Slot kPathResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<PathResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<PathResult, path_result_repr>)},
    {Py_mp_length, reinterpret_cast<void*>(&path_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&path_bool)},
    {Py_tp_getset, kPathResultGetSet},
};

const PyType_Slot kPathEdgeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<PathEdge>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<PathEdge, path_edge_repr>)},
    {Py_tp_getset, kPathEdgeGetSet},
};

const py::ClassDecl kPathResultDecl{"PathResult", nullptr, "Result of a pathfinding query",
                                    static_cast<int>(sizeof(py::Box<PathResult>)), kPathResultSlots};
const py::ClassDecl kPathEdgeDecl{"PathEdge", nullptr, "An edge in a path result",
                                  static_cast<int>(sizeof(py::Box<PathEdge>)), kPathEdgeSlots};

}  // namespace

PyTypeObject* path_result_type() {
  static py::TypeCell cell;
  return cell.get(kPathResultDecl);
}

PyTypeObject* path_edge_type() {
  static py::TypeCell cell;
  return cell.get(kPathEdgeDecl);
}

// Taking the record by value and moving it on lets a caller hand over both vectors without copying
// them.
PyObject* PathResult::create_object(PathResult r) { return py::make_instance(path_result_type(), std::move(r)); }

}  // namespace zentoq::bindings
