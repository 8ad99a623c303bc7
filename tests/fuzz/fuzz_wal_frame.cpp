// WAL frame and payload decoding. Frames are decoded at the first offsets of the input
// and then along the chain of next positions; every payload decoder runs on every
// decoded payload and on the raw input. Whatever decodes must re-encode to bytes that
// decode and re-encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/wal/record.h"

using namespace zentoq;
using Bytes = std::vector<uint8_t>;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void props_stable(const record::EdgeProps& ep) {
  Bytes e1;
  record::encode_edge_props(e1, ep.edge, ep.props);
  auto d2 = record::decode_edge_props(e1);
  check(d2.has_value());
  Bytes e2;
  record::encode_edge_props(e2, d2->edge, d2->props);
  check(e1 == e2);
}

void payload_decoders(std::span<const uint8_t> p) {
  if (auto n = record::decode_create_node(p)) {
    Bytes e;
    record::encode_create_node(e, n->node_id, n->key ? *n->key : "");
    check(record::decode_create_node(e) == *n);
  }
  if (auto batch = record::decode_create_nodes_batch(p)) {
    Bytes e;
    record::encode_create_nodes_batch(e, *batch);
    check(record::decode_create_nodes_batch(e) == *batch);
  }
  if (auto ep = record::decode_edge_props(p)) props_stable(*ep);
  if (auto edges = record::decode_add_edges_batch(p)) {
    Bytes e;
    record::encode_add_edges_batch(e, *edges);
    check(record::decode_add_edges_batch(e) == *edges);
  }
  if (auto batch = record::decode_add_edges_props_batch(p)) {
    Bytes e1, e2;
    record::encode_add_edges_props_batch(e1, *batch);
    auto again = record::decode_add_edges_props_batch(e1);
    check(again.has_value());
    record::encode_add_edges_props_batch(e2, *again);
    check(e1 == e2);
  }
  if (auto def = record::decode_definition(p)) {
    Bytes e;
    record::encode_definition(e, def->id, def->name);
    check(record::decode_definition(e) == *def);
  }
  if (auto v = record::decode_set_node_vector(p)) {
    check(v->values.size() == v->dimension);
    Bytes e1, e2;
    record::encode_set_node_vector(e1, v->node_id, v->key_id, v->values);
    auto again = record::decode_set_node_vector(e1);
    check(again.has_value());
    record::encode_set_node_vector(e2, again->node_id, again->key_id, again->values);
    check(e1 == e2);
  }
  for (size_t pos = 0; pos < std::min<size_t>(p.size(), 16); ++pos) {
    if (auto v = record::decode_prop_value(p, pos)) {
      check(v->second <= p.size() - pos);
      Bytes e;
      record::encode_prop_value(e, v->first);
      check(e.size() == v->second);
    }
  }
  (void)record::decode_edge_triple(p, 0);
}

// Random bytes rarely carry a correct CRC: half of the inputs are also wrapped into a
// genuine frame (type and transaction from the first bytes, the rest as payload) that
// is followed by the raw input, so both the decoded and the chained paths are reached.
void framed(const uint8_t* data, size_t size) {
  if (size < 2 || (data[0] & 1) == 0) return;
  static constexpr uint8_t kTypes[] = {1,  2,  3,  10, 11, 12, 20, 21, 22, 23, 24, 30, 31,
                                       32, 40, 50, 51, 52, 53, 54, 55, 60, 61, 62, 63, 64};
  const auto type = static_cast<WalRecordType>(kTypes[data[1] % std::size(kTypes)]);
  Bytes stream;
  WalRecord::encode_frame_into(type, data[0], std::span(data + 2, size - 2), stream);
  stream.insert(stream.end(), data, data + size);
  auto d = WalRecord::decode(stream, 0);
  check(d.has_value() && d->first.type == type && d->first.payload.size() == size - 2);
  payload_decoders(d->first.payload);
  (void)WalRecord::decode(stream, d->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  framed(data, size);
  payload_decoders(in);
  for (size_t start = 0; start < std::min<size_t>(size, 8); ++start) {
    size_t pos = start;
    while (auto d = WalRecord::decode(in, pos)) {
      check(d->second > pos && d->second <= size && (d->second - pos) % 8 == 0);
      const WalRecord& r = d->first;
      check(is_valid_wal_record_type(static_cast<uint8_t>(r.type)));
      Bytes frame = r.encode();
      check(frame.size() == d->second - pos);
      auto again = WalRecord::decode(frame, 0);
      check(again.has_value() && again->first.payload == r.payload && again->first.tx_id == r.tx_id &&
            again->first.type == r.type && again->first.flags == 0);
      payload_decoders(r.payload);
      pos = d->second;
    }
  }
  return 0;
}
