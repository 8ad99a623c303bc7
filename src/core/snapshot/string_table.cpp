#include "core/snapshot/string_table.h"

namespace zentoq {

StringTable::StringTable() { ends_.push_back(0); }

uint32_t StringTable::append(std::string_view text) {
  // Ids past u32 wrap here; the writer refuses a table of more than 2^32 strings
  // before any id is written.
  const auto id = static_cast<uint32_t>(ends_.size());
  bytes_.append(text);
  ends_.push_back(bytes_.size());
  return id;
}

uint32_t StringTable::intern(std::string_view text) {
  if (text.empty()) return 0;
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  const uint32_t id = append(text);
  ids_.emplace(std::string(text), id);
  return id;
}

uint32_t StringTable::intern_name(std::string_view name) {
  if (!name.empty()) return intern(name);
  if (!empty_name_id_) empty_name_id_ = append({});
  return *empty_name_id_;
}

std::optional<uint32_t> StringTable::find(std::string_view text) const {
  if (text.empty()) return 0;
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::vector<uint64_t> StringTable::offsets() const {
  std::vector<uint64_t> out;
  out.reserve(ends_.size() + 1);
  out.push_back(0);
  out.insert(out.end(), ends_.begin(), ends_.end());
  return out;
}

}  // namespace zentoq
