#include "backup/export_document.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/single_file/engine.h"
#include "platform/system.h"

namespace zentoq::backup {

namespace {

using NameTable = std::unordered_map<uint32_t, std::string>;

NameTable table_of(NameEntries entries) {
  NameTable t;
  for (auto& [id, name] : entries) t.emplace(id, std::move(name));
  return t;
}

// The item's properties under their names. A name given twice (only possible through a
// fallback name equal to a real one) keeps the later entry, in the earlier's place. Real
// names are distinct, so entries are looked up only from the first fallback name on,
// through an index of the names so far (built then): an item may hold any number of
// unnamed keys, and a search per entry made the export quadratic in them.
NamedValues named(const std::optional<PropertyValueMap>& props, const NameTable& names) {
  NamedValues out;
  if (!props) return out;
  out.reserve(props->size());
  bool fallback = false;
  std::unordered_map<std::string, size_t> at;
  for (const auto& [id, value] : *props) {
    auto it = names.find(id);
    std::string name;
    if (it != names.end()) {
      name = it->second;
    } else {
      name = fmt::format("prop_{}", id);
      if (!fallback) {
        for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].first, i);
      }
      fallback = true;
    }
    if (fallback) {
      auto [same, added] = at.try_emplace(name, out.size());
      if (!added) {
        out[same->second].second = value;
        continue;
      }
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

IdNames sorted_entries(NameEntries entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

ExportedDatabase ExportedDatabase::collect(const Engine& db, Include include) {
  ExportedDatabase doc;
  if (include.schema) {
    doc.schema.labels = sorted_entries(db.label_entries());
    doc.schema.etypes = sorted_entries(db.etype_entries());
    doc.schema.prop_keys = sorted_entries(db.propkey_entries());
  }
  const NameTable prop_names = table_of(db.propkey_entries());
  if (include.nodes) {
    const std::vector<uint64_t> ids = db.list_nodes();
    doc.nodes.reserve(ids.size());
    for (uint64_t id : ids) {
      doc.nodes.push_back(ExportedNode{id, db.get_node_key(id), named(db.get_node_props(id), prop_names)});
    }
  }
  if (include.edges) {
    const NameTable etype_names = table_of(db.etype_entries());
    const std::vector<EdgeKey> edges = db.list_edges();
    doc.edges.reserve(edges.size());
    for (const EdgeKey& e : edges) {
      auto it = etype_names.find(e.etype);
      doc.edges.push_back(ExportedEdge{e.src, e.dst, e.etype,
                                       it != etype_names.end() ? it->second : fmt::format("etype_{}", e.etype),
                                       named(db.get_edge_props(e.src, e.etype, e.dst), prop_names)});
    }
  }
  doc.exported_at = fmt::format("{}", platform::unix_time_ms() / 1000);
  return doc;
}

}  // namespace zentoq::backup
