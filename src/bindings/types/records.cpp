/*
 * Defines the Python classes for edges, node properties and streamed entries, each a box around a
 * plain C++ record. A field table per class drives its constructor, getters and signature through
 * detail::ValueClass, and the slot table and declaration are then assembled from that. Native code
 * turns records into objects with create_object or the list builders, and the converters at the
 * end take records back out of Python objects. The two plain edge classes compare by fields and
 * are unhashable, while the three classes that carry property values set neither comparison nor
 * hash. The type accessors link these parts, since creation, comparison and extraction all ask
 * them for the class.
 */
#include "bindings/types/records.h"

#include <fmt/format.h>

#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
#include "util/text_format.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

// == by fields against the same class, != as the negation of the host's full ==
// (fallbacks included); everything else, and == against another class, declines.
template <typename R, PyTypeObject* (*Type)()>
PyObject* compare_fields(PyObject* self, PyObject* other, int op) {
  return guard([&]() -> PyObject* {
    // Asks for the complete == rather than comparing fields here, so the other operand's reflected
    // comparison counts too. For an Edge against the integer 5 both sides decline, Python falls
    // back to identity, == is false and != is therefore True.
    if (op == Py_NE) {
      // (Identical operands short-cut to equal, as the field comparison would answer.)
      int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      // A negative answer means the comparison raised; negating it would turn the error into a
      // plain False.
      if (eq < 0) return nullptr;
      return PyBool_FromLong(!eq);
    }
    // Ordering operators end here as well, so `<` between two edges raises TypeError once both
    // sides have declined. The type check lets subclasses through, and it must come before
    // record_of, which reads `other` as a box of R.
    if (op != Py_EQ || !PyObject_TypeCheck(other, Type())) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong(record_of<R>(self) == record_of<R>(other));
  });
}

// node_props_to_list takes its vector by value, so the record's props are copied and stay in
// place. Appending to the returned list therefore does not change the object.
template <typename R>
PyObject* get_props(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return node_props_to_list(record_of<R>(self).props); });
}

std::string edge_repr(const Edge& e) { return fmt::format("Edge(etype={}, node_id={})", e.etype, e.node_id); }

std::string full_edge_repr(const FullEdge& e) {
  return fmt::format("FullEdge(src={}, etype={}, dst={})", e.src, e.etype, e.dst);
}

// Uses the value's debug form, which spells out every field, and not the shorter text that repr()
// of a PropValue gives.
std::string node_prop_repr(const NodeProp& p) {
  return fmt::format("NodeProp(key_id={}, value={})", p.key_id, p.value.debug_form());
}

// Shows the number of properties instead of their contents, so the text does not grow with the
// list.
std::string node_with_props_repr(const NodeWithProps& n) {
  return fmt::format("NodeWithProps(id={}, key={}, props_count={})", n.id, text::debug(n.key), n.props.size());
}

std::string edge_with_props_repr(const EdgeWithProps& e) {
  return fmt::format("EdgeWithProps(src={}, etype={}, dst={}, props_count={})", e.src, e.etype, e.dst, e.props.size());
}

// Ignores the field name it is passed, because node_props_from_list supplies "props" itself. The
// list is converted straight into the new record.
template <typename R>
bool init_props(PyObject* arg, const char*, R& out) {
  return node_props_from_list(arg, out.props);
}

// The names here are what Python sees, and each is bound to its member by pointer, so renaming a
// C++ member leaves the Python name alone.
constexpr detail::ValueField<Edge> kEdgeFields[] = {
    detail::value_field<&Edge::etype>("etype"),
    detail::value_field<&Edge::node_id>("node_id"),
};
constexpr detail::ValueField<FullEdge> kFullEdgeFields[] = {
    detail::value_field<&FullEdge::src>("src"),
    detail::value_field<&FullEdge::etype>("etype"),
    detail::value_field<&FullEdge::dst>("dst"),
};
constexpr detail::ValueField<NodeProp> kNodePropFields[] = {
    detail::value_field<&NodeProp::key_id>("key_id"),
    detail::value_field<&NodeProp::value>("value"),
};
// `props` is written out by hand because it goes through the list functions in both directions
// instead of value_field's member access.
constexpr detail::ValueField<NodeWithProps> kNodeWithPropsFields[] = {
    detail::value_field<&NodeWithProps::id>("id"),
    detail::value_field<&NodeWithProps::key>("key", "None"),
    {"props", get_props<NodeWithProps>, init_props<NodeWithProps>, "..."},
};
constexpr detail::ValueField<EdgeWithProps> kEdgeWithPropsFields[] = {
    detail::value_field<&EdgeWithProps::src>("src"),
    detail::value_field<&EdgeWithProps::etype>("etype"),
    detail::value_field<&EdgeWithProps::dst>("dst"),
    {"props", get_props<EdgeWithProps>, init_props<EdgeWithProps>},
};

// These objects must stay above the slot tables and declarations: those call getset() and
// signature() while being initialized, which within one source file happens in order of
// definition. They are also template arguments of value_new, so they need static storage.
const detail::ValueClass<Edge> kEdgeClass{"Edge", kEdgeFields};
const detail::ValueClass<FullEdge> kFullEdgeClass{"FullEdge", kFullEdgeFields};
const detail::ValueClass<NodeProp> kNodePropClass{"NodeProp", kNodePropFields};
const detail::ValueClass<NodeWithProps> kNodeWithPropsClass{"NodeWithProps", kNodeWithPropsFields};
const detail::ValueClass<EdgeWithProps> kEdgeWithPropsClass{"EdgeWithProps", kEdgeWithPropsFields};

// The size of the whole box, object header included, and not of the record alone; Python allocates
// instances by this number.
template <typename R>
constexpr int box_size() {
  return static_cast<int>(sizeof(py::Box<R>));
}

// Equality goes by fields, so the identity hash would give equal edges different hashes. Hashing
// is refused instead: using an Edge as a dict key or set member raises TypeError.
const PyType_Slot kEdgeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<Edge, kEdgeClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Edge>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<Edge, edge_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&compare_fields<Edge, edge_type>)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_getset, kEdgeClass.getset()},
};

// Follows the same rules as Edge; the record type, class object and type accessor must be swapped
// together when a table is copied for a new class.
const PyType_Slot kFullEdgeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<FullEdge, kFullEdgeClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<FullEdge>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<FullEdge, full_edge_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&compare_fields<FullEdge, full_edge_type>)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_getset, kFullEdgeClass.getset()},
};

// With no comparison or hash slot the class inherits both from object, so two NodeProp objects
// with equal fields are still unequal and each can be a dict key.
const PyType_Slot kNodePropSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<NodeProp, kNodePropClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<NodeProp>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<NodeProp, node_prop_repr>)},
    {Py_tp_getset, kNodePropClass.getset()},
};

const PyType_Slot kNodeWithPropsSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<NodeWithProps, kNodeWithPropsClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<NodeWithProps>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<NodeWithProps, node_with_props_repr>)},
    {Py_tp_getset, kNodeWithPropsClass.getset()},
};

const PyType_Slot kEdgeWithPropsSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&detail::value_new<EdgeWithProps, kEdgeWithPropsClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<EdgeWithProps>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<EdgeWithProps, edge_with_props_repr>)},
    {Py_tp_getset, kEdgeWithPropsClass.getset()},
};

// A signature is passed because these classes have a constructor; PathResult and PropValue, which
// have none, pass nullptr in its place.
const py::ClassDecl kEdgeSpec{"Edge", kEdgeClass.signature(),
                              "Edge representation (neighbor style - used for traversal results)", box_size<Edge>(),
                              kEdgeSlots};
const py::ClassDecl kFullEdgeSpec{"FullEdge", kFullEdgeClass.signature(), "Full edge representation (src, etype, dst)",
                                  box_size<FullEdge>(), kFullEdgeSlots};
const py::ClassDecl kNodePropSpec{"NodeProp", kNodePropClass.signature(), "Node property key-value pair",
                                  box_size<NodeProp>(), kNodePropSlots};
const py::ClassDecl kNodeWithPropsSpec{"NodeWithProps", kNodeWithPropsClass.signature(),
                                       "Node entry with properties (used in streaming)", box_size<NodeWithProps>(),
                                       kNodeWithPropsSlots};
const py::ClassDecl kEdgeWithPropsSpec{"EdgeWithProps", kEdgeWithPropsClass.signature(),
                                       "Edge entry with properties (used in streaming)", box_size<EdgeWithProps>(),
                                       kEdgeWithPropsSlots};

}  // namespace

// Each accessor has its own static cell, so repeated calls share one class object. That matters
// for the type checks, which would reject an instance of a second class built from the same
// declaration.
PyTypeObject* edge_type() {
  static py::TypeCell cell;
  return cell.get(kEdgeSpec);
}
PyTypeObject* full_edge_type() {
  static py::TypeCell cell;
  return cell.get(kFullEdgeSpec);
}
PyTypeObject* node_prop_type() {
  static py::TypeCell cell;
  return cell.get(kNodePropSpec);
}
PyTypeObject* node_with_props_type() {
  static py::TypeCell cell;
  return cell.get(kNodeWithPropsSpec);
}
PyTypeObject* edge_with_props_type() {
  static py::TypeCell cell;
  return cell.get(kEdgeWithPropsSpec);
}

PyObject* Edge::create_object(Edge r) { return py::make_instance(edge_type(), r); }
PyObject* FullEdge::create_object(FullEdge r) { return py::make_instance(full_edge_type(), r); }
// Moved rather than copied, since the value may hold a long string or vector.
PyObject* NodeProp::create_object(NodeProp r) { return py::make_instance(node_prop_type(), std::move(r)); }
PyObject* NodeWithProps::create_object(NodeWithProps r) {
  return py::make_instance(node_with_props_type(), std::move(r));
}
PyObject* EdgeWithProps::create_object(EdgeWithProps r) {
  return py::make_instance(edge_with_props_type(), std::move(r));
}

// The list builders take their vector by value: a caller that moves it in pays for no copy, while
// get_props passes the record's own vector and keeps it intact.
PyObject* edges_to_list(std::vector<Edge> records) { return detail::records_to_list(edge_type(), std::move(records)); }
PyObject* full_edges_to_list(std::vector<FullEdge> records) {
  return detail::records_to_list(full_edge_type(), std::move(records));
}
PyObject* node_props_to_list(std::vector<NodeProp> records) {
  return detail::records_to_list(node_prop_type(), std::move(records));
}

// The fixed argument name suits both users, NodeWithProps and EdgeWithProps, whose constructors
// call the parameter `props`.
bool node_props_from_list(PyObject* obj, std::vector<NodeProp>& out) { return py::convert_arg(obj, "props", out); }

}  // namespace zentoq::bindings

namespace zentoq::py {

// Asking full_edge_type() here means the check works even if no FullEdge object has been made yet,
// as the class is then built on the spot.
bool Converter<bindings::FullEdge>::from_py(PyObject* obj, bindings::FullEdge& out) {
  return bindings::detail::extract_record(obj, bindings::full_edge_type(), "FullEdge", out);
}

// Lets native code that takes a NodeProp accept instances of the Python class; the type and the
// C++ record must match, since the record is read out of the object's box.
bool Converter<bindings::NodeProp>::from_py(PyObject* obj, bindings::NodeProp& out) {
  return bindings::detail::extract_record(obj, bindings::node_prop_type(), "NodeProp", out);
}

}  // namespace zentoq::py
