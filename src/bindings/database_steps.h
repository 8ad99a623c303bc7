// What the multi-step write methods of `Database` (upserts, batches) share: an engine
// failure tagged with the step that met it, raised under that step's template, and the
// readers that turn list arguments into engine entries.
//
// List arguments are read through the interpreter's fast sequence path, item by item,
// straight into the engine's entry types, all before the handle is locked: a conversion
// error is raised before anything is written.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value/property_value.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/ref.h"
#include "bindings/types/prop_value.h"
#include "core/wal/record.h"

namespace zentoq::bindings::steps {

// An engine error and the action of the step it came from: RuntimeError "Failed to
// <action>: <error>", or the error's text alone when `action` is null.
struct Failed {
  const char* action = nullptr;
  DbError error;
};

template <typename T>
using Outcome = std::expected<T, Failed>;

inline std::unexpected<Failed> failed(const char* action, DbError error) {
  return std::unexpected(Failed{action, std::move(error)});
}

inline PyObject* raise(const Failed& f) {
  return f.action ? py::raise_failed(f.action, f.error) : py::raise_db_error(f.error);
}

// Calls read(item) for every item of `seq`, a sequence but no str (else TypeError as
// the list converter raises it). The item is held for the call, so a conversion that
// runs Python code may change the list without harm. False with an exception set.
template <typename Read>
bool for_each_item(PyObject* seq, Read&& read) {
  if (py::detail::check_list_source(seq) < 0) return false;
  py::Ref fast = py::Ref::steal(PySequence_Fast(seq, "expected a sequence"));
  if (!fast) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (!read(item.get())) return false;
  }
  return true;
}

// Reserves room in each of `vectors` for the items of `seq`: its length, capped, since a
// sequence may report any length. Returns that room, or nullopt with the exception set
// when its __len__ raised other than TypeError (py::detail::sequence_length).
template <typename... Vectors>
std::optional<size_t> reserve_for_items(PyObject* seq, Vectors&... vectors) {
  const Py_ssize_t n = PySequence_Check(seq) ? py::detail::sequence_length(seq) : 0;
  if (n < 0) return std::nullopt;
  const auto room = static_cast<size_t>(std::min<Py_ssize_t>(n, Py_ssize_t{1} << 20));
  (vectors.reserve(room), ...);
  return room;
}

// A property change as the upserts receive it: (property key id, value, or None for a
// deletion), and the same in engine values.
using PropChange = std::tuple<uint32_t, std::optional<PropValue>>;
using EngineChange = std::pair<uint32_t, std::optional<PropertyValue>>;

inline std::vector<EngineChange> to_engine(std::vector<PropChange> props) {
  std::vector<EngineChange> changes;
  changes.reserve(props.size());
  for (auto& [key, value] : props) {
    changes.emplace_back(key,
                         value ? std::optional<PropertyValue>(std::move(*value).to_property_value()) : std::nullopt);
  }
  return changes;
}

// A sequence of (property key id, PropValue) pairs appended to `out` (a PropList or
// another vector of PropEntry).
template <typename List = record::PropList>
bool read_props(PyObject* seq, List& out) {
  return for_each_item(seq, [&](PyObject* pair) {
    if (!py::detail::check_tuple_source(pair, 2)) return false;
    uint32_t key_id = 0;
    if (!py::convert(PyTuple_GET_ITEM(pair, 0), key_id)) return false;
    const PropValue::Packed* value = PropValue::packed(PyTuple_GET_ITEM(pair, 1));
    if (!value) return false;
    out.emplace_back(key_id, PropValue::to_property_value(*value));
    return true;
  });
}

}  // namespace zentoq::bindings::steps
