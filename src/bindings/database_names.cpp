// Name dictionary methods of `Database`: for labels, edge types and property keys, get
// or create a name's id, look a name up by id, and an id up by name. None needs a
// transaction. A lookup never creates anything; a get-or-create of a new name commits
// it on its own, so it can fail (a full WAL region, an I/O error, ids used up): then no
// id is returned and the name stays unknown.
#include <optional>
#include <string>
#include <string_view>

#include "bindings/database_graph.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::bindings {
namespace {

using graph::fast;
using graph::kFast;

constexpr const char* kName[] = {"name"};
constexpr const char* kId[] = {"id"};

// One dictionary's three engine entry points and the action of its creation failures.
struct Kind {
  const char* create_action;
  Result<uint32_t> (SingleFileDb::*get_or_create)(std::string_view);
  std::optional<uint32_t> (SingleFileDb::*id_of)(std::string_view) const;
  std::optional<std::string> (SingleFileDb::*name_of)(uint32_t) const;
};

constexpr Kind kLabel{"create label", &SingleFileDb::get_or_create_label, &SingleFileDb::get_label_id,
                      &SingleFileDb::get_label_name};
constexpr Kind kEtype{"create edge type", &SingleFileDb::get_or_create_etype, &SingleFileDb::get_etype_id,
                      &SingleFileDb::get_etype_name};
constexpr Kind kPropkey{"create property key", &SingleFileDb::get_or_create_propkey, &SingleFileDb::get_propkey_id,
                        &SingleFileDb::get_propkey_name};

template <const Kind& K, const char* Callable>
PyObject* get_or_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Callable, kName, 1};
    std::string_view name;
    if (!py::parse_args(sig, args, nargs, kwnames, name)) return nullptr;
    auto r = with_engine(self, HandleAccess::Read, [&](SingleFileDb& db) { return (db.*K.get_or_create)(name); });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed(K.create_action, r->error());
    return py::to_python(**r);
  });
}

template <const Kind& K, const char* Callable>
PyObject* id_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Callable, kName, 1};
    std::string_view name;
    if (!py::parse_args(sig, args, nargs, kwnames, name)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return (db.*K.id_of)(name); },
        [](std::optional<uint32_t> id) { return py::to_python(id); });
  });
}

template <const Kind& K, const char* Callable>
PyObject* name_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    static constexpr py::Signature sig{Callable, kId, 1};
    uint32_t id = 0;
    if (!py::parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    return graph::read(
        self, [&](SingleFileDb& db) { return (db.*K.name_of)(id); },
        [](const std::optional<std::string>& name) { return py::to_python(name); });
  });
}

constexpr char kGetOrCreateLabel[] = "Database.get_or_create_label()";
constexpr char kGetLabelId[] = "Database.get_label_id()";
constexpr char kGetLabelName[] = "Database.get_label_name()";
constexpr char kGetOrCreateEtype[] = "Database.get_or_create_etype()";
constexpr char kGetEtypeId[] = "Database.get_etype_id()";
constexpr char kGetEtypeName[] = "Database.get_etype_name()";
constexpr char kGetOrCreatePropkey[] = "Database.get_or_create_propkey()";
constexpr char kGetPropkeyId[] = "Database.get_propkey_id()";
constexpr char kGetPropkeyName[] = "Database.get_propkey_name()";

const PyMethodDef kMethods[] = {
    {"get_or_create_label", fast(&get_or_create<kLabel, kGetOrCreateLabel>), kFast,
     "get_or_create_label($self, name)\n--\n\n"},
    {"get_label_id", fast(&id_of<kLabel, kGetLabelId>), kFast, "get_label_id($self, name)\n--\n\n"},
    {"get_label_name", fast(&name_of<kLabel, kGetLabelName>), kFast, "get_label_name($self, id)\n--\n\n"},
    {"get_or_create_etype", fast(&get_or_create<kEtype, kGetOrCreateEtype>), kFast,
     "get_or_create_etype($self, name)\n--\n\n"},
    {"get_etype_id", fast(&id_of<kEtype, kGetEtypeId>), kFast, "get_etype_id($self, name)\n--\n\n"},
    {"get_etype_name", fast(&name_of<kEtype, kGetEtypeName>), kFast, "get_etype_name($self, id)\n--\n\n"},
    {"get_or_create_propkey", fast(&get_or_create<kPropkey, kGetOrCreatePropkey>), kFast,
     "get_or_create_propkey($self, name)\n--\n\n"},
    {"get_propkey_id", fast(&id_of<kPropkey, kGetPropkeyId>), kFast, "get_propkey_id($self, name)\n--\n\n"},
    {"get_propkey_name", fast(&name_of<kPropkey, kGetPropkeyName>), kFast, "get_propkey_name($self, id)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> name_methods() { return kMethods; }

}  // namespace zentoq::bindings
