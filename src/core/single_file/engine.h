// Engine: the operations of one open database that the layers above the engine call
// (the Python bindings above all). It is all a caller needs to include: the engine's
// internals (SingleFileDb, single_file_db.h: its locks, state and private steps) stay
// out of sight, and scripts/check-layers keeps the bindings from including them.
//
// SingleFileDb is the one implementation (`final`): each operation below is the
// SingleFileDb member of the same signature, whose declaration in single_file_db.h states
// its contract (what it needs, what it logs, when it fails). Calls through Engine are
// virtual; calls on a SingleFileDb inside the engine stay direct.
//
// To reach a further engine operation from above: declare it here with the signature
// SingleFileDb declares, which marks each of them `override` (so a mismatch does not
// compile). A default argument is bound by the static type of the call, so the
// operations with defaults (begin, create_node, create_node_with_id, list_edges) are
// non-virtual members here that run a private do_ virtual: the defaults are written once.
// The value types come from their own small headers, included below (the batch records
// with core/wal/record.h); the records that name engine parts are declared here and come
// with their layer's header (replication/primary.h, replication/replica.h,
// cache/cache_manager.h, core/snapshot/writer.h, core/single_file/open_options.h,
// core/single_file/graph_pages.h).
//
// The functions of the layers above (api/traversal, metrics, backup) and the batches
// of the graph pages take the engine as `const Engine&` (or `Engine&` to write) and
// read it through the operations below alone: the adjacency visitor, the delta's sizes
// and the name tables are here for them. Pages and the consistency check use the
// engine's own fast paths, so they are operations of their own.
//
// Transactions belong to the calling OS thread: no handle is passed to reads and writes.
// Reads never fail; writes need a write transaction on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value/edge_types.h"
#include "base/value/property_value.h"
#include "core/delta/delta_sizes.h"
#include "core/single_file/db_stats.h"
#include "core/wal/record.h"
#include "replication/commit_token.h"
#include "util/function_ref.h"
#include "vector/types/vector_types.h"

namespace zentoq::platform {
class File;
}  // namespace zentoq::platform

namespace zentoq {

struct SingleFileOpenOptions;
struct CacheStats;
struct CompressionSettings;
namespace replication {
struct PrimaryReplicationStatus;
struct ReplicaReplicationStatus;
}  // namespace replication
namespace pages {
template <typename T>
struct Page;
}  // namespace pages
struct CheckReport;

// A property map as reads return it: property key id -> value.
using PropertyValueMap = std::unordered_map<uint32_t, PropertyValue>;
// One (edge type, other end) pair of a node's adjacency, as the visitor hands it out.
using EdgeVisitor = FunctionRef<void(uint32_t etype, uint64_t node)>;
// One pair as the walk visitor hands it out: from nodes[from] over an out-edge (`out`) or
// an in-edge, with the other end's image position, or kNoImagePosition where the pair
// does not come straight from the image run.
inline constexpr uint64_t kNoImagePosition = UINT64_MAX;
struct WalkEdge {
  size_t from = 0;
  bool out = true;
  uint32_t etype = 0;
  uint64_t node = 0;
  uint64_t position = kNoImagePosition;
};
using WalkEdgeVisitor = FunctionRef<void(const WalkEdge&)>;
// The (id, name) entries of one name table, ascending by id.
using NameEntries = std::vector<std::pair<uint32_t, std::string>>;

class Engine {
 public:
  // SingleFileDb::open and SingleFileDb::close_file.
  static Result<std::unique_ptr<Engine>> open(std::string path, SingleFileOpenOptions options);
  static Status close(std::unique_ptr<Engine> engine, std::optional<double> checkpoint_threshold = std::nullopt);

  // Dropping an engine without close() flushes nothing (see ~SingleFileDb).
  virtual ~Engine() = default;

  // ---- Transactions -------------------------------------------------------------------
  Result<uint64_t> begin(bool read_only = false, bool bulk = false) { return do_begin(read_only, bulk); }
  // The token is present only on a replication primary.
  virtual Result<std::optional<CommitToken>> commit() = 0;
  virtual Status rollback() = 0;
  virtual bool has_transaction() const = 0;

  // ---- Graph writes -------------------------------------------------------------------
  // An empty key is no key.
  Result<uint64_t> create_node(std::optional<std::string_view> key = std::nullopt) { return do_create_node(key); }
  Result<uint64_t> create_node_with_id(uint64_t id, std::optional<std::string_view> key = std::nullopt) {
    return do_create_node_with_id(id, key);
  }
  virtual Status delete_node(uint64_t node_id) = 0;
  virtual Status add_edge(uint64_t src, uint32_t etype, uint64_t dst) = 0;
  virtual Status delete_edge(uint64_t src, uint32_t etype, uint64_t dst) = 0;
  virtual Status set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue value) = 0;
  virtual Status delete_node_prop(uint64_t node_id, uint32_t key_id) = 0;
  virtual Status set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, PropertyValue value) = 0;
  virtual Status delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id) = 0;
  virtual Status add_node_label(uint64_t node_id, uint32_t label_id) = 0;
  virtual Status remove_node_label(uint64_t node_id, uint32_t label_id) = 0;
  // Batches: one record for all items; an empty batch needs no transaction. The keys
  // are moved from.
  virtual Result<std::vector<uint64_t>> create_nodes_batch(std::span<std::optional<std::string>> keys) = 0;
  Result<std::vector<uint64_t>> create_nodes_batch(std::vector<std::optional<std::string>> keys) {
    return create_nodes_batch(std::span<std::optional<std::string>>(keys));
  }
  virtual Status add_edges_batch(std::span<const record::EdgeTriple> edges) = 0;
  virtual Status add_edges_with_props_batch(std::vector<record::EdgeProps> edges) = 0;
  virtual Status set_node_props_batch(std::span<const uint64_t> ids, std::span<const size_t> ends,
                                      std::span<record::PropEntry> props) = 0;

  // ---- Graph reads --------------------------------------------------------------------
  // The calling thread's pending changes, the committed delta and the snapshot, newest
  // first.
  virtual bool node_exists(uint64_t node_id) const = 0;
  virtual bool edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const = 0;
  // Sorted by edge type, then node id.
  virtual std::vector<EdgeEnd> get_out_edges(uint64_t node_id) const = 0;
  virtual std::vector<EdgeEnd> get_in_edges(uint64_t node_id) const = 0;
  virtual std::vector<uint64_t> node_ids() const = 0;
  // The name the Python API lists nodes by.
  std::vector<uint64_t> list_nodes() const { return node_ids(); }
  std::vector<EdgeKey> list_edges(std::optional<uint32_t> etype = std::nullopt) const { return do_list_edges(etype); }
  virtual std::optional<uint64_t> get_node_by_key(std::string_view key) const = 0;
  virtual std::optional<std::string> get_node_key(uint64_t node_id) const = 0;
  virtual std::vector<uint64_t> nodes_with_key_prefix(std::string_view prefix) const = 0;
  virtual std::optional<PropertyValue> get_node_prop(uint64_t node_id, uint32_t key_id) const = 0;
  virtual std::optional<PropertyValue> get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                     uint32_t key_id) const = 0;
  // Absent when the node (edge) is not visible.
  virtual std::optional<PropertyValueMap> get_node_props(uint64_t node_id) const = 0;
  virtual std::optional<PropertyValueMap> get_edge_props(uint64_t src, uint32_t etype, uint64_t dst) const = 0;
  virtual std::vector<std::optional<PropertyValueMap>> get_edge_props_batch(std::span<const EdgeKey> edges) const = 0;
  virtual std::vector<uint32_t> get_node_labels(uint64_t node_id) const = 0;
  virtual bool node_has_label(uint64_t node_id, uint32_t label_id) const = 0;
  // The pairs get_out_edges (get_in_edges) returns, in the same order and under the same
  // rules and read key, handed one at a time to `f` while the read's locks are held: `f`
  // must not call into the engine. Nothing is allocated; one call per node, not per edge,
  // crosses this interface.
  virtual void for_each_out_edge(uint64_t node_id, EdgeVisitor f) const = 0;
  virtual void for_each_in_edge(uint64_t node_id, EdgeVisitor f) const = 0;
  // The visitor for walks, which expand nodes a frontier at a time and only care about
  // neighbours they have not reached yet. For each node in turn: its out-edges when `out`
  // is set, then its in-edges when `in` is set, each list as for_each_out_edge
  // (for_each_in_edge) gives it, except that bit p of settled[p / 64] marks an image
  // position whose node the walk has reached: where a run is handed out as the image
  // holds it, a pair whose other end is at a settled position is passed over without its
  // node id being looked up. The nodes share one read (one set of locks, held for the
  // call: `f` must not call into the engine), so a caller passes a few dozen at a time;
  // each node records its read key as for_each_out_edge (for_each_in_edge) does.
  // `image` names the image the settled positions belong to, kept by the walk between
  // its reads: the first read sets it; once a checkpoint has put another image in place
  // (whose positions may hold other nodes), `settled` is not consulted and no positions
  // are handed out.
  virtual void walk_edges(std::span<const uint64_t> nodes, bool out, bool in, std::span<const uint64_t> settled,
                          std::optional<uint64_t>& image, WalkEdgeVisitor f) const = 0;
  // The node-id counter: every id handed out so far is below it.
  virtual uint64_t next_node_id() const = 0;

  // ---- Pages and the consistency check (graph_pages.h) ---------------------------------
  // pages::node_page, pages::edge_page and check_consistency of this engine.
  virtual pages::Page<uint64_t> node_page(uint64_t limit, std::optional<std::string_view> cursor) const = 0;
  virtual pages::Page<EdgeKey> edge_page(uint64_t limit, std::optional<std::string_view> cursor) const = 0;
  virtual CheckReport check_consistency() const = 0;

  // ---- Names (labels, edge types, property keys) ---------------------------------------
  // A new name is committed at once, in a transaction of its own.
  virtual Result<uint32_t> define_label(std::string_view name) = 0;
  virtual Result<uint32_t> get_or_create_label(std::string_view name) = 0;
  virtual Result<uint32_t> get_or_create_etype(std::string_view name) = 0;
  virtual Result<uint32_t> get_or_create_propkey(std::string_view name) = 0;
  // As get_or_create, but a new name counts as a logged definition (as define_label's).
  virtual Result<uint32_t> define_etype(std::string_view name) = 0;
  virtual Result<uint32_t> define_propkey(std::string_view name) = 0;
  virtual std::optional<uint32_t> get_label_id(std::string_view name) const = 0;
  virtual std::optional<uint32_t> get_etype_id(std::string_view name) const = 0;
  virtual std::optional<uint32_t> get_propkey_id(std::string_view name) const = 0;
  virtual std::optional<std::string> get_label_name(uint32_t id) const = 0;
  virtual std::optional<std::string> get_etype_name(uint32_t id) const = 0;
  virtual std::optional<std::string> get_propkey_name(uint32_t id) const = 0;
  // Copies of every entry, taken under the table's read lock.
  virtual NameEntries label_entries() const = 0;
  virtual NameEntries etype_entries() const = 0;
  virtual NameEntries propkey_entries() const = 0;

  // ---- Node vectors -------------------------------------------------------------------
  virtual Status set_node_vector(uint64_t node_id, uint32_t key_id, std::span<const float> values) = 0;
  virtual Status delete_node_vector(uint64_t node_id, uint32_t key_id) = 0;
  virtual std::optional<vector::SharedVector> get_node_vector(uint64_t node_id, uint32_t key_id) const = 0;
  virtual bool has_node_vector(uint64_t node_id, uint32_t key_id) const = 0;

  // ---- Statistics and caches ----------------------------------------------------------
  virtual DbStats stats() const = 0;
  // The committed delta's sizes, read under its lock (see DeltaState::sizes).
  virtual DeltaSizes delta_sizes(bool count_edge_pairs) const = 0;
  virtual void cache_invalidate_node(uint64_t node_id) = 0;
  virtual void cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) = 0;
  virtual void cache_invalidate_key(std::string_view key) = 0;
  virtual void cache_clear() = 0;
  virtual void cache_clear_query() = 0;
  virtual void cache_clear_key() = 0;
  virtual void cache_clear_property() = 0;
  virtual void cache_clear_traversal() = 0;
  virtual void cache_reset_stats() = 0;
  virtual std::optional<CacheStats> cache_stats() const = 0;
  virtual bool cache_is_enabled() const = 0;

  // ---- Checkpoints and compaction ------------------------------------------------------
  virtual bool should_checkpoint(double threshold) const = 0;
  virtual Status checkpoint() = 0;
  // A bulk load too large for the WAL: SingleFileDb::load_skips_wal, commit_into_image.
  virtual bool load_skips_wal(uint64_t record_bytes) const = 0;
  virtual Status commit_into_image() = 0;
  virtual Status background_checkpoint() = 0;
  virtual Status vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size) = 0;
  virtual Status optimize(const CompressionSettings& compression) = 0;
  // Writes what commits have not written to the file yet (SingleFileDb::write_out).
  virtual Status write_out() = 0;
  // Runs `step` while the engine writes nothing to its file (SingleFileDb::with_file_still),
  // handing it the engine's own open file: the name the file was opened under may lead to
  // another file by now (renamed, replaced).
  virtual Status with_file_still(FunctionRef<Status(const platform::File& file)> step) = 0;

  // ---- State --------------------------------------------------------------------------
  // The path as the caller gave it at open; located_path() is the same made absolute at
  // open (platform::absolute_form), which every later access of the file by name uses.
  virtual const std::string& path() const = 0;
  virtual const std::string& located_path() const = 0;
  virtual bool is_read_only() const = 0;

  // ---- Replication --------------------------------------------------------------------
  // Primary role: the status is absent, and the operations fail, on any other engine.
  virtual std::optional<replication::PrimaryReplicationStatus> primary_replication_status() const = 0;
  virtual Result<uint64_t> primary_promote_to_next_epoch() = 0;
  virtual Result<std::pair<uint64_t, uint64_t>> primary_run_retention() = 0;
  virtual Status primary_report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                                 uint64_t applied_log_index) = 0;
  virtual Result<std::string> export_replication_log_transport_json(std::optional<std::string_view> cursor,
                                                                    uint64_t max_frames, uint64_t max_bytes,
                                                                    bool include_payload) = 0;
  virtual Result<std::string> export_replication_snapshot_transport_json(bool include_data) = 0;
  // Replica role: the same.
  virtual std::optional<replication::ReplicaReplicationStatus> replica_replication_status() const = 0;
  virtual Result<uint64_t> replica_catch_up_once(uint64_t max_frames) = 0;
  virtual Status replica_reseed_from_source() = 0;

 protected:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  // What the operations above that take default arguments run: the defaults are written
  // once, on the public names, whether the caller holds an Engine or the engine itself.
  virtual Result<uint64_t> do_begin(bool read_only, bool bulk) = 0;
  virtual Result<uint64_t> do_create_node(std::optional<std::string_view> key) = 0;
  virtual Result<uint64_t> do_create_node_with_id(uint64_t id, std::optional<std::string_view> key) = 0;
  virtual std::vector<EdgeKey> do_list_edges(std::optional<uint32_t> etype) const = 0;
};

}  // namespace zentoq
