// IvfPqIndex: the methods of the IVF-PQ index in the frame of vector_index_shared.h.
#include "bindings/ivf_pq_index.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/py/method.h"
#include "bindings/vector_index_shared.h"
#include "util/text_format.h"
#include "vector/distance/metric.h"
#include "vector/ivf_pq/ivf_pq_image.h"
#include "vector/ivf_pq/ivf_pq_index.h"

namespace zentoq::bindings {
namespace {

using py::guard;
using vector::IvfPqState;
using namespace vindex;

struct Pq {
  using State = IvfPqState;
  using Box = VectorIndexBox<IvfPqState>;
  static constexpr char kName[] = "IvfPqIndex";
  static std::vector<uint8_t> serialize(const State& s) { return vector::serialize_ivf_pq(s); }
  static auto deserialize(std::span<const uint8_t> image) { return vector::deserialize_ivf_pq(image); }
  static PyTypeObject* type() { return ivf_pq_index_type(); }
};
using Frame = IndexFrame<Pq>;

// ---- constructor, properties, repr

constexpr py::Method kNew{
    .name = "__new__",
    .params = "dimensions, ivf_config=None, pq_config=None, use_residuals=None",
    .call = [](PyObject* type, int32_t dimensions, std::optional<IvfConfig> ivf, std::optional<PqConfig> pq,
               std::optional<bool> use_residuals) -> PyObject* {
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
      auto s = IvfPqState::create(c);
      if (!s) return raise_failed("create index", s.error().to_string());
      return new_object<Pq>(reinterpret_cast<PyTypeObject*>(type), std::move(*s));
    },
    .is_static = true,
};

PyObject* get_dimensions(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<Pq::Box>(self));
    if (!b.ok()) return nullptr;
    auto d = with_index<Pq::Box>(self, Access::Read, [](IvfPqState& s) { return s.dimensions; });
    if (!d) return nullptr;
    return PyLong_FromLongLong(static_cast<int64_t>(*d));
  });
}

PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr, "Get the number of dimensions", nullptr},
    {"trained", get_trained<Pq>, nullptr, "Check if the index is trained", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr py::Method kTrain{.name = "train", .doc = "Train the index", .call = train<Pq>};
constexpr py::Method kInsert{
    .name = "insert", .params = "vector_id, vector", .doc = "Insert a vector", .call = insert<Pq>};
constexpr py::Method kDelete{
    .name = "delete", .params = "vector_id, vector", .doc = "Delete a vector", .call = remove<Pq>};
constexpr py::Method kClear{.name = "clear", .doc = "Clear the index", .call = clear<Pq>};
constexpr py::Method kSearch{.name = "search",
                             .params = "manifest_json, query, k, options=None",
                             .doc = "Search for k nearest neighbors using PQ distance approximation",
                             .call = search<Pq>};

PyMethodDef kMethods[] = {
    py::def<Frame, kAddTrainingVectors<Pq>>(),
    py::def<Frame, kTrain>(),
    py::def<Frame, kInsert>(),
    py::def<Frame, kDelete>(),
    py::def<Frame, kClear>(),
    py::def<Frame, kSearch>(),
    py::def<Frame, kSearchMulti<Pq>>(),
    py::def<Frame, kStats<Pq>>(),
    py::def<Frame, kSerialize<Pq>>(),
    py::def<Frame, kDeserialize<Pq>>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_new, py::new_slot<Frame, kNew>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Pq::Box>)},
    {Py_tp_repr, reinterpret_cast<void*>(&index_repr<Pq>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
};

const py::ClassDecl kSpec{"IvfPqIndex", py::constructor_signature<Frame, kNew>(),
                          "IVF-PQ combined index for memory-efficient approximate nearest neighbor search",
                          static_cast<int>(sizeof(py::Box<Pq::Box>)), kSlots};

}  // namespace

PyTypeObject* ivf_pq_index_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
