// Opens the input as a whole database file: header page, WAL area and image together,
// so that the checks between them (positions, regions, the image's place) meet damage
// they were not written against. The page size and the WAL size come from the input's
// own header, so that most inputs get past the size checks. Unless the input's last
// byte is a multiple of 4, the header's CRC is made right for the bytes it covers, as a
// foreign writer would: the positions it holds then reach the checks behind the CRC.
//
// Each input is opened read-only (strict), then writable (salvage), with MVCC when the
// input says so. An open may fail, but with an error, and whatever it opened must read
// without fault. A writable open that succeeds then commits a node with a key the file
// does not hold and checkpoints (which may fail, with an error); after a close, the
// file must open again (salvage) and hold that node: nothing acknowledged is lost over
// damage that an open accepted.
//
// An input whose first byte is 0 or 1 is instead a list of operations, written as WAL
// frames with correct CRCs behind a file the engine made (1: one holding an image): the
// records a foreign writer could log, well-formed or not, in transactions that commit,
// roll back or never end, reach the replay.
//
// On its first run over an empty corpus folder it seeds it with small files the engine
// writes (commits in the WAL only, and an image with later commits beside it) and with a
// few operation lists.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/header/header.h"
#include "core/single_file/graph_pages.h"
#include "core/single_file/single_file_db.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"
#include "corpus_seed.h"
#include "platform/file.h"
#include "util/binary.h"
#include "util/checksum.h"

using namespace zentoq;

namespace {

constexpr uint64_t kSeedWalBytes = 4 * 4096;
constexpr size_t kMaxWalk = 256;
constexpr char kNewKey[] = "fuzz-open-new-node";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string scratch_path() {
  static const std::string path = "/tmp/zq_fuzz_open_" + std::to_string(::getpid()) + ".zentoq";
  return path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(out.good());
}

SingleFileOpenOptions options(uint64_t page_size, bool read_only, SnapshotParseMode parse, bool mvcc) {
  SingleFileOpenOptions o;
  o.mvcc = mvcc;
  o.page_size = page_size;
  o.wal_size_from_file = true;
  o.read_only = read_only;
  o.create_if_missing = false;
  o.snapshot_parse_mode = parse;
  o.auto_checkpoint = false;
  o.sync_mode = SyncMode::Off;
  return o;
}

// Every read a caller can make of what the open found, over a bounded number of nodes.
void walk(const SingleFileDb& db) {
  std::vector<uint64_t> ids = db.node_ids();
  ids.resize(std::min(ids.size(), kMaxWalk));
  for (uint64_t id : ids) {
    (void)db.node_exists(id);
    if (auto key = db.get_node_key(id)) (void)db.get_node_by_key(*key);
    (void)db.get_node_props(id);
    (void)db.get_node_labels(id);
    size_t n = 0;
    for (const EdgeEnd& e : db.get_out_edges(id)) {
      if (++n > kMaxWalk) break;
      (void)db.edge_exists(id, e.etype, e.node);
      (void)db.get_edge_props(id, e.etype, e.node);
    }
    (void)db.get_in_edges(id);
  }
  (void)db.label_entries();
  (void)db.etype_entries();
  (void)db.propkey_entries();
  (void)db.nodes_with_key_prefix("k");
  (void)db.node_page(16, std::nullopt);
  (void)db.edge_page(16, std::nullopt);
  (void)db.check_consistency();
  (void)db.stats();
}

void close(std::unique_ptr<SingleFileDb> db) { (void)SingleFileDb::close_file(std::move(db), std::nullopt); }

// A few nodes with keys, labels, properties of several types and edges, committed one
// transaction per node.
void commit_graph(SingleFileDb& db, int first, int count) {
  auto label = db.get_or_create_label("L");
  auto etype = db.get_or_create_etype("E");
  auto key = db.get_or_create_propkey("p");
  check(label && etype && key);
  for (int i = first; i < first + count; ++i) {
    check(db.begin().has_value());
    auto id = db.create_node("k" + std::to_string(i));
    check(id.has_value());
    check(db.set_node_prop(*id, *key, i % 2 ? PropertyValue::of_int(i) : PropertyValue::of_string("v")).has_value());
    check(db.add_node_label(*id, *label).has_value());
    if (*id > 1) check(db.add_edge(*id, *etype, *id - 1).has_value());
    check(db.commit().has_value());
  }
}

// The bytes of a file the engine wrote: 6 nodes committed, then (checkpointed) folded
// into an image and `later` more committed beside it.
std::vector<uint8_t> engine_file(bool checkpointed, int later) {
  const std::string path = scratch_path() + ".made";
  std::filesystem::remove(path);
  SingleFileOpenOptions o;
  o.wal_size = kSeedWalBytes;
  o.auto_checkpoint = false;
  o.sync_mode = SyncMode::Off;
  auto db = SingleFileDb::open(path, o);
  check(db.has_value());
  commit_graph(**db, 0, 6);
  if (checkpointed) check((*db)->checkpoint().has_value());
  commit_graph(**db, 6, later);
  close(std::move(*db));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

void write_seed(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void seed_corpus(const std::string& dir) {
  write_seed(dir + "/seed-0", engine_file(false, 0));
  write_seed(dir + "/seed-1", engine_file(true, 3));
  // Operation lists: a committed transaction that makes nodes, edges, names, labels,
  // properties and vectors; one that rolls back; one left open; and one whose later
  // records sit in the secondary region.
  const std::vector<std::vector<uint8_t>> lists = {
      {0, 0, 0, 3, 30, 1, 3, 31, 2, 6, 30, 1, 31, 11, 1, 1, 12, 30, 1, 16, 31, 1, 1, 21, 30, 1, 2, 5, 6, 1},
      {1, 0, 64, 67, 40, 1, 70, 1, 2, 3, 82, 3, 7, 66},
      {1, 0, 0, 3, 50, 2, 1, 128, 131, 51, 2, 134, 40, 2, 41},
      {1, 1, 0, 3, 40, 1, 25, 6, 40, 1, 41, 1, 4, 1},
  };
  for (size_t i = 0; i < lists.size(); ++i) write_seed(dir + "/ops-" + std::to_string(i), lists[i]);
}

// ---- operation lists --------------------------------------------------------------

// The file operation lists are written behind: 6 nodes committed, then (with_image)
// folded into an image, WAL empty.
const std::vector<uint8_t>& base_file(bool with_image) {
  static const std::vector<uint8_t> plain = engine_file(false, 0);
  static const std::vector<uint8_t> imaged = engine_file(true, 0);
  return with_image ? imaged : plain;
}

// Reads operands off the input; past its end every operand is 0.
class Operands {
 public:
  explicit Operands(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  uint64_t node() { return 1 + byte() % 24; }
  uint32_t small_id() { return 1 + byte() % 4; }
  record::EdgeTriple edge() { return {node(), small_id(), node()}; }
  std::string text() {
    const uint8_t b = byte();
    return b % 5 == 0 ? std::string() : "k" + std::to_string(b % 7);
  }
  PropertyValue value() {
    const uint8_t b = byte();
    switch (b % 6) {
      case 0:
        return PropertyValue::of_bool(b & 8);
      case 1:
        return PropertyValue::of_int(static_cast<int64_t>(b) - 128);
      case 2:
        return PropertyValue::of_float(b & 8 ? std::nan("") : b / 3.0);
      case 3:
        return PropertyValue::of_string(text());
      case 4:
        return PropertyValue::of_vector(floats());
      default:
        return PropertyValue{};
    }
  }
  std::vector<float> floats() {
    std::vector<float> v(byte() % 5);
    for (float& f : v) {
      const uint8_t b = byte();
      f = b == 0xFF ? std::nanf("") : static_cast<float>(b) - 100.0f;
    }
    return v;
  }
  std::span<const uint8_t> raw() {
    // The length byte is taken before the room is measured: as two arguments of one call
    // their order is unspecified, and g++ measured first, one byte too many.
    const size_t want = byte();
    const size_t n = std::min<size_t>(want, in_.size() - std::min(pos_, in_.size()));
    auto out = in_.subspan(std::min(pos_, in_.size()), n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

using T = WalRecordType;

// One operation's frame, appended to `out`; false for the switch to the secondary region.
bool encode_operation(Operands& in, std::vector<uint8_t>& out) {
  const uint8_t op = in.byte();
  const uint64_t tx = 1 + (op >> 6);
  const uint8_t kind = op % 26;
  std::vector<uint8_t> p;
  T type = T::Begin;
  // Operands are read into locals first: the order of a call's arguments is not fixed.
  switch (kind) {
    case 0:
    case 1:
    case 2:
      type = kind == 0 ? T::Begin : kind == 1 ? T::Commit : T::Rollback;
      break;
    case 3: {
      const uint64_t n = in.node();
      type = T::CreateNode, record::encode_create_node(p, n, in.text());
      break;
    }
    case 4:
      type = T::DeleteNode, record::encode_delete_node(p, in.node());
      break;
    case 5: {
      std::vector<record::NodeEntry> nodes(1 + in.byte() % 3);
      for (auto& n : nodes) {
        n.node_id = in.node();
        if (std::string k = in.text(); !k.empty()) n.key = k;
      }
      type = T::CreateNodesBatch, record::encode_create_nodes_batch(p, nodes);
      break;
    }
    case 6:
    case 7:
      type = kind == 6 ? T::AddEdge : T::DeleteEdge, record::encode_edge(p, in.edge());
      break;
    case 8:
    case 20: {
      const auto e = in.edge();
      const uint32_t k = in.small_id();
      const std::pair<uint32_t, PropertyValue> props[] = {{k, in.value()}};
      type = kind == 8 ? T::AddEdgeProps : T::SetEdgeProps, record::encode_edge_props(p, e, props);
      break;
    }
    case 9: {
      std::vector<record::EdgeTriple> edges(1 + in.byte() % 3);
      for (auto& e : edges) e = in.edge();
      type = T::AddEdgesBatch, record::encode_add_edges_batch(p, edges);
      break;
    }
    case 10: {
      std::vector<record::EdgeProps> edges(1 + in.byte() % 2);
      for (auto& e : edges) {
        e.edge = in.edge();
        const uint32_t k = in.small_id();
        e.props = {{k, in.value()}};
      }
      type = T::AddEdgesPropsBatch, record::encode_add_edges_props_batch(p, edges);
      break;
    }
    case 11:
    case 14:
    case 15: {
      const uint32_t id = in.small_id();
      type = kind == 11 ? T::DefineLabel : kind == 14 ? T::DefineEtype : T::DefinePropkey;
      record::encode_definition(p, id, in.text());
      break;
    }
    case 12:
    case 13: {
      const uint64_t n = in.node();
      type = kind == 12 ? T::AddNodeLabel : T::RemoveNodeLabel, record::encode_node_label(p, n, in.small_id());
      break;
    }
    case 16:
    case 17:
    case 21:
    case 22: {
      const uint64_t n = in.node();
      const uint32_t k = in.small_id();
      if (kind == 16) type = T::SetNodeProp, record::encode_set_node_prop(p, n, k, in.value());
      if (kind == 17) type = T::DelNodeProp, record::encode_node_key(p, n, k);
      if (kind == 21) type = T::SetNodeVector, record::encode_set_node_vector(p, n, k, in.floats());
      if (kind == 22) type = T::DelNodeVector, record::encode_node_key(p, n, k);
      break;
    }
    case 18:
    case 19: {
      const auto e = in.edge();
      const uint32_t k = in.small_id();
      if (kind == 18) type = T::SetEdgeProp, record::encode_set_edge_prop(p, e, k, in.value());
      if (kind == 19) type = T::DelEdgeProp, record::encode_del_edge_prop(p, e, k);
      break;
    }
    case 23: {
      const uint64_t epoch = in.byte();
      const uint64_t index = in.byte();
      type = T::ReplicaPosition, record::encode_replica_position(p, {epoch, index, in.text()});
      break;
    }
    case 24: {
      const uint8_t code = in.byte() % 65;
      if (!is_valid_wal_record_type(code)) return true;
      type = static_cast<T>(code);
      auto raw = in.raw();
      p.assign(raw.begin(), raw.end());
      // A name's id sizes the image's dense name table: a definition under an id near
      // 2^32 makes the next checkpoint (the open's fold included) ask for gigabytes,
      // which is what that format costs, not a fault this target looks for.
      const bool definition = type == T::DefineLabel || type == T::DefineEtype || type == T::DefinePropkey;
      if (definition && p.size() >= 4) p[2] = p[3] = 0;
      break;
    }
    default:
      return false;
  }
  WalRecord::encode_frame_into(type, tx, p, out);
  return true;
}

// The base file with the operations' frames in its WAL and page 0 naming them.
std::vector<uint8_t> file_of_operations(std::span<const uint8_t> in) {
  std::vector<uint8_t> file = base_file(in[0] == 1);
  auto h = header::parse_header(std::span<const uint8_t>(file).first(4096));
  check(h.has_value());
  const uint64_t area = uint64_t{h->page_size} * h->wal_page_count;
  const uint64_t area_offset = uint64_t{h->page_size} * h->wal_start_page;
  const uint64_t secondary_start = WalBuffer::primary_size_of(area);
  Operands ops(in.subspan(2));
  std::vector<uint8_t> frames;
  uint64_t at = 0, primary_end = 0, limit = secondary_start;
  bool secondary = false;
  while (!ops.done()) {
    frames.clear();
    if (!encode_operation(ops, frames)) {
      if (secondary) continue;
      primary_end = at, at = secondary_start, limit = area, secondary = true;
      continue;
    }
    if (at + frames.size() > limit) break;
    std::copy(frames.begin(), frames.end(), file.begin() + static_cast<ptrdiff_t>(area_offset + at));
    at += frames.size();
  }
  if (!secondary) primary_end = at;
  h->wal_tail = 0;
  h->wal_primary_head = primary_end;
  h->wal_secondary_head = secondary ? at : 0;
  h->wal_head = secondary ? at : primary_end;
  h->active_wal_region = secondary ? 1 : 0;
  h->checkpoint_in_progress = secondary && (in[1] & 1) ? 1 : 0;
  const auto page = header::serialize_header(*h);
  std::copy(page.begin(), page.end(), file.begin());
  return file;
}

uint64_t page_size_of(const uint8_t* data, size_t size) {
  if (size < 4096) return 4096;
  const uint32_t p = binary::read_u32_at(binary::Bytes(data, size), 16);  // the header's page_size
  return p >= 4096 && p <= 65536 && (p & (p - 1)) == 0 ? p : 4096;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return zentoq::fuzz::seed_empty_corpora(*argc, *argv, seed_corpus);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_path();
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if (data[0] <= 1) {
    if (size < 2) return 0;
    file = file_of_operations({data, size});
  } else {
    file.assign(data, data + size);
  }
  if (data[0] > 1 && size >= header::kHeaderCrcOffset + 4 && data[size - 1] % 4 != 0) {
    binary::write_u32_at(file, header::kHeaderCrcOffset,
                         crc32(std::span<const uint8_t>(file).first(header::kHeaderCrcOffset)));
  }
  write_file(path, file.data(), file.size());
  const uint64_t page_size = page_size_of(file.data(), file.size());
  const bool mvcc = data[0] <= 1 ? (data[1] & 2) != 0 : (data[size - 1] & 4) != 0;
  if (auto db = SingleFileDb::open(path, options(page_size, true, SnapshotParseMode::Strict, mvcc))) {
    walk(**db);
    close(std::move(*db));
  }
  bool committed = false;
  if (auto db = SingleFileDb::open(path, options(page_size, false, SnapshotParseMode::Salvage, mvcc))) {
    walk(**db);
    if (!(*db)->get_node_by_key(kNewKey) && (*db)->begin()) {
      committed = (*db)->create_node(kNewKey) && (*db)->commit();
      if (!committed) (void)(*db)->rollback();
    }
    if (committed) {
      (void)(*db)->checkpoint();
      check((*db)->get_node_by_key(kNewKey).has_value());
      walk(**db);
    }
    close(std::move(*db));
  }
  if (committed) {
    auto again = SingleFileDb::open(path, options(page_size, false, SnapshotParseMode::Salvage, mvcc));
    check(again.has_value());
    check((*again)->get_node_by_key(kNewKey).has_value());
    walk(**again);
    close(std::move(*again));
  }
  std::filesystem::remove(path);
  return 0;
}
