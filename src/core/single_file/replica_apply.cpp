// The replica's apply of one replicated WAL record: a handler on the record visitor that
// first compares the local graph with the record and writes only what differs, so a
// frame applied again (wholly or in part, after a crash between the local commit and
// the cursor store) changes nothing. Every read runs inside the calling thread's open
// transaction and so sees the records already applied from the same frame.
//
// Labels, edge types and property keys travel as ids: definition records are not
// applied and no name is created here.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/log_and_stage.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/vector_store_set.h"
#include "core/wal/visit.h"
#include "replication/replica_log.h"

namespace zentoq {

namespace {

// The text of a payload that is too short or does not decode; empty for the types that
// apply nothing.
std::string_view invalid_payload_text(WalRecordType t) {
  using T = WalRecordType;
  switch (t) {
    case T::CreateNode:
      return "invalid CreateNode replication payload";
    case T::DeleteNode:
      return "invalid DeleteNode replication payload";
    case T::CreateNodesBatch:
      return "invalid CreateNodesBatch replication payload";
    case T::AddEdge:
      return "invalid AddEdge replication payload";
    case T::DeleteEdge:
      return "invalid DeleteEdge replication payload";
    case T::AddEdgeProps:
      return "invalid AddEdgeProps replication payload";
    case T::AddEdgesBatch:
      return "invalid AddEdgesBatch replication payload";
    case T::AddEdgesPropsBatch:
      return "invalid AddEdgesPropsBatch replication payload";
    case T::AddNodeLabel:
      return "invalid AddNodeLabel replication payload";
    case T::RemoveNodeLabel:
      return "invalid RemoveNodeLabel replication payload";
    case T::SetNodeProp:
      return "invalid SetNodeProp replication payload";
    case T::DelNodeProp:
      return "invalid DelNodeProp replication payload";
    case T::SetEdgeProp:
      return "invalid SetEdgeProp replication payload";
    case T::DelEdgeProp:
      return "invalid DelEdgeProp replication payload";
    case T::SetEdgeProps:
      return "invalid SetEdgeProps replication payload";
    case T::SetNodeVector:
      return "invalid SetNodeVector replication payload";
    case T::DelNodeVector:
      return "invalid DelNodeVector replication payload";
    default:
      return {};
  }
}

class ReplicaApplier final : public WalRecordHandler {
 public:
  explicit ReplicaApplier(SingleFileDb& db) : db_(db) {}

  Status take() { return std::move(status_); }

  void create_node(uint64_t node_id, std::optional<std::string>&& key) override {
    create(node_id, std::move(key), "create-node");
  }
  void create_nodes_batch(std::vector<record::NodeEntry>&& nodes) override {
    for (record::NodeEntry& n : nodes) create(n.node_id, std::move(n.key), "create-nodes-batch");
  }
  void delete_node(uint64_t node_id) override {
    if (!ok()) return;
    if (db_.node_exists(node_id)) return put(db_.delete_node(node_id));
    // The node is gone already: a frame applied again over a state that is past it (a
    // crash after its local commit, before the cursor store, or a reseed whose copy is
    // ahead of the log) sees the deletion done. An older record of the same replay may
    // since have added an edge, a vector, a property or a label to the node; the deletion
    // leaves none, so neither may this.
    for (const auto& [key_id, value] : db_.get_node_props(node_id).value_or(PropertyValueMap{})) {
      put(db_.delete_node_prop(node_id, key_id));
    }
    for (uint32_t label_id : db_.get_node_labels(node_id)) put(db_.remove_node_label(node_id, label_id));
    for (const EdgeEnd& out : db_.get_out_edges(node_id)) put(db_.delete_edge(node_id, out.etype, out.node));
    for (const EdgeEnd& in : db_.get_in_edges(node_id)) {
      if (db_.edge_exists(in.node, in.etype, node_id)) put(db_.delete_edge(in.node, in.etype, node_id));
    }
    for (uint32_t key_id : vector_keys()) {
      if (db_.has_node_vector(node_id, key_id)) put(db_.delete_node_vector(node_id, key_id));
    }
  }

  void add_edge(const record::EdgeTriple& e) override {
    if (ok() && !db_.edge_exists(e.src, e.etype, e.dst)) put(db_.add_edge(e.src, e.etype, e.dst));
  }
  void delete_edge(const record::EdgeTriple& e) override {
    if (ok() && db_.edge_exists(e.src, e.etype, e.dst)) put(db_.delete_edge(e.src, e.etype, e.dst));
  }
  // AddEdgeProps, SetEdgeProps and the batches keep the visitor's defaults: the edge
  // through add_edge (AddEdgeProps only), each pair through set_edge_prop.

  void add_node_label(uint64_t node_id, uint32_t label_id) override {
    if (ok() && !db_.node_has_label(node_id, label_id)) put(db_.add_node_label(node_id, label_id));
  }
  void remove_node_label(uint64_t node_id, uint32_t label_id) override {
    if (ok() && db_.node_has_label(node_id, label_id)) put(db_.remove_node_label(node_id, label_id));
  }
  void set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue&& value) override {
    if (!ok()) return;
    std::optional<PropertyValue> wanted(std::move(value));
    if (replication::prop_value_option_ne(db_.get_node_prop(node_id, key_id), wanted)) {
      put(db_.set_node_prop(node_id, key_id, std::move(*wanted)));
    }
  }
  void delete_node_prop(uint64_t node_id, uint32_t key_id) override {
    if (ok() && db_.get_node_prop(node_id, key_id)) put(db_.delete_node_prop(node_id, key_id));
  }
  void set_edge_prop(const record::EdgeTriple& e, uint32_t key_id, PropertyValue&& value) override {
    if (!ok()) return;
    std::optional<PropertyValue> wanted(std::move(value));
    if (replication::prop_value_option_ne(db_.get_edge_prop(e.src, e.etype, e.dst, key_id), wanted)) {
      put(db_.set_edge_prop(e.src, e.etype, e.dst, key_id, std::move(*wanted)));
    }
  }
  void delete_edge_prop(const record::EdgeTriple& e, uint32_t key_id) override {
    if (ok() && db_.get_edge_prop(e.src, e.etype, e.dst, key_id)) {
      put(db_.delete_edge_prop(e.src, e.etype, e.dst, key_id));
    }
  }
  void set_node_vector(uint64_t node_id, uint32_t key_id, std::vector<float>&& values) override {
    if (!ok()) return;
    auto current = db_.get_node_vector(node_id, key_id);
    if (current && *current && replication::same_floats(**current, values)) return;
    put(db_.set_node_vector(node_id, key_id, values));
  }
  void delete_node_vector(uint64_t node_id, uint32_t key_id) override {
    if (ok() && db_.has_node_vector(node_id, key_id)) put(db_.delete_node_vector(node_id, key_id));
  }

 private:
  bool ok() const { return status_.has_value(); }
  void put(Status s) {
    if (ok() && !s) status_ = std::move(s);
  }
  template <typename T>
  void put(Result<T> r) {
    if (ok() && !r) status_ = fail(std::move(r).error());
  }

  std::vector<uint32_t> vector_keys() const {
    std::vector<uint32_t> keys = db_.lazy_vector_store_keys();
    db_.vector_stores().read([&](const auto& stores) {
      for (const auto& [key, store] : stores) keys.push_back(key);
    });
    return keys;
  }

  // A node that exists must carry the record's key; one that does not is created with
  // the record's id.
  void create(uint64_t node_id, std::optional<std::string>&& key, std::string_view what) {
    if (!ok()) return;
    if (db_.node_exists(node_id)) {
      if (db_.get_node_key(node_id) != key) {
        status_ =
            fail(DbError::invalid_replication_state(fmt::format("{} replay key mismatch for node {}", what, node_id)));
      }
      return;
    }
    put(db_.create_node_with_id(node_id, key ? std::optional<std::string_view>(*key) : std::nullopt));
  }

  SingleFileDb& db_;
  Status status_;
};

}  // namespace

Status SingleFileDb::apply_replicated_record(const WalRecord& rec) {
  const std::string_view invalid = invalid_payload_text(rec.type);
  // Markers, name definitions and the reserved types apply nothing.
  if (invalid.empty()) return {};
  ReplicaApplier applier(*this);
  if (!visit(rec, applier)) return fail(DbError::invalid_replication_state(std::string(invalid)));
  return applier.take();
}

Status SingleFileDb::record_replica_position(const record::ReplicaPosition& position) {
  if (position.log_id.size() > record::kMaxLogIdBytes) {
    return fail(DbError::invalid_replication_state(
        fmt::format("replication log id of {} bytes is too long", position.log_id.size())));
  }
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::ReplicaPosition, write_step::encoded<record::encode_replica_position>(position),
      [&](StagedTx& tx) { tx.pending.set_replica_position(position); }, write_step::kNoKeys,
      write_step::kNoInvalidation);
}

std::optional<record::ReplicaPosition> SingleFileDb::replica_applied_position() const {
  ReaderLock dl(delta_mu_);
  if (const auto& recorded = delta_.replica_position()) return recorded;
  ReaderLock sl(snapshot_mu_);
  if (!snapshot_) return std::nullopt;
  return snapshot_->replica_position();
}

}  // namespace zentoq
