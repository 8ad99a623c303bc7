#include "backup/import.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/delta/flat_containers.h"
#include "core/single_file/engine.h"
#include "platform/paths.h"
#include "util/parallel.h"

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

struct Names {
  NameIds keys;
  NameIds etypes;
};

// Every name of the document's schema, defined where the target lacks it. Needs the
// import's first transaction open (see Batches::begin).
Result<Names> define_names(Engine& db, const ImportDocument& doc) {
  Names names;
  ZQ_TRY_ASSIGN(names.keys, define_all(doc.prop_keys, [&](const std::string& n) { return db.define_propkey(n); }));
  ZQ_TRY_ASSIGN(names.etypes, define_all(doc.etypes, [&](const std::string& n) { return db.define_etype(n); }));
  ZQ_TRY(define_all(doc.labels, [&](const std::string& n) { return db.define_label(n); }));
  return names;
}

// Document node id -> the target's node id.
class IdMap {
 public:
  // Documents made by an export number their nodes densely. When the ids span at most
  // twice their count, an array indexed by id serves: an edge's two lookups then read an
  // entry of an array each, where a hash map's read a slot and then an entry, two cache
  // misses apiece once the map outgrows the cache.
  explicit IdMap(const std::vector<ImportNode>& nodes) {
    if (nodes.empty()) return;
    const auto [lo, hi] = std::ranges::minmax(nodes, {}, &ImportNode::id);
    if (hi.id - lo.id < kDenseSpan * nodes.size()) {
      base_ = lo.id;
      dense_.resize(hi.id - lo.id + 1);
      present_.resize(dense_.size());
    } else {
      map_.reserve(nodes.size());
    }
  }
  void set(uint64_t doc_id, uint64_t id) {
    any_ = true;
    if (dense_.empty()) {
      map_[doc_id] = id;
      return;
    }
    // Every document id lies in the array: it was sized from them.
    dense_[doc_id - base_] = id;
    present_[doc_id - base_] = true;
  }
  bool empty() const { return !any_; }
  std::optional<uint64_t> find(uint64_t doc_id) const {
    if (dense_.empty()) {
      auto it = map_.find(doc_id);
      return it == map_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }
    if (doc_id < base_ || doc_id - base_ >= dense_.size() || !present_[doc_id - base_]) return std::nullopt;
    return dense_[doc_id - base_];
  }

 private:
  static constexpr uint64_t kDenseSpan = 2;  // the array then takes no more than the map would
  bool any_ = false;
  uint64_t base_ = 0;
  std::vector<uint64_t> dense_;  // by document id - base_, where present_
  std::vector<bool> present_;
  FlatHashMap<uint64_t, uint64_t, IdHash> map_;
};

// The edge type each of the document's edge type names stands for in the target: the
// schema's type of that name, where it has one.
std::vector<std::optional<uint32_t>> name_etypes(const ImportDocument& doc, const NameIds& etypes) {
  std::vector<std::optional<uint32_t>> out;
  out.reserve(doc.etype_names.size());
  for (const std::string& name : doc.etype_names) {
    auto it = etypes.find(name);
    out.push_back(it == etypes.end() ? std::nullopt : std::optional<uint32_t>(it->second));
  }
  return out;
}

// The edge as the target holds it: both ends through the id map (none when either is
// not among the document's nodes), the edge type by its name when the schema has it,
// else its number. `by_name` from name_etypes.
std::optional<record::EdgeTriple> target_edge(const ImportEdge& e, const IdMap& id_map,
                                              std::span<const std::optional<uint32_t>> by_name) {
  const std::optional<uint64_t> src = id_map.find(e.src);
  const std::optional<uint64_t> dst = id_map.find(e.dst);
  if (!src || !dst) return std::nullopt;
  uint32_t etype = e.etype;
  if (e.etype_name != 0 && by_name[e.etype_name - 1]) etype = *by_name[e.etype_name - 1];
  return record::EdgeTriple{*src, etype, *dst};
}

// One phase's transactions: a batch is committed when it reaches the batch size, the
// last one committed when it holds a write and rolled back when it is empty. A batch left
// open by a failure is rolled back when the phase ends. The import begins every
// transaction the thread holds meanwhile (a first begin() fails on a thread that holds
// one), so an open batch is the thread's transaction.
// With `into_image` the transaction is a bulk one, never committed on the way (its
// size is unbounded), and its commit folds it into the image.
class Batches {
 public:
  Batches(Engine& db, uint64_t size, bool into_image = false) : db_(db), size_(size), into_image_(into_image) {}
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  ~Batches() { roll_back(); }

  Status begin() {
    ZQ_TRY(db_.begin(false, into_image_));
    open_ = true;
    count_ = 0;
    return {};
  }
  // After each created node or added edge.
  Status wrote(uint64_t writes = 1) {
    count_ += writes;
    if (into_image_ || count_ < size_) return {};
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
    if (into_image_) return db_.commit_into_image();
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
  const bool into_image_;
  uint64_t count_ = 0;
  bool open_ = false;
};

// Set in ascending order of the target's key ids: an item keeps its properties in a map
// sorted by key id, so that properties set from the highest id down (an export lists a
// node's that way) would each move every entry before them. Equal key ids keep the
// document's order (the entry's position breaks the tie): of a name repeated, the later
// entry is still the one that stays.
template <typename Set>
Status set_props(const ImportProps& props, const NameIds& keys, Set&& set) {
  std::vector<std::pair<uint32_t, size_t>> order;
  order.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    auto it = keys.find(props[i].first);
    if (it != keys.end()) order.emplace_back(it->second, i);
  }
  std::ranges::sort(order);
  for (const auto& [key_id, i] : order) ZQ_TRY(set(key_id, import_value(props[i].second)));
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
    return PropertyValue::of_vector(v.kind == K::Array ? v.items : std::vector<float>());
  }
  return PropertyValue::null();
}

namespace {

// Records per batch call of a folded import: bounds the arrays built for one call.
constexpr size_t kBulkChunk = 64 * 1024;

// About the bytes of WAL records the import would log through the WAL (frames of 24
// bytes plus the payload, at multiples of 8): what decides whether it goes through it.
uint64_t record_bytes(const ImportDocument& doc) {
  constexpr uint64_t kFrame = 32;
  uint64_t n = 0;
  auto props = [&](const ImportProps& ps) {
    for (const auto& [name, p] : ps) {
      const JsonValue& v = p.value;
      n += kFrame + 24 + (v.kind == JsonValue::Kind::String ? v.text.size() : 4 * v.items.size());
    }
  };
  for (const ImportNode& node : doc.nodes) {
    n += kFrame + 12 + (node.key ? node.key->size() : 0);
    props(node.props);
  }
  n += doc.edges.size() * (kFrame + record::kEdgeTripleSize);
  for (const ImportProps& ps : doc.edge_props) props(ps);
  return n;
}

// Through the WAL as the caller's options say: a transaction of at most `batch` created
// nodes (added edges) at a time.
Result<ImportCounts> import_in_batches(Engine& db, const ImportDocument& doc, bool skip, uint64_t batch) {
  // The first transaction comes before any name, so a database that cannot take the
  // import gets no names from it either.
  Batches nodes(db, batch);
  ZQ_TRY(nodes.begin());
  ZQ_TRY_ASSIGN(const Names names, define_names(db, doc));
  const NameIds& keys = names.keys;
  const NameIds& etypes = names.etypes;

  ImportCounts counts;
  IdMap id_map(doc.nodes);
  for (const ImportNode& n : doc.nodes) {
    if (skip && n.key) {
      if (std::optional<uint64_t> found = db.get_node_by_key(*n.key)) {
        id_map.set(n.id, *found);
        ++counts.skipped;
        continue;
      }
    }
    ZQ_TRY_ASSIGN(const uint64_t id, db.create_node(n.key ? std::optional<std::string_view>(*n.key) : std::nullopt));
    ZQ_TRY(set_props(n.props, keys,
                     [&](uint32_t key_id, PropertyValue v) { return db.set_node_prop(id, key_id, std::move(v)); }));
    id_map.set(n.id, id);
    ++counts.nodes;
    ZQ_TRY(nodes.wrote());
  }
  ZQ_TRY(nodes.finish());

  Batches edges(db, batch);
  ZQ_TRY(edges.begin());
  const std::vector<std::optional<uint32_t>> by_name = name_etypes(doc, etypes);
  for (const ImportEdge& e : doc.edges) {
    if (id_map.empty()) break;
    const std::optional<record::EdgeTriple> t = target_edge(e, id_map, by_name);
    if (!t) continue;
    ZQ_TRY(db.add_edge(t->src, t->etype, t->dst));
    ZQ_TRY(set_props(doc.props_of(e), keys, [&](uint32_t key_id, PropertyValue v) {
      return db.set_edge_prop(t->src, t->etype, t->dst, key_id, std::move(v));
    }));
    ++counts.edges;
    ZQ_TRY(edges.wrote());
  }
  ZQ_TRY(edges.finish());
  return counts;
}

// The properties of `props` the schema names, as the target's entries in document order.
void append_props(const ImportProps& props, const NameIds& keys, std::vector<record::PropEntry>& out) {
  for (const auto& [name, prop] : props) {
    auto it = keys.find(name);
    if (it != keys.end()) out.emplace_back(it->second, import_value(prop));
  }
}

// The nodes of a folded import, a chunk at a time: what the batches' per-node steps
// create, skip and map, in the same order, with one batch call per chunk. A key made
// earlier in the same chunk is not yet in the transaction, so the chunk remembers its
// own keys; every other key is looked up in the target as the batches look it up.
Status create_nodes(Engine& db, const std::vector<ImportNode>& nodes, const NameIds& keys, bool skip, Batches& load,
                    ImportCounts& counts, IdMap& id_map) {
  // A document node in order: mapped to the chunk's created node `at`, or (not created)
  // to the target's node `at`.
  struct Mapped {
    uint64_t doc_id;
    bool created;
    uint64_t at;
  };
  std::vector<Mapped> mapped;
  std::vector<std::optional<std::string>> new_keys;
  std::vector<record::PropEntry> props;
  std::vector<size_t> ends;
  std::unordered_map<std::string_view, uint64_t> chunk_keys;
  for (size_t from = 0; from < nodes.size(); from += kBulkChunk) {
    mapped.clear();
    new_keys.clear();
    props.clear();
    ends.clear();
    chunk_keys.clear();
    for (size_t i = from; i < std::min(nodes.size(), from + kBulkChunk); ++i) {
      const ImportNode& n = nodes[i];
      // An empty key is no key (create_node drops it); it is looked up all the same.
      const bool keyed = n.key && !n.key->empty();
      if (skip && n.key) {
        std::optional<Mapped> seen;
        if (auto it = keyed ? chunk_keys.find(*n.key) : chunk_keys.end(); it != chunk_keys.end()) {
          seen = Mapped{n.id, true, it->second};
        } else if (std::optional<uint64_t> found = db.get_node_by_key(*n.key)) {
          seen = Mapped{n.id, false, *found};
        }
        if (seen) {
          mapped.push_back(*seen);
          ++counts.skipped;
          continue;
        }
        if (keyed) chunk_keys.emplace(*n.key, new_keys.size());
      }
      mapped.push_back(Mapped{n.id, true, new_keys.size()});
      new_keys.push_back(keyed ? n.key : std::nullopt);
      append_props(n.props, keys, props);
      ends.push_back(props.size());
    }
    ZQ_TRY_ASSIGN(const std::vector<uint64_t> ids, db.create_nodes_batch(std::span(new_keys)));
    ZQ_TRY(db.set_node_props_batch(ids, ends, props));
    for (const Mapped& m : mapped) id_map.set(m.doc_id, m.created ? ids[m.at] : m.at);
    counts.nodes += ids.size();
    ZQ_TRY(load.wrote(ids.size()));
  }
  return {};
}

// The edges of a folded import, in document order: runs of edges without properties in
// one batch call, runs of edges with properties in another, so that each edge is added
// (and its properties set) in the order the batches would.
Status add_edges(Engine& db, const ImportDocument& doc, const Names& names, const IdMap& id_map, Batches& load,
                 ImportCounts& counts) {
  std::vector<record::EdgeTriple> plain;
  std::vector<record::EdgeProps> with_props;
  auto flush = [&]() -> Status {
    const uint64_t count = plain.size() + with_props.size();
    if (!plain.empty()) ZQ_TRY(db.add_edges_batch(plain));
    if (!with_props.empty()) ZQ_TRY(db.add_edges_with_props_batch(std::move(with_props)));
    plain.clear();
    with_props.clear();
    return load.wrote(count);
  };
  record::PropList props;
  const std::vector<std::optional<uint32_t>> by_name = name_etypes(doc, names.etypes);
  for (const ImportEdge& e : doc.edges) {
    if (id_map.empty()) break;
    const std::optional<record::EdgeTriple> t = target_edge(e, id_map, by_name);
    if (!t) continue;
    append_props(doc.props_of(e), names.keys, props);
    if (props.empty() ? !with_props.empty() : !plain.empty()) ZQ_TRY(flush());
    if (props.empty()) {
      plain.push_back(*t);
    } else {
      with_props.push_back(record::EdgeProps{*t, std::move(props)});
      props = record::PropList();
    }
    ++counts.edges;
    if (plain.size() + with_props.size() == kBulkChunk) ZQ_TRY(flush());
  }
  return flush();
}

// The whole document in one bulk transaction that goes into the image at its end
// (Engine::commit_into_image) instead of through the WAL: the same graph and figures as
// the batches give, all of it or (after a failure or a crash) none of it.
Result<ImportCounts> import_folded(Engine& db, const ImportDocument& doc, bool skip) {
  Batches load(db, 0, true);
  ZQ_TRY(load.begin());
  ZQ_TRY_ASSIGN(const Names names, define_names(db, doc));
  ImportCounts counts;
  IdMap id_map(doc.nodes);
  ZQ_TRY(create_nodes(db, doc.nodes, names.keys, skip, load, counts, id_map));
  ZQ_TRY(add_edges(db, doc, names, id_map, load, counts));
  ZQ_TRY(load.finish());
  return counts;
}

}  // namespace

Result<ImportCounts> import_from_json_file(Engine& db, const std::string& path, ImportSettings settings) {
  // A document of hundreds of megabytes: its fresh pages are faulted in on a few threads.
  ZQ_TRY_ASSIGN(platform::PageBytes text, platform::read_whole_file(path, &populate_in_parts));
  auto parsed = parse_export_document(text.text());
  if (!parsed) return fail(DbError::serialization(parsed.error().text()));
  const ImportDocument& doc = *parsed;
  text = platform::PageBytes();
  const bool skip = settings.skip_existing.value_or(true);
  const uint64_t batch =
      settings.batch_size && *settings.batch_size > 0 ? static_cast<uint64_t>(*settings.batch_size) : kDefaultBatch;
  // A document that would take the WAL to its checkpoint threshold goes into the image
  // at once: through the WAL it would cost an image rewrite per threshold's worth.
  if (db.load_skips_wal(record_bytes(doc))) return import_folded(db, doc, skip);
  return import_in_batches(db, doc, skip, batch);
}

}  // namespace zentoq::backup
