// Node vectors from Python, and brute_force_search.
//
// Vectors arrive as sequences of floats, each value rounded to the nearest 32-bit
// float. brute_force_search converts its list of vectors straight into one contiguous
// 32-bit array (with a fast path for exact lists of exact floats) and ranks every row
// with the blocked distance kernels before it keeps k.
#include "bindings/database_vectors.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/panic.h"
#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
#include "core/single_file/engine.h"
#include "util/float_narrow.h"
#include "util/text_format.h"
#include "vector/distance/brute_force.h"
#include "vector/distance/distance.h"

namespace zentoq::bindings {

// A sequence of floats as 32-bit floats.
struct FloatVector {
  std::vector<float> values;
};
// A sequence of sequences of floats, rows back to back; rows may differ in length.
struct FloatRows {
  // Row i starts at the sum of the lengths before it, and all lengths add up to data.size().
  // [[1.0, 2.0], [3.0]] gives data 1, 2, 3 and lengths 2, 1.
  std::vector<float> data;
  std::vector<size_t> lengths;
};

}  // namespace zentoq::bindings

namespace zentoq::py {

namespace {

// Appends obj's items as floats: the exact-list-of-exact-floats path first, then any
// sequence through the float converter (same errors as Converter<std::vector<double>>).
bool append_floats(PyObject* obj, std::vector<float>& out, size_t& count) {
  // Only an exact list may be read through the item macros; a subclass can define its own
  // iteration and therefore takes the iterator path below.
  if (PyList_CheckExact(obj)) {
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    const size_t start = out.size();
    // Grown once before the loop, so dst stays valid while it is written through. Values already
    // in out, such as earlier rows of FloatRows, are kept.
    out.resize(start + static_cast<size_t>(n));
    float* dst = out.data() + start;
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      // A borrowed reference is enough: nothing in this loop runs Python code that could change
      // the list.
      PyObject* item = PyList_GET_ITEM(obj, i);
      if (!PyFloat_CheckExact(item)) break;
      dst[i] = nearest_float(PyFloat_AS_DOUBLE(item));
    }
    if (i == n) {
      count = static_cast<size_t>(n);
      return true;
    }
    // Removes the partly filled tail, because the slow path starts again from the first item. With
    // 3 values already in out and the list [1.0, 2.0, 5], the loop stops at i = 2, out shrinks
    // back to 3, and the iterator then appends all three items without doubling the first two.
    out.resize(start);
  }
  if (detail::check_list_source(obj) < 0) return false;
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  count = 0;
  while (true) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (!item) return !PyErr_Occurred();
    double v = 0;
    // On failure the values appended so far stay in out and count is not meaningful. Both
    // converters pass the failure on, so their output must then be discarded.
    if (!Converter<double>::from_py(item.get(), v)) return false;
    out.push_back(nearest_float(v));
    ++count;
  }
}

}  // namespace

template <>
struct Converter<bindings::FloatVector> {
  // Appends without clearing, so out has to start empty. The count is dropped because
  // values.size() already gives it.
  static bool from_py(PyObject* obj, bindings::FloatVector& out) {
    size_t n = 0;
    return append_floats(obj, out.values, n);
  }
};

template <>
struct Converter<bindings::FloatRows> {
  // Takes the rows one at a time and appends each to the same array, so no vector per row is made.
  // Unequal lengths are accepted here; brute_force_search checks them, once it also knows the
  // query.
  static bool from_py(PyObject* obj, bindings::FloatRows& out) {
    if (detail::check_list_source(obj) < 0) return false;
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    while (true) {
      Ref row = Ref::steal(PyIter_Next(it.get()));
      if (!row) return !PyErr_Occurred();
      size_t n = 0;
      if (!append_floats(row.get(), out.data, n)) return false;
      // Recorded for an empty row too, as 0, so lengths.size() is the number of rows even when
      // data is empty.
      out.lengths.push_back(n);
    }
  }
};

}  // namespace zentoq::py

namespace zentoq::bindings {
namespace {

using graph::engine_id;
using vector::DistanceMetric;
namespace distance = vector::distance;

// Taking the optional by value keeps this hold on the vector until the list is complete. A missing
// value and an empty SharedVector both become None.
PyObject* vector_to_python(std::optional<vector::SharedVector> v) {
  if (!v || !*v) Py_RETURN_NONE;
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>((*v)->size())));
  if (!list) return nullptr;
  // Widening a 32-bit float to a double is exact but does not restore the digits lost on the way
  // in: a stored 0.1 comes back as 0.10000000149011612.
  for (size_t i = 0; i < (*v)->size(); ++i) {
    PyObject* f = PyFloat_FromDouble((**v)[i]);
    // The unfilled slots of the new list are still null, which list deallocation accepts, so the
    // Ref can free a half-built list.
    if (!f) return nullptr;
    // Takes over the reference to f, so it must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

constexpr py::Method kSetNodeVector{
    .name = "set_node_vector",
    .params = "node_id, prop_key_id, vector",
    .call = [](Engine& db, int64_t node_id, uint32_t key_id,
               const FloatVector& v) { return db.set_node_vector(engine_id(node_id), key_id, v.values); },
    .action = "set vector",
};
constexpr py::Method kGetNodeVector{
    .name = "get_node_vector",
    .params = "node_id, prop_key_id",
    .call = [](Engine& db, int64_t node_id, uint32_t key_id) { return db.get_node_vector(engine_id(node_id), key_id); },
    .out = vector_to_python,
};
constexpr py::Method kHasNodeVector{
    .name = "has_node_vector",
    .params = "node_id, prop_key_id",
    .call = [](Engine& db, int64_t node_id, uint32_t key_id) { return db.has_node_vector(engine_id(node_id), key_id); },
};
constexpr py::Method kDeleteNodeVector{
    .name = "delete_node_vector",
    .params = "node_id, prop_key_id",
    .call = [](Engine& db, int64_t node_id,
               uint32_t key_id) { return db.delete_node_vector(engine_id(node_id), key_id); },
    .action = "delete vector",
};

// brute_force_search is absent because it is a module function and leaves through
// brute_force_search_def.
const PyMethodDef kMethods[] = {
    db_def<kSetNodeVector>(),
    db_def<kGetNodeVector>(),
    db_def<kHasNodeVector>(),
    db_def<kDeleteNodeVector>(),
};

// ---- BruteForceResult --------------------------------------------------------------

struct BruteForceResult {
  // The id exactly as the caller passed it in node_ids; it never goes through engine_id.
  int64_t node_id = 0;
  double distance = 0;
  double similarity = 0;
};

// Four decimals are for display only; the attributes keep the full doubles.
std::string brute_force_repr(const BruteForceResult& r) {
  return fmt::format("BruteForceResult(node_id={}, distance={}, similarity={})", r.node_id,
                     text::float_fixed(r.distance, 4), text::float_fixed(r.similarity, 4));
}

using BFR = BruteForceResult;
// The null setters make the three attributes read-only, and the all-null entry marks the end of
// the table for CPython.
PyGetSetDef kResultGetSet[] = {
    {"node_id", detail::get_field<BFR, &BFR::node_id>, nullptr, nullptr, nullptr},
    {"distance", detail::get_field<BFR, &BFR::distance>, nullptr, nullptr, nullptr},
    {"similarity", detail::get_field<BFR, &BFR::similarity>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<BFR>)},
    {Py_tp_repr, reinterpret_cast<void*>(&detail::repr_slot<BFR, brute_force_repr>)},
    {Py_tp_getset, kResultGetSet},
};

// The size and the dealloc slot must name the same box type, since the dealloc works on the memory
// laid out by this size.
const py::ClassDecl kResultDecl{"BruteForceResult", nullptr, "Brute force search result",
                                static_cast<int>(sizeof(py::Box<BFR>)), kResultSlots};

// Not registered with the module: made the first time a result needs it.
PyTypeObject* brute_force_result_type() {
  // One cell for the whole process, so every result list shares the same type object.
  static py::TypeCell cell;
  return cell.get(kResultDecl);
}

// Works on its arguments alone, with no database: the first parameter is ignored and no handle is
// locked.
constexpr py::Method kBruteForceSearch{
    .name = "brute_force_search",
    .params = "vectors, node_ids, query, k, metric=None",
    .doc = "Perform brute-force search over all vectors",
    .call = [](PyObject*, const FloatRows& vectors, const std::vector<int64_t>& node_ids, const FloatVector& query,
               int32_t k, const std::optional<std::string>& metric_name) -> PyObject* {
      // Must come before the ranking: node_ids.size() is passed on as the row count of the data,
      // and each ranked position indexes node_ids, so unequal lengths would lead to reads past an
      // end.
      if (vectors.lengths.size() != node_ids.size()) {
        return py::raise_runtime_error("vectors and node_ids must have same length");
      }
      const DistanceMetric metric = vector::parse_metric(metric_name.value_or("cosine"));
      const size_t dim = query.values.size();
      for (size_t len : vectors.lengths) {
        // The ranking gets only a pointer and a row count and takes each row to be as long as the
        // query, so one row of another length would shift all rows after it. A query of 3 values
        // and a row of 2 panic with "vector length mismatch: 3 vs 2".
        if (len != dim) panic(fmt::format("vector length mismatch: {} vs {}", dim, len));
      }
      // k widened with its sign, then compared unsigned: a negative k keeps everything.
      const uint64_t keep = static_cast<uint64_t>(static_cast<int64_t>(k));
      std::vector<BruteForceResult> results;
      // A ranked row carries its position in the input and not an id: with node_ids {10, 20},
      // position 1 is node 20. The order of the ranking is kept in the results.
      for (const vector::RankedRow& r :
           vector::brute_force_rank(metric, query.values, vectors.data.data(), node_ids.size(), keep)) {
        results.push_back({node_ids[r.position], r.distance, distance::similarity(metric, r.distance)});
      }
      return detail::records_to_list(brute_force_result_type(), std::move(results));
    },
};

}  // namespace

std::span<const PyMethodDef> vector_methods() { return kMethods; }

// Uses the module frame where the table above uses db_def, as there is no Database object to
// unwrap.
PyMethodDef brute_force_search_def() { return py::def<py::ModuleFrame, kBruteForceSearch>(); }

}  // namespace zentoq::bindings
