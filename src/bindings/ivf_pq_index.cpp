// IvfPqIndex: the methods of the IVF-PQ index in the frame of vector_index_shared.h.
#include "bindings/ivf_pq_index.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/vector_index_shared.h"
#include "util/text_format.h"
#include "vector/distance/metric.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"

namespace zentoq::bindings {
namespace {

using py::guard;
using py::Signature;
using vector::IvfPqState;
using namespace vindex;

// The argument given to the shared method templates, as in insert<Pq> and search<Pq>: it supplies
// the state type, the box that holds it inside the Python object, and one signature for each
// method that takes arguments.
struct Pq {
  using State = IvfPqState;
  using Box = VectorIndexBox<IvfPqState>;
  static constexpr const char* kName = "IvfPqIndex";
  // The last number counts the leading parameters that must be given. search may omit options, so
  // 3 of its 4 are required; search_multi also needs aggregation, hence 4 of 5.
  static constexpr Signature kAdd{"IvfPqIndex.add_training_vectors()", kAddNames, 2};
  static constexpr Signature kInsert{"IvfPqIndex.insert()", kIdVectorNames, 2};
  // delete takes the vector as well as the id, so it shares insert's list of names.
  static constexpr Signature kDelete{"IvfPqIndex.delete()", kIdVectorNames, 2};
  static constexpr Signature kSearch{"IvfPqIndex.search()", kSearchNames, 3};
  static constexpr Signature kMulti{"IvfPqIndex.search_multi()", kMultiNames, 4};
  static std::vector<uint8_t> serialize(const State& s) { return vector::serialize_ivf_pq(s); }
};

// ---- constructor, properties, repr

constexpr const char* kNewNames[] = {"dimensions", "ivf_config", "pq_config", "use_residuals"};
// Only dimensions is required; the other three arrive as empty optionals when omitted.
constexpr Signature kNew{"IvfPqIndex.__new__()", kNewNames, 1};

// Starts from a default IvfPqConfig and overwrites only what the caller gave, so an omitted
// argument, or an unset field inside ivf_config or pq_config, keeps its default. With dimensions
// 128 and an ivf_config that sets just n_clusters, those two fields change and nothing else does.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    int32_t dimensions = 0;
    std::optional<IvfConfig> ivf;
    std::optional<PqConfig> pq;
    std::optional<bool> use_residuals;
    if (!py::parse_args_tuple(kNew, args, kwargs, dimensions, ivf, pq, use_residuals)) return nullptr;
    vector::IvfPqConfig c;
    c.dimensions = dimensions;
    if (ivf) {
      if (ivf->n_clusters) c.n_clusters = *ivf->n_clusters;
      if (ivf->n_probe) c.n_probe = *ivf->n_probe;
      if (ivf->metric) c.metric = vector::parse_metric(*ivf->metric);
    }
    if (pq) {
      if (pq->num_subspaces) c.num_subspaces = *pq->num_subspaces;
      if (pq->num_centroids) c.num_centroids = *pq->num_centroids;
      if (pq->max_iterations) c.max_iterations = *pq->max_iterations;
    }
    if (use_residuals) c.use_residuals = *use_residuals;
    // The state is built before the Python object, so a refused configuration leaves no half-made
    // instance behind.
    auto s = IvfPqState::create(c);
    if (!s) return raise_failed("create index", s.error().to_string());
    // The class comes from the caller of tp_new and is not looked up here, so the instance gets
    // the class that was actually called.
    return new_object<Pq>(type, std::move(*s));
  });
}

PyObject* get_dimensions(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    // Held to the end of the function, so the borrow covers the whole read below.
    py::SharedBorrow b(py::borrow_flag<Pq::Box>(self));
    if (!b.ok()) return nullptr;
    // The lambda returns the number by value; nothing of the state is used after with_index has
    // returned.
    auto d = with_index<Pq::Box>(self, Access::Read, [](IvfPqState& s) { return s.dimensions; });
    if (!d) return nullptr;
    return PyLong_FromLongLong(static_cast<int64_t>(*d));
  });
}

constexpr const char* kDeserializeNames[] = {"data"};
constexpr Signature kDeserialize{"IvfPqIndex.deserialize()", kDeserializeNames, 1};

// A static method receives no class, so the type is fetched here and the result is a plain
// IvfPqIndex whatever class the call went through.
PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    py::Bytes data;
    if (!py::parse_args(kDeserialize, args, nargs, kwnames, data)) return nullptr;
    // The span is a view of the bytes held by data, which therefore has to stay alive until
    // decoding is done.
    auto s =
        vector::deserialize_ivf_pq(std::span(reinterpret_cast<const uint8_t*>(data.data.data()), data.data.size()));
    if (!s) return py::raise_runtime_error(fmt::format("Failed to deserialize: {}", s.error().to_string()));
    PyTypeObject* type = ivf_pq_index_type();
    if (!type) return nullptr;
    return new_object<Pq>(type, std::move(*s));
  });
}

// A null setter makes an attribute read-only. The all-null entry ends the table and must stay
// last.
PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr, "Get the number of dimensions", nullptr},
    {"trained", get_trained<Pq>, nullptr, "Check if the index is trained", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Flags and function must agree, since Python picks the C calling convention from the flags alone.
// The text up to the "--" line is what Python shows as the signature, so it has to follow the
// parameter names and defaults used for parsing.
PyMethodDef kMethods[] = {
    {"add_training_vectors", py::fastcall(&add_training_vectors<Pq>), py::kFastcall,
     "add_training_vectors($self, vectors, num_vectors)\n--\n\nAdd training vectors"},
    {"train", train<Pq>, METH_NOARGS, "train($self)\n--\n\nTrain the index"},
    {"insert", py::fastcall(&insert<Pq>), py::kFastcall, "insert($self, vector_id, vector)\n--\n\nInsert a vector"},
    {"delete", py::fastcall(&remove<Pq>), py::kFastcall, "delete($self, vector_id, vector)\n--\n\nDelete a vector"},
    {"clear", clear<Pq>, METH_NOARGS, "clear($self)\n--\n\nClear the index"},
    {"search", py::fastcall(&search<Pq>), py::kFastcall,
     "search($self, manifest_json, query, k, options=None)\n--\n\nSearch for k nearest neighbors using PQ distance "
     "approximation"},
    {"search_multi", py::fastcall(&search_multi<Pq>), py::kFastcall,
     "search_multi($self, manifest_json, queries, k, aggregation, options=None)\n--\n\nSearch with multiple "
     "query vectors"},
    {"stats", stats<Pq>, METH_NOARGS, "stats($self)\n--\n\nGet index statistics"},
    {"serialize", serialize<Pq>, METH_NOARGS, "serialize($self)\n--\n\nSerialize the index to bytes"},
    {"deserialize", py::fastcall(&deserialize), py::kFastcall | METH_STATIC,
     "deserialize(data)\n--\n\nDeserialize an index from bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init: index_new hands back a finished object, and box_dealloc is instantiated for
// the same Box type whose size kSpec declares.
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Pq::Box>)},
    {Py_tp_repr, reinterpret_cast<void*>(&index_repr<Pq>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
};

// The signature text repeats kNewNames in order; change both together. The size covers the Python
// object header along with the box stored in it.
const py::ClassDecl kSpec{"IvfPqIndex", "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)",
                          "IVF-PQ combined index for memory-efficient approximate nearest neighbor search",
                          static_cast<int>(sizeof(py::Box<Pq::Box>)), kSlots};

}  // namespace

// The cell is a function-local static, so index_new's callers and deserialize work with one class
// object.
PyTypeObject* ivf_pq_index_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
