// Property maps as NodeProp records (props_records.h).
#include "bindings/props_records.h"

namespace zentoq::bindings {

// An absent map stays absent while an empty one gives an empty vector, so callers can tell the two
// apart.
std::optional<std::vector<NodeProp>> props_to_records(std::optional<PropertyValueMap> props) {
  if (!props) return std::nullopt;
  std::vector<NodeProp> records;
  records.reserve(props->size());
  // Values are moved out of the by-value map; keys are copied.
  for (auto& [key, value] : *props) records.push_back(NodeProp{key, PropValue::from_property_value(std::move(value))});
  return records;
}

std::optional<std::vector<NodeProp>> node_props_to_python(const Engine& db, uint64_t node_id) {
  return props_to_records(db.get_node_props(node_id));
}

}  // namespace zentoq::bindings
