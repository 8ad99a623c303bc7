// The replica's reseed (and bootstrap): the source's whole graph copied into this
// database, writing only the differences, in one local transaction.
//
// Each attempt streams the source file once into a private copy in the replica's own
// sidecar directory (its length and sums are the first sample) and opens that copy
// read-only, with the page size and WAL size its header records. The live source file
// is only read by the later samples, so a primary that checkpoints or vacuums (and so
// shrinks its file) cannot end this process through a mapping of it. Samples before,
// during and after the copy must all equal the first one; a source that moved makes the
// attempt roll back and run again.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "core/single_file/vector_store_set.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "replication/paths.h"
#include "replication/replica.h"
#include "replication/replica_log.h"
#include "replication/replica_source.h"

namespace zentoq {

namespace {

using replication::ReplicaReplication;
using replication::SourceSample;

constexpr std::chrono::milliseconds kSettlePause{10};
constexpr std::chrono::milliseconds kFirstRetryDelay{10};
constexpr std::chrono::milliseconds kMaxRetryDelay{320};

constexpr std::string_view kNotQuiesced = "source primary did not quiesce for snapshot bootstrap";
constexpr std::string_view kAdvanced = "source primary advanced during snapshot bootstrap";

DbError not_quiesced(const SourceSample& start, const SourceSample& seen) {
  return DbError::invalid_replication_state(fmt::format(
      "{}; start={}:{}, observed={}:{}, start_crc={:08x}, observed_crc={:08x}; quiesce writes and retry", kNotQuiesced,
      start.epoch, start.head_log_index, seen.epoch, seen.head_log_index, start.file.crc, seen.file.crc));
}

DbError advanced(const SourceSample& start, const SourceSample& seen) {
  return DbError::invalid_replication_state(
      fmt::format("{}; start={}:{}, end={}:{}, start_crc={:08x}, end_crc={:08x}; quiesce writes and retry", kAdvanced,
                  start.epoch, start.head_log_index, seen.epoch, seen.head_log_index, start.file.crc, seen.file.crc));
}

// The error with the private copy's path in its text replaced by the source's: the file
// the user knows and can act on. Kinds whose text is free are rebuilt; any other is kept.
DbError naming(const DbError& e, const std::string& copy, const std::string& source) {
  std::string text = e.text();
  if (text.find(copy) == std::string::npos) return e;
  for (size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at + source.size())) {
    text.replace(at, copy.size(), source);
  }
  switch (e.kind()) {
    case DbErrorKind::InvalidPath:
      return DbError::invalid_path(std::move(text));
    case DbErrorKind::Io:
      return DbError::io(std::move(text));
    case DbErrorKind::Serialization:
      return DbError::serialization(std::move(text));
    case DbErrorKind::Internal:
      return DbError::internal(std::move(text));
    case DbErrorKind::CreateFailed:
      return DbError::create_failed(std::move(text));
    default:
      return e;
  }
}

bool retryable(const DbError& e) {
  return e.kind() == DbErrorKind::InvalidReplicationState &&
         (e.text().find(kAdvanced) != std::string::npos || e.text().find(kNotQuiesced) != std::string::npos);
}

// The options the private copy is opened with: read-only, its own page and WAL size,
// every other setting fixed.
SingleFileOpenOptions source_options() {
  SingleFileOpenOptions o;
  o.read_only = true;
  o.create_if_missing = false;
  o.mvcc = false;
  o.page_size = 4096;
  o.wal_size = 4 * 1024 * 1024;
  o.wal_size_from_file = true;
  o.checkpoint_threshold = 0.5;
  o.group_commit_enabled = false;
  o.group_commit_window_ms = 2;
  o.auto_checkpoint = true;
  o.background_checkpoint = true;
  o.snapshot_parse_mode = SnapshotParseMode::Strict;
  o.sync_mode = SyncMode::Full;
  o.replication_role = ReplicationRole::Disabled;
  return o;
}

std::set<uint32_t> vector_keys(const SingleFileDb& db) {
  std::set<uint32_t> keys;
  db.vector_stores().read([&](const vector::VectorStoreMap& m) {
    for (const auto& [key_id, store] : m) keys.insert(key_id);
  });
  for (uint32_t key_id : db.lazy_vector_store_keys()) keys.insert(key_id);
  return keys;
}

// Writes into `local` (inside its open transaction) what differs from `source`.
Status copy_graph(const SingleFileDb& source, SingleFileDb& local) {
  const std::vector<uint64_t> nodes = source.list_nodes();
  const std::unordered_set<uint64_t> source_nodes(nodes.begin(), nodes.end());
  for (uint64_t id : nodes) {
    std::optional<std::string> key = source.get_node_key(id);
    const auto as_view = key ? std::optional<std::string_view>(*key) : std::nullopt;
    if (local.node_exists(id)) {
      if (local.get_node_key(id) == key) continue;
      ZQ_TRY(local.delete_node(id));
    }
    ZQ_TRY(local.create_node_with_id(id, as_view));
  }
  for (uint64_t id : local.list_nodes()) {
    if (!source_nodes.contains(id)) ZQ_TRY(local.delete_node(id));
  }

  for (uint64_t id : nodes) {
    const PropertyValueMap theirs = source.get_node_props(id).value_or(PropertyValueMap{});
    const PropertyValueMap ours = local.get_node_props(id).value_or(PropertyValueMap{});
    for (const auto& [key, value] : theirs) {
      auto mine = ours.find(key);
      if (mine == ours.end() || replication::prop_value_option_ne(mine->second, value)) {
        ZQ_TRY(local.set_node_prop(id, key, value));
      }
    }
    for (const auto& [key, value] : ours) {
      if (!theirs.contains(key)) ZQ_TRY(local.delete_node_prop(id, key));
    }
    const std::vector<uint32_t> their_labels = source.get_node_labels(id);
    const std::vector<uint32_t> our_labels = local.get_node_labels(id);
    for (uint32_t label : their_labels) {
      if (!std::binary_search(our_labels.begin(), our_labels.end(), label)) ZQ_TRY(local.add_node_label(id, label));
    }
    for (uint32_t label : our_labels) {
      if (!std::binary_search(their_labels.begin(), their_labels.end(), label)) {
        ZQ_TRY(local.remove_node_label(id, label));
      }
    }
  }

  std::set<uint32_t> keys = vector_keys(source);
  keys.merge(vector_keys(local));
  for (uint64_t id : nodes) {
    for (uint32_t key_id : keys) {
      auto theirs = source.get_node_vector(id, key_id);
      auto ours = local.get_node_vector(id, key_id);
      const bool have_theirs = theirs && *theirs;
      const bool have_ours = ours && *ours;
      if (have_theirs) {
        if (have_ours && replication::same_floats(**ours, **theirs)) continue;
        ZQ_TRY(local.set_node_vector(id, key_id, **theirs));
      } else if (have_ours) {
        ZQ_TRY(local.delete_node_vector(id, key_id));
      }
    }
  }

  const std::vector<EdgeKey> edges = source.list_edges();
  const std::set<EdgeKey> source_edges(edges.begin(), edges.end());
  for (const EdgeKey& e : edges) {
    if (!local.edge_exists(e.src, e.etype, e.dst)) ZQ_TRY(local.add_edge(e.src, e.etype, e.dst));
  }
  for (const EdgeKey& e : local.list_edges()) {
    if (!source_edges.contains(e)) ZQ_TRY(local.delete_edge(e.src, e.etype, e.dst));
  }
  for (const EdgeKey& e : edges) {
    const PropertyValueMap theirs = source.get_edge_props(e.src, e.etype, e.dst).value_or(PropertyValueMap{});
    const PropertyValueMap ours = local.get_edge_props(e.src, e.etype, e.dst).value_or(PropertyValueMap{});
    for (const auto& [key, value] : theirs) {
      auto mine = ours.find(key);
      if (mine == ours.end() || replication::prop_value_option_ne(mine->second, value)) {
        ZQ_TRY(local.set_edge_prop(e.src, e.etype, e.dst, key, value));
      }
    }
    for (const auto& [key, value] : ours) {
      if (!theirs.contains(key)) ZQ_TRY(local.delete_edge_prop(e.src, e.etype, e.dst, key));
    }
  }
  return {};
}

Status check_source_quiesced(const ReplicaReplication& replica, const SourceSample& start) {
  ZQ_TRY_ASSIGN(SourceSample end, replication::take_sample(replica));
  if (end != start) return fail(advanced(start, end));
  std::this_thread::sleep_for(kSettlePause);
  ZQ_TRY_ASSIGN(SourceSample later, replication::take_sample(replica));
  if (later != start) return fail(not_quiesced(start, later));
  return {};
}

// One attempt's outcome, and whether a failure is recorded as the replica's last error.
struct Attempt {
  Status status;
  bool record = false;
};

Attempt failed(DbError e, bool record) { return Attempt{fail(std::move(e)), record}; }

// The copy and the source's position, in one local transaction (rolled back on failure).
Status commit_copy(SingleFileDb& local, ReplicaReplication& replica, const SingleFileDb& source,
                   const SourceSample& start) {
  ZQ_TRY_ASSIGN(uint64_t tx_id, local.begin(false, false));
  TxGuard guard(local, tx_id);
  ZQ_TRY(copy_graph(source, local));
  ZQ_TRY(local.record_replica_position(record::ReplicaPosition{start.epoch, start.head_log_index, start.log_id}));
  ZQ_TRY(check_source_quiesced(replica, start));
  ZQ_TRY(guard.commit());
  return {};
}

// The steps after the source is open; every failure here is recorded (unless retried).
Status reseed_from(SingleFileDb& local, ReplicaReplication& replica, const SingleFileDb& source,
                   const SourceSample& start) {
  std::this_thread::sleep_for(kSettlePause);
  ZQ_TRY_ASSIGN(SourceSample second, replication::take_sample(replica));
  if (second != start) return fail(not_quiesced(start, second));
  const bool wal_held_records = local.stats().wal_bytes != 0;
  Status copied = commit_copy(local, replica, source, start);
  // A copy that fits the WAL's region may not fit what earlier commits left of it. Only
  // a checkpoint frees that, and a failed reseed commits nothing that would bring the
  // automatic one about: every later attempt would fail alike. So the WAL is emptied and
  // the copy made once more (a checkpoint that cannot run leaves the first error).
  if (!copied && copied.error().kind() == DbErrorKind::WalBufferFull && wal_held_records && local.checkpoint()) {
    copied = commit_copy(local, replica, source, start);
  }
  ZQ_TRY(copied);
  platform::crash_point("replica.reseed.after_local_commit");
  // The graph is now the source's at `start`, whatever the cursor counted before (in
  // another log, or past frames the log lost): the cursor is set there, back if need be,
  // once the file holds the copy (in sync mode off the commit wrote nothing yet).
  ZQ_TRY(local.write_out());
  ZQ_TRY(replica.reseat_cursor(start.epoch, start.head_log_index, start.log_id));
  return replica.clear_error_state();
}

Attempt reseed_attempt(SingleFileDb& local, ReplicaReplication& replica, const std::string& copy_path) {
  const std::string& source_path = replica.source_db_path();
  // As the engine's open would answer for a missing file.
  auto kind = platform::path_kind(source_path);
  if (kind && *kind == platform::PathKind::Missing) {
    return failed(DbError::invalid_path(fmt::format("Database does not exist at {}", source_path)), false);
  }
  auto position = replication::source_position(replica);
  if (!position) return failed(position.error(), false);
  auto sum = replication::copy_file_crc32(source_path, copy_path);
  if (!sum) return failed(sum.error(), false);
  const SourceSample start{position->epoch, position->head_log_index, std::move(position->log_id), *sum};

  auto opened = SingleFileDb::open(copy_path, source_options());
  if (!opened) {
    // The copy is read while the primary writes: one taken half before and half after a
    // checkpoint or vacuum does not open. That is the source moving, retried as such;
    // only a source that stood still and still does not open is refused at once.
    std::this_thread::sleep_for(kSettlePause);
    auto now = replication::take_sample(replica);
    if (!now) return failed(now.error(), true);
    if (*now != start) return failed(not_quiesced(start, *now), true);
    // The copy is private: the error names the source file it was taken from.
    return failed(naming(opened.error(), copy_path, source_path), false);
  }
  std::unique_ptr<SingleFileDb> source = std::move(*opened);
  Status done = reseed_from(local, replica, *source, start);
  Status closed = SingleFileDb::close(std::move(source));
  if (!done) return failed(done.error(), true);
  return Attempt{std::move(closed), false};
}

}  // namespace

Status SingleFileDb::replica_reseed_from_source() {
  if (!replica_) return fail(DbError::invalid_replication_state("database is not opened in replica role"));
  if (replica_->source_db_path().empty()) {
    return fail(DbError::invalid_replication_state("replica source db path is not configured"));
  }
  const std::string copy_path = replication::join(replica_->local_sidecar_path(), replication::kReseedCopyFile);
  auto delay = kFirstRetryDelay;
  for (uint32_t attempt = 0;; ++attempt) {
    Attempt result = reseed_attempt(*this, *replica_, copy_path);
    (void)platform::remove_file(copy_path);
    if (result.status) return std::move(result.status);
    const DbError& e = result.status.error();
    if (retryable(e) && attempt + 1 < replication::kReseedMaxAttempts) {
      // sleep_for resumes after a signal for the time left.
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, kMaxRetryDelay);
      continue;
    }
    if (result.record || retryable(e)) (void)replica_->record_error(e.to_string(), false);
    return std::move(result.status);
  }
}

}  // namespace zentoq
