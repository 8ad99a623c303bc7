// One decoder, many consumers: visit() decodes a WAL record's payload with the decoder of
// its type (record.h) and hands the fields to a WalRecordHandler. Replay at open, the
// MVCC chain rebuild, the open-transaction scan of a checkpoint and the in-memory
// definition of a new name are handlers; none of them reads a payload itself.
//
// A new record type adds its decoder to record.h, one case to visit() and one virtual
// here whose default does nothing, so existing handlers keep skipping it.
//
// Order of the calls for one record:
//   Begin, Commit, Rollback   begin / commit / rollback (tx id)
//   any other type            change(tx id, type) first, always (also for a payload that
//                             does not decode and for the reserved types), then, when the
//                             payload decodes, the typed call below.
// Batches and multi-property records have defaults that split them into their single
// changes; a handler overrides the batch call to take many at once. A CreateNodesBatch or
// AddEdgesBatch record comes in parts, each its own batch call, in order; the first part
// is handed over only once the whole payload is known to decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/value/property_value.h"
#include "core/wal/record.h"

namespace zentoq {

class WalRecordHandler {
 public:
  virtual ~WalRecordHandler() = default;

  // Transaction markers.
  virtual void begin(uint64_t tx_id) {}
  virtual void commit(uint64_t tx_id) {}
  virtual void rollback(uint64_t tx_id) {}
  // Every record that is not a marker, before its payload is decoded.
  virtual void change(uint64_t tx_id, WalRecordType type) {}
  // False for a handler that needs only the calls above: visit then decodes nothing.
  virtual bool wants_payloads() const { return true; }

  // Nodes. The key of a created node is absent when the record has none.
  virtual void create_node(uint64_t node_id, std::optional<std::string>&& key) {}
  virtual void create_nodes_batch(std::vector<record::NodeEntry>&& nodes);
  virtual void delete_node(uint64_t node_id) {}

  // Edges.
  virtual void add_edge(const record::EdgeTriple& edge) {}
  virtual void delete_edge(const record::EdgeTriple& edge) {}
  virtual void add_edges_batch(std::span<const record::EdgeTriple> edges);
  // Defaults: add_edge, then set_edge_props.
  virtual void add_edge_props(record::EdgeProps&& edge);
  // Default: set_edge_prop for each pair in order.
  virtual void set_edge_props(record::EdgeProps&& edge);
  // Default: add_edge_props for each edge in order.
  virtual void add_edges_props_batch(std::vector<record::EdgeProps>&& edges);

  // Names.
  virtual void define_label(uint32_t id, std::string&& name) {}
  virtual void define_etype(uint32_t id, std::string&& name) {}
  virtual void define_propkey(uint32_t id, std::string&& name) {}

  // Labels and properties.
  virtual void add_node_label(uint64_t node_id, uint32_t label_id) {}
  virtual void remove_node_label(uint64_t node_id, uint32_t label_id) {}
  virtual void set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue&& value) {}
  virtual void delete_node_prop(uint64_t node_id, uint32_t key_id) {}
  virtual void set_edge_prop(const record::EdgeTriple& edge, uint32_t key_id, PropertyValue&& value) {}
  virtual void delete_edge_prop(const record::EdgeTriple& edge, uint32_t key_id) {}
  virtual void set_node_vector(uint64_t node_id, uint32_t key_id, std::vector<float>&& values) {}
  virtual void delete_node_vector(uint64_t node_id, uint32_t key_id) {}

  // A replica's position in its primary's log.
  virtual void replica_position(record::ReplicaPosition&& position) {}
};

// Dispatches one record to `handler` as described above. False when the payload does
// not decode (the handler then saw only change()); true otherwise, also for the
// reserved types, which have nothing to decode, and when the handler wants no payloads.
bool visit(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload, WalRecordHandler& handler);
inline bool visit(const WalRecord& r, WalRecordHandler& handler) { return visit(r.type, r.tx_id, r.payload, handler); }

}  // namespace zentoq
