// visit() over arbitrary bytes: the first byte picks a record type, the rest is its
// payload; the frames found along the raw input are visited too. Every non-marker
// record reaches change() exactly once and first; a payload that does not decode
// reaches nothing else; whatever the handler is given it may keep (strings are UTF-8,
// vectors are as long as they claim).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/wal/record.h"
#include "core/wal/visit.h"

using namespace zentoq;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const std::string& s) {
  check(record::is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}

void check_value(const PropertyValue& v) {
  if (const std::string* s = v.as_string()) check_text(*s);
}

class Checker final : public WalRecordHandler {
 public:
  int changes = 0;
  int markers = 0;
  int calls = 0;

  void begin(uint64_t) override { ++markers; }
  void commit(uint64_t) override { ++markers; }
  void rollback(uint64_t) override { ++markers; }
  void change(uint64_t, WalRecordType type) override {
    check(calls == 0);
    check(is_valid_wal_record_type(static_cast<uint8_t>(type)));
    ++changes;
  }
  void create_node(uint64_t, std::optional<std::string>&& key) override {
    if (key) check_text(*key);
    typed();
  }
  void delete_node(uint64_t) override { typed(); }
  void add_edge(const record::EdgeTriple&) override { typed(); }
  void delete_edge(const record::EdgeTriple&) override { typed(); }
  void define_label(uint32_t, std::string&& n) override { named(n); }
  void define_etype(uint32_t, std::string&& n) override { named(n); }
  void define_propkey(uint32_t, std::string&& n) override { named(n); }
  void add_node_label(uint64_t, uint32_t) override { typed(); }
  void remove_node_label(uint64_t, uint32_t) override { typed(); }
  void set_node_prop(uint64_t, uint32_t, PropertyValue&& v) override {
    check_value(v);
    typed();
  }
  void delete_node_prop(uint64_t, uint32_t) override { typed(); }
  void set_edge_prop(const record::EdgeTriple&, uint32_t, PropertyValue&& v) override {
    check_value(v);
    typed();
  }
  void delete_edge_prop(const record::EdgeTriple&, uint32_t) override { typed(); }
  void set_node_vector(uint64_t, uint32_t, std::vector<float>&& v) override {
    check(v.size() <= 65536 / 4);
    typed();
  }
  void delete_node_vector(uint64_t, uint32_t) override { typed(); }
  void replica_position(record::ReplicaPosition&& p) override {
    check(p.log_id.size() <= record::kMaxLogIdBytes);
    check_text(p.log_id);
    // What decodes encodes back to the bytes it came from.
    std::vector<uint8_t> again;
    record::encode_replica_position(again, p);
    check(record::decode_replica_position(again) == p);
    typed();
  }

 private:
  void typed() {
    check(changes == 1);
    ++calls;
  }
  void named(const std::string& n) {
    check_text(n);
    typed();
  }
};

void visit_checked(WalRecordType type, uint64_t tx, std::span<const uint8_t> payload) {
  Checker c;
  const bool decoded = visit(type, tx, payload, c);
  const bool marker = type == WalRecordType::Begin || type == WalRecordType::Commit || type == WalRecordType::Rollback;
  check(marker ? (c.markers == 1 && c.changes == 0 && decoded) : (c.markers == 0 && c.changes == 1));
  if (!decoded) check(c.calls == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (is_valid_wal_record_type(data[0])) {
    visit_checked(static_cast<WalRecordType>(data[0]), 1, std::span(data + 1, size - 1));
  }
  std::span<const uint8_t> in(data, size);
  size_t pos = 0;
  while (auto d = WalRecord::decode(in, pos)) {
    visit_checked(d->first.type, d->first.tx_id, d->first.payload);
    pos = d->second;
  }
  return 0;
}
