/*
 * Turns one log record into calls on a WalRecordHandler. visit() answers transaction markers from
 * the record type alone, announces other records through change() and, if the handler wants
 * payloads, picks the decoder for the type and passes the decoded fields on. The default batch and
 * multi-property methods break their input down to the single-change virtuals, so a handler that
 * overrides only those still receives batch contents. Names, values and vectors are handed over as
 * rvalues the handler may take; edge triples come by reference or span, valid only during the
 * call.
 */
#include "core/wal/visit.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zentoq {

void WalRecordHandler::create_nodes_batch(std::vector<record::NodeEntry>&& nodes) {
  for (record::NodeEntry& n : nodes) create_node(n.node_id, std::move(n.key));
}

void WalRecordHandler::add_edges_batch(std::span<const record::EdgeTriple> edges) {
  for (const record::EdgeTriple& e : edges) add_edge(e);
}

void WalRecordHandler::add_edge_props(record::EdgeProps&& edge) {
  // The edge is announced before its properties, so a handler can rely on it being there when
  // set_edge_prop arrives. This call only reads the triple; the move has to come second.
  add_edge(edge.edge);
  set_edge_props(std::move(edge));
}

void WalRecordHandler::set_edge_props(record::EdgeProps&& edge) {
  // Each value is moved out, while the triple is passed unchanged for every pair. An empty
  // property list makes no call.
  for (auto& [key, value] : edge.props) set_edge_prop(edge.edge, key, std::move(value));
}

void WalRecordHandler::add_edges_props_batch(std::vector<record::EdgeProps>&& edges) {
  for (record::EdgeProps& ep : edges) add_edge_props(std::move(ep));
}

namespace {

// Calls `apply` with the decoded payload; false when it does not decode.
template <typename Decoded, typename Apply>
bool with(Decoded&& decoded, Apply&& apply) {
  if (!decoded) return false;
  // The parameter has a name, so apply receives an lvalue even when the decoder returned a
  // temporary. The lambdas in visit() therefore take auto& and move fields out themselves.
  apply(*decoded);
  return true;
}

// The big batches reach the handler in parts of at most this many entries, decoded once
// the whole payload is known to decode.
constexpr size_t kBatchPart = 4096;

}  // namespace

bool visit(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> p, WalRecordHandler& h) {
  using T = WalRecordType;
  switch (type) {
    case T::Begin:
      h.begin(tx_id);
      return true;
    case T::Commit:
      h.commit(tx_id);
      return true;
    case T::Rollback:
      h.rollback(tx_id);
      return true;
    default:
      break;
  }
  h.change(tx_id, type);
  // A handler that declines payloads gets true even for a payload that would not decode, because
  // no decoder has run.
  if (!h.wants_payloads()) return true;
  switch (type) {
    case T::CreateNode:
      return with(record::decode_create_node(p), [&](auto& n) { h.create_node(n.node_id, std::move(n.key)); });
    case T::CreateNodesBatch: {
      const auto count = record::create_nodes_batch_count(p);
      if (!count) return false;
      std::vector<record::NodeEntry> part;
      // Entries are read in sequence: pos carries the position returned for one part into the
      // next. A count of 10000 gives parts of 4096, 4096 and 1808; a count of 0 makes no batch
      // call.
      for (size_t done = 0, pos = 4; done < *count;) {
        const size_t n = std::min<size_t>(kBatchPart, *count - done);
        // The handler may have taken the vector's storage in the previous round, so it is emptied
        // and reserved again for each part.
        part.clear();
        part.reserve(n);
        pos = record::decode_node_entries(p, pos, n, part);
        done += n;
        h.create_nodes_batch(std::move(part));
      }
      return true;
    }
    case T::DeleteNode:
      return with(record::decode_delete_node(p), [&](uint64_t id) { h.delete_node(id); });
    case T::AddEdge:
      return with(record::decode_edge(p), [&](const auto& e) { h.add_edge(e); });
    case T::DeleteEdge:
      return with(record::decode_edge(p), [&](const auto& e) { h.delete_edge(e); });
    case T::AddEdgeProps:
      return with(record::decode_edge_props(p), [&](auto& ep) { h.add_edge_props(std::move(ep)); });
    case T::SetEdgeProps:
      return with(record::decode_edge_props(p), [&](auto& ep) { h.set_edge_props(std::move(ep)); });
    case T::AddEdgesBatch: {
      const auto count = record::add_edges_batch_count(p);
      if (!count) return false;
      std::vector<record::EdgeTriple> part;
      part.reserve(std::min<size_t>(kBatchPart, *count));
      // Parts are addressed by entry index here, not by a running position. The handler only sees
      // a span, so one buffer serves all parts, and its size after the call still tells how far to
      // advance.
      for (size_t done = 0; done < *count; done += part.size()) {
        part.clear();
        record::decode_edge_triples(p, done, std::min<size_t>(kBatchPart, *count - done), part);
        h.add_edges_batch(part);
      }
      return true;
    }
    case T::AddEdgesPropsBatch:
      // Unlike the two batches above, this one is decoded whole and handed over in a single call.
      return with(record::decode_add_edges_props_batch(p), [&](auto& b) { h.add_edges_props_batch(std::move(b)); });
    case T::DefineLabel:
      return with(record::decode_definition(p), [&](auto& d) { h.define_label(d.id, std::move(d.name)); });
    case T::DefineEtype:
      return with(record::decode_definition(p), [&](auto& d) { h.define_etype(d.id, std::move(d.name)); });
    case T::DefinePropkey:
      return with(record::decode_definition(p), [&](auto& d) { h.define_propkey(d.id, std::move(d.name)); });
    case T::AddNodeLabel:
      return with(record::decode_node_label(p), [&](const auto& l) { h.add_node_label(l.node_id, l.label_id); });
    case T::RemoveNodeLabel:
      return with(record::decode_node_label(p), [&](const auto& l) { h.remove_node_label(l.node_id, l.label_id); });
    case T::SetNodeProp:
      return with(record::decode_set_node_prop(p),
                  [&](auto& np) { h.set_node_prop(np.node_id, np.key_id, std::move(np.value)); });
    case T::DelNodeProp:
      return with(record::decode_node_key(p), [&](const auto& k) { h.delete_node_prop(k.node_id, k.key_id); });
    case T::SetEdgeProp:
      return with(record::decode_set_edge_prop(p),
                  [&](auto& ep) { h.set_edge_prop(ep.edge, ep.key_id, std::move(ep.value)); });
    case T::DelEdgeProp:
      return with(record::decode_del_edge_prop(p), [&](const auto& k) { h.delete_edge_prop(k.edge, k.key_id); });
    case T::SetNodeVector:
      return with(record::decode_set_node_vector(p),
                  [&](auto& v) { h.set_node_vector(v.node_id, v.key_id, std::move(v.values)); });
    case T::DelNodeVector:
      // Shares its decoder with DelNodeProp; only the record type tells the two deletions apart.
      return with(record::decode_node_key(p), [&](const auto& k) { h.delete_node_vector(k.node_id, k.key_id); });
    case T::ReplicaPosition:
      return with(record::decode_replica_position(p), [&](auto& pos) { h.replica_position(std::move(pos)); });
    default:
      // The reserved types: nothing writes them and they carry nothing to apply.
      return true;
  }
}

}  // namespace zentoq
