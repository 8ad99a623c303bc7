// The engine's side of MVCC: recording conflict keys, aborting, building the manager at
// open from the replayed WAL. Publishing at commit is in mvcc_publish.cpp.
#include <utility>

#include "core/single_file/read_scope.h"
#include "core/single_file/recovery.h"
#include "util/binary.h"

namespace zentoq {

namespace {

// One buffer per thread for read keys. A read never starts another read on its thread
// while it runs, but should one do so, the inner one takes a buffer of its own.
struct ReadKeyBuffer {
  std::vector<mvcc::ConflictKey> keys;
  bool in_use = false;
};

ReadKeyBuffer& read_key_buffer() {
  thread_local ReadKeyBuffer buffer;
  return buffer;
}

// A buffer that grew for one huge read is not kept.
constexpr size_t kMaxKeptReadKeys = 4096;

}  // namespace

ReadKeys::ReadKeys(mvcc::MvccManager* manager, const TxState* tx) {
  // A read-only transaction never reaches the conflict check, so its reads are not kept.
  if (manager == nullptr || tx == nullptr || tx->tx_id == 0 || tx->read_only) return;
  manager_ = manager;
  tx_id_ = tx->tx_id;
  ReadKeyBuffer& shared = read_key_buffer();
  if (!shared.in_use) {
    shared.in_use = true;
    borrowed_ = true;
    buf_ = &shared.keys;
    buf_->clear();
  } else {
    buf_ = &own_;
  }
}

ReadKeys::~ReadKeys() {
  if (manager_ == nullptr) return;
  if (!buf_->empty()) {
    auto tm = manager_->tx_manager().lock();
    for (mvcc::ConflictKey& key : *buf_) tm->record_read(tx_id_, std::move(key));
  }
  buf_->clear();
  if (borrowed_) {
    if (buf_->capacity() > kMaxKeptReadKeys) std::vector<mvcc::ConflictKey>().swap(*buf_);
    read_key_buffer().in_use = false;
  }
}

void SingleFileDb::mvcc_record_writes(const TxState& tx, std::initializer_list<mvcc::ConflictKey> keys) {
  if (!mvcc_ || tx.bulk) return;
  auto tm = mvcc_->tx_manager().lock();
  for (const mvcc::ConflictKey& key : keys) tm->record_write(tx.tx_id, key);
}

void SingleFileDb::mvcc_abort(uint64_t tx_id) {
  if (mvcc_) mvcc_->tx_manager().lock()->abort(tx_id);
}

namespace {

using Change = mvcc::ReplayedChange;

SharedValue share(PropertyValue v) { return std::make_shared<const PropertyValue>(std::move(v)); }

EdgeKey edge_of(const record::EdgeTriple& e) { return EdgeKey{e.src, e.etype, e.dst}; }

void add_edge_props(std::vector<Change>& out, const record::EdgeProps& ep) {
  for (const auto& [key, value] : ep.props) out.push_back({Change::EdgeProp{edge_of(ep.edge), key, share(value)}});
}

// The chain-relevant changes of one replayed transaction, in record order. `delta` is
// the delta the whole replay built: a created node gets a version only while it holds a
// created record there. Records too short for their fixed fields, or that do not decode,
// give nothing.
mvcc::ReplayedTx chain_changes(const CommittedTx& tx, const DeltaState& delta) {
  mvcc::ReplayedTx out{tx.tx_id, {}};
  auto created = [&](uint64_t id) {
    if (auto it = delta.created_nodes().find(id); it != delta.created_nodes().end()) {
      out.changes.push_back({Change::NodeCreated{id, it->second.key}});
    }
  };
  for (const WalRecord& r : tx.records) {
    const std::span<const uint8_t> p(r.payload);
    switch (r.type) {
      case WalRecordType::CreateNode:
        if (auto n = record::decode_create_node(p)) created(n->node_id);
        break;
      case WalRecordType::CreateNodesBatch:
        if (auto batch = record::decode_create_nodes_batch(p)) {
          for (const auto& n : *batch) created(n.node_id);
        }
        break;
      case WalRecordType::DeleteNode:
        if (p.size() >= 8) out.changes.push_back({Change::NodeDeleted{binary::read_u64_at(p, 0)}});
        break;
      case WalRecordType::AddEdge:
      case WalRecordType::DeleteEdge:
        if (auto e = record::decode_edge_triple(p, 0)) {
          out.changes.push_back({Change::Edge{edge_of(*e), r.type == WalRecordType::AddEdge}});
        }
        break;
      case WalRecordType::AddEdgesBatch:
        if (auto edges = record::decode_add_edges_batch(p)) {
          for (const auto& e : *edges) out.changes.push_back({Change::Edge{edge_of(e), true}});
        }
        break;
      case WalRecordType::AddEdgeProps:
      case WalRecordType::SetEdgeProps:
        if (auto ep = record::decode_edge_props(p)) {
          if (r.type == WalRecordType::AddEdgeProps) out.changes.push_back({Change::Edge{edge_of(ep->edge), true}});
          add_edge_props(out.changes, *ep);
        }
        break;
      case WalRecordType::AddEdgesPropsBatch:
        if (auto edges = record::decode_add_edges_props_batch(p)) {
          for (const auto& ep : *edges) {
            out.changes.push_back({Change::Edge{edge_of(ep.edge), true}});
            add_edge_props(out.changes, ep);
          }
        }
        break;
      case WalRecordType::AddNodeLabel:
      case WalRecordType::RemoveNodeLabel:
        if (p.size() >= 12) {
          out.changes.push_back({Change::NodeLabel{binary::read_u64_at(p, 0), binary::read_u32_at(p, 8),
                                                   r.type == WalRecordType::AddNodeLabel}});
        }
        break;
      case WalRecordType::SetNodeProp:
        if (p.size() >= 12) {
          if (auto v = record::decode_prop_value(p, 12)) {
            out.changes.push_back(
                {Change::NodeProp{binary::read_u64_at(p, 0), binary::read_u32_at(p, 8), share(std::move(v->first))}});
          }
        }
        break;
      case WalRecordType::DelNodeProp:
        if (p.size() >= 12) {
          out.changes.push_back({Change::NodeProp{binary::read_u64_at(p, 0), binary::read_u32_at(p, 8), nullptr}});
        }
        break;
      case WalRecordType::SetEdgeProp:
      case WalRecordType::DelEdgeProp:
        if (p.size() >= 24) {
          auto e = record::decode_edge_triple(p, 0);
          SharedValue value;
          if (r.type == WalRecordType::SetEdgeProp) {
            auto v = record::decode_prop_value(p, 24);
            if (!v) break;
            value = share(std::move(v->first));
          }
          if (e) out.changes.push_back({Change::EdgeProp{edge_of(*e), binary::read_u32_at(p, 20), std::move(value)}});
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

Status SingleFileDb::open_mvcc(std::span<const CommittedTx> committed) {
  if (!mvcc_enabled_) return {};
  std::vector<mvcc::ReplayedTx> replayed;
  replayed.reserve(committed.size());
  for (const CommittedTx& tx : committed) replayed.push_back(chain_changes(tx, delta_));
  ZQ_TRY_ASSIGN(auto manager, mvcc::MvccManager::open(mvcc_open_options_, next_tx_id_.load(std::memory_order_acquire),
                                                      uint64_t{committed.size()} + 1, replayed));
  mvcc_ = std::move(manager);
  return {};
}

}  // namespace zentoq
