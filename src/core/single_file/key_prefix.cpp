// The key-prefix scan: node keys are not kept in key order, so the scan visits every
// visible node and keeps those whose key starts with the prefix.
#include <optional>
#include <string>

#include "core/single_file/single_file_db.h"

namespace zentoq {

std::vector<uint64_t> SingleFileDb::nodes_with_key_prefix(std::string_view prefix) const {
  std::vector<uint64_t> out;
  for (uint64_t id : list_nodes()) {
    std::optional<std::string> key = get_node_key(id);
    if (key && key->starts_with(prefix)) out.push_back(id);
  }
  return out;
}

}  // namespace zentoq
