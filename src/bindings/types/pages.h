// Page, iterator and result classes:
//
//   class             fields                                               constructor
//   NodePage          items [i64], next_cursor text?, has_more, total i64? yes
//   EdgePage          items [FullEdge], next_cursor text?, has_more, total i64?  yes
//   NodePageIterator  a private copy of a NodePage's items, position       no (iter(page))
//   TraversalResult   node_id i64, depth u32, edge_src i64?, edge_dst i64?,
//                     edge_type u32? (the edge that reached the node)      no
//
// A TraversalResult holds the walk's hit as it is and makes its ints when they are read;
// the walk reports no hit without an edge, so the edge fields are never None.
//   ExportResult      node_count, edge_count i64                           yes
//   ImportResult      node_count, edge_count, skipped i64                  yes
//
// len() of a page is its item count, and so is its truth value. Only a NodePage is
// iterable; its iterators are independent of one another and of the page, and stay
// exhausted once exhausted. The cursor is carried, never read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/traversal/traversal.h"
#include "bindings/types/records.h"

namespace zentoq::bindings {

struct NodePage {
  std::vector<int64_t> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;

  static PyObject* create_object(NodePage record);
};

struct EdgePage {
  std::vector<FullEdge> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;

  static PyObject* create_object(EdgePage record);
};

struct ExportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;

  static PyObject* create_object(ExportResult record);
};

struct ImportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t skipped = 0;

  static PyObject* create_object(ImportResult record);
};

// A new list of new TraversalResult objects, one per hit in order.
PyObject* traversal_results_to_list(std::span<const traversal::TraversalHit> hits);

// The type objects (borrowed), built on first call; nullptr with an exception set.
// node_page_iterator_type is never added to the module.
PyTypeObject* node_page_type();
PyTypeObject* edge_page_type();
PyTypeObject* node_page_iterator_type();
PyTypeObject* traversal_result_type();
PyTypeObject* export_result_type();
PyTypeObject* import_result_type();

}  // namespace zentoq::bindings
