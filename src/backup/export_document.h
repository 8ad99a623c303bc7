// The export document: the interchange form of a whole graph, collected in memory from
// an open engine and written as one JSON document or as JSON lines (export_writer.h).
//
//   ExportedDatabase  version (1), exported_at (whole seconds since the epoch, as text),
//                     schema, nodes (ascending id), edges (in list_edges order), stats
//   ExportedSchema    labels, etypes, prop_keys: id -> name, every name of the three
//                     dictionaries (not only those defined since the last checkpoint:
//                     the import resolves names only through this section)
//   ExportedNode      id, key (optional), props: name -> value
//   ExportedEdge      src, dst, etype, etype_name (optional), props: name -> value
//
// Property names come from the property-key dictionary; an id without a name is written
// as "prop_{id}" and an edge type without a name as "etype_{id}". When two entries of one
// node or edge end up under one name, the later in the engine's order wins. Values keep
// the engine's form until they are written (a compact (name, value) list per item rather
// than a map per item: several times less memory on large graphs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value/property_value.h"

namespace zentoq {
class Engine;
}

namespace zentoq::backup {

using NamedValues = std::vector<std::pair<std::string, PropertyValue>>;

struct ExportedNode {
  uint64_t id = 0;
  std::optional<std::string> key;
  NamedValues props;
};

struct ExportedEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  std::optional<std::string> etype_name;
  NamedValues props;
};

using IdNames = std::vector<std::pair<uint32_t, std::string>>;

struct ExportedSchema {
  IdNames labels;
  IdNames etypes;
  IdNames prop_keys;
};

struct ExportedDatabase {
  uint32_t version = 1;
  std::string exported_at;
  ExportedSchema schema;
  std::vector<ExportedNode> nodes;
  std::vector<ExportedEdge> edges;

  struct Include {
    bool nodes = true;
    bool edges = true;
    bool schema = true;
  };
  // The graph as the calling thread sees it (its open transaction included). An excluded
  // part stays empty. Never fails.
  static ExportedDatabase collect(const Engine& db, Include include);
};

}  // namespace zentoq::backup
