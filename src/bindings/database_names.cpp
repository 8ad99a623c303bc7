// Name dictionary methods of `Database`: for labels, edge types and property keys, get
// or create a name's id, look a name up by id, and an id up by name. None needs a
// transaction. A lookup never creates anything; a get-or-create of a new name commits
// it on its own, so it can fail (a full WAL region that no checkpoint on its way empties,
// an I/O error, ids used up): then no id is returned and the name stays unknown.
#include <optional>
#include <string>
#include <string_view>

#include "bindings/database_graph.h"
#include "bindings/database_method.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {
namespace {

constexpr py::Method kGetOrCreateLabel{
    .name = "get_or_create_label",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_or_create_label(name); },
    .action = "create label",
};
constexpr py::Method kGetLabelId{
    .name = "get_label_id",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_label_id(name); },
};
constexpr py::Method kGetLabelName{
    .name = "get_label_name",
    .params = "id",
    .call = [](Engine& db, uint32_t id) { return db.get_label_name(id); },
};

constexpr py::Method kGetOrCreateEtype{
    .name = "get_or_create_etype",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_or_create_etype(name); },
    .action = "create edge type",
};
constexpr py::Method kGetEtypeId{
    .name = "get_etype_id",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_etype_id(name); },
};
constexpr py::Method kGetEtypeName{
    .name = "get_etype_name",
    .params = "id",
    .call = [](Engine& db, uint32_t id) { return db.get_etype_name(id); },
};

constexpr py::Method kGetOrCreatePropkey{
    .name = "get_or_create_propkey",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_or_create_propkey(name); },
    .action = "create property key",
};
constexpr py::Method kGetPropkeyId{
    .name = "get_propkey_id",
    .params = "name",
    .call = [](Engine& db, std::string_view name) { return db.get_propkey_id(name); },
};
constexpr py::Method kGetPropkeyName{
    .name = "get_propkey_name",
    .params = "id",
    .call = [](Engine& db, uint32_t id) { return db.get_propkey_name(id); },
};

const PyMethodDef kMethods[] = {
    db_def<kGetOrCreateLabel>(),   db_def<kGetLabelId>(),   db_def<kGetLabelName>(),
    db_def<kGetOrCreateEtype>(),   db_def<kGetEtypeId>(),   db_def<kGetEtypeName>(),
    db_def<kGetOrCreatePropkey>(), db_def<kGetPropkeyId>(), db_def<kGetPropkeyName>(),
};

}  // namespace

std::span<const PyMethodDef> name_methods() { return kMethods; }

}  // namespace zentoq::bindings
