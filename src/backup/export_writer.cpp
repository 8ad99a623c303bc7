/*
 * Renders an ExportedDatabase as JSON text, either one document or one record per line, into a
 * string or a file. The write_ helpers append to a json::Writer and share a `sorted` flag that
 * selects the member order of the JSON-lines form. stream_json produces the whole document in
 * pieces for a sink, which json_text points at a string and write_json at a file; write_jsonl
 * instead writes one jsonl_line after another. Both file forms go through write_export, which
 * buffers the output and leaves placing the file to place_file.
 */
#include "backup/export_writer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "backup/place_file.h"
#include "platform/file.h"
#include "platform/fs_ops.h"
#include "util/json/writer.h"

namespace zentoq::backup {

namespace {

using json::Writer;

// An 8 KiB buffer in front of the file. Dropping it writes out what is left, ignoring
// any error (the file of a failed export is never published).
class BufferedFile {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedFile(platform::File& file) : file_(file) { buf_.reserve(kCapacity); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() { (void)flush(); }

  // Flushing first keeps the bytes in order: with 8000 bytes held, a 300-byte piece would pass
  // 8192, so the 8000 go out and the 300 are kept. A piece of 8192 bytes or more skips the buffer,
  // which is empty by then.
  Status write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kCapacity) ZQ_TRY(flush());
    if (bytes.size() >= kCapacity) return put(bytes);
    buf_.append(bytes);
    return {};
  }
  Status flush() {
    if (buf_.empty()) return {};
    // The buffer is emptied before the write, so when the write fails the destructor finds nothing
    // to write a second time.
    std::string out = std::move(buf_);
    buf_.clear();
    return put(out);
  }

 private:
  Status put(std::string_view bytes) {
    ZQ_TRY(file_.write_at(offset_, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // The offset advances only after a successful write; it starts at 0, so the file is written
    // from its beginning.
    offset_ += bytes.size();
    return {};
  }
  platform::File& file_;
  std::string buf_;
  uint64_t offset_ = 0;
};

// Writes the export through `write` into a new file placed at `path` (place_file.h): an
// old regular file there is replaced (keeping its permission bits) unless a handle holds
// it open for writing; nothing else is written over, and no directory is created. A new
// file gets 0666 before the umask.
Status write_export(const std::string& path, const std::function<Status(BufferedFile&)>& write) {
  ZQ_TRY_ASSIGN(const bool exists, platform::regular_file_exists(path));
  Placement how{.replace_old = exists, .remove_directory = false, .mode = 0666};
  if (exists) {
    ZQ_TRY_ASSIGN(const platform::FileInfo old, platform::file_info(path));
    how.mode = old.mode;
  }
  return place_file(path, how, [&](platform::File& file) -> Status {
    BufferedFile out(file);
    ZQ_TRY(write(out));
    // This last flush must be explicit: the destructor would write the same bytes but swallow an
    // error, and an incomplete file would then be placed as a good one.
    return out.flush();
  });
}

// A failed write while the JSON document is produced is reported as the serializer's
// own failure, carrying the system's text.
DbError as_serialization(const DbError& io) {
  std::string text = io.to_string();
  constexpr std::string_view kPrefix = "IO error: ";
  // Drops the prefix so that the new error does not carry the I/O label inside its own text: "IO
  // error: disk full" becomes "disk full". Text without the prefix is kept whole.
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return DbError::serialization(std::move(text));
}

// Floats that JSON cannot hold (NaN, the infinities) are written as the integer 0.
void write_value(Writer& w, const PropertyValue& v) {
  switch (v.tag()) {
    case PropTag::Null:
      w.null();
      break;
    case PropTag::Bool:
      w.boolean(*v.as_bool());
      break;
    case PropTag::Int:
      w.integer(*v.as_int());
      break;
    case PropTag::Float: {
      const double d = *v.as_float();
      if (std::isfinite(d)) {
        w.number(d);
      } else {
        // Only the value changes: write_prop still gives the type as "float", so a NaN is stored
        // as a float property of 0.
        w.integer(int64_t{0});
      }
      break;
    }
    case PropTag::String:
      w.string(*v.as_string());
      break;
    case PropTag::Vector:
      w.begin_array();
      for (float f : *v.as_vector()) {
        if (std::isfinite(f)) {
          // Widening a float to double is exact, so the element reaches the writer unchanged.
          w.number(static_cast<double>(f));
        } else {
          w.integer(int64_t{0});
        }
      }
      w.end_array();
      break;
  }
}

const char* type_name(PropTag t) {
  // Indexed by the tag's numeric value, so the table must follow the order of PropTag, and a new
  // tag needs a name here or the lookup runs past the end.
  static constexpr const char* kNames[] = {"null", "bool", "int", "float", "string", "vector"};
  return kNames[static_cast<size_t>(t)];
}

// "type" and "value" are already in byte order, so both forms share this layout and no `sorted`
// flag is needed.
void write_prop(Writer& w, const PropertyValue& v) {
  w.begin_object();
  w.name("type");
  w.string(type_name(v.tag()));
  w.name("value");
  write_value(w, v);
  w.end_object();
}

// `sorted`: members in byte order of their names (the JSON-lines form).
void write_props(Writer& w, const NamedValues& props, bool sorted) {
  w.begin_object();
  if (sorted) {
    // Sorts pointers, which spares copying values that may be long strings or vectors; `props` is
    // not modified while they are in use.
    std::vector<const std::pair<std::string, PropertyValue>*> order;
    order.reserve(props.size());
    for (const auto& p : props) order.push_back(&p);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* p : order) {
      w.name(p->first);
      write_prop(w, p->second);
    }
  } else {
    for (const auto& [name, value] : props) {
      w.name(name);
      write_prop(w, value);
    }
  }
  w.end_object();
}

void write_optional(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_id_names(Writer& w, const IdNames& names, bool sorted) {
  w.begin_object();
  if (sorted) {
    // Ids are ordered as text here, not as numbers: 2 and 10 come out as "10", "2". The other
    // branch keeps the order of the list.
    std::vector<std::pair<std::string, const std::string*>> order;
    order.reserve(names.size());
    for (const auto& [id, name] : names) order.emplace_back(fmt::format("{}", id), &name);
    std::sort(order.begin(), order.end());
    for (const auto& [id, name] : order) {
      w.name(id);
      w.string(*name);
    }
  } else {
    for (const auto& [id, name] : names) {
      w.name(fmt::format("{}", id));
      w.string(name);
    }
  }
  w.end_object();
}

// The three name maps: labels, etypes, prop_keys in the document; sorted by member
// name (etypes, labels, prop_keys) in the JSON-lines form.
void write_schema(Writer& w, const ExportedSchema& schema, bool sorted) {
  const std::pair<const char*, const IdNames*> document[] = {
      {"labels", &schema.labels}, {"etypes", &schema.etypes}, {"prop_keys", &schema.prop_keys}};
  const std::pair<const char*, const IdNames*> by_name[] = {
      {"etypes", &schema.etypes}, {"labels", &schema.labels}, {"prop_keys", &schema.prop_keys}};
  w.begin_object();
  // Both arrays have the same type and length, so the conditional yields an array the loop can
  // walk. An entry added to only one of them would not compile.
  for (const auto& [name, names] : sorted ? by_name : document) {
    w.name(name);
    write_id_names(w, *names, sorted);
  }
  w.end_object();
}

// id, key, props is byte order already, so `sorted` matters only for the properties inside.
void write_node(Writer& w, const ExportedNode& n, bool sorted) {
  w.begin_object();
  w.name("id");
  w.integer(n.id);
  w.name("key");
  write_optional(w, n.key);
  w.name("props");
  write_props(w, n.props, sorted);
  w.end_object();
}

void write_edge_members(Writer& w, const ExportedEdge& e, bool sorted) {
  w.begin_object();
  // Byte order puts "etype" before "etype_name", as a prefix sorts first. A member added to an
  // edge has to be written in both branches, at its sorted place in this one.
  if (sorted) {
    w.name("dst");
    w.integer(e.dst);
    w.name("etype");
    w.integer(uint64_t{e.etype});
    w.name("etype_name");
    write_optional(w, e.etype_name);
    w.name("props");
    write_props(w, e.props, true);
    w.name("src");
    w.integer(e.src);
  } else {
    w.name("src");
    w.integer(e.src);
    w.name("dst");
    w.integer(e.dst);
    w.name("etype");
    w.integer(uint64_t{e.etype});
    w.name("etype_name");
    write_optional(w, e.etype_name);
    w.name("props");
    write_props(w, e.props, false);
  }
  w.end_object();
}

// Streams the document through `sink(text)` whenever the text reaches the buffer size.
template <typename Sink>
Status stream_json(const ExportedDatabase& doc, bool pretty, Sink&& sink) {
  std::string text;
  Writer w(text, pretty ? Writer::Layout::Pretty : Writer::Layout::Compact);
  auto spill = [&]() -> Status {
    // Checked after each whole node or edge, so the text can grow past the limit by one item, and
    // the schema is held complete until the first check. A spilled piece is at least the size of
    // the file buffer, so BufferedFile writes it straight through.
    if (text.size() < BufferedFile::kCapacity) return {};
    ZQ_TRY(sink(text));
    text.clear();
    return {};
  };
  w.begin_object();
  w.name("version");
  w.integer(uint64_t{doc.version});
  w.name("exported_at");
  w.string(doc.exported_at);
  w.name("schema");
  write_schema(w, doc.schema, false);
  w.name("nodes");
  w.begin_array();
  for (const ExportedNode& n : doc.nodes) {
    write_node(w, n, false);
    ZQ_TRY(spill());
  }
  w.end_array();
  w.name("edges");
  w.begin_array();
  for (const ExportedEdge& e : doc.edges) {
    write_edge_members(w, e, false);
    ZQ_TRY(spill());
  }
  w.end_array();
  w.name("stats");
  w.begin_object();
  w.name("node_count");
  // The counts come from the vectors, so a part left out of the export is counted as 0.
  w.integer(uint64_t{doc.nodes.size()});
  w.name("edge_count");
  w.integer(uint64_t{doc.edges.size()});
  w.end_object();
  w.end_object();
  // Hands over what remains below the limit, at least the stats and closing brackets; without it
  // the document would be cut off.
  return sink(text);
}

ExportCounts counts_of(const ExportedDatabase& doc) { return {doc.nodes.size(), doc.edges.size()}; }

}  // namespace

std::string json_text(const ExportedDatabase& doc, bool pretty) {
  std::string all;
  (void)stream_json(doc, pretty, [&](std::string_view t) -> Status {
    all.append(t);
    return {};
  });
  return all;
}

// `index` is used only for a node or an edge and must be within its vector. A type other than
// "header", "schema" or "node" is written as an edge. Members inside "data" are sorted, but "type"
// stays ahead of "data".
std::string jsonl_line(std::string_view type, const ExportedDatabase& doc, size_t index) {
  std::string text;
  text.reserve(128);
  Writer w(text);
  w.begin_object();
  w.name("type");
  w.string(type);
  w.name("data");
  if (type == "header") {
    w.begin_object();
    w.name("exportedAt");
    w.string(doc.exported_at);
    w.name("version");
    w.integer(uint64_t{doc.version});
    w.end_object();
  } else if (type == "schema") {
    write_schema(w, doc.schema, true);
  } else if (type == "node") {
    write_node(w, doc.nodes[index], true);
  } else {
    write_edge_members(w, doc.edges[index], true);
  }
  w.end_object();
  text.push_back('\n');
  return text;
}

Result<ExportCounts> write_json(const ExportedDatabase& doc, const std::string& path, bool pretty) {
  ZQ_TRY(write_export(path, [&](BufferedFile& out) -> Status {
    Status written = stream_json(doc, pretty, [&](std::string_view t) { return out.write(t); });
    // Only errors met while streaming are converted; those of write_export's final flush and of
    // placing the file pass through as they are.
    if (!written) return fail(as_serialization(written.error()));
    return {};
  }));
  return counts_of(doc);
}

Result<ExportCounts> write_jsonl(const ExportedDatabase& doc, const std::string& path) {
  ZQ_TRY(write_export(path, [&](BufferedFile& out) -> Status {
    // Header and schema come first, then nodes before edges. Both leading lines are written even
    // when those parts are empty, and they are not counted: 3 nodes and 2 edges make 7 lines and
    // counts of 3 and 2.
    ZQ_TRY(out.write(jsonl_line("header", doc, 0)));
    ZQ_TRY(out.write(jsonl_line("schema", doc, 0)));
    for (size_t i = 0; i < doc.nodes.size(); ++i) ZQ_TRY(out.write(jsonl_line("node", doc, i)));
    for (size_t i = 0; i < doc.edges.size(); ++i) ZQ_TRY(out.write(jsonl_line("edge", doc, i)));
    return {};
  }));
  return counts_of(doc);
}

}  // namespace zentoq::backup
