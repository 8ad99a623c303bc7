// The engine's side of MVCC: recording conflict keys, aborting, building the manager at
// open from the replayed WAL. Publishing at commit is in mvcc_publish.cpp.
#include <utility>

#include "core/single_file/engine_settings.h"
#include "core/single_file/read_scope.h"
#include "core/single_file/recovery.h"
#include "core/wal/visit.h"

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

void SingleFileDb::mvcc_abort(uint64_t tx_id) {
  if (mvcc_) mvcc_->tx_manager().lock()->abort(tx_id);
}

namespace {

using Change = mvcc::ReplayedChange;

SharedValue share(PropertyValue v) { return std::make_shared<const PropertyValue>(std::move(v)); }

EdgeKey edge_of(const record::EdgeTriple& e) { return EdgeKey{e.src, e.etype, e.dst}; }

// The chain-relevant changes of one replayed transaction, in record order. `delta` is
// the delta the whole replay built: a created node gets a version only while it holds a
// created record there. Records that do not decode give nothing.
class ChainChanges final : public WalRecordHandler {
 public:
  ChainChanges(uint64_t tx_id, const DeltaState& delta) : out_{tx_id, {}}, delta_(delta) {}
  mvcc::ReplayedTx take() { return std::move(out_); }

  void create_node(uint64_t node_id, std::optional<std::string>&&) override {
    if (auto it = delta_.created_nodes().find(node_id); it != delta_.created_nodes().end()) {
      add({Change::NodeCreated{node_id, it->second.key.text()}});
    }
  }
  void delete_node(uint64_t node_id) override { add({Change::NodeDeleted{node_id}}); }
  void add_edge(const record::EdgeTriple& e) override { add({Change::Edge{edge_of(e), true}}); }
  void delete_edge(const record::EdgeTriple& e) override { add({Change::Edge{edge_of(e), false}}); }
  void add_node_label(uint64_t node_id, uint32_t label_id) override {
    add({Change::NodeLabel{node_id, label_id, true}});
  }
  void remove_node_label(uint64_t node_id, uint32_t label_id) override {
    add({Change::NodeLabel{node_id, label_id, false}});
  }
  void set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue&& value) override {
    add({Change::NodeProp{node_id, key_id, share(std::move(value))}});
  }
  void delete_node_prop(uint64_t node_id, uint32_t key_id) override {
    add({Change::NodeProp{node_id, key_id, nullptr}});
  }
  void set_edge_prop(const record::EdgeTriple& e, uint32_t key_id, PropertyValue&& value) override {
    add({Change::EdgeProp{edge_of(e), key_id, share(std::move(value))}});
  }
  void delete_edge_prop(const record::EdgeTriple& e, uint32_t key_id) override {
    add({Change::EdgeProp{edge_of(e), key_id, nullptr}});
  }

 private:
  // Out of line: gcc 12 inlines the variant move into every caller and then warns of
  // maybe-uninitialized alternatives it cannot tell apart.
  [[gnu::noinline]] void add(Change c) { out_.changes.push_back(std::move(c)); }

  mvcc::ReplayedTx out_;
  const DeltaState& delta_;
};

mvcc::ReplayedTx chain_changes(const CommittedTx& tx, const DeltaState& delta) {
  ChainChanges changes(tx.tx_id, delta);
  tx.for_each_record([&](const WalFrame& r) { (void)visit(r.type, r.tx_id, r.payload, changes); });
  return changes.take();
}

}  // namespace

Status SingleFileDb::open_mvcc(std::span<const CommittedTx> committed) {
  if (!settings_->mvcc_enabled) return {};
  std::vector<mvcc::ReplayedTx> replayed;
  replayed.reserve(committed.size());
  for (const CommittedTx& tx : committed) replayed.push_back(chain_changes(tx, delta_));
  ZQ_TRY_ASSIGN(auto manager,
                mvcc::MvccManager::open(settings_->mvcc, next_tx_id(), uint64_t{committed.size()} + 1, replayed));
  mvcc_ = std::move(manager);
  return {};
}

}  // namespace zentoq
