// Reading an export document in its JSON form, for the import.
//
// Every record may be an object (map form) or an array of its fields in declaration
// order (sequence form); unknown members are skipped but must be well-formed; a repeated
// member, a missing required one, a value of the wrong kind, an integer out of range and
// malformed JSON fail with the reader's messages and the position "at line L column C".
// Optional: a node's `key` and an edge's `etype_name` (absent reads as null). Within one
// schema map or one `props` object a repeated id or name keeps the later entry. The
// `version`, `exported_at` and `stats` members are checked but not used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/reader.h"

namespace zentoq::backup {

// A JSON value as the document holds it under `value`; objects are kept only as such.
// An array is read only as a vector's elements: each item as the nearest float of a
// number, 0 for any other item (checked for its syntax, then dropped), so that a long
// vector takes 4 bytes an element, not a whole value each.
struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  json::Number number;
  std::string text;
  std::vector<float> items;
};

struct ImportProp {
  std::string type;
  JsonValue value;
};

using ImportProps = std::vector<std::pair<std::string, ImportProp>>;

struct ImportNode {
  uint64_t id = 0;
  std::optional<std::string> key;
  ImportProps props;
};

// An edge's type name and properties lie in the document's tables, so that an edge
// takes 32 bytes: most edges carry no properties and one of a few type names, and a
// document holds millions of them.
struct ImportEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  // 1 + its index in ImportDocument::etype_names; 0: no name.
  uint32_t etype_name = 0;
  // 1 + its index in ImportDocument::edge_props; 0: no properties.
  uint64_t props = 0;
};

struct ImportDocument {
  std::vector<std::pair<uint32_t, std::string>> labels;
  std::vector<std::pair<uint32_t, std::string>> etypes;
  std::vector<std::pair<uint32_t, std::string>> prop_keys;
  std::vector<ImportNode> nodes;
  std::vector<ImportEdge> edges;
  // The distinct type names the edges carry, in order of first use.
  std::vector<std::string> etype_names;
  // The properties of each edge that has any, in edge order.
  std::vector<ImportProps> edge_props;

  const ImportProps& props_of(const ImportEdge& e) const {
    static const ImportProps kNone;
    return e.props == 0 ? kNone : edge_props[e.props - 1];
  }
};

json::Result<ImportDocument> parse_export_document(std::string_view text);

}  // namespace zentoq::backup
