// Replay at open: the records of each committed WAL transaction, applied to the delta in
// WAL order through the record handler below. Ids that records use raise the dictionary
// counters too: names made by get-or-create in a read-only engine are not logged, and
// ids a record names must not be handed out again for other names after a reopen.
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/single_file/name_definer.h"
#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"
#include "core/wal/visit.h"

namespace zentoq {

struct SingleFileDb::Replayer final : NameDefiner {
  // `edge_ops`: how many edge records are coming, as far as known (the staging is sized
  // for them once).
  Replayer(SingleFileDb& db, size_t edge_ops) : NameDefiner(*db.names_, db.delta_), db_(db) {
    edge_ops_.reserve(std::min(edge_ops, kMaxStagedEdgeOps));
  }

  void create_node(uint64_t node_id, std::optional<std::string>&& key) override {
    db_.replay_create_node(node_id, std::move(key));
  }
  // A key's slot in the key map lies at random: it is loaded a few nodes ahead.
  void create_nodes_batch(std::vector<record::NodeEntry>&& nodes) override {
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i + kAhead < nodes.size() && nodes[i + kAhead].key) delta_.prefetch_key(*nodes[i + kAhead].key);
      create_node(nodes[i].node_id, std::move(nodes[i].key));
    }
  }
  // A node's deletion drops the edges the delta holds at it: the staged ones go in first.
  void delete_node(uint64_t node_id) override {
    flush_edges();
    for (uint32_t key_id : tx_vector_keys_) tx_vectors_.erase(NodeVectorKey{node_id, key_id});
    delta_.delete_node(node_id);
  }

  // After each transaction's records: the vectors it left set (its commit handed them to
  // the stores, making the store of a key that had none) give their keys' lengths.
  void end_transaction() {
    for (const auto& [nk, length] : tx_vectors_) store_lengths_[nk.key_id] = length;
    tx_vectors_.clear();
    tx_vector_keys_.clear();
  }
  std::unordered_map<uint32_t, uint64_t> take_store_lengths() { return std::move(store_lengths_); }

  void add_edge(const record::EdgeTriple& e) override { stage(e, true); }
  void delete_edge(const record::EdgeTriple& e) override { stage(e, false); }
  // The edge type counts also when the record carries no pair.
  void set_edge_props(record::EdgeProps&& ep) override {
    note(etypes_, ep.edge.etype);
    WalRecordHandler::set_edge_props(std::move(ep));
  }

  void add_node_label(uint64_t node_id, uint32_t label_id) override {
    note(labels_, label_id);
    delta_.add_node_label(node_id, label_id);
  }
  void remove_node_label(uint64_t node_id, uint32_t label_id) override {
    note(labels_, label_id);
    delta_.remove_node_label(node_id, label_id);
  }
  void set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue&& value) override {
    note(propkeys_, key_id);
    delta_.set_node_prop(node_id, key_id, std::move(value));
  }
  void delete_node_prop(uint64_t node_id, uint32_t key_id) override {
    note(propkeys_, key_id);
    delta_.delete_node_prop(node_id, key_id);
  }
  void set_edge_prop(const record::EdgeTriple& e, uint32_t key_id, PropertyValue&& value) override {
    note(etypes_, e.etype);
    note(propkeys_, key_id);
    const PropertyMap* held = delta_.edge_props_of(e.src, e.etype, e.dst);
    delta_.set_edge_prop(e.src, e.etype, e.dst, key_id, share_value(std::move(value), held, key_id));
  }
  void delete_edge_prop(const record::EdgeTriple& e, uint32_t key_id) override {
    note(etypes_, e.etype);
    note(propkeys_, key_id);
    delta_.delete_edge_prop(e.src, e.etype, e.dst, key_id);
  }
  void set_node_vector(uint64_t node_id, uint32_t key_id, std::vector<float>&& values) override {
    note(propkeys_, key_id);
    tx_vectors_.insert_or_assign(NodeVectorKey{node_id, key_id}, values.size());
    tx_vector_keys_.insert(key_id);
    delta_.set_node_vector(node_id, key_id, std::make_shared<const std::vector<float>>(std::move(values)));
  }
  void delete_node_vector(uint64_t node_id, uint32_t key_id) override {
    note(propkeys_, key_id);
    tx_vectors_.erase(NodeVectorKey{node_id, key_id});
    delta_.set_node_vector(node_id, key_id, nullptr);
  }
  void replica_position(record::ReplicaPosition&& position) override {
    delta_.set_replica_position(std::move(position));
  }

  // An AddEdgesBatch record's triples wait where they lie in the log, which outlives the
  // replay, and reach the delta's runs in one merge with the batches after them (a load's
  // edges are read straight from the log, never copied). False when the payload does not
  // decode: the record then goes through visit() like any other.
  bool stage_batch(uint64_t tx_id, std::span<const uint8_t> payload) {
    static_assert(record::kEdgeTripleSize == kPackedEdgeBytes);
    const auto triples = record::add_edges_batch_triples(payload);
    if (!triples) return false;
    change(tx_id, WalRecordType::AddEdgesBatch);
    const size_t count = triples->size() / kPackedEdgeBytes;
    if (count == 0) return true;
    if (!edge_ops_.empty()) flush_edges();
    uint32_t top = 0;
    for (size_t k = 0; k < count; ++k)
      top = std::max(top, record::edge_triple_at(*triples, k * kPackedEdgeBytes).etype);
    note(etypes_, top);
    packed_.push_back(PackedEdges{triples->data(), count});
    return true;
  }

  // Every AddEdgesBatch record of `txs` staged, in log order; false (nothing staged) when
  // one does not decode, which then goes through visit() in its turn.
  bool stage_all_batches(std::span<const CommittedTx> txs) {
    bool decoded = true;
    for (const CommittedTx& tx : txs) {
      tx.for_each_record([&](const WalFrame& r) {
        if (decoded && r.type == WalRecordType::AddEdgesBatch) decoded = stage_batch(r.tx_id, r.payload);
      });
    }
    if (!decoded) packed_.clear();
    return decoded;
  }
  std::span<const PackedEdges> staged_batches() const { return packed_; }
  void drop_staged_batches() { packed_.clear(); }

  // The staged edges go into the delta's runs in one bulk merge (only one of the two
  // lists holds any: each kind flushes the other before it stages).
  void flush_edges() {
    if (!packed_.empty()) {
      delta_.add_packed_edges(packed_);
      packed_.clear();
    }
    delta_.apply_edge_ops(edge_ops_);
  }

 private:
  // Staged ops beyond this many are merged before more are taken, which bounds the
  // staging memory of a huge WAL (24 bytes an op, less than the runs they become). Below
  // it a load merges once: a merge into the runs of an earlier one reads its ops at
  // random and leaves the replaced runs' space behind in the run arena.
  static constexpr size_t kMaxStagedEdgeOps = size_t{1} << 27;

  static void note(SchemaDictionary& dict, uint32_t id) { dict.raise_next_id(uint64_t{id} + 1); }

  // Nothing else the replay does reads the delta's edge runs, so edge ops wait here and
  // reach the delta in bulk, in their WAL order (the last op per edge wins there too).
  void stage(const record::EdgeTriple& e, bool add) {
    note(etypes_, e.etype);
    if (!packed_.empty() || edge_ops_.size() >= kMaxStagedEdgeOps) flush_edges();
    edge_ops_.push_back(EdgeOp{e.src, e.dst, e.etype, add});
  }

  SingleFileDb& db_;
  EdgeOpList edge_ops_;
  std::vector<PackedEdges> packed_;
  // The current transaction's vectors still set, by (node, key): their lengths; and the
  // keys it wrote, so a node's deletion drops its entries without a scan.
  std::unordered_map<NodeVectorKey, uint64_t, NodeVectorKeyHash> tx_vectors_;
  std::unordered_set<uint32_t> tx_vector_keys_;
  std::unordered_map<uint32_t, uint64_t> store_lengths_;
};

void SingleFileDb::replay(const CommittedTx& tx) { (void)replay(std::span<const CommittedTx>(&tx, 1)); }

// A record whose payload does not decode is skipped; the rest of the transaction still
// applies.
std::unordered_map<uint32_t, uint64_t> SingleFileDb::replay(std::span<const CommittedTx> txs) {
  // Batch records count by their entries: a bulk load logs its nodes and edges in a few
  // batches, and the arrays are sized for them once.
  size_t created = 0;
  size_t edge_ops = 0;  // staged one by one
  size_t packed_edges = 0;
  size_t records = 0;
  // Whether a record other than AddEdgesBatch reads or changes the delta's edge runs.
  bool other_edge_records = false;
  for (const CommittedTx& tx : txs) {
    tx.for_each_record([&](const WalFrame& r) {
      ++records;
      switch (r.type) {
        case WalRecordType::CreateNode:
          created += 1;
          break;
        case WalRecordType::CreateNodesBatch:
          created += record::batch_entry_bound(r.type, r.payload);
          break;
        case WalRecordType::DeleteNode:
          other_edge_records = true;
          break;
        case WalRecordType::AddEdge:
        case WalRecordType::DeleteEdge:
        case WalRecordType::AddEdgeProps:
          other_edge_records = true;
          edge_ops += 1;
          break;
        case WalRecordType::AddEdgesBatch:
          packed_edges += record::batch_entry_bound(r.type, r.payload);
          break;
        case WalRecordType::AddEdgesPropsBatch:
          other_edge_records = true;
          edge_ops += record::batch_entry_bound(r.type, r.payload);
          break;
        default:
          break;
      }
    });
  }
  // Only a load of many nodes is worth sizing the arrays for.
  if (created > delta_.created_nodes().size()) delta_.reserve_created_nodes(created);
  // A load's per-node arrays (edge runs, property lists, first values) come from the run
  // arena's chunks rather than one heap allocation each. A small replay stays on the
  // heap: a chunk's first touch costs a whole huge page.
  const run_arena::BulkScope bulk(records + created + edge_ops + packed_edges);
  Replayer replayer(*this, edge_ops);
  // When the batches of a load are the only edge records, nothing else the replay does
  // touches the edge runs: the batches are merged on threads of their own while the other
  // records apply (a load's edges take the longest to replay). Their order among
  // themselves is kept, which is all that decides their result.
  std::future<void> edges_beside;
  if (!other_edge_records && DeltaState::side_threads_pay(packed_edges) && replayer.stage_all_batches(txs)) {
    edges_beside = delta_.add_packed_edges_beside(replayer.staged_batches());
  }
  for (const CommittedTx& tx : txs) {
    tx.for_each_record([&](const WalFrame& r) {
      if (r.type == WalRecordType::AddEdgesBatch && (edges_beside.valid() || replayer.stage_batch(r.tx_id, r.payload)))
        return;
      (void)visit(r.type, r.tx_id, r.payload, replayer);
    });
    replayer.end_transaction();
  }
  if (edges_beside.valid()) {
    edges_beside.get();
    replayer.drop_staged_batches();
  }
  replayer.flush_edges();
  return replayer.take_store_lengths();
}

}  // namespace zentoq
