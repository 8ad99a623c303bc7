// IvfIndex: the methods of the IVF index in the frame of vector_index_shared.h.
#include "bindings/ivf_index.h"

#include <array>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bindings/py/args.h"
#include "bindings/py/borrow.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/method.h"
#include "bindings/py/poison_lock.h"
#include "bindings/types/vector_options.h"
#include "bindings/vector_index_shared.h"
#include "util/float_narrow.h"
#include "util/text_format.h"
#include "vector/distance/metric.h"
#include "vector/ivf/index/ivf_image.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/index/manifest_json.h"
#include "vector/store/manifest.h"

namespace zentoq::bindings {
namespace {

using py::guard;
using vector::IvfState;
using namespace vindex;

struct Ivf {
  using State = IvfState;
  using Box = VectorIndexBox<IvfState>;
  static constexpr char kName[] = "IvfIndex";
  static std::vector<uint8_t> serialize(const State& s) { return vector::serialize_ivf(s); }
  static auto deserialize(std::span<const uint8_t> image) { return vector::deserialize_ivf(image); }
  static PyTypeObject* type() { return ivf_index_type(); }
};
using Frame = IndexFrame<Ivf>;

// ---- constructor, properties, repr

constexpr py::Method kNew{
    .name = "__new__",
    .params = "dimensions, config=None",
    .call = [](PyObject* type, int32_t dimensions, std::optional<IvfConfig> config) -> PyObject* {
      IvfState s;
      s.dimensions = widen(dimensions);
      if (config) {
        if (config->n_clusters) s.n_clusters = widen(*config->n_clusters);
        if (config->n_probe) s.n_probe = widen(*config->n_probe);
        if (config->metric) s.metric = vector::parse_metric(*config->metric);
      }
      return new_object<Ivf>(reinterpret_cast<PyTypeObject*>(type), std::move(s));
    },
    .is_static = true,
};

PyObject* get_dimensions(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<Ivf::Box>(self));
    if (!b.ok()) return nullptr;
    auto d = with_index<Ivf::Box>(self, Access::Read, [](IvfState& s) { return s.dimensions; });
    if (!d) return nullptr;
    return PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(*d)));
  });
}

PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr, "Get the number of dimensions", nullptr},
    {"trained", get_trained<Ivf>, nullptr, "Check if the index is trained", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr py::Method kTrain{.name = "train", .doc = "Train the index on added training vectors", .call = train<Ivf>};
constexpr py::Method kInsert{
    .name = "insert", .params = "vector_id, vector", .doc = "Insert a vector into the index", .call = insert<Ivf>};
constexpr py::Method kDelete{
    .name = "delete", .params = "vector_id, vector", .doc = "Delete a vector from the index", .call = remove<Ivf>};
constexpr py::Method kClear{.name = "clear", .doc = "Clear all data from the index", .call = clear<Ivf>};
constexpr py::Method kSearch{.name = "search",
                             .params = "manifest_json, query, k, options=None",
                             .doc = "Search for k nearest neighbors",
                             .call = search<Ivf>};

PyMethodDef kMethods[] = {
    py::def<Frame, kAddTrainingVectors<Ivf>>(),
    py::def<Frame, kTrain>(),
    py::def<Frame, kInsert>(),
    py::def<Frame, kDelete>(),
    py::def<Frame, kClear>(),
    py::def<Frame, kSearch>(),
    py::def<Frame, kSearchMulti<Ivf>>(),
    py::def<Frame, kStats<Ivf>>(),
    py::def<Frame, kSerialize<Ivf>>(),
    py::def<Frame, kDeserialize<Ivf>>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_new, py::new_slot<Frame, kNew>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Ivf::Box>)},
    {Py_tp_repr, reinterpret_cast<void*>(&index_repr<Ivf>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
};

const py::ClassDecl kSpec{"IvfIndex", py::constructor_signature<Frame, kNew>(),
                          "IVF (Inverted File) index for approximate nearest neighbor search",
                          static_cast<int>(sizeof(py::Box<Ivf::Box>)), kSlots};

}  // namespace

PyTypeObject* ivf_index_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
