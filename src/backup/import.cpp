#include "backup/import.h"

#include <limits>
#include <unordered_map>

#include "core/single_file/engine.h"
#include "platform/paths.h"

namespace zentoq::backup {

namespace {

constexpr uint64_t kDefaultBatch = 1000;

using NameIds = std::unordered_map<std::string, uint32_t>;

template <typename Create>
Result<NameIds> define_all(const std::vector<std::pair<uint32_t, std::string>>& names, Create&& create) {
  NameIds ids;
  for (const auto& [doc_id, name] : names) {
    ZQ_TRY_ASSIGN(uint32_t id, create(name));
    ids[name] = id;
  }
  return ids;
}

// One phase's transactions: a batch is committed when it reaches the batch size, the
// last one committed when it holds a write and rolled back when it is empty. A batch left
// open by a failure is rolled back when the phase ends. The import begins every
// transaction the thread holds meanwhile (a first begin() fails on a thread that holds
// one), so an open batch is the thread's transaction.
class Batches {
 public:
  Batches(Engine& db, uint64_t size) : db_(db), size_(size) {}
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  ~Batches() { roll_back(); }

  Status begin() {
    ZQ_TRY(db_.begin());
    open_ = true;
    count_ = 0;
    return {};
  }
  // After each created node or added edge.
  Status wrote() {
    if (++count_ < size_) return {};
    ZQ_TRY(commit());
    return begin();
  }
  Status finish() {
    if (count_ > 0) return commit();
    roll_back();  // the empty transaction
    return {};
  }

 private:
  // Closed first, so that a failed commit is not followed by a rollback.
  Status commit() {
    open_ = false;
    auto r = db_.commit();
    if (!r) return fail(std::move(r).error());
    return {};
  }
  void roll_back() {
    if (!open_) return;
    open_ = false;
    if (db_.has_transaction()) (void)db_.rollback();
  }
  Engine& db_;
  uint64_t size_;
  uint64_t count_ = 0;
  bool open_ = false;
};

template <typename Set>
Status set_props(const ImportProps& props, const NameIds& keys, Set&& set) {
  for (const auto& [name, prop] : props) {
    auto it = keys.find(name);
    if (it == keys.end()) continue;
    ZQ_TRY(set(it->second, import_value(prop)));
  }
  return {};
}

}  // namespace

PropertyValue import_value(const ImportProp& prop) {
  using K = JsonValue::Kind;
  const JsonValue& v = prop.value;
  const bool number = v.kind == K::Number;
  if (prop.type == "bool") return PropertyValue::of_bool(v.kind == K::Bool && v.boolean);
  if (prop.type == "int") {
    int64_t i = 0;
    if (number && v.number.kind == json::Number::Kind::Signed) i = v.number.i;
    if (number && v.number.kind == json::Number::Kind::Unsigned &&
        v.number.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      i = static_cast<int64_t>(v.number.u);
    }
    return PropertyValue::of_int(i);
  }
  if (prop.type == "float") return PropertyValue::of_float(number ? v.number.as_double() : 0.0);
  if (prop.type == "string") return PropertyValue::of_string(v.kind == K::String ? v.text : std::string());
  if (prop.type == "vector") {
    std::vector<float> out;
    if (v.kind == K::Array) {
      out.reserve(v.items.size());
      for (const JsonValue& e : v.items) {
        out.push_back(e.kind == K::Number ? static_cast<float>(e.number.as_double()) : 0.0f);
      }
    }
    return PropertyValue::of_vector(std::move(out));
  }
  return PropertyValue::null();
}

Result<ImportCounts> import_from_json_file(Engine& db, const std::string& path, ImportSettings settings) {
  ZQ_TRY_ASSIGN(std::string text, platform::read_whole_file(path));
  auto parsed = parse_export_document(text);
  if (!parsed) return fail(DbError::serialization(parsed.error().text()));
  const ImportDocument& doc = *parsed;
  text = std::string();
  const bool skip = settings.skip_existing.value_or(true);
  const uint64_t batch =
      settings.batch_size && *settings.batch_size > 0 ? static_cast<uint64_t>(*settings.batch_size) : kDefaultBatch;

  // The first transaction comes before any name, so a database that cannot take the
  // import gets no names from it either.
  Batches nodes(db, batch);
  ZQ_TRY(nodes.begin());
  ZQ_TRY_ASSIGN(const NameIds keys,
                define_all(doc.prop_keys, [&](const std::string& n) { return db.define_propkey(n); }));
  ZQ_TRY_ASSIGN(const NameIds etypes, define_all(doc.etypes, [&](const std::string& n) { return db.define_etype(n); }));
  ZQ_TRY(define_all(doc.labels, [&](const std::string& n) { return db.define_label(n); }));

  ImportCounts counts;
  std::unordered_map<uint64_t, uint64_t> id_map;
  for (const ImportNode& n : doc.nodes) {
    if (skip && n.key) {
      if (std::optional<uint64_t> found = db.get_node_by_key(*n.key)) {
        id_map[n.id] = *found;
        ++counts.skipped;
        continue;
      }
    }
    ZQ_TRY_ASSIGN(const uint64_t id, db.create_node(n.key ? std::optional<std::string_view>(*n.key) : std::nullopt));
    ZQ_TRY(set_props(n.props, keys,
                     [&](uint32_t key_id, PropertyValue v) { return db.set_node_prop(id, key_id, std::move(v)); }));
    id_map[n.id] = id;
    ++counts.nodes;
    ZQ_TRY(nodes.wrote());
  }
  ZQ_TRY(nodes.finish());

  Batches edges(db, batch);
  ZQ_TRY(edges.begin());
  for (const ImportEdge& e : doc.edges) {
    if (id_map.empty()) break;
    auto src = id_map.find(e.src);
    auto dst = id_map.find(e.dst);
    if (src == id_map.end() || dst == id_map.end()) continue;
    uint32_t etype = e.etype;
    if (e.etype_name) {
      if (auto it = etypes.find(*e.etype_name); it != etypes.end()) etype = it->second;
    }
    const uint64_t s = src->second, d = dst->second;
    ZQ_TRY(db.add_edge(s, etype, d));
    ZQ_TRY(set_props(e.props, keys, [&](uint32_t key_id, PropertyValue v) {
      return db.set_edge_prop(s, etype, d, key_id, std::move(v));
    }));
    ++counts.edges;
    ZQ_TRY(edges.wrote());
  }
  ZQ_TRY(edges.finish());
  return counts;
}

}  // namespace zentoq::backup
