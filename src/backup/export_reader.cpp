/*
 * Turns the JSON text of an export document into an ImportDocument in one forward pass, stopping
 * at the first error. Each record is read by json::read_record, which calls back with a field's
 * position in the record's shape, so the parsing functions nest the way the document does. Maps go
 * through put, which settles repeated keys. Edges go through EdgeTables, which moves their type
 * names and properties into tables of the document and leaves 1-based references in the edge.
 * Values keep the type name they came with; nothing here compares that name with the value.
 */
#include "backup/export_reader.h"

#include <array>
#include <limits>
#include <unordered_map>

#include "util/float_narrow.h"
#include "util/json/record.h"

namespace zentoq::backup {

namespace {

using json::Reader;
using json::RecordShape;
using Status = json::Result<void>;

// Passes on the error of a result of any type as a Status. The error is moved out, so the caller
// returns at once and does not look at the result again.
template <typename T>
Status err(json::Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Keeps the later of two entries with one key, in the earlier's place. A few entries are
// searched in place; from kIndexFrom on, `index` maps each key to its entry (built on
// first need), so a document with many keys costs no quadratic search and the common
// small property map costs no hash table.
constexpr size_t kIndexFrom = 16;

// One index belongs to one entries vector for as long as that vector grows: it stores positions,
// so entries may only be appended, never erased or reordered, between calls.
template <typename K, typename V>
void put(std::vector<std::pair<K, V>>& entries, std::unordered_map<K, size_t>& index, K key, V value) {
  if (entries.size() < kIndexFrom) {
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::move(key), std::move(value));
    return;
  }
  // An empty index means it was not built yet, since there are at least 16 entries here. On the
  // 17th distinct key the 16 earlier ones are indexed as 0 to 15 and the new one gets position 16.
  if (index.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
  }
  // The key is passed as an lvalue, so the index takes a copy and the key is still whole for the
  // move below.
  auto [it, added] = index.try_emplace(key, entries.size());
  if (!added) {
    entries[it->second].second = std::move(value);
  } else {
    entries.emplace_back(std::move(key), std::move(value));
  }
}

// The first significant character alone decides the kind. `out` is expected to be fresh: an array
// appends to `items` without clearing it.
Status read_value(Reader& r, JsonValue& out) {
  const int c = r.peek_significant();
  switch (c) {
    case '{': {
      out.kind = JsonValue::Kind::Object;
      return r.skip_value();
    }
    case '[': {
      out.kind = JsonValue::Kind::Array;
      return json::read_array(r, [&]() -> Status {
        JsonValue item;
        if (auto st = read_value(r, item); !st) return st;
        // Keeps one element per item, so positions and length survive: [1, "x", 2.5] becomes 1, 0,
        // 2.5.
        out.items.push_back(item.kind == JsonValue::Kind::Number ? nearest_float(item.number.as_double()) : 0.0f);
        return {};
      });
    }
    case '"': {
      auto s = r.read_string();
      if (!s) return err(s);
      out.kind = JsonValue::Kind::String;
      out.text = *s;
      return {};
    }
    case 't':
    case 'f': {
      auto b = r.read_bool();
      if (!b) return err(b);
      out.kind = JsonValue::Kind::Bool;
      out.boolean = *b;
      return {};
    }
    case 'n':
      out.kind = JsonValue::Kind::Null;
      return r.read_null();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r.read_number("any value");
        if (!n) return err(n);
        out.kind = JsonValue::Kind::Number;
        out.number = *n;
        return {};
      }
      return r.skip_value();  // reports the malformed text where it stands
  }
}

Status read_optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.peek_significant() == 'n') {
    // Null has to clear `out`, because EdgeTables reuses one string for all edges and would
    // otherwise give this edge the name of an earlier one.
    out.reset();
    return r.read_null("a string");
  }
  auto s = r.read_string();
  if (!s) return err(s);
  out = std::string(*s);
  return {};
}

Status read_string(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return err(s);
  out = std::string(*s);
  return {};
}

// `out` is assigned only on success; a failed read leaves it as it was.
template <typename T, typename Read>
Status read_into(T& out, Read&& read) {
  auto v = read();
  if (!v) return err(v);
  out = *v;
  return {};
}

// In this and the other field lists the position of a name is the index handed to the callback,
// and also its place in the sequence form: ["int", 5] reads like {"type": "int", "value": 5}.
// Reordering a list means changing its callback too.
constexpr std::array<std::string_view, 2> kPropFields = {"type", "value"};
constexpr RecordShape kPropShape{"ExportedPropValue", kPropFields};

Status read_props(Reader& r, ImportProps& props) {
  if (auto e = r.enter('{', "a map"); !e) return e;
  std::unordered_map<std::string, size_t> index;
  bool first = true;
  for (;;) {
    auto more = r.next_member(first);
    if (!more) return err(more);
    if (!*more) break;
    auto name = r.read_name();
    if (!name) return err(name);
    std::string key(*name);
    if (auto e = r.colon(); !e) return e;
    ImportProp prop;
    if (auto e = json::read_record(
            r, kPropShape,
            [&](size_t i) -> Status { return i == 0 ? read_string(r, prop.type) : read_value(r, prop.value); });
        !e) {
      return e;
    }
    put(props, index, std::move(key), std::move(prop));
  }
  return r.end_object();
}

Status read_names(Reader& r, std::vector<std::pair<uint32_t, std::string>>& out) {
  if (auto e = r.enter('{', "a map"); !e) return e;
  std::unordered_map<uint32_t, size_t> index;
  bool first = true;
  for (;;) {
    auto more = r.next_member(first);
    if (!more) return err(more);
    if (!*more) break;
    // The limit given here is what makes the cast to uint32_t below lossless.
    auto id = r.read_u64_name("u32", std::numeric_limits<uint32_t>::max());
    if (!id) return err(id);
    if (auto e = r.colon(); !e) return e;
    std::string name;
    if (auto e = read_string(r, name); !e) return e;
    put(out, index, static_cast<uint32_t>(*id), std::move(name));
  }
  return r.end_object();
}

constexpr std::array<std::string_view, 3> kSchemaFields = {"labels", "etypes", "prop_keys"};
constexpr RecordShape kSchemaShape{"ExportedSchema", kSchemaFields};

constexpr std::array<std::string_view, 3> kNodeFields = {"id", "key", "props"};
// Bit i of the mask makes field i optional: 0b010 is `key` here, and 0b01000 is `etype_name` in
// the edge shape. The mask has to move with the fields.
constexpr RecordShape kNodeShape{"ExportedNode", kNodeFields, 0b010};

constexpr std::array<std::string_view, 5> kEdgeFields = {"src", "dst", "etype", "etype_name", "props"};
constexpr RecordShape kEdgeShape{"ExportedEdge", kEdgeFields, 0b01000};

constexpr std::array<std::string_view, 2> kStatsFields = {"node_count", "edge_count"};
constexpr RecordShape kStatsShape{"ExportStats", kStatsFields};

constexpr std::array<std::string_view, 6> kDocFields = {"version", "exported_at", "schema", "nodes", "edges", "stats"};
constexpr RecordShape kDocShape{"ExportedDatabase", kDocFields};

Status read_node(Reader& r, ImportNode& n) {
  return json::read_record(r, kNodeShape, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(n.id, [&] { return r.read_u64(); });
      case 1:
        return read_optional_string(r, n.key);
      default:
        return read_props(r, n.props);
    }
  });
}

// Where edges' type names and properties go: the document's tables (see ImportEdge).
class EdgeTables {
 public:
  // Keeps a reference to the document, which must outlive this object and whose edge tables should
  // grow only through it.
  explicit EdgeTables(ImportDocument& doc) : doc_(doc) {}

  Status read_edge(Reader& r, ImportEdge& e) {
    return json::read_record(r, kEdgeShape, [&](size_t i) -> Status {
      switch (i) {
        case 0:
          return read_into(e.src, [&] { return r.read_u64(); });
        case 1:
          return read_into(e.dst, [&] { return r.read_u64(); });
        case 2:
          return read_into(e.etype, [&] { return r.read_u32(); });
        case 3:
          if (auto st = read_optional_string(r, name_); !st) return st;
          e.etype_name = name_ ? name_index(*name_) : 0;
          return {};
        default:
          // The scratch list may have been moved from by the previous edge, which leaves its
          // content unspecified, so it is cleared before use.
          props_.clear();
          if (auto st = read_props(r, props_); !st) return st;
          if (!props_.empty()) {
            doc_.edge_props.push_back(std::move(props_));
            // The size after the push is the 1-based reference: the first edge with properties
            // gets 1. An edge with an empty map adds no entry and keeps 0.
            e.props = doc_.edge_props.size();
          }
          return {};
      }
    });
  }

 private:
  // Returns the 1-based place of the name, adding it on first use: edges typed A, A, B get 1, 1, 2
  // and the table holds two names. `last_` is 0 until the first name is seen.
  uint32_t name_index(const std::string& name) {
    // Consecutive edges mostly share their type.
    if (last_ != 0 && doc_.etype_names[last_ - 1] == name) return last_;
    auto [it, added] = index_.try_emplace(name, static_cast<uint32_t>(doc_.etype_names.size() + 1));
    if (added) doc_.etype_names.push_back(name);
    return last_ = it->second;
  }

  ImportDocument& doc_;
  std::unordered_map<std::string, uint32_t> index_;
  uint32_t last_ = 0;
  std::optional<std::string> name_;
  ImportProps props_;
};

}  // namespace

json::Result<ImportDocument> parse_export_document(std::string_view text) {
  Reader r(text);
  ImportDocument doc;
  EdgeTables edge_tables(doc);
  Status read = json::read_record(r, kDocShape, [&](size_t i) -> Status {
    switch (i) {
      case 0: {
        // The number must fit 32 bits but is compared with nothing, so documents of version 1 and
        // 7 are read alike.
        auto v = r.read_u32();
        return v ? Status{} : err(v);
      }
      case 1: {
        std::string ignored;
        return read_string(r, ignored);
      }
      case 2:
        return json::read_record(r, kSchemaShape, [&](size_t j) -> Status {
          return read_names(r, j == 0 ? doc.labels : j == 1 ? doc.etypes : doc.prop_keys);
        });
      case 3:
        return json::read_array(r, [&]() -> Status {
          // The node is read in place in the vector. If that fails, the whole document is dropped,
          // so a half-filled last node is never seen; edges below work the same way.
          doc.nodes.emplace_back();
          return read_node(r, doc.nodes.back());
        });
      case 4:
        return json::read_array(r, [&]() -> Status {
          doc.edges.emplace_back();
          return edge_tables.read_edge(r, doc.edges.back());
        });
      default:
        return json::read_record(r, kStatsShape, [&](size_t) -> Status {
          // The counts are not compared with the nodes and edges actually read.
          auto v = r.read_u64();
          return v ? Status{} : err(v);
        });
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return doc;
}

}  // namespace zentoq::backup
