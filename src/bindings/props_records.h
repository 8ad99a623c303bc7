// Property maps of the engine's reads as NodeProp records, one per property, in the
// map's iteration order (which no caller may rely on). Shared by the property methods
// and the streams with properties.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/types/records.h"
#include "core/single_file/engine.h"

namespace zentoq::bindings {

// Absent when the map is absent (node or edge not visible).
std::optional<std::vector<NodeProp>> props_to_records(std::optional<PropertyValueMap> props);
std::optional<std::vector<NodeProp>> node_props_to_python(const Engine& db, uint64_t node_id);

}  // namespace zentoq::bindings
