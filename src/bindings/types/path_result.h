// The answer classes of the path methods (find_path_bfs, find_path_dijkstra):
//
//   class       fields                                                      constructor
//   PathResult  path [i64], edges [PathEdge], total_weight f64, found bool  no
//   PathEdge    src i64, etype u32, dst i64 (the edge as stored)            no
//
// len() of a PathResult is the length of `path`, its truth value `found`. Every read of
// `path` or `edges` builds a new list (of new PathEdge objects); the objects own plain
// copies and outlive the database.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zentoq::bindings {

struct PathEdge {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
};

struct PathResult {
  std::vector<int64_t> path;
  std::vector<PathEdge> edges;
  double total_weight = std::numeric_limits<double>::infinity();
  bool found = false;

  static PyObject* create_object(PathResult record);
};

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* path_result_type();
PyTypeObject* path_edge_type();

}  // namespace zentoq::bindings
