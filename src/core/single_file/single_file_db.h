// SingleFileDb: one open database file and everything the engine keeps in memory for it.
//
// Built only by open() (open.cpp, recovery.cpp) and ended by close() (close.cpp); every
// other operation takes the engine by shared reference and may be called from any thread
// at once. Transactions belong to the calling OS thread (platform::thread_token()), so no
// transaction handle is passed to reads and writes.
//
// Lock order. A thread holding several of these takes them in this order, and releases
// them before taking one that stands earlier. The numbers are the ranks of
// util/lock_rank.h (LockRank), checked at every acquisition in debug builds (and for the
// MVCC locks in every build); the capabilities are named for clang's -Wthread-safety.
//
//        commit gate            commit_gate_: begin() and commit() hold a pass around
//                               everything they lock; a checkpoint closes the gate after
//                               the checkpoint run lock and before the commit lock
//                               (checkpoint/commit_gate.h). The blocking checkpoint reads
//                               the transaction map again once the gate is closed.
//    1. checkpoint run lock    checkpoint_run_mu_ (one checkpoint at a time)
//    2. name-definition lock   name_definition_mu_ (define_label, get-or-create of a new
//                              label, edge type or property key)
//    3. apply lock             apply_mu_ (held alone, to wait for a commit's turn to merge)
//    4. one TxState's mutex    TxState::mu
//    5. commit lock            commit_mu_
//    6. file lock              file_mu_
//    7. WAL lock               wal_mu_
//    8. header lock            header_mu_
//    9. group-commit lock      group_mu_
//   10. delta lock             delta_mu_
//   11. snapshot lock          snapshot_mu_
//   12. MVCC transaction manager (commit's apply step takes it inside the delta lock;
//       readers take it before any other lock and release it, and record their read keys
//       only once every lock is released, since the collector takes it before the chains)
//   13. MVCC version chains    (readers: after the snapshot lock)
//   14. MVCC collector state
//   15. cache lock             cache_mu_ (inside the delta lock)
//   Leaves, taken under any of the above, holding nothing else while held:
//   16. transaction-map lock   tx_map_mu_
//   17. checkpoint state lock  checkpoint_mu_
//
// A schema dictionary's locks are held for one lookup or insertion and never around
// another engine lock. The commit gate's own mutex is held only inside the gate.
// Readers follow the same order: transaction mutex, delta lock, snapshot lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/cache_manager.h"
#include "core/delta/delta_state.h"
#include "core/error.h"
#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/schema/schema_dictionary.h"
#include "core/single_file/checkpoint/commit_gate.h"
#include "core/single_file/checkpoint/placement.h"
#include "core/single_file/mvcc_ghosts.h"
#include "core/single_file/open_options.h"
#include "core/single_file/tx_state.h"
#include "core/snapshot/reader.h"
#include "core/value/property_value.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"
#include "mvcc/conflict_key.h"
#include "mvcc/mvcc_manager.h"
#include "util/ranked_mutex.h"

namespace zentoq {

struct CommittedTx;

enum class CheckpointState : uint8_t { Idle = 0, Running = 1, Completing = 2 };

// A property map as reads return it: property key id -> value.
using PropertyValueMap = std::unordered_map<uint32_t, PropertyValue>;

// Names of the places in commit where crash tests stop the process
// (platform::crash_point). Listed here once; commit.cpp uses them.
namespace commit_crash_points {
inline constexpr std::string_view kAfterWalAppend = "commit.after_wal_append";
inline constexpr std::string_view kAfterWalFlush = "commit.after_wal_flush";
inline constexpr std::string_view kAfterWalSync = "commit.after_wal_sync";
inline constexpr std::string_view kAfterHeaderWrite = "commit.after_header_write";
inline constexpr std::string_view kAfterHeaderSync = "commit.after_header_sync";
inline constexpr std::string_view kGroupAfterFlush = "commit.group_after_flush";
inline constexpr std::string_view kGroupBeforePublish = "commit.group_before_publish";
inline constexpr std::string_view kBeforeApply = "commit.before_apply";
}  // namespace commit_crash_points

class SingleFileDb {
  struct OpenParts;

 public:
  // Only open() can name OpenParts; the constructor is public for std::make_unique.
  explicit SingleFileDb(OpenParts&& parts);
  SingleFileDb(const SingleFileDb&) = delete;
  SingleFileDb& operator=(const SingleFileDb&) = delete;
  // Dropping without close(): nothing is flushed and the header is not written; WAL pages
  // a commit had not written yet (sync mode Off, a pending group flush) are lost.
  ~SingleFileDb();

  // ---- Lifecycle (open.cpp, recovery.cpp, close.cpp) ----------------------------------

  // Creates or opens the file, loads the snapshot and replays the committed WAL
  // transactions into the delta. After an interrupted background checkpoint it replays
  // both WAL regions where they lie and (unless read-only) empties them by a checkpoint.
  static Result<std::unique_ptr<SingleFileDb>> open(std::string path, SingleFileOpenOptions options);

  // Writes the dirty WAL pages and the header and syncs the file (a read-only engine
  // writes nothing). The engine is gone afterwards, also on error. A threshold that is
  // not finite fails with Internal "invalid close checkpoint threshold: {}" and nothing
  // is flushed.
  static Status close(std::unique_ptr<SingleFileDb> db, std::optional<double> checkpoint_threshold = std::nullopt);

  // ---- Transactions (transaction.cpp, commit.cpp) -------------------------------------

  // Opens a transaction for the calling thread and returns its id.
  Result<uint64_t> begin(bool read_only = false, bool bulk = false);
  // Commits the calling thread's transaction. The token is present only on a
  // replication primary. After any commit attempt the thread has no transaction.
  Result<std::optional<CommitToken>> commit();
  // Discards the calling thread's transaction.
  Status rollback();
  bool has_transaction() const { return current_tx() != nullptr; }

  // The calling thread's transaction, or null.
  std::shared_ptr<TxState> current_tx() const;
  // The calling thread's transaction for a write: NoTransaction without one, ReadOnly
  // for a read-only one.
  Result<WriteTx> require_write_tx() const;
  // Logs one record of `tx`: into its record buffer for a bulk transaction, else into
  // the active WAL region at once (WalBufferFull when it does not fit) with a copy kept
  // in the record buffer. On error nothing is kept. Takes tx.mu itself.
  Status log_tx_record(TxState& tx, WalRecordType type, std::span<const uint8_t> payload);

  // ---- Graph writes (graph_write.cpp) -------------------------------------------------
  // Each needs a write transaction on the calling thread and records the change in its
  // pending delta; nothing is visible to other threads before commit, except labels
  // defined by define_label. No writer checks that the ids it is given exist.

  // An empty key is no key.
  Result<uint64_t> create_node(std::optional<std::string_view> key = std::nullopt);
  Status add_edge(uint64_t src, uint32_t etype, uint64_t dst);
  Status set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue value);
  // A known name returns its id and logs nothing. The name is defined at once for every
  // thread and stays defined when the transaction rolls back (until a reopen).
  Result<uint32_t> define_label(std::string_view name);

  // ---- Graph operations (graph_ops_*.cpp) ---------------------------------------------
  // Writers as above: a write transaction on the calling thread, one WAL record, the
  // pending delta, the caches. No existence checks.

  Status delete_node(uint64_t node_id);
  Status delete_edge(uint64_t src, uint32_t etype, uint64_t dst);
  Status set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, PropertyValue value);
  Status delete_node_prop(uint64_t node_id, uint32_t key_id);
  Status delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id);
  // One property as the calling thread sees it; absent also when the node (edge) is
  // deleted for the reader. The transaction's own writes answer first.
  std::optional<PropertyValue> get_node_prop(uint64_t node_id, uint32_t key_id) const;
  std::optional<PropertyValue> get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) const;
  // The name's id, created when new. Needs no transaction: a new name is committed to
  // the WAL in a transaction of its own (graph_ops_names.cpp), so it survives a reopen
  // and its id is never given to another name. Fails only when that log write fails
  // (the id drawn for it is then lost) or the ids are exhausted. A new name takes a
  // commit-gate pass: not to be called by a holder of one.
  Result<uint32_t> get_or_create_label(std::string_view name);
  Result<uint32_t> get_or_create_etype(std::string_view name);
  Result<uint32_t> get_or_create_propkey(std::string_view name);

  // The node-id counter, for writers that draw ids themselves (batches) or create
  // nodes with given ids (imports): ids are never handed out twice.
  uint64_t draw_node_id() { return next_node_id_.fetch_add(1, std::memory_order_acq_rel); }
  void raise_next_node_id(uint64_t next);

  // ---- Graph reads (graph_read.cpp, key_read.cpp) -------------------------------------
  // Reads combine the calling thread's pending changes, the committed delta and the
  // snapshot, newest first. They never fail.

  bool node_exists(uint64_t node_id) const;
  // False also when an end node is deleted.
  bool edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const;
  // (edge type, neighbour) pairs sorted by edge type then node id, without duplicates.
  std::vector<EdgeEnd> get_out_edges(uint64_t node_id) const;
  std::vector<EdgeEnd> get_in_edges(uint64_t node_id) const;
  // Every visible node id, ascending, without duplicates.
  std::vector<uint64_t> node_ids() const;
  std::vector<uint64_t> list_nodes() const { return node_ids(); }
  // Every visible edge once: snapshot edges first (by source id, then edge type and
  // destination), then edges added since the last checkpoint, then pending ones.
  std::vector<EdgeKey> list_edges(std::optional<uint32_t> etype = std::nullopt) const;

  std::optional<uint64_t> get_node_by_key(std::string_view key) const;
  std::optional<std::string> get_node_key(uint64_t node_id) const;
  // Absent when the node is not visible; an empty map for a node without properties.
  std::optional<PropertyValueMap> get_node_props(uint64_t node_id) const;
  std::optional<PropertyValueMap> get_edge_props(uint64_t src, uint32_t etype, uint64_t dst) const;

  // ---- Node labels (node_labels.cpp) ------------------------------------------------------
  // Writers and reads as above. No check that the node exists or the label has a name.

  Status add_node_label(uint64_t node_id, uint32_t label_id);
  Status remove_node_label(uint64_t node_id, uint32_t label_id);
  // Ascending, without duplicates.
  std::vector<uint32_t> get_node_labels(uint64_t node_id) const;
  bool node_has_label(uint64_t node_id, uint32_t label_id) const;

  // ---- MVCC (mvcc_wiring.cpp) -------------------------------------------------------------

  // With MVCC on and outside a bulk load, adds `keys` to the write set of `tx`. Every
  // writer calls it once its change is in the pending delta, holding no engine lock.
  // Reads record what they looked at through ReadScope::record_read (read_scope.h).
  void mvcc_record_writes(const TxState& tx, std::initializer_list<mvcc::ConflictKey> keys);
  // Null without the `mvcc` option.
  mvcc::MvccManager* mvcc_manager() const { return mvcc_.get(); }

  // ---- Schema dictionaries -------------------------------------------------------------

  std::optional<uint32_t> get_label_id(std::string_view name) const { return labels_.get_id(name); }
  std::optional<uint32_t> get_etype_id(std::string_view name) const { return etypes_.get_id(name); }
  std::optional<uint32_t> get_propkey_id(std::string_view name) const { return propkeys_.get_id(name); }
  std::optional<std::string> get_label_name(uint32_t id) const { return labels_.get_name(id); }
  std::optional<std::string> get_etype_name(uint32_t id) const { return etypes_.get_name(id); }
  std::optional<std::string> get_propkey_name(uint32_t id) const { return propkeys_.get_name(id); }
  // Raw dictionary access (no WAL record); the durable get-or-create is above.
  SchemaDictionary& labels() { return labels_; }
  SchemaDictionary& etypes() { return etypes_; }
  SchemaDictionary& propkeys() { return propkeys_; }

  // ---- Caches (engine side of the cache manager) --------------------------------------

  void cache_invalidate_node(uint64_t node_id);
  void cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst);
  void cache_invalidate_key(std::string_view key);
  void cache_clear();
  void cache_reset_stats();
  std::optional<CacheStats> cache_stats() const;
  bool cache_is_enabled() const;

  // ---- State ---------------------------------------------------------------------------

  const std::string& path() const { return db_path_; }
  bool is_read_only() const { return read_only_; }
  bool mvcc_enabled() const { return mvcc_enabled_; }
  SyncMode sync_mode() const { return sync_mode_; }
  uint32_t page_size() const { return page_size_; }
  // A copy of the in-memory header (page 0 as the engine would write it next).
  DbHeader header() const;
  uint64_t next_node_id() const { return next_node_id_.load(std::memory_order_acquire); }
  uint64_t next_tx_id() const { return next_tx_id_.load(std::memory_order_acquire); }
  uint64_t active_writers() const { return active_writers_.load(std::memory_order_acquire); }
  // Number of threads with an open transaction.
  size_t open_transaction_count() const;
  // WAL usage of the active region as a fraction of its size, compared with >=.
  bool should_checkpoint(double threshold) const;
  bool has_snapshot() const;
  CheckpointState checkpoint_state() const;

  // ---- Checkpoints (checkpoint/*.cpp) ---------------------------------------------------

  // Blocking: folds the snapshot and the delta into a new image, points the header at it
  // and empties the WAL and the delta. ReadOnly on a read-only engine;
  // TransactionInProgress while any thread has a transaction open. Any failure leaves
  // the engine and the image page 0 names as they were.
  Status checkpoint();
  // Builds the new image while transactions go on in the secondary WAL region. Returns
  // success at once, doing nothing, while one is running. Transactions open at the start
  // stay whole and commit normally afterwards.
  Status background_checkpoint();
  // A background checkpoint is Running or Completing.
  bool is_checkpoint_running() const;
  // The graph as the next image holds it: the current snapshot with the committed delta
  // laid over it, and the three name dictionaries.
  Result<SnapshotBuildInput> collect_checkpoint_data() const;
  // Parses the image the header names (CRC checked) and makes it the loaded snapshot;
  // on error the old one stays.
  Status reload_snapshot();

  // f(const DeltaState&) under the delta lock (shared): the changes committed since the
  // last checkpoint. Takes the delta lock, so the caller holds none that comes after it.
  template <typename F>
  decltype(auto) read_delta(F&& f) const {
    std::shared_lock lk(delta_mu_);
    return std::forward<F>(f)(std::as_const(delta_));
  }
  // f(const Snapshot*) under the snapshot lock (shared); null when there is none.
  template <typename F>
  decltype(auto) read_snapshot(F&& f) const {
    std::shared_lock lk(snapshot_mu_);
    return std::forward<F>(f)(static_cast<const Snapshot*>(snapshot_.get()));
  }

 private:
  struct GroupCommitState {
    uint64_t sequence = 0;
    uint64_t flushed = 0;
    uint64_t failed = 0;
    bool flushing = false;
    std::optional<std::string> last_error;
  };


  // The locks and layers of one read (read_scope.h).
  struct ReadScope;
  // The steps of both checkpoint variants (checkpoint/checkpointer.h).
  struct Checkpointer;
  // Commit's automatic checkpoint, when due; a failure is a warning on stderr. Called
  // with no lock and no commit-gate pass held.
  void checkpoint_if_due();

  // open.cpp, recovery.cpp: the steps of open after the object exists.
  Status finish_open(bool existed, SnapshotParseMode parse_mode);
  // `secondary_end`: the end of the secondary region's last intact frame.
  Status fold_wal_regions(uint64_t secondary_end);
  Status write_header_at_open();
  Status load_snapshot(std::optional<uint64_t> crc_chunk, SnapshotParseMode mode);
  // replay.cpp: replays one committed transaction into the delta through Replayer, the
  // WAL record handler of open.
  struct Replayer;
  void replay(const CommittedTx& tx);
  void replay_create_node(uint64_t id, std::optional<std::string> key);

  // transaction.cpp
  void insert_tx(std::shared_ptr<TxState> tx);
  std::shared_ptr<TxState> take_tx();
  Status append_marker(WalRecordType type, uint64_t tx_id);

  // commit.cpp, close.cpp
  Status group_commit(uint64_t sequence);
  // Caller holds the file lock and the header lock.
  Status write_header_page_locked();
  void update_header_for_commit(uint64_t commit_ms);
  // Merges a committed transaction into the shared state once every commit with a smaller
  // `seq` has been merged (`ticket`: its MVCC commit, null without MVCC).
  void apply_committed(TxState& tx, uint64_t seq, mvcc::CommitTicket* ticket);
  Status flush_for_close();

  // graph_ops_nodes.cpp
  std::optional<std::string> key_for_write_set(TxState& tx, uint64_t node_id) const;
  // graph_ops_names.cpp
  Result<uint32_t> get_or_create_name(SchemaDictionary& dict, WalRecordType type, std::string_view name);
  Status commit_definition(WalRecordType type, uint32_t id, std::string_view name);

  // mvcc_wiring.cpp. Without the manager each does nothing.
  void mvcc_abort(uint64_t tx_id);
  // Caller holds tx.mu and the delta lock for writing; the delta does not hold tx yet.
  void apply_mvcc_versions(const TxState& tx, mvcc::CommitTicket& ticket);
  // Builds the manager at open from the committed transactions just replayed.
  Status open_mvcc(std::span<const CommittedTx> committed);

  // --- Fields, each beside the lock that guards it ---

  RankedMutex file_mu_{LockRank::File};
  Pager pager_;
  // Page 0 as last serialised; reused by every header write (guarded by file_mu_).
  std::vector<uint8_t> header_page_;

  mutable RankedSharedMutex header_mu_{LockRank::Header};
  DbHeader header_;

  mutable RankedMutex wal_mu_{LockRank::Wal};
  WalBuffer wal_;

  mutable RankedSharedMutex snapshot_mu_{LockRank::Snapshot};
  std::shared_ptr<const Snapshot> snapshot_;

  const std::string db_path_;

  RankedMutex group_mu_{LockRank::Group};
  std::condition_variable_any group_cv_;
  GroupCommitState group_ GUARDED_BY(group_mu_);

  const CompressionSettings checkpoint_compression_;

  mutable RankedSharedMutex delta_mu_{LockRank::Delta};
  DeltaState delta_;
  // With MVCC: what the delta stopped recording while old readers may still see it.
  MvccGhosts mvcc_ghosts_;

  std::atomic<uint64_t> next_node_id_;
  std::atomic<uint64_t> next_tx_id_;

  mutable RankedMutex tx_map_mu_{LockRank::TxMap};
  std::unordered_map<uint64_t, std::shared_ptr<TxState>> transactions_ GUARDED_BY(tx_map_mu_);

  std::atomic<uint64_t> active_writers_{0};

  // Present only with the `mvcc` option (built at the end of open).
  std::shared_ptr<mvcc::MvccManager> mvcc_;
  const bool mvcc_enabled_;
  const mvcc::MvccOpenOptions mvcc_open_options_;

  // Serialises the definition of new names (labels, edge types, property keys): taken by
  // define_label and the get-or-create of a new name around its check, log and insert,
  // so one name never gets two ids.
  RankedMutex name_definition_mu_{LockRank::NameDefinition};

  // Each with its own locks and its next-id counter.
  SchemaDictionary labels_{"label"};
  SchemaDictionary etypes_{"edge type"};
  SchemaDictionary propkeys_{"property key"};

  const double checkpoint_threshold_;

  mutable RankedSharedMutex cache_mu_{LockRank::Cache};
  std::optional<CacheManager> cache_;

  const uint64_t group_commit_window_ms_;

  mutable RankedMutex checkpoint_mu_{LockRank::CheckpointState};
  CheckpointState checkpoint_state_ GUARDED_BY(checkpoint_mu_) = CheckpointState::Idle;
  // Held for the whole of a checkpoint of either kind.
  RankedMutex checkpoint_run_mu_{LockRank::CheckpointRun};
  CommitGate commit_gate_;
  // Pages of an image whose header write failed: page 0 on disk may name it, so no new
  // image goes there until a later checkpoint's header is durable. Guarded by file_mu_.
  std::optional<PageRun> unconfirmed_image_;

  const uint32_t page_size_;
  const bool read_only_;
  const bool auto_checkpoint_;
  const bool background_checkpoint_;
  const bool group_commit_enabled_;
  const SyncMode sync_mode_;
  const ReplicationRole replication_role_;

  // Serialises the write phase of commits. Guards commit_seq_: the number of Commit
  // records written, which orders the merges into the delta.
  RankedMutex commit_mu_{LockRank::Commit};
  uint64_t commit_seq_ GUARDED_BY(commit_mu_) = 0;

  // Commits merge in the order of their Commit records (so memory matches what a reopen
  // replays, and with MVCC in commit-timestamp order): the merge of number n waits until
  // applied_seq_ is n - 1.
  RankedMutex apply_mu_{LockRank::Apply};
  std::condition_variable_any apply_cv_;
  uint64_t applied_seq_ GUARDED_BY(apply_mu_) = 0;
};

}  // namespace zentoq
