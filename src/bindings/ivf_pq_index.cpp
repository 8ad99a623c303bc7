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

using IvfPqIndex = VectorIndexBox<IvfPqState>;

template <typename... Outs>
bool bind_borrow_convert(const Signature& sig, PyObject* self, std::optional<py::SharedBorrow>& borrow,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Outs&... outs) {
  return vindex::bind_borrow_convert<IvfPqIndex>(sig, self, borrow, args, nargs, kwnames, outs...);
}

template <typename Op>
auto with_index(PyObject* self, Access access, Op&& op) {
  return vindex::with_index<IvfPqIndex>(self, access, std::forward<Op>(op));
}

PyObject* raise_pq(std::string_view action, const vector::IvfPqError& e) {
  return py::raise_runtime_error(fmt::format("Failed to {}: {}", action, e.to_string()));
}

PyObject* new_object(PyTypeObject* type, IvfPqState state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<py::Box<IvfPqIndex>*>(self);
  new (&box->value) IvfPqIndex();
  box->value.state = std::move(state);
  new (&box->borrow) py::BorrowFlag();
  return self;
}

// ---- constructor, properties, repr

constexpr const char* kNewNames[] = {"dimensions", "ivf_config", "pq_config", "use_residuals"};
constexpr Signature kNew{"IvfPqIndex.__new__()", kNewNames, 1};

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
    auto s = IvfPqState::create(c);
    if (!s) return raise_pq("create index", s.error());
    return new_object(type, std::move(*s));
  });
}

PyObject* get_dimensions(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto d = with_index(self, Access::Read, [](IvfPqState& s) { return s.dimensions; });
    if (!d) return nullptr;
    return PyLong_FromLongLong(static_cast<int64_t>(*d));
  });
}

PyObject* get_trained(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto t = with_index(self, Access::Read, [](IvfPqState& s) { return s.trained; });
    if (!t) return nullptr;
    return PyBool_FromLong(*t);
  });
}

PyObject* index_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto text = with_index(self, Access::Read, [](IvfPqState& s) {
      return fmt::format("IvfPqIndex(dimensions={}, trained={})", s.dimensions, text::bool_text(s.trained));
    });
    if (!text) return nullptr;
    return py::to_python(*text);
  });
}

// ---- changes

constexpr const char* kAddNames[] = {"vectors", "num_vectors"};
constexpr Signature kAdd{"IvfPqIndex.add_training_vectors()", kAddNames, 2};

PyObject* add_training_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::optional<py::SharedBorrow> b;
    std::vector<double> vectors;
    int32_t num_vectors = 0;
    if (!bind_borrow_convert(kAdd, self, b, args, nargs, kwnames, vectors, num_vectors)) return nullptr;
    const std::vector<float> floats = to_floats(vectors);
    auto r = with_index(self, Access::Write,
                        [&](IvfPqState& s) { return s.add_training_vectors(floats, widen(num_vectors)); });
    if (!r) return nullptr;
    if (!*r) return raise_pq("add training vectors", r->error());
    Py_RETURN_NONE;
  });
}

PyObject* train(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto r = with_index(self, Access::Write, [](IvfPqState& s) { return s.train(); });
    if (!r) return nullptr;
    if (!*r) return raise_pq("train index", r->error());
    Py_RETURN_NONE;
  });
}

constexpr const char* kIdVectorNames[] = {"vector_id", "vector"};
constexpr Signature kInsert{"IvfPqIndex.insert()", kIdVectorNames, 2};
constexpr Signature kDelete{"IvfPqIndex.delete()", kIdVectorNames, 2};

PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::optional<py::SharedBorrow> b;
    int64_t id = 0;
    std::vector<double> vector;
    if (!bind_borrow_convert(kInsert, self, b, args, nargs, kwnames, id, vector)) return nullptr;
    const std::vector<float> v = to_floats(vector);
    auto r = with_index(self, Access::Write, [&](IvfPqState& s) { return s.insert(static_cast<uint64_t>(id), v); });
    if (!r) return nullptr;
    if (!*r) return raise_pq("insert vector", r->error());
    Py_RETURN_NONE;
  });
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::optional<py::SharedBorrow> b;
    int64_t id = 0;
    std::vector<double> vector;
    if (!bind_borrow_convert(kDelete, self, b, args, nargs, kwnames, id, vector)) return nullptr;
    const std::vector<float> v = to_floats(vector);
    auto r = with_index(self, Access::Write, [&](IvfPqState& s) { return s.remove(static_cast<uint64_t>(id), v); });
    if (!r) return nullptr;
    return PyBool_FromLong(*r);
  });
}

PyObject* clear(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto r = with_index(self, Access::Write, [](IvfPqState& s) {
      s.clear();
      return true;
    });
    if (!r) return nullptr;
    ManifestCache dropped = std::move(py::unbox<IvfPqIndex>(self).cache);
    Py_RETURN_NONE;
  });
}

// ---- queries

constexpr const char* kSearchNames[] = {"manifest_json", "query", "k", "options"};
constexpr Signature kSearch{"IvfPqIndex.search()", kSearchNames, 3};

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::optional<py::SharedBorrow> b;
    StrArg manifest;
    std::vector<double> query;
    int32_t k = 0;
    std::optional<SearchOptions> options;
    if (!bind_borrow_convert(kSearch, self, b, args, nargs, kwnames, manifest, query, k, options)) return nullptr;
    const std::vector<float> q = to_floats(query);
    const auto opts = options_record(options);
    return parse_and_search<IvfPqIndex>(self, manifest.obj, manifest.text,
                                        [&](IvfPqState& s, const vector::StoreLookup& store) {
                                          return s.search(store, q, widen(k), opts);
                                        });
  });
}

constexpr const char* kMultiNames[] = {"manifest_json", "queries", "k", "aggregation", "options"};
constexpr Signature kMulti{"IvfPqIndex.search_multi()", kMultiNames, 4};

PyObject* search_multi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::optional<py::SharedBorrow> b;
    StrArg manifest;
    std::vector<std::vector<double>> queries;
    int32_t k = 0;
    StrArg aggregation_arg;
    std::optional<SearchOptions> options;
    if (!bind_borrow_convert(kMulti, self, b, args, nargs, kwnames, manifest, queries, k, aggregation_arg, options)) {
      return nullptr;
    }
    std::string aggregation;
    if (!lowered_aggregation(aggregation_arg.obj, aggregation)) return nullptr;
    std::vector<std::vector<float>> qs;
    qs.reserve(queries.size());
    for (const auto& q : queries) qs.push_back(to_floats(q));
    const auto threshold = options_record(options).and_then([](const auto& o) { return o.threshold; });
    const auto agg = vector::aggregation_from_lowered(aggregation);
    return parse_and_search<IvfPqIndex>(self, manifest.obj, manifest.text,
                                        [&](IvfPqState& s, const vector::StoreLookup& store) {
                                          return s.search_multi(store, qs, widen(k), agg, threshold);
                                        });
  });
}

PyObject* stats(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto r = with_index(self, Access::Read, [](IvfPqState& s) { return s.stats(); });
    if (!r) return nullptr;
    return IvfStats::create_object(IvfStats{*r});
  });
}

PyObject* serialize(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<IvfPqIndex>(self));
    if (!b.ok()) return nullptr;
    auto r = with_index(self, Access::Read, [](IvfPqState& s) { return vector::serialize_ivf_pq(s); });
    if (!r) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
  });
}

constexpr const char* kDeserializeNames[] = {"data"};
constexpr Signature kDeserialize{"IvfPqIndex.deserialize()", kDeserializeNames, 1};

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    py::Bytes data;
    if (!py::parse_args(kDeserialize, args, nargs, kwnames, data)) return nullptr;
    auto s = vector::deserialize_ivf_pq(
        std::span(reinterpret_cast<const uint8_t*>(data.data.data()), data.data.size()));
    if (!s) return py::raise_runtime_error(fmt::format("Failed to deserialize: {}", s.error().to_string()));
    PyTypeObject* type = ivf_pq_index_type();
    if (!type) return nullptr;
    return new_object(type, std::move(*s));
  });
}

PyGetSetDef kGetSet[] = {
    {"dimensions", get_dimensions, nullptr, "Get the number of dimensions", nullptr},
    {"trained", get_trained, nullptr, "Check if the index is trained", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"add_training_vectors", py::fastcall(&add_training_vectors), py::kFastcall,
     "add_training_vectors($self, vectors, num_vectors)\n--\n\nAdd training vectors"},
    {"train", train, METH_NOARGS, "train($self)\n--\n\nTrain the index"},
    {"insert", py::fastcall(&insert), py::kFastcall, "insert($self, vector_id, vector)\n--\n\nInsert a vector"},
    {"delete", py::fastcall(&remove), py::kFastcall, "delete($self, vector_id, vector)\n--\n\nDelete a vector"},
    {"clear", clear, METH_NOARGS, "clear($self)\n--\n\nClear the index"},
    {"search", py::fastcall(&search), py::kFastcall,
     "search($self, manifest_json, query, k, options=None)\n--\n\nSearch for k nearest neighbors using PQ distance "
     "approximation"},
    {"search_multi", py::fastcall(&search_multi), py::kFastcall,
     "search_multi($self, manifest_json, queries, k, aggregation, options=None)\n--\n\nSearch with multiple "
     "query vectors"},
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\nGet index statistics"},
    {"serialize", serialize, METH_NOARGS, "serialize($self)\n--\n\nSerialize the index to bytes"},
    {"deserialize", py::fastcall(&deserialize), py::kFastcall | METH_STATIC,
     "deserialize(data)\n--\n\nDeserialize an index from bytes"},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<IvfPqIndex>)},
    {Py_tp_repr, reinterpret_cast<void*>(&index_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
};

const py::ClassDecl kSpec{"IvfPqIndex", "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)",
                          "IVF-PQ combined index for memory-efficient approximate nearest neighbor search",
                          static_cast<int>(sizeof(py::Box<IvfPqIndex>)), kSlots};

}  // namespace

PyTypeObject* ivf_pq_index_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
