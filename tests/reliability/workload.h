// The scripted workload of the reliability campaigns and the model it is checked
// against.
//
// Transaction i is planned from the model of transactions 0..i-1 and a session seed, so
// the child that runs it and the parent that checks the file afterwards plan the same
// operations. Nodes are named by their keys (ids are not stable across crashes: ids
// drawn by a transaction that never committed are handed out again), and the node
// "meta" carries, in property kMetaProp, the index of the last transaction applied.
// Recovery must leave exactly model(p) for p = that index + 1: a transaction that shows
// in part, a stale WAL record replayed over newer data, or a deleted node that came back
// all make the file differ from every model.
//
// Several threads can run workloads on one database at once, each in its own namespace
// (a prefix of every key and label name); each namespace is then checked on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/value/property_value.h"
#include "core/single_file/single_file_db.h"

namespace zentoq::reliability {

inline constexpr uint32_t kMetaProp = 1;  // on "<ns>meta": index of the last applied transaction

enum class OpKind : uint8_t { Create, SetProp, DelProp, AddEdge, DelEdge, SetEdgeProp, DelEdgeProp, DelNode, Label };

struct Op {
  OpKind kind;
  std::string a;  // node key (source for edges), or the label name
  // (labels are made as the graph operations make them: get-or-create, durable at once)
  std::string b;      // destination key for edges
  uint32_t num = 0;   // property key id, or the edge type for edge operations
  uint32_t prop = 0;  // property key id of edge-property operations
  PropertyValue value;
};

struct TxPlan {
  std::string ns;
  uint64_t index = 0;
  bool bulk = false;
  std::vector<Op> ops;
};

using Edge = std::tuple<std::string, uint32_t, std::string>;
using Props = std::map<uint32_t, PropertyValue>;

// A graph by node keys: what the workload has committed, or what a file holds.
struct Graph {
  std::map<std::string, Props> nodes;
  std::set<Edge> edges;
  std::map<Edge, Props> edge_props;  // only edges that have properties
  std::set<std::string> labels;

  bool operator==(const Graph&) const = default;
};

// The nodes, edges and labels of one namespace ("" takes everything).
Graph slice(const Graph& g, const std::string& ns);

// The expected graph after the first `applied` transactions of a session.
struct Model {
  uint64_t seed = 0;
  std::string ns;  // prefix of every key and label name of this workload
  uint64_t applied = 0;
  Graph graph;
  std::vector<std::string> deleted_keys;  // keys that may be created again

  void apply(const TxPlan& tx);
};

// Transaction `model.applied` of the session.
TxPlan plan_tx(const Model& model);
// A transaction that is rolled back after its writes; none of it may ever show.
TxPlan plan_ghost_tx(const Model& model);

// Caches the model of the last prefix asked for; going back recomputes from 0.
class ModelCache {
 public:
  explicit ModelCache(uint64_t seed, std::string ns = {}) : seed_(seed), ns_(std::move(ns)) { reset(); }
  const Model& at(uint64_t applied);
  const std::string& ns() const { return ns_; }

 private:
  void reset();
  uint64_t seed_;
  std::string ns_;
  Model cur_;
};

// Runs the plan as one transaction of the calling thread (begin, the writes, commit).
// `committed` tells whether the transaction is in the engine's memory afterwards: a
// commit that failed after its Commit record entered the WAL buffer is applied all the
// same, and must then survive like an acknowledged one once a later flush succeeds.
struct TxOutcome {
  Status status;
  bool committed = false;
};
TxOutcome run_tx(SingleFileDb& db, const TxPlan& tx);
// Runs the writes of `tx` and rolls back.
Status run_ghost_tx(SingleFileDb& db, const TxPlan& tx);

// The index of the last transaction of namespace `ns` the engine holds, or none.
std::optional<uint64_t> last_applied(const SingleFileDb& db, const std::string& ns);

// The graph as the engine reads it, with those of `label_names` that are defined. Fails
// when a node has no key, two nodes share a key, an edge names a node that is not
// listed or is listed twice, or the key index or the out-edge lists disagree.
Result<Graph> read_graph(const SingleFileDb& db, const std::set<std::string>& label_names);
// The label names worth asking for when the file should hold model(applied): the
// model's own and those the next transactions would define.
std::set<std::string> label_candidates(const Model& model);

// A short text of the first differences, empty when equal.
std::string describe_difference(const Graph& want, const Graph& got);

}  // namespace zentoq::reliability
