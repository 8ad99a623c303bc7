// The edge and property record classes that carry graph records out to Python:
//
//   class          fields                                              equality
//   Edge           etype u32, node_id i64 (the node at the other end)  by fields, unhashable
//   FullEdge       src i64, etype u32, dst i64                         by fields, unhashable
//   NodeProp       key_id u32, value PropValue                         identity
//   NodeWithProps  id i64, key optional text, props [NodeProp]         identity
//   EdgeWithProps  src i64, etype u32, dst i64, props [NodeProp]       identity
//
// Objects never change; properties holding a PropValue or a list give a new object on
// every read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/convert.h"
#include "bindings/types/prop_value.h"

namespace zentoq::bindings {

struct Edge {
  uint32_t etype = 0;
  int64_t node_id = 0;

  static PyObject* create_object(Edge record);
  bool operator==(const Edge&) const = default;
};

struct FullEdge {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;

  static PyObject* create_object(FullEdge record);
  bool operator==(const FullEdge&) const = default;
};

struct NodeProp {
  uint32_t key_id = 0;
  PropValue value;

  static PyObject* create_object(NodeProp record);
};

struct NodeWithProps {
  int64_t id = 0;
  std::optional<std::string> key;
  std::vector<NodeProp> props;

  static PyObject* create_object(NodeWithProps record);
};

struct EdgeWithProps {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
  std::vector<NodeProp> props;

  static PyObject* create_object(EdgeWithProps record);
};

// New lists of new objects, one per record in order (the records are consumed).
// nullptr with an exception set on failure.
PyObject* edges_to_list(std::vector<Edge> records);
PyObject* full_edges_to_list(std::vector<FullEdge> records);
PyObject* node_props_to_list(std::vector<NodeProp> records);

// The `props` argument: a sequence (not a str) of NodeProp objects, copied. On failure
// false, with a TypeError raised as "argument 'props': <message>".
bool node_props_from_list(PyObject* obj, std::vector<NodeProp>& out);

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* edge_type();
PyTypeObject* full_edge_type();
PyTypeObject* node_prop_type();
PyTypeObject* node_with_props_type();
PyTypeObject* edge_with_props_type();

}  // namespace zentoq::bindings

namespace zentoq::py {

// Python objects of these classes as arguments or list items: copies of their records;
// any other object is refused with "... cannot be converted to '<class>'".
template <>
struct Converter<bindings::FullEdge> {
  static bool from_py(PyObject* obj, bindings::FullEdge& out);
  static PyObject* to_py(const bindings::FullEdge& v) { return bindings::FullEdge::create_object(v); }
};

template <>
struct Converter<bindings::NodeProp> {
  static bool from_py(PyObject* obj, bindings::NodeProp& out);
  static PyObject* to_py(const bindings::NodeProp& v) { return bindings::NodeProp::create_object(v); }
};

}  // namespace zentoq::py
