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
using py::Signature;
using vector::IvfState;
using namespace vindex;

// What the shared index templates need to know about IVF: the state and its box, the Python name,
// the argument signatures and the serializer. Instantiations such as search<Ivf> and train<Ivf>
// take these from here, so a member renamed here has to be renamed in the templates too.
struct Ivf {
  using State = IvfState;
  using Box = VectorIndexBox<IvfState>;
  static constexpr const char* kName = "IvfIndex";
  // The last number is how many leading arguments are required; here both are.
  static constexpr Signature kAdd{"IvfIndex.add_training_vectors()", kAddNames, 2};
  static constexpr Signature kInsert{"IvfIndex.insert()", kIdVectorNames, 2};
  // Shares its names with insert, so deleting needs the vector as well as the id.
  static constexpr Signature kDelete{"IvfIndex.delete()", kIdVectorNames, 2};
  // Three of the four arguments are required; options may be left out. In search_multi it is four
  // of five, with aggregation among the required ones.
  static constexpr Signature kSearch{"IvfIndex.search()", kSearchNames, 3};
  static constexpr Signature kMulti{"IvfIndex.search_multi()", kMultiNames, 4};
  static std::vector<uint8_t> serialize(const State& s) { return vector::serialize_ivf(s); }
};

// ---- constructor, properties, repr

constexpr const char* kNewNames[] = {"dimensions", "config"};
// Only dimensions is required. The names stand in the order of the variables handed to
// parse_args_tuple, and the two orders have to change together.
constexpr Signature kNew{"IvfIndex.__new__()", kNewNames, 1};

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    int32_t dimensions = 0;
    std::optional<IvfConfig> config;
    if (!py::parse_args_tuple(kNew, args, kwargs, dimensions, config)) return nullptr;
    // Starts from the defaults of IvfState and overwrites only what the config sets. A config with
    // just n_probe leaves n_clusters and metric at their defaults, as does a missing config for
    // all three.
    IvfState s;
    s.dimensions = widen(dimensions);
    if (config) {
      if (config->n_clusters) s.n_clusters = widen(*config->n_clusters);
      if (config->n_probe) s.n_probe = widen(*config->n_probe);
      if (config->metric) s.metric = vector::parse_metric(*config->metric);
    }
    // The state is moved into the new object, so s must not be used afterwards.
    return new_object<Ivf>(type, std::move(s));
  });
}

PyObject* get_dimensions(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    // The borrow is taken before the index lock and held until the lambda returns. If it is
    // refused, the method ends without touching the lock.
    py::SharedBorrow b(py::borrow_flag<Ivf::Box>(self));
    if (!b.ok()) return nullptr;
    // Only the number is copied out under read access; the Python int is made after that.
    auto d = with_index<Ivf::Box>(self, Access::Read, [](IvfState& s) { return s.dimensions; });
    if (!d) return nullptr;
    // Keeps the low 32 bits and reads them as signed, which suits the 32-bit argument of the
    // constructor: 128 comes back as 128, and a stored 4294967295 as -1.
    return PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(*d)));
  });
}

constexpr const char* kDeserializeNames[] = {"data"};
constexpr Signature kDeserialize{"IvfIndex.deserialize()", kDeserializeNames, 1};

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    py::Bytes data;
    if (!py::parse_args(kDeserialize, args, nargs, kwnames, data)) return nullptr;
    // The span points into the buffer that data refers to and copies nothing, so data has to stay
    // in scope until the state has been built.
    auto s = vector::deserialize_ivf(std::span(reinterpret_cast<const uint8_t*>(data.data.data()), data.data.size()));
    if (!s) return py::raise_runtime_error(fmt::format("Failed to deserialize: {}", s.error().to_string()));
    // A static method is not told which class it was called on, so the type is fetched here.
    // Called through a subclass, it still gives a plain IvfIndex.
    PyTypeObject* type = ivf_index_type();
    if (!type) return nullptr;
    return new_object<Ivf>(type, std::move(*s));
  });
}

// Both properties are read-only, as they have no setter. trained comes from the shared template,
// while dimensions has its own getter above.
PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr, "Get the number of dimensions", nullptr},
    {"trained", get_trained<Ivf>, nullptr, "Check if the index is trained", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flag of each entry has to match the shape of its function: METH_NOARGS for those without
// arguments, kFastcall for those that parse an argument array. The first line of each doc up to
// the "--" is what CPython shows as the signature, so it must follow the name arrays by hand;
// deserialize has no $self because it is static.
PyMethodDef kMethods[] = {
    {"add_training_vectors", py::fastcall(&add_training_vectors<Ivf>), py::kFastcall,
     "add_training_vectors($self, vectors, num_vectors)\n--\n\nAdd training vectors"},
    {"train", train<Ivf>, METH_NOARGS, "train($self)\n--\n\nTrain the index on added training vectors"},
    {"insert", py::fastcall(&insert<Ivf>), py::kFastcall,
     "insert($self, vector_id, vector)\n--\n\nInsert a vector into the index"},
    {"delete", py::fastcall(&remove<Ivf>), py::kFastcall,
     "delete($self, vector_id, vector)\n--\n\nDelete a vector from the index"},
    {"clear", clear<Ivf>, METH_NOARGS, "clear($self)\n--\n\nClear all data from the index"},
    {"search", py::fastcall(&search<Ivf>), py::kFastcall,
     "search($self, manifest_json, query, k, options=None)\n--\n\nSearch for k nearest neighbors"},
    {"search_multi", py::fastcall(&search_multi<Ivf>), py::kFastcall,
     "search_multi($self, manifest_json, queries, k, aggregation, options=None)\n--\n\nSearch with multiple "
     "query vectors"},
    {"stats", stats<Ivf>, METH_NOARGS, "stats($self)\n--\n\nGet index statistics"},
    {"serialize", serialize<Ivf>, METH_NOARGS, "serialize($self)\n--\n\nSerialize the index to bytes"},
    {"deserialize", py::fastcall(&deserialize), py::kFastcall | METH_STATIC,
     "deserialize(data)\n--\n\nDeserialize an index from bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// Construction is complete in the new slot and there is no init slot, so no index exists without
// its state.
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Ivf::Box>)},
    {Py_tp_repr, reinterpret_cast<void*>(&index_repr<Ivf>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
};

// The size must be that of the box type named in the dealloc slot.
const py::ClassDecl kSpec{"IvfIndex", "(dimensions, config=None)",
                          "IVF (Inverted File) index for approximate nearest neighbor search",
                          static_cast<int>(sizeof(py::Box<Ivf::Box>)), kSlots};

}  // namespace

// The first call makes the type and later calls return the same one. It can return null with a
// Python error pending, which deserialize checks before it creates an object.
PyTypeObject* ivf_index_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
