// Node labels: defining one, adding and removing one (writers like set_node_prop: write transaction,
// one WAL record, the pending delta, the MVCC write keys, the node's cache entries), and
// reading them.
//
// A node's labels, oldest source first: its snapshot list, the committed delta's record
// (added labels in, removed labels out), the label chains the reader sees (MVCC), the
// reader's pending record. No operation checks that the node exists or that the label
// has a name.
#include <algorithm>
#include <vector>

#include "core/single_file/log_and_stage.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/read_scope.h"

namespace zentoq {

namespace {

std::vector<mvcc::VisibleLabel>& label_scratch() {
  thread_local std::vector<mvcc::VisibleLabel> scratch;
  return scratch;
}

bool contains(const std::optional<std::vector<uint32_t>>& labels, uint32_t label) {
  return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
}

// The write keys of a label added or removed.
auto label_keys(uint64_t node, uint32_t label) {
  return [=](auto&& write_key) {
    write_key(mvcc::ConflictKey::node(node));
    write_key(mvcc::ConflictKey::node_labels(node));
    write_key(mvcc::ConflictKey::node_label(node, label));
  };
}

}  // namespace

Result<uint32_t> SingleFileDb::define_label(std::string_view name) {
  ZQ_TRY(require_write_tx());
  // A name, once known, is never forgotten nor its id reused, even when the caller's
  // transaction rolls back: it is committed at once in a transaction of its own, as
  // every get-or-create is. Logged inside the caller's transaction, a rollback would
  // leave the name known in memory but gone after a reopen.
  return get_or_create_name(names_->labels(), WalRecordType::DefineLabel, name, NameOrigin::Definition);
}

Status SingleFileDb::add_node_label(uint64_t node_id, uint32_t label_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::AddNodeLabel, write_step::encoded<record::encode_node_label>(node_id, label_id),
      [&](StagedTx& tx) { tx.pending.add_node_label(node_id, label_id); }, label_keys(node_id, label_id),
      write_step::invalidate_node(node_id));
}

Status SingleFileDb::remove_node_label(uint64_t node_id, uint32_t label_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::RemoveNodeLabel, write_step::encoded<record::encode_node_label>(node_id, label_id),
      [&](StagedTx& tx) { tx.pending.remove_node_label(node_id, label_id); }, label_keys(node_id, label_id),
      write_step::invalidate_node(node_id));
}

std::vector<uint32_t> SingleFileDb::get_node_labels(uint64_t n) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  const DeltaState* pending = v.pending();
  std::vector<uint32_t> labels;
  if (pending && pending->node_deleted(n)) return labels;
  // A node the transaction created (also over a deleted one) has only the labels it
  // gave it, as its commit will leave it; one deleted below the pending layer has only
  // those its transaction gives it (as node_has_label answers).
  bool below = !(pending && pending->node_created(n));
  // Gone for this reader below its own changes: the read of a missing node records no
  // read key (unless the transaction gave it labels).
  bool gone_below = false;
  if (below) {
    below = v.alive_below(n);
    gone_below = !below;
  }
  if (below) {
    if (const auto phys = v.visible_snapshot_phys(n)) {
      if (auto stored = v.snapshot()->node_labels(*phys)) labels = std::move(*stored);
    }
    auto apply = [&](const NodeRecord& rec) {
      for (uint32_t l : rec.labels_removed) std::erase(labels, l);
      labels.insert(labels.end(), rec.labels_added.begin(), rec.labels_added.end());
    };
    if (!v.delta_node_hidden(n)) {
      if (const NodeRecord* rec = v.delta().get_node(n)) apply(*rec);
    }
    if (v.chains()) {
      std::vector<mvcc::VisibleLabel>& versions = label_scratch();
      v.chains()->visible_node_labels(n, v.reader(), versions);
      for (const mvcc::VisibleLabel& l : versions) {
        std::erase(labels, l.label);
        if (l.present) labels.push_back(l.label);
      }
    }
  }
  if (pending) {
    if (const NodeRecord* rec = pending->get_node(n)) {
      for (uint32_t l : rec->labels_removed) std::erase(labels, l);
      labels.insert(labels.end(), rec->labels_added.begin(), rec->labels_added.end());
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  if (scope.records_reads() && !(gone_below && labels.empty())) {
    scope.record_read(mvcc::ConflictKey::node_labels(n));
    for (uint32_t l : labels) scope.record_read(mvcc::ConflictKey::node_label(n, l));
  }
  return labels;
}

bool SingleFileDb::node_has_label(uint64_t n, uint32_t label) const {
  ReadScope scope(*this);
  const LayeredView& v = scope.view;
  if (const DeltaState* pending = v.pending()) {
    if (pending->node_deleted(n)) return false;
    if (const NodeRecord* rec = pending->get_node(n)) {
      if (rec->labels_removed.contains(label)) return false;
      if (rec->labels_added.contains(label)) return true;
    }
    if (pending->node_created(n)) return false;
  }
  if (scope.records_reads()) {
    scope.record_read(mvcc::ConflictKey::node_labels(n));
    scope.record_read(mvcc::ConflictKey::node_label(n, label));
  }
  if (!v.alive_below(n)) return false;
  if (v.chains()) {
    switch (v.chains()->visible_node_label(n, label, v.reader())) {
      case mvcc::LabelView::Present:
        return true;
      case mvcc::LabelView::Absent:
        return false;
      case mvcc::LabelView::NoVersion:
        break;
    }
  }
  if (!v.delta_node_hidden(n)) {
    if (const NodeRecord* rec = v.delta().get_node(n)) {
      if (rec->labels_removed.contains(label)) return false;
      if (rec->labels_added.contains(label)) return true;
    }
  }
  const auto phys = v.visible_snapshot_phys(n);
  return phys && contains(v.snapshot()->node_labels(*phys), label);
}

}  // namespace zentoq
