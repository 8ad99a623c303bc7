// SingleFileDb: one open database file and everything the engine keeps in memory for it.
//
// Built only by open() (open.cpp, recovery.cpp) and ended by close() (close.cpp); every
// other operation takes the engine by shared reference and may be called from any thread
// at once. Transactions belong to the calling OS thread (platform::thread_token()), so no
// transaction handle is passed to reads and writes. Members named TEST_* are for tests
// only: no engine, binding or tool code calls them.
//
// Lock order. A thread holding several of these takes them in this order, and releases
// them before taking one that stands earlier. The numbers are the ranks of
// util/lock_rank.h (LockRank), checked at every acquisition in debug builds (and for the
// MVCC locks in every build); the capabilities are named for clang's -Wthread-safety.
//
//    0. thread-exit lock       ThreadExitSink::mu (thread_exit.cpp): a thread's exit
//                              rollback holds it around everything it takes; the
//                              destructor takes it alone
//        commit gate            CheckpointControl::gate (checkpoint/checkpoint_control.h):
//                               begin() and commit() hold a pass around everything they
//                               lock; a checkpoint closes the gate after the checkpoint
//                               run lock and before the commit lock. The blocking
//                               checkpoint reads the transaction map again once the gate
//                               is closed.
//    1. checkpoint run lock    CheckpointControl::run_mu (one checkpoint at a time)
//    2. name-definition lock   NameRegistry (name_registry.h): define_label, get-or-create
//                              of a new label, edge type or property key
//    3. apply lock             CommitPipeline (commit_pipeline.h): held alone, to wait
//                              for a commit's turn to merge
//    4. one TxState's mutex    TxState::mu
//    5. commit lock            CommitPipeline (commit_pipeline.h)
//    6. file lock              LogFile (log_file.h): the pager and page 0's buffer
//    7. WAL lock               LogFile: the WAL buffer
//    8. header lock            LogFile: the header
//    9. group-commit lock      CommitPipeline (commit_pipeline.h)
//   10. delta lock             delta_mu_
//   11. snapshot lock          snapshot_mu_
//   12. MVCC collector thread lock (MvccManager::thread_mu_, around a collector pass
//       at open and the start and stop of the thread; no engine lock held)
//   13. MVCC transaction manager (commit's apply step takes it inside the delta lock;
//       readers take it before any other lock and release it, and record their read keys
//       only once every lock is released, since the collector takes it before the chains)
//   14. MVCC version chains    (readers: after the snapshot lock)
//   15. MVCC collector state
//   16. cache lock             EngineCache (engine_cache.h), inside the delta lock
//   17. vector-store lock      VectorStoreSet (vector_store_set.h): the loaded stores
//   18. lazy vector-store lock VectorStoreSet: the stores still packed in the image
//   Leaves, taken under any of the above, holding nothing else while held:
//   19. transaction-map lock   TransactionTable (transaction_table.h)
//   20. checkpoint state lock  CheckpointControl (also the checkpoint thread's requests;
//                              a writer waiting for WAL room waits on it holding at most
//                              its own TxState's mutex)
//   21. vector-claims lock     VectorStoreSet (inside the commit lock)
//   22. page-index lock        PageIndexCache (page_index_cache.h), inside the delta and
//                              snapshot locks
//   The replication layer's, after every engine lock:
//   23. sidecar lock, then     (replication/primary.h) the primary's log, appended to
//   24. primary state lock     inside the commit, file, WAL and header locks
//   25. replica resume lock,   (replication/replica.h) taken with no engine lock held
//   26. replica cursor lock
//
// Unranked: a schema dictionary's locks are held for one lookup or insertion and never
// around another engine lock; the commit gate's own mutex is held only inside the gate;
// the replication registries' mutexes (replication/registry.cpp) and a snapshot's
// section cache lock are held for one lookup and around nothing else.
// Readers follow the same order: transaction mutex, delta lock, snapshot lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

#include "base/error.h"
#include "base/value/property_value.h"
#include "cache/cache_manager.h"
#include "core/delta/delta_state.h"
#include "core/schema/schema_dictionary.h"
// Whole, where the other components are only declared: the lock annotations below name
// the commit lock it holds.
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/engine.h"
#include "core/single_file/graph_pages.h"
#include "core/single_file/mvcc_ghosts.h"
#include "core/single_file/open_options.h"
#include "core/single_file/tx_state.h"
#include "core/snapshot/reader.h"
#include "core/wal/record.h"
#include "mvcc/conflict_key.h"
#include "mvcc/mvcc_manager.h"
#include "replication/primary.h"
#include "util/background_pool.h"
#include "util/function_ref.h"
#include "util/ranked_mutex.h"
#include "vector/store/snapshot_vectors.h"

namespace zentoq {

struct CommittedTx;
struct DbHeader;
// The engine's components, each held through a pointer so that only the files that use
// one include its header.
class CheckpointControl;
namespace write_step {
template <typename Put>
struct Records;  // log_and_stage.h
}  // namespace write_step
enum class CheckpointState : uint8_t;
class EngineCache;
struct EngineSettings;
class LogFile;
class NameRegistry;
class PageIndexCache;
class TransactionTable;
class VectorStoreSet;
// What fast pages need beyond the image and the delta, and the delta's edge figures
// (page_index_cache.h).
struct PageIndex;
struct DeltaEdgeFigures;

namespace replication {
class ReplicaReplication;
struct ReplicaReplicationStatus;
}  // namespace replication

// The WAL size, in pages, that vacuum shrinks to when no size is given.
inline constexpr uint64_t DEFAULT_VACUUM_WAL_PAGES = 16;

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
// A commit that failed before its Commit record, with every lock released.
inline constexpr std::string_view kAfterFailure = "commit.after_failure";
}  // namespace commit_crash_points

// Where an open of an existing file for writing has opened it and not yet taken its
// writer lock; tests hold it there.
namespace open_crash_points {
inline constexpr std::string_view kBeforeWriterLock = "open.before_writer_lock";
}  // namespace open_crash_points

// Where a read made outside any transaction (with MVCC) is about to take its locks; tests
// hold it there.
namespace read_crash_points {
inline constexpr std::string_view kBeforeLocks = "read.before_locks";
}  // namespace read_crash_points

// The layers above the engine see it through Engine (engine.h). The operations with
// default arguments are Engine's (begin, create_node, create_node_with_id, list_edges,
// close), which run the do_ overrides below.
class SingleFileDb final : public Engine {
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
  // (Not analysed for locks: it reads the new engine's file before handing it out.)
  static Result<std::unique_ptr<SingleFileDb>> open(std::string path,
                                                    SingleFileOpenOptions options) NO_THREAD_SAFETY_ANALYSIS;

  // Writes the dirty WAL pages and the header and syncs the file (a read-only engine
  // writes nothing). The engine is gone afterwards, also on error. A threshold that is
  // not finite fails with Internal "invalid close checkpoint threshold: {}" and nothing
  // is flushed. Called as Engine::close (also spelled SingleFileDb::close), which gives
  // the threshold its default.
  static Status close_file(std::unique_ptr<SingleFileDb> db, std::optional<double> checkpoint_threshold);

  // ---- Transactions (transaction.cpp, commit.cpp) -------------------------------------

  // Opens a transaction for the calling thread and returns its id.
  Result<uint64_t> do_begin(bool read_only, bool bulk) override;
  // Commits the calling thread's transaction. The token is present only on a
  // replication primary. After any commit attempt the thread has no transaction.
  Result<std::optional<CommitToken>> commit() override;
  // Discards the calling thread's transaction.
  Status rollback() override;
  bool has_transaction() const override { return current_tx() != nullptr; }

  // The calling thread's transaction, or null.
  std::shared_ptr<TxState> current_tx() const;
  // The calling thread's transaction for a write: NoTransaction without one, ReadOnly
  // for a read-only one.
  Result<WriteTx> require_write_tx() const;
  // Logs one record of `tx`: into its record buffer for a bulk transaction, else into
  // the active WAL region at once (WalBufferFull when it does not fit) with a copy kept
  // in the record buffer. On error nothing is kept. Takes tx.mu itself.
  Status log_tx_record(TxState& tx, WalRecordType type, std::span<const uint8_t> payload);
  // The frames of `tx` from `mark` on into the active WAL region (nothing for a bulk
  // transaction); on error they are dropped from the record buffer. Caller holds tx.mu.
  Status append_tx_frames(TxState& tx, size_t mark) REQUIRES(tx.mu);

  // ---- Graph writes (nodes.cpp, edges.cpp, properties.cpp, labels.cpp) ---------------
  // Each needs a write transaction on the calling thread and records the change in its
  // pending delta; nothing is visible to other threads before commit, except labels
  // defined by define_label. No writer checks that the ids it is given exist.

  // An empty key is no key.
  Result<uint64_t> do_create_node(std::optional<std::string_view> key) override;
  Status add_edge(uint64_t src, uint32_t etype, uint64_t dst) override;
  Status set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue value) override;
  // A known name returns its id and logs nothing. The name is defined at once for every
  // thread and stays defined when the transaction rolls back (until a reopen).
  Result<uint32_t> define_label(std::string_view name) override;

  // ---- Graph operations (nodes.cpp, edges.cpp, properties.cpp, names.cpp) ------------
  // Writers as above: a write transaction on the calling thread, one WAL record, the
  // pending delta, the caches. No existence checks.

  Status delete_node(uint64_t node_id) override;
  Status delete_edge(uint64_t src, uint32_t etype, uint64_t dst) override;
  Status set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, PropertyValue value) override;
  Status delete_node_prop(uint64_t node_id, uint32_t key_id) override;
  Status delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) override;
  // One property as the calling thread sees it; absent also when the node (edge) is
  // deleted for the reader. The transaction's own writes answer first.
  std::optional<PropertyValue> get_node_prop(uint64_t node_id, uint32_t key_id) const override;
  std::optional<PropertyValue> get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                             uint32_t key_id) const override;
  // The name's id, created when new. Needs no transaction: a new name is committed to
  // the WAL in a transaction of its own (names.cpp), so it survives a reopen
  // and its id is never given to another name. Fails only when that log write fails
  // (the id drawn for it is then lost) or the ids are exhausted; a record the full WAL
  // region cannot take first waits for a checkpoint on its way, as a write does. A new
  // name takes a commit-gate pass: not to be called by a holder of one.
  Result<uint32_t> get_or_create_label(std::string_view name) override;
  Result<uint32_t> get_or_create_etype(std::string_view name) override;
  Result<uint32_t> get_or_create_propkey(std::string_view name) override;
  // The same, but a new name counts as a logged definition (as define_label's does),
  // which get-or-create's does not (names.cpp).
  Result<uint32_t> define_etype(std::string_view name) override;
  Result<uint32_t> define_propkey(std::string_view name) override;

  // The node-id counter, for writers that draw ids themselves (batches) or create
  // nodes with given ids (imports): ids are never handed out twice. `count` consecutive
  // ids drawn at once (nodes.cpp): the first of them, or Internal "node ids
  // exhausted", the counter unmoved, when fewer than `count` ids are left below the
  // largest id (which only create_node_with_id can use).
  Result<uint64_t> draw_node_ids(uint64_t count);
  Result<uint64_t> draw_node_id() { return draw_node_ids(1); }
  void raise_next_node_id(uint64_t next);

  // ---- Nodes with given ids and batch writes (nodes.cpp, edges.cpp) -----------------
  // Writers as above. A batch logs one record for all its items and leaves the same
  // pending delta, MVCC write keys and cache invalidations as the single writes would;
  // an empty batch needs no transaction and writes nothing. A batch whose record the
  // frame cannot describe fails with WalBufferFull before anything is written.

  // Internal "Node ID already exists: {id}" when the caller sees the node. Raises the
  // node-id counter past `id` (never lowers it), also when the log write then fails.
  Result<uint64_t> do_create_node_with_id(uint64_t id, std::optional<std::string_view> key) override;
  // New ids, consecutive, one per key in order; an absent or empty key is no key.
  using Engine::create_nodes_batch;
  Result<std::vector<uint64_t>> create_nodes_batch(std::span<std::optional<std::string>> keys) override;
  // A repeated edge is logged twice and stays one edge.
  Status add_edges_batch(std::span<const record::EdgeTriple> edges) override;
  // Each edge, then its properties in order.
  Status add_edges_with_props_batch(std::vector<record::EdgeProps> edges) override;
  // set_node_prop(ids[i], key, value) for each node's properties in order (the values
  // are moved out): the same records and changes, in a bulk transaction under one hold
  // of its mutex. Node i's properties are props[ends[i - 1], ends[i]) (from 0 for the
  // first node): one flat list for all nodes. Stops at the first failure; what came
  // before it stays.
  Status set_node_props_batch(std::span<const uint64_t> ids, std::span<const size_t> ends,
                              std::span<record::PropEntry> props) override;

  // ---- Graph reads (nodes.cpp, edges.cpp, properties.cpp, keys.cpp) ------------------
  // Reads combine the calling thread's pending changes, the committed delta and the
  // snapshot, newest first. They never fail.

  bool node_exists(uint64_t node_id) const override;
  // False also when an end node is deleted.
  bool edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const override;
  // (edge type, neighbour) pairs sorted by edge type then node id, without duplicates.
  std::vector<EdgeEnd> get_out_edges(uint64_t node_id) const override;
  std::vector<EdgeEnd> get_in_edges(uint64_t node_id) const override;
  // Every visible node id, ascending, without duplicates.
  std::vector<uint64_t> node_ids() const override;
  // Every visible edge once: snapshot edges first, then edges added since the last
  // checkpoint, then pending ones; each part by source id, then edge type, then
  // destination.
  std::vector<EdgeKey> do_list_edges(std::optional<uint32_t> etype) const override;

  std::optional<uint64_t> get_node_by_key(std::string_view key) const override;
  std::optional<std::string> get_node_key(uint64_t node_id) const override;
  // Every visible node whose key starts with `prefix`, byte for byte, ascending
  // (keys.cpp). Keyless nodes never match; the empty prefix matches every keyed node.
  std::vector<uint64_t> nodes_with_key_prefix(std::string_view prefix) const override;
  // Absent when the node is not visible; an empty map for a node without properties.
  std::optional<PropertyValueMap> get_node_props(uint64_t node_id) const override;
  std::optional<PropertyValueMap> get_edge_props(uint64_t src, uint32_t etype, uint64_t dst) const override;

  // ---- Node labels (labels.cpp) -----------------------------------------------------------
  // Writers and reads as above. No check that the node exists or the label has a name.

  Status add_node_label(uint64_t node_id, uint32_t label_id) override;
  Status remove_node_label(uint64_t node_id, uint32_t label_id) override;
  // Ascending, without duplicates.
  std::vector<uint32_t> get_node_labels(uint64_t node_id) const override;
  bool node_has_label(uint64_t node_id, uint32_t label_id) const override;

  // ---- Adjacency visitor (adjacency.h, adjacency.cpp) ---------------------------------
  // The pairs get_out_edges (get_in_edges) returns, in the same order and under the same
  // rules and read key, handed one at a time to f(uint32_t etype, uint64_t node) while
  // the read's locks are held: `f` must not call into the engine. Nothing is allocated.
  void for_each_out_edge(uint64_t node_id, EdgeVisitor f) const override;
  void for_each_in_edge(uint64_t node_id, EdgeVisitor f) const override;
  void walk_edges(std::span<const uint64_t> nodes, bool out, bool in, std::span<const uint64_t> settled,
                  std::optional<uint64_t>& image, WalkEdgeVisitor f) const override;

  // ---- MVCC (mvcc_wiring.cpp) -------------------------------------------------------------

  // Null without the `mvcc` option.
  mvcc::MvccManager* mvcc_manager() const { return mvcc_.get(); }

  // ---- Pages and the consistency check (graph_pages.cpp) --------------------------------
  pages::Page<uint64_t> node_page(uint64_t limit, std::optional<std::string_view> cursor) const override;
  pages::Page<EdgeKey> edge_page(uint64_t limit, std::optional<std::string_view> cursor) const override;
  CheckReport check_consistency() const override;

  // ---- Pages in time proportional to the page (graph_pages_fast.cpp) --------------------
  // The same pages as pages::cut_page over list_nodes() / list_edges() with the same
  // totals, found by binary search and a walk forward. Absent where this cannot be exact:
  // with MVCC, while the calling thread has a transaction, or over an image not laid out
  // in ascending order.
  std::optional<pages::Page<uint64_t>> fast_node_page(uint64_t limit, std::optional<uint64_t> after) const;
  std::optional<pages::Page<EdgeKey>> fast_edge_page(uint64_t limit, std::optional<EdgeKey> after) const;
  // node_ids().size() and list_edges().size() from the same index, where it serves.
  std::optional<uint64_t> fast_node_total() const;
  std::optional<uint64_t> fast_edge_total() const;

  // node_exists(source), node_exists(destination) and edge_exists of each edge, with the
  // same answers and read keys as those calls, read a few thousand edges per hold of the
  // read locks (consistency_check.cpp).
  struct EdgeCheck {
    bool src_exists = false;
    bool dst_exists = false;
    bool edge_exists = false;
  };
  std::vector<EdgeCheck> check_edges(std::span<const EdgeKey> edges) const;
  // get_edge_props of each edge, with the same answers and read keys, read the same way.
  std::vector<std::optional<PropertyValueMap>> get_edge_props_batch(std::span<const EdgeKey> edges) const override;

  // ---- Replication, primary role (replication_hooks.cpp) ----------------------------------
  // Absent unless the engine was opened with the replication role "primary".
  std::optional<replication::PrimaryReplicationStatus> primary_replication_status() const override;
  // The primary's operations; InvalidReplicationState "database is not opened in primary
  // role" on any other engine.
  Result<uint64_t> primary_promote_to_next_epoch() override;
  Result<std::pair<uint64_t, uint64_t>> primary_run_retention() override;
  Status primary_report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                         uint64_t applied_log_index) override;
  Result<std::string> export_replication_log_transport_json(std::optional<std::string_view> cursor, uint64_t max_frames,
                                                            uint64_t max_bytes, bool include_payload) override;
  Result<std::string> export_replication_snapshot_transport_json(bool include_data) override;

  // ---- Statistics (stats.cpp) -----------------------------------------------------------

  // Counters of the image, the committed delta, the WAL and MVCC; never walks the graph.
  DbStats stats() const override;
  DeltaSizes delta_sizes(bool count_edge_pairs) const override;

  // ---- Schema dictionaries -------------------------------------------------------------

  std::optional<uint32_t> get_label_id(std::string_view name) const override;
  std::optional<uint32_t> get_etype_id(std::string_view name) const override;
  std::optional<uint32_t> get_propkey_id(std::string_view name) const override;
  std::optional<std::string> get_label_name(uint32_t id) const override;
  std::optional<std::string> get_etype_name(uint32_t id) const override;
  std::optional<std::string> get_propkey_name(uint32_t id) const override;
  NameEntries label_entries() const override;
  NameEntries etype_entries() const override;
  NameEntries propkey_entries() const override;
  // Raw dictionary access (no WAL record); the durable get-or-create is above.
  SchemaDictionary& labels();
  SchemaDictionary& etypes();
  SchemaDictionary& propkeys();

  // ---- Caches (engine side of the cache manager) --------------------------------------

  // EngineCache's operations: nothing without a manager or while it is disabled.
  void cache_invalidate_node(uint64_t node_id) override;
  void cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) override;
  void cache_invalidate_key(std::string_view key) override;
  void cache_clear() override;
  void cache_clear_query() override;
  void cache_clear_key() override;
  void cache_clear_property() override;
  void cache_clear_traversal() override;
  void cache_reset_stats() override;
  std::optional<CacheStats> cache_stats() const override;
  bool cache_is_enabled() const override;
  // The cache component itself (engine_cache.h), for tests.
  EngineCache& TEST_cache() { return *cache_; }

  // ---- State ---------------------------------------------------------------------------

  const std::string& path() const override;
  const std::string& located_path() const override;
  bool is_read_only() const override;
  bool TEST_mvcc_enabled() const;
  SyncMode sync_mode() const;
  uint32_t page_size() const;
  // A copy of the in-memory header (page 0 as the engine would write it next).
  DbHeader header() const;
  uint64_t next_node_id() const override { return next_node_id_.load(std::memory_order_acquire); }
  uint64_t next_tx_id() const;
  uint64_t TEST_active_writers() const;
  // Number of threads with an open transaction.
  size_t open_transaction_count() const;
  // WAL usage of the active region as a fraction of its size, compared with >=.
  bool should_checkpoint(double threshold) const override;
  bool TEST_has_snapshot() const;
  CheckpointState TEST_checkpoint_state() const;
  // Waits until the automatic checkpoint thread has no request or run in hand.
  void TEST_await_auto_checkpoint() const;
  // Background checkpoints from now on pace commits as if each took `ns`.
  void TEST_expect_checkpoint_ns(uint64_t ns);

  // ---- Node vectors (node_vectors.cpp, vector_store_set.h) -----------------------------
  // One vector of floats per (node, property key id), kept in the per-key vector stores
  // (vector/store/manifest.h). Writes need a write transaction and reach the stores at
  // commit; reads see the calling thread's pending writes first and never fail (a store
  // that cannot be loaded reads as absent).

  Status set_node_vector(uint64_t node_id, uint32_t key_id, std::span<const float> values) override;
  Status delete_node_vector(uint64_t node_id, uint32_t key_id) override;
  std::optional<vector::SharedVector> get_node_vector(uint64_t node_id, uint32_t key_id) const override;
  bool has_node_vector(uint64_t node_id, uint32_t key_id) const override;
  // VectorStoreSet::ensure_loaded and lazy_keys; its read through vector_stores().
  Status ensure_vector_store_loaded(uint32_t key_id) const;
  std::vector<uint32_t> lazy_vector_store_keys() const;
  const VectorStoreSet& vector_stores() const { return *vector_stores_; }

  // ---- Checkpoints (checkpoint/*.cpp) ---------------------------------------------------

  // Blocking: folds the snapshot and the delta into a new image, points the header at it
  // and empties the WAL and the delta. ReadOnly on a read-only engine;
  // TransactionInProgress while any thread has a transaction open. Any failure leaves
  // the engine and the image page 0 names as they were.
  Status checkpoint() override;
  // Runs `step` holding the checkpoint run lock and the file lock: no checkpoint, load
  // fold or vacuum places an image in the file or cuts it back meanwhile, and no commit
  // or name definition writes the WAL or page 0 (they wait for `step` to end). A copy of
  // the live file made in it is the file of one moment: without it, a checkpoint of
  // another thread would place a new image over the copy's unread pages or cut the old
  // one away under it, and a commit would write page 0 as it is read. A read-only engine
  // writes nothing: `step` runs holding the file lock alone. `step` is handed the file
  // the engine has open, which its path may no longer lead to (renamed or replaced).
  Status with_file_still(FunctionRef<Status(const platform::File& file)> step) override;
  // Builds the new image while transactions go on in the secondary WAL region. Returns
  // success at once, doing nothing, while one is running. Transactions open at the start
  // stay whole and commit normally afterwards.
  Status background_checkpoint() override;
  // A background checkpoint is Running or Completing.
  bool is_checkpoint_running() const;
  // Loads too large for the WAL (checkpoint/load_fold.cpp). load_skips_wal: whether a
  // bulk load that logs about `record_bytes` goes straight into the image: automatic
  // checkpoints are on, the records would take the active WAL region to the checkpoint
  // threshold (so going through the WAL would rewrite the image at least once anyway, and
  // once per threshold's worth of them), and the engine can fold a load: no MVCC, not a
  // replication primary or replica, no transaction open on any thread.
  bool load_skips_wal(uint64_t record_bytes) const override;
  // Ends the calling thread's bulk transaction by folding it, with everything committed
  // before, into a new image (a blocking checkpoint whose delta holds the load) instead
  // of writing its records into the WAL. All or nothing: a crash or a failure before
  // page 0 names the new image leaves the database without any of the load (a failure
  // also ends the transaction). Where a fold cannot run (not a bulk transaction, MVCC,
  // a primary, vector writes or deletions in it, another transaction open) it is an
  // ordinary commit, which fails with WalBufferFull when the records do not fit the WAL.
  Status commit_into_image() override;
  // Writes the WAL pages that commits have not written yet (sync mode off, a pending
  // group flush) and the header naming them, without syncing: afterwards the file as
  // other readers of it see it holds every committed transaction. A read-only engine
  // writes nothing.
  Status write_out() override;
  // The graph as the next image holds it: the current snapshot with the committed delta
  // laid over it, and the three name dictionaries. `beside_commits` (a background
  // checkpoint): commits may merge meanwhile, and wait only while the delta is copied;
  // otherwise the caller keeps commits out and the delta lock is held throughout.
  Result<SnapshotRuns> collect_checkpoint_data(bool beside_commits = false) const;
  // Its body: `delta` is the engine's delta under the caller's lock or a copy of it,
  // `snapshot` the image it lies over.
  Result<SnapshotRuns> collect_from(SnapshotRuns in, const DeltaState& delta,
                                    std::shared_ptr<const Snapshot> snapshot) const NO_THREAD_SAFETY_ANALYSIS;
  // Parses the image the header names (CRC checked) and makes it the loaded snapshot;
  // on error the old one stays.
  Status reload_snapshot();

  // ---- Compaction (compact/vacuum.cpp, compact/optimize.cpp) ---------------------------
  // Both refuse a read-only engine (ReadOnly) and any open transaction
  // (TransactionInProgress), wait for a running checkpoint, and keep commits out while
  // they run. Every commit made before either returns successfully is durable. A
  // failure leaves the engine on the layout page 0 names, taking commits.

  // Makes every WAL record durable; then, when `shrink_wal` and no WAL record is left,
  // shrinks the WAL area to `min_wal_size` bytes in whole pages (DEFAULT_VACUUM_WAL_PAGES
  // when absent; 0 pages is refused with Internal "WAL size must be greater than 0");
  // moves the image to follow the WAL area and cuts the file after it. The image is
  // copied in bounded chunks, through a staging place when its old and new pages
  // overlap, and page 0 never names pages that are being overwritten.
  Status vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size) override;
  // A blocking checkpoint whose image sections are compressed as `compression` says
  // (instead of the checkpoint compression given at open).
  Status optimize(const CompressionSettings& compression) override;

  // f(const DeltaState&) under the delta lock (shared): the changes committed since the
  // last checkpoint. Takes the delta lock, so the caller holds none that comes after it.
  template <typename F>
  decltype(auto) read_delta(F&& f) const {
    ReaderLock lk(delta_mu_);
    return std::forward<F>(f)(std::as_const(delta_));
  }
  // f(const Snapshot*) under the snapshot lock (shared); null when there is none.
  template <typename F>
  decltype(auto) TEST_read_snapshot(F&& f) const {
    ReaderLock lk(snapshot_mu_);
    return std::forward<F>(f)(static_cast<const Snapshot*>(snapshot_.get()));
  }

  // ---- Replica role (replica_catch_up.cpp, replica_apply.cpp, replica_reseed.cpp) ----
  // A replica follows a primary by reading its sidecar; nothing runs by itself.

  // Null unless the engine was opened with the role replica.
  replication::ReplicaReplication* replica_replication() const { return replica_.get(); }
  // A copy of the replica's cursor and error state; absent without the role.
  std::optional<replication::ReplicaReplicationStatus> replica_replication_status() const override;
  // Reads the primary's manifest and segments and applies at most `max_frames` frames
  // (0 counts as 1), one local transaction per frame, retrying a failed attempt a few
  // times. Returns the number of frames applied.
  Result<uint64_t> replica_catch_up_once(uint64_t max_frames) override;
  // Applies one decoded WAL record of a replicated frame inside the calling thread's
  // write transaction, writing only what differs from the local graph.
  Status apply_replicated_record(const WalRecord& record);
  // Records in the calling thread's write transaction where in the primary's log the
  // transaction brings this database: every applied frame's transaction and every
  // reseed's carries one, so the position is part of the database's committed state
  // (replayed from the WAL, carried into the image by a checkpoint).
  Status record_replica_position(const record::ReplicaPosition& position);
  // The committed position: the last one recorded; none in a database that never
  // recorded one (a build before positions were recorded, or nothing applied yet).
  std::optional<record::ReplicaPosition> replica_applied_position() const;
  // Brings the cursor file in line with the committed position (see
  // ReplicaReplication::match_database). Nothing without the replica role.
  Status reconcile_replica_cursor();
  // Copies the source database's graph into this replica (only the differences), in one
  // local transaction, and moves the cursor to the source's position.
  Status replica_reseed_from_source() override;

  // thread_exit.cpp: what a thread that ends rolls back its transaction through.
  struct ThreadExitSink;
  static void run_thread_exit(ThreadExitSink& sink, uint64_t thread_token);

 private:
  static std::shared_ptr<ThreadExitSink> make_thread_exit_sink(SingleFileDb* db);
  // Registers the calling thread, so that its transaction is rolled back when it ends.
  void watch_thread_exit();
  // First step of the destructor: thread-exit rollbacks no longer reach the engine.
  void forget_thread_exit_sink();

  // The locks and layers of one read (read_scope.h).
  struct ReadScope;
  // The merge behind the adjacency visitor and the edge lists (adjacency.h).
  template <bool Out, typename F>
  void visit_adjacency(ReadScope& scope, uint64_t node_id, F& f, std::span<const uint64_t> settled = {}) const;
  // The steps of both checkpoint variants (checkpoint/checkpointer.h).
  struct Checkpointer;
  // The steps of vacuum (compact/vacuum.cpp).
  struct Vacuum;
  // Commit's automatic checkpoint, when due; a failure is a warning on stderr. Called
  // with no lock and no commit-gate pass held. With background checkpoints on, it only
  // wakes the engine's checkpoint thread (checkpoint/checkpoint_control.h), which runs
  // run_auto_checkpoint(); otherwise it runs the blocking one in the calling thread.
  void checkpoint_if_due();
  // After a commit, while a background checkpoint runs: waits as its pace asks
  // (checkpoint/checkpoint_control.h). Called with no lock and no commit-gate pass held.
  void pace_commit();
  // Image nodes and edges and delta-created nodes: the size a checkpoint's time follows.
  uint64_t graph_entries() const;
  // The fill of the secondary WAL region (0..1) while it is the active one.
  std::optional<double> secondary_fill() const;
  // The automatic checkpoint itself, when still due: the tests, the run, the warning
  // and the retry wait after a failure.
  void run_auto_checkpoint();
  // The WAL fill when an automatic checkpoint is due: full enough, none running, and
  // no wait after a failure in the way. Takes the WAL lock briefly.
  std::optional<double> auto_checkpoint_fill() const;
  // For a writer whose records do not fit the active WAL region: wakes the automatic
  // checkpoint when it is due, then waits while a checkpoint is on its way. True when
  // the writer should try again (a checkpoint ended since checkpoints_ended() was
  // `seen_ends`, read before it tried; or one was on its way, ended, and none failed
  // meanwhile); false at once when none is on its way, and when the writer's own
  // transaction already holds `own_bytes` of WAL records, more than a switch can carry
  // into the secondary region. Caller holds no commit-gate pass and no engine lock but
  // its own transaction's mutex.
  bool await_wal_room(uint64_t own_bytes, uint64_t seen_ends);
  uint64_t checkpoints_ended() const;
  // How many times one write waits for a checkpoint before it reports a full WAL.
  static constexpr int kWalRoomWaits = 4;
  // Runs attempt() (returning a Result or a Status) and, while it fails for want of WAL
  // room and await_wal_room(own_bytes, ...) finds it worth trying again, runs it again, up to
  // kWalRoomWaits times; the last outcome is the caller's. Each attempt takes and returns
  // whatever pass and locks it needs: nothing of them may be held across the wait.
  template <typename Attempt>
  auto retry_for_wal_room(uint64_t own_bytes, Attempt&& attempt) -> decltype(attempt()) {
    uint64_t seen = checkpoints_ended();
    auto outcome = attempt();
    for (int waits = 0; !outcome && outcome.error().kind() == DbErrorKind::WalBufferFull && waits < kWalRoomWaits &&
                        await_wal_room(own_bytes, seen);
         ++waits) {
      seen = checkpoints_ended();
      outcome = attempt();
    }
    return outcome;
  }
  // The bytes of WAL records the calling thread's open transaction has appended so far,
  // which a checkpoint's switch would carry into the secondary region (0 without one,
  // and for a bulk transaction, whose records wait for its commit).
  uint64_t own_logged_bytes() const;
  // Before commit takes its pass: when the calling thread's transaction still has
  // records to append at commit (a bulk transaction's frames, or the Begin and Commit
  // records of one that wrote nothing) that the active region cannot take, waits as
  // await_wal_room() does. The Commit record of a transaction that wrote always fits:
  // each write left room for it.
  void await_commit_room();

  // node_exists and edge_exists inside a read that is already open (nodes.cpp, edges.cpp).
  static bool node_exists_in(ReadScope& scope, uint64_t node_id);
  static bool edge_exists_in(ReadScope& scope, uint64_t src, uint32_t etype, uint64_t dst);
  // get_edge_props inside a read that is already open (properties.cpp).
  static std::optional<PropertyValueMap> edge_props_in(ReadScope& scope, uint64_t src, uint32_t etype, uint64_t dst);
  // The node (edges false) or edge index of the current image and delta; caller holds
  // the delta and snapshot locks.
  std::shared_ptr<const PageIndex> page_index(bool edges) const REQUIRES_SHARED(delta_mu_, snapshot_mu_);
  // f(index) under the delta and snapshot locks, or nothing where fast pages do not serve
  // (graph_pages_fast.cpp).
  template <typename F>
  auto with_page_index(bool edges, F&& f) const -> std::optional<decltype(f(std::declval<const PageIndex&>()))>;
  void build_node_index(PageIndex& idx) const REQUIRES_SHARED(delta_mu_, snapshot_mu_);
  // The committed delta's edge figures against the image (page_index_cache.h). Worked
  // out at most once per change of the delta or the image (from the pages' edge index
  // when that is current), never on the commit path.
  DeltaEdgeFigures delta_edge_figures() const REQUIRES_SHARED(delta_mu_, snapshot_mu_);
  void build_edge_index(PageIndex& idx) const REQUIRES_SHARED(delta_mu_, snapshot_mu_);

  // open.cpp: open's two ways once the options are checked: a new file, written and
  // synced before it is linked under `path`, or an existing one (a read-only open starts
  // again while a writer's checkpoint changes page 0 under it). create_new returns no
  // engine, and leaves its arguments as they were, when another opener linked a file
  // under `path` first: that file is then opened as an existing one.
  static Result<std::unique_ptr<SingleFileDb>> create_new(
      const std::string& path, const std::string& located, SingleFileOpenOptions& options,
      std::optional<CacheManager>& cache,
      std::shared_ptr<replication::ReplicaReplication>& replica) NO_THREAD_SAFETY_ANALYSIS;
  static Result<std::unique_ptr<SingleFileDb>> open_existing(
      std::string path, const std::string& located, SingleFileOpenOptions options, std::optional<CacheManager> cache,
      std::shared_ptr<replication::ReplicaReplication> replica) NO_THREAD_SAFETY_ANALYSIS;
  // open.cpp, recovery.cpp: the steps of open after the object exists. No other thread
  // can reach the engine yet, so they use the fields without their locks (and are not
  // analysed for locks).
  Status finish_open(bool existed, SnapshotParseMode parse_mode) NO_THREAD_SAFETY_ANALYSIS;
  // `secondary_end`: the end of the secondary region's last intact frame.
  Status fold_wal_regions(uint64_t secondary_end) NO_THREAD_SAFETY_ANALYSIS;
  Status write_header_at_open() NO_THREAD_SAFETY_ANALYSIS;
  Status check_wal_damage(uint64_t stop, std::string_view why, uint64_t to, uint64_t dropped, SnapshotParseMode mode);
  // The warning of an open that cuts a damaged WAL tail written after the last sync.
  static void warn_unsynced_tail(uint64_t stop, uint64_t synced, uint64_t dropped, uint64_t transactions, uint64_t to);
  Status load_snapshot(std::optional<uint64_t> crc_chunk, SnapshotParseMode mode) NO_THREAD_SAFETY_ANALYSIS;
  // replay.cpp: replays committed transactions, in order, into the delta through
  // Replayer, the WAL record handler of open. The span's replay returns, for each key
  // whose vectors some transaction left set, the length of the last such vector: the
  // engine that committed them made the key's store then and kept it, emptied or not.
  struct Replayer;
  void replay(const CommittedTx& tx) REQUIRES(delta_mu_);
  std::unordered_map<uint32_t, uint64_t> replay(std::span<const CommittedTx> txs) REQUIRES(delta_mu_);
  // Not analysed for locks: it reads the snapshot at open, before the engine is shared,
  // or in a checkpoint's install, whose file lock keeps out every writer of snapshot_.
  void replay_create_node(uint64_t id, std::optional<std::string> key) NO_THREAD_SAFETY_ANALYSIS;

  // After the snapshot was replaced: the vector stores from the new image (its lazy
  // index entries point into it). Takes the snapshot lock, then each store lock alone.
  Status reload_vector_stores();
  // Reads one lazy vector store out of the current image (VectorStoreSet's reader).
  Result<vector::VectorManifest> read_vector_store(uint32_t key_id, const vector::VectorStoreIndexEntry& entry) const;

  // transaction.cpp
  // The end of rollback() for a transaction already taken out of the map.
  Status end_rolled_back(std::shared_ptr<TxState> tx);
  void insert_tx(std::shared_ptr<TxState> tx);
  std::shared_ptr<TxState> take_tx();
  Status append_marker(WalRecordType type, uint64_t tx_id);
  // The WAL-full error of a record whose payload of `payload_len` bytes no frame can
  // describe, in an open transaction.
  DbError oversized_record(uint64_t payload_len);
  // The WAL bytes a record of an open transaction (or a name's definition) leaves free:
  // room for the Commit record of each open write transaction.
  uint64_t commit_room() const;

  // commit.cpp, close.cpp
  // Whether a commit (or a name's definition) leaves its WAL write to the group flush:
  // group commit on in the normal sync mode, and not on a primary, which logs every
  // commit at once, in commit order.
  bool uses_group_commit() const;
  Status group_commit(uint64_t sequence);
  // The durable steps of a commit (and of a name's definition) once its records, its
  // Commit record last, are in the WAL buffer, under the commit, file and WAL locks: by
  // the sync mode, the WAL pages written and synced, page 0's commit fields set
  // (`commit_ms` the last commit's time; none keeps page 0's) and page 0 written and
  // synced, each step followed by its crash point; with `use_group` the commit joins
  // the group flush instead, its number in `group_seq` for group_commit().
  // `in_header(outcome)` runs last under the header lock. Returns the outcome.
  Status write_commit_locked(bool use_group, std::optional<uint64_t> commit_ms, uint64_t& group_seq,
                             FunctionRef<void(Status&)> in_header);
  // Merges a committed transaction into the shared state once every commit with a smaller
  // `seq` has been merged (`ticket`: its MVCC commit, null without MVCC; `frames`: a bulk
  // transaction's records, which hold its staged edge batches). Cannot fail: a merge that
  // throws (out of memory) ends the process, as a half-merged transaction would show
  // readers part of it and let the next checkpoint fold that part and drop the WAL that
  // holds the whole; the next open replays it whole.
  void apply_committed(TxState& tx, uint64_t seq, mvcc::CommitTicket* ticket, std::span<const uint8_t> frames) noexcept;
  Status flush_for_close();

  // keys.cpp
  std::optional<std::string> key_for_write_set(TxState& tx, uint64_t node_id) const;
  // nodes.cpp: the CreateNode record of a node with the given id, its pending
  // creation and its write keys. An empty key is no key.
  Status log_created_node(const WriteTx& w, uint64_t id, std::optional<std::string_view> key);
  // log_and_stage.h: the write step of every writer. Logs one record of `tx` (`payload`
  // encodes it), stages the change (`stage(StagedTx&)`, holding tx.mu), then, outside a
  // bulk load, records the MVCC write keys (`keys`) and drops the stale cache entries
  // (`invalidate`). On error nothing is staged.
  template <typename Payload, typename Stage, typename Keys, typename Invalidate>
  Status log_and_stage(TxState& tx, WalRecordType type, Payload&& payload, Stage&& stage, Keys&& keys,
                       Invalidate&& invalidate);
  // The same for a change logged as several records in one append (write_step::Records).
  template <typename Put, typename Stage, typename Keys, typename Invalidate>
  Status log_and_stage(TxState& tx, write_step::Records<Put> records, Stage&& stage, Keys&& keys,
                       Invalidate&& invalidate);
  // Step 4 of both: outside a bulk load, the write keys and the cache entries dropped.
  template <typename Keys, typename Invalidate>
  Status record_keys_and_invalidate(TxState& tx, Keys&& keys, Invalidate&& invalidate);
  // edges.cpp: room in a bulk transaction's record buffer for `bytes` more (see
  // reserve_more_bounded), a first room for eight such calls.
  void reserve_bulk(TxState& tx, uint64_t bytes);

  // names.cpp
  enum class NameOrigin { Definition, OnDemand };
  Result<uint32_t> get_or_create_name(SchemaDictionary& dict, WalRecordType type, std::string_view name,
                                      NameOrigin origin);
  Status commit_definition(SchemaDictionary& dict, WalRecordType type, uint32_t id, std::string_view name,
                           NameOrigin origin);

  // mvcc_wiring.cpp. Without the manager each does nothing.
  void mvcc_abort(uint64_t tx_id);
  // Caller holds tx.mu and the delta lock for writing; the delta does not hold tx yet.
  void apply_mvcc_versions(const TxState& tx, mvcc::CommitTicket& ticket) REQUIRES(tx.mu, delta_mu_);
  // Builds the manager at open from the committed transactions just replayed (not
  // analysed for locks: open's, before the engine is shared).
  Status open_mvcc(std::span<const CommittedTx> committed) NO_THREAD_SAFETY_ANALYSIS;

  // replication_hooks.cpp. The last step of open for the primary role (`recovered`: the
  // transactions recovery replayed, in Commit-record order).
  Status open_replication(std::span<const CommittedTx> recovered);
  static std::optional<replication::PrimaryOptions> primary_options_for(const SingleFileOpenOptions& o);
  // The appends to the primary's log under the commit, file, WAL and header locks
  // (primary_log.h): step 12 of commit, the unlogged commits, the log before a fold.
  struct PrimaryLog;
  // Before the Commit record: a batch too large for a frame, or a fenced primary, rolls
  // the transaction back. Caller holds the commit lock; `tx` is out of the map.
  Status refuse_unloggable(const TxState& tx, uint64_t batch_len) REQUIRES(commits_->commit_mu());
  // f() after the unlogged commits were appended, all under the commit, file, WAL and
  // header locks (retention, reports, promotion, the log export's flush).
  template <typename F>
  auto with_log_current(F&& f) -> decltype(f());
  // At close (`file_written`: the WAL and page 0 are in the file) and when the engine
  // is dropped: the log finished or, where the file lost the transactions, forgotten.
  Status close_replication(bool file_written);
  void drop_replication();

  // --- Fields, each beside the lock that guards it ---

  // First, so last to go: the pool's threads end only after every job this engine's
  // teardown queued.
  background::User pool_user_;

  // The open options and page 0 fields the engine keeps, fixed from open on.
  const std::unique_ptr<const EngineSettings> settings_;

  // The pager, page 0, the header, the WAL buffer and the writer lock, with the file,
  // WAL and header locks (log_file.h). Set once by the constructor.
  const std::unique_ptr<LogFile> log_;

  mutable RankedSharedMutex snapshot_mu_{LockRank::Snapshot};
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(snapshot_mu_);
  // Counts the images put in place (replace_snapshot), so that a walk can tell that the
  // image positions it settled belong to an image since replaced (walk_edges).
  uint64_t image_epoch_ GUARDED_BY(snapshot_mu_) = 0;
  // Puts `next` in place of the current image; returns the one replaced.
  std::shared_ptr<const Snapshot> replace_snapshot(std::shared_ptr<const Snapshot> next) REQUIRES(snapshot_mu_) {
    ++image_epoch_;
    return std::exchange(snapshot_, std::move(next));
  }

  mutable RankedSharedMutex delta_mu_{LockRank::Delta};
  DeltaState delta_ GUARDED_BY(delta_mu_);
  // With MVCC: what the delta stopped recording while old readers may still see it.
  MvccGhosts mvcc_ghosts_ GUARDED_BY(delta_mu_);
  // The fast pages' indexes (nodes, edges) of the current delta and image, each rebuilt
  // when either changed, and the last delta_edge_figures().
  const std::unique_ptr<PageIndexCache> page_indexes_;

  std::atomic<uint64_t> next_node_id_;

  // The open transactions by thread, the transaction-id counter, the open writers.
  const std::unique_ptr<TransactionTable> transactions_;

  // Present only with the `mvcc` option (built at the end of open).
  std::shared_ptr<mvcc::MvccManager> mvcc_;

  const std::unique_ptr<NameRegistry> names_;

  const std::unique_ptr<EngineCache> cache_;

  const std::unique_ptr<CheckpointControl> checkpoint_;

  // Loads a lazy store through read_vector_store.
  const std::unique_ptr<VectorStoreSet> vector_stores_;

  // The primary's log once open has made it (role primary only); never replaced
  // afterwards. Appends run under the commit lock.
  std::unique_ptr<replication::PrimaryReplication> primary_;

  // The commit lock with the Commit-record count and the unlogged commits, the group
  // flush, and the merges in the order of their Commit records (so memory matches what a
  // reopen replays, and with MVCC in commit-timestamp order).
  const std::unique_ptr<CommitPipeline> commits_;

  // Present when the role is replica (set by open, never changed afterwards).
  std::shared_ptr<replication::ReplicaReplication> replica_;

  // Shared with the thread-exit lists of the threads that began transactions here.
  std::shared_ptr<ThreadExitSink> thread_exit_sink_ = make_thread_exit_sink(this);
};

}  // namespace zentoq
