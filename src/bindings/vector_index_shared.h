// The frame shared by the vector index classes (IvfIndex, IvfPqIndex): an index object
// holds its state behind a poisonable reader/writer lock and a cache of the last parsed
// manifest. Every method is declared once (py::Method, IndexFrame below): it binds and
// converts its arguments (TypeError/OverflowError naming the argument, before any lock),
// borrows the object, takes the lock (read for the queries, write for the changes), refuses a poisoned lock, works,
// releases the lock and only then builds Python results or raises. A panic inside the
// work is the aborted operation: raised as the internal failure, and it poisons a lock
// held for writing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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
#include "util/float_narrow.h"
#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/index/manifest_json.h"
#include "vector/store/manifest.h"

namespace zentoq::bindings {
// A str argument kept with its object (the manifest cache is keyed by it).
struct StrArg {
  PyObject* obj = nullptr;
  std::string_view text;
};
}  // namespace zentoq::bindings

namespace zentoq::py {
template <>
struct Converter<bindings::StrArg> {
  static bool from_py(PyObject* obj, bindings::StrArg& out) {
    out.obj = obj;
    return Converter<std::string_view>::from_py(obj, out.text);
  }
};
}  // namespace zentoq::py

namespace zentoq::bindings::vindex {

// A parsed store with its lookups, shared between the cache and a running search.
struct ParsedManifest {
  vector::VectorManifest store;
  vector::StoreLookup lookup;
  explicit ParsedManifest(vector::VectorManifest s)
      : store(std::move(s)),
        lookup(vector::StoreRef{store.config, store.fragments, store.vector_locations, store.vector_to_node}) {}
  ParsedManifest(const ParsedManifest&) = delete;
};

// The last manifest parsed successfully, kept with a reference to its str (an exact
// str, never a subclass's object): a later call with the same str object, or an equal
// text, reuses it. A str cannot change, so the reuse gives exactly what a new parse
// would. Failures are never kept. Touched only with the interpreter lock held and no
// index lock held.
struct ManifestCache {
  py::Ref text;
  std::shared_ptr<const ParsedManifest> parsed;

  std::shared_ptr<const ParsedManifest> find(PyObject* obj, std::string_view utf8) const {
    if (!text) return nullptr;
    if (text.get() == obj) return parsed;
    Py_ssize_t n = 0;
    const char* cached = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (cached && static_cast<size_t>(n) == utf8.size() && std::memcmp(cached, utf8.data(), utf8.size()) == 0) {
      return parsed;
    }
    return nullptr;
  }
};

template <typename State>
struct VectorIndexBox {
  using StateType = State;
  py::PoisonLock lock;
  State state;
  ManifestCache cache;
};

enum class Access { Read, Write };

// Runs `op` on the index state under its lock. Returns op's result, or nullopt with a
// Python exception set (poisoned lock, or the aborted operation).
template <typename Box, typename Op>
auto with_index(PyObject* self, Access access, Op&& op)
    -> std::optional<decltype(op(std::declval<typename Box::StateType&>()))> {
  using R = decltype(op(std::declval<typename Box::StateType&>()));
  Box& h = py::unbox<Box>(self);
  std::optional<R> result;
  std::optional<py::CapturedFailure> failure;
  bool poisoned = false;
  auto run = [&] {
    if (h.lock.poisoned()) {
      poisoned = true;
      return;
    }
    try {
      // op's value is built in the optional itself (through the conversion), not moved
      // out of a temporary.
      struct Call {
        Op& op;
        typename Box::StateType& state;
        operator R() const { return op(state); }
      };
      result.emplace(Call{op, h.state});
    } catch (...) {
      failure = py::CapturedFailure::from_current();
      if (access == Access::Write) h.lock.poison();
    }
  };
  if (access == Access::Write) {
    std::unique_lock lock(h.lock.mutex());
    run();
  } else {
    std::shared_lock lock(h.lock.mutex());
    run();
  }
  if (poisoned) {
    py::raise_runtime_error(py::kPoisonedLock);
    return std::nullopt;
  }
  if (failure) {
    failure->raise();
    return std::nullopt;
  }
  return result;
}

inline std::vector<float> to_floats(const std::vector<double>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = nearest_float(v[i]);
  return out;
}

inline uint64_t widen(int64_t v) { return static_cast<uint64_t>(v); }

inline std::vector<SearchResult> to_results(const std::vector<vector::SearchHit>& hits) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    out.push_back({static_cast<int64_t>(h.vector_id), static_cast<int64_t>(h.node_id), h.distance, h.similarity});
  }
  return out;
}

inline std::optional<vector::SearchOptionsRecord> options_record(const std::optional<SearchOptions>& o) {
  if (!o) return std::nullopt;
  vector::SearchOptionsRecord r;
  if (o->n_probe) r.n_probe = widen(*o->n_probe);
  if (o->threshold) r.threshold = nearest_float(*o->threshold);
  return r;
}

// Full Unicode lower-casing, through str.lower() (the object is a str already).
inline bool lowered_aggregation(PyObject* obj, std::string& out) {
  py::Ref lower = py::Ref::steal(PyObject_CallMethod(obj, "lower", nullptr));
  if (!lower) return false;
  return py::convert_arg(lower.get(), "aggregation", out);
}

// The hits of a search, or the whole text of its RuntimeError.
using SearchOutcome = std::expected<std::vector<vector::SearchHit>, std::string>;

// Parses the manifest (or takes it from the cache) under the index's read lock, runs
// `search`, and keeps a new parse in the cache once the lock is released. A store whose
// vectors cannot be located is refused as a manifest that does not parse.
template <typename Box>
PyObject* parse_and_search(
    PyObject* self, PyObject* manifest_obj, std::string_view manifest,
    const std::function<SearchOutcome(typename Box::StateType&, const vector::StoreLookup&)>& search) {
  Box& h = py::unbox<Box>(self);
  std::shared_ptr<const ParsedManifest> parsed = h.cache.find(manifest_obj, manifest);
  const bool fresh = !parsed;
  auto r = with_index<Box>(self, Access::Read, [&](typename Box::StateType& s) -> SearchOutcome {
    if (!parsed) {
      auto store = vector::manifest_from_json<vector::VectorManifest>(manifest);
      std::optional<std::string> fault;
      if (!store) {
        fault = store.error().text();
      } else {
        fault = vector::layout_fault(store->config, store->fragments);
      }
      if (fault) return std::unexpected(fmt::format("Failed to parse manifest: {}", *fault));
      parsed = std::make_shared<const ParsedManifest>(std::move(*store));
    }
    return search(s, parsed->lookup);
  });
  if (!r) return nullptr;
  if (fresh && parsed) {
    // The cache keeps an exact str: a str subclass's object may hold attributes that
    // lead back to this index, which takes no part in cyclic collection, so such a
    // cycle would never be freed. A subclass's text is copied (an exact str is kept as
    // it is); when the copy cannot be made the parse is simply not kept.
    py::Ref exact = py::Ref::steal(PyUnicode_FromObject(manifest_obj));
    if (exact) {
      ManifestCache previous = std::move(h.cache);
      h.cache.text = std::move(exact);
      h.cache.parsed = std::move(parsed);
    } else {
      PyErr_Clear();
    }
  }
  if (!*r) return py::raise_runtime_error(r->error());
  return SearchResult::create_list(to_results(**r));
}

// A query with a NaN or an infinity: "Failed to search: " and the index's refusal.
template <typename T>
std::optional<std::string> refused_query(std::span<const float> q) {
  auto ok = vector::finite_input<typename T::State::Error>(q);
  if (ok) return std::nullopt;
  return fmt::format("Failed to search: {}", ok.error().to_string());
}

// RuntimeError "Failed to <action>: <text>".
inline PyObject* raise_failed(std::string_view action, const std::string& text) {
  return py::raise_runtime_error(fmt::format("Failed to {}: {}", action, text));
}

// The frame of the index classes' declared methods (py/method.h): the object is
// borrowed (shared) once the arguments are converted, for the length of the call; a
// static method's body runs unborrowed with a null self. T names the class: T::State,
// T::Box, T::kName (also the name in binder errors) and T::serialize(const State&).
template <typename T>
struct IndexFrame {
  static constexpr const char* kClass = T::kName;
  template <const auto& D, typename... A>
  static PyObject* run(PyObject* self, A&... xs) {
    if constexpr (D.is_static) {
      return D.call(self, std::move(xs)...);
    } else {
      py::SharedBorrow b(py::borrow_flag<typename T::Box>(self));
      if (!b.ok()) return nullptr;
      return D.call(self, std::move(xs)...);
    }
  }
};

// ---- the method bodies both classes share; each class declares them with its texts.

template <typename T>
PyObject* get_trained(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<typename T::Box>(self));
    if (!b.ok()) return nullptr;
    auto t = with_index<typename T::Box>(self, Access::Read, [](typename T::State& s) { return s.trained; });
    if (!t) return nullptr;
    return PyBool_FromLong(*t);
  });
}

template <typename T>
PyObject* index_repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedBorrow b(py::borrow_flag<typename T::Box>(self));
    if (!b.ok()) return nullptr;
    auto text = with_index<typename T::Box>(self, Access::Read, [](typename T::State& s) {
      return fmt::format("{}(dimensions={}, trained={})", T::kName, s.dimensions, s.trained ? "true" : "false");
    });
    if (!text) return nullptr;
    return py::to_python(*text);
  });
}

template <typename T>
PyObject* add_training_vectors(PyObject* self, std::vector<double> vectors, int32_t num_vectors) {
  const std::vector<float> floats = to_floats(vectors);
  auto r = with_index<typename T::Box>(
      self, Access::Write, [&](typename T::State& s) { return s.add_training_vectors(floats, widen(num_vectors)); });
  if (!r) return nullptr;
  if (!*r) return raise_failed("add training vectors", r->error().to_string());
  Py_RETURN_NONE;
}

template <typename T>
PyObject* train(PyObject* self) {
  auto r = with_index<typename T::Box>(self, Access::Write, [](typename T::State& s) { return s.train(); });
  if (!r) return nullptr;
  if (!*r) return raise_failed("train index", r->error().to_string());
  Py_RETURN_NONE;
}

template <typename T>
PyObject* insert(PyObject* self, int64_t id, std::vector<double> vector) {
  const std::vector<float> v = to_floats(vector);
  auto r = with_index<typename T::Box>(self, Access::Write,
                                       [&](typename T::State& s) { return s.insert(static_cast<uint64_t>(id), v); });
  if (!r) return nullptr;
  if (!*r) return raise_failed("insert vector", r->error().to_string());
  Py_RETURN_NONE;
}

template <typename T>
PyObject* remove(PyObject* self, int64_t id, std::vector<double> vector) {
  const std::vector<float> v = to_floats(vector);
  auto r = with_index<typename T::Box>(self, Access::Write,
                                       [&](typename T::State& s) { return s.remove(static_cast<uint64_t>(id), v); });
  if (!r) return nullptr;
  return PyBool_FromLong(*r);
}

template <typename T>
PyObject* clear(PyObject* self) {
  auto r = with_index<typename T::Box>(self, Access::Write, [](typename T::State& s) {
    s.clear();
    return true;
  });
  if (!r) return nullptr;
  ManifestCache dropped = std::move(py::unbox<typename T::Box>(self).cache);
  Py_RETURN_NONE;
}

template <typename T>
PyObject* search(PyObject* self, StrArg manifest, std::vector<double> query, int32_t k,
                 std::optional<SearchOptions> options) {
  const std::vector<float> q = to_floats(query);
  const auto opts = options_record(options);
  return parse_and_search<typename T::Box>(
      self, manifest.obj, manifest.text, [&](typename T::State& s, const vector::StoreLookup& store) -> SearchOutcome {
        if (auto refused = refused_query<T>(q)) return std::unexpected(*refused);
        return s.search(store, q, widen(k), opts);
      });
}

template <typename T>
PyObject* search_multi(PyObject* self, StrArg manifest, std::vector<std::vector<double>> queries, int32_t k,
                       StrArg aggregation_arg, std::optional<SearchOptions> options) {
  std::string aggregation;
  if (!lowered_aggregation(aggregation_arg.obj, aggregation)) return nullptr;
  std::vector<std::vector<float>> qs;
  qs.reserve(queries.size());
  for (const auto& q : queries) qs.push_back(to_floats(q));
  const auto threshold = options_record(options).and_then([](const auto& o) { return o.threshold; });
  const auto agg = vector::aggregation_from_lowered(aggregation);
  return parse_and_search<typename T::Box>(
      self, manifest.obj, manifest.text, [&](typename T::State& s, const vector::StoreLookup& store) -> SearchOutcome {
        for (const auto& q : qs) {
          if (auto refused = refused_query<T>(q)) return std::unexpected(*refused);
        }
        return s.search_multi(store, qs, widen(k), agg, threshold);
      });
}

template <typename T>
PyObject* stats(PyObject* self) {
  auto r = with_index<typename T::Box>(self, Access::Read, [](typename T::State& s) { return s.stats(); });
  if (!r) return nullptr;
  return IvfStats::create_object(IvfStats{*r});
}

template <typename T>
PyObject* serialize(PyObject* self) {
  auto r = with_index<typename T::Box>(self, Access::Read, [](typename T::State& s) { return T::serialize(s); });
  if (!r) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
}

// A new object of `type` owning `state`.
template <typename T>
PyObject* new_object(PyTypeObject* type, typename T::State state) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<py::Box<typename T::Box>*>(self);
  new (&box->value) typename T::Box();
  box->value.state = std::move(state);
  new (&box->borrow) py::BorrowFlag();
  return self;
}

// The bytes of serialize() back into an object of the class.
template <typename T>
PyObject* deserialize(PyObject*, py::Bytes data) {
  auto s = T::deserialize(std::span(reinterpret_cast<const uint8_t*>(data.data.data()), data.data.size()));
  if (!s) return py::raise_runtime_error(fmt::format("Failed to deserialize: {}", s.error().to_string()));
  PyTypeObject* type = T::type();
  if (!type) return nullptr;
  return new_object<T>(type, std::move(*s));
}

// The declarations whose texts both classes share; each class declares the others.
template <typename T>
constexpr py::Method kAddTrainingVectors{.name = "add_training_vectors",
                                         .params = "vectors, num_vectors",
                                         .doc = "Add training vectors",
                                         .call = add_training_vectors<T>};
template <typename T>
constexpr py::Method kSearchMulti{.name = "search_multi",
                                  .params = "manifest_json, queries, k, aggregation, options=None",
                                  .doc = "Search with multiple query vectors",
                                  .call = search_multi<T>};
template <typename T>
constexpr py::Method kStats{.name = "stats", .doc = "Get index statistics", .call = stats<T>};
template <typename T>
constexpr py::Method kSerialize{.name = "serialize", .doc = "Serialize the index to bytes", .call = serialize<T>};
template <typename T>
constexpr py::Method kDeserialize{.name = "deserialize",
                                  .params = "data",
                                  .doc = "Deserialize an index from bytes",
                                  .call = deserialize<T>,
                                  .is_static = true};

}  // namespace zentoq::bindings::vindex
