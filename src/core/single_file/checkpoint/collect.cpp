// SingleFileDb::collect_checkpoint_data: the whole graph as the next snapshot image
// holds it, from the current image and the committed delta.
//
// The result is the graph every reader without a transaction sees (the rules of
// layered_view.h), in the form the snapshot writer requires: each node once, both ends
// of every edge among the nodes, each edge once.
//   - Image nodes whose id a delta deletion hides are left out; a node the delta
//     deleted and created again comes from the delta's created record alone.
//   - Image edges keep their image properties overlaid by the delta's changes.
//   - A delta edge is left out when the image edge it re-adds is already kept, and
//     when an end node exists in neither layer (writers do not check that ends exist,
//     and the image cannot name a node it does not hold).
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/vector_store_set.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "platform/fault.h"
#include "platform/mapping.h"
#include "util/cache_line.h"
#include "util/parallel.h"
#include "util/saturating.h"

namespace zentoq {

namespace {

// Image nodes read as one piece of work by one thread. Every round of chunks starts and
// joins its threads, so chunks are large enough that a 1M-node graph takes eight rounds
// on four threads (at 8192 nodes a chunk its 31 rounds cost the checkpoint about 4%).
constexpr uint64_t kNodeChunk = 32768;
// How far ahead of a walk over edges the entries of their random ends are fetched.
constexpr uint64_t kEdgesAhead = 32;
// Up to this many edges the build places the in-edges beside the node-side work even
// when the delta is large: their three sections (12 bytes an edge, 12 MiB here) held
// early cost little, and the checkpoint is shorter by the placement (about 10 of 75 ms
// for a load of 100k nodes and 500k edges).
constexpr uint64_t kEarlyInEdges = uint64_t{1} << 20;

// Every node's key, labels and properties are read: their sections decoded whole at
// once make each read a look into one buffer instead of a search for its frame.
constexpr std::array kNodeSections{SectionId::NodeKeys,         SectionId::StringOffsets, SectionId::StringBytes,
                                   SectionId::NodeLabelOffsets, SectionId::NodeLabelIds,  SectionId::NodePropOffsets,
                                   SectionId::NodePropKeys,     SectionId::NodePropValues};

// Appends a delta property map to a run: values in ascending key order, tombstones
// left out (nothing below them survives in a run that starts empty). The values are the
// delta's own, shared: the delta never changes a value, it replaces it.
void append_values(BigVector<SnapshotRuns::Prop>& out, const PropertyMap& changes) {
  for (const auto& [key, value] : changes) {
    if (value) out.push_back(SnapshotRuns::Prop{key, value});
  }
}

// Appends image properties (`base`: ascending keys, each once, as
// Snapshot::node_prop_entries gives them) with the delta's changes laid over them, in key
// order. `base` is left empty.
void append_overlaid(BigVector<SnapshotRuns::Prop>& out, std::vector<SnapshotRuns::Prop>& base,
                     const PropertyMap* changes) {
  auto next = base.begin();
  if (changes) {
    for (const auto& [key_id, value] : *changes) {
      for (; next != base.end() && next->key_id < key_id; ++next) out.push_back(std::move(*next));
      if (next != base.end() && next->key_id == key_id) ++next;
      if (value) out.push_back(SnapshotRuns::Prop{key_id, value});
    }
  }
  for (; next != base.end(); ++next) out.push_back(std::move(*next));
  base.clear();
}

// Node ids as bits below a bound: the membership tests of the collection, one per edge
// end, then cost a load instead of a probe of the delta's or the image's id map.
class IdBits {
 public:
  explicit IdBits(uint64_t bound) : words_(static_cast<size_t>((bound + 63) / 64), 0), bound_(bound) {}
  void set(uint64_t id) { words_[id >> 6] |= uint64_t{1} << (id & 63); }  // id < bound
  bool test(uint64_t id) const { return id < bound_ && (words_[id >> 6] >> (id & 63) & 1) != 0; }

 private:
  std::vector<uint64_t> words_;
  uint64_t bound_;
};

// The image's node ids (section 0) as a column, and the phys of an id (section 1), read
// in bulk where the sections decode whole and through the point reads otherwise.
struct ImageIds {
  explicit ImageIds(const Snapshot* snap) {
    if (!snap) return;
    ids = snap->phys_to_node_id();
    phys = U32Column(snap->section(SectionId::NodeIdToPhys).value_or(std::span<const uint8_t>{}));
  }
  // As Snapshot::phys_of_node.
  std::optional<uint32_t> phys_of(const Snapshot& snap, uint64_t id) const {
    if (id >= phys.size()) return snap.phys_of_node(id);
    const uint32_t p = phys[id];
    if (p & snapshot_format::kAbsentPhysBit) return std::nullopt;
    return p;
  }
  U64Column ids;
  U32Column phys;
};

// A source of edges the delta adds, and its added ends.
using DeltaSource = std::pair<uint64_t, const EdgeSet*>;

// Where the edge collection is cut in two: the image sources before sources[image]
// and the delta sources before delta_sources[delta] go to the first part. The cut is at
// the first image source whose out run starts at or past half the image's out-edges,
// and a delta source goes with the image sources below it.
struct EdgeSplit {
  size_t image = 0;
  size_t delta = 0;
};

// No cut (image 0) when it would leave a part empty.
EdgeSplit edge_split(std::span<const uint64_t> sources, std::span<const DeltaSource> delta_sources,
                     const AdjacencyColumns& out, const ImageIds& ids) {
  if (sources.empty() || out.offsets.size() == 0) return {};
  const uint64_t half = out.peers.size() / 2;
  // The out run's start of source i; a source past the offsets counts as past half.
  auto start_of = [&](size_t i) -> uint64_t {
    const uint64_t p = sources[i] < ids.phys.size() ? ids.phys[sources[i]] : UINT64_MAX;
    return p < out.offsets.size() ? out.offsets[p] : UINT64_MAX;
  };
  // A binary search that gives some cut even where a damaged image's runs do not ascend:
  // any cut between two sources collects the same edges.
  size_t lo = 0;
  size_t hi = sources.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (start_of(mid) < half) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 || lo == sources.size()) return {};
  const uint64_t first_upper = sources[lo];
  const auto at = std::ranges::partition_point(delta_sources, [&](const auto& d) { return d.first < first_upper; });
  return EdgeSplit{lo, static_cast<size_t>(at - delta_sources.begin())};
}

// Appends the edges of `upper` (collected apart: no properties) to `to`, as though they
// had been added to `to` one by one.
void append_edges(SnapshotRuns& to, const SnapshotRuns& upper) {
  if (!to.wide_edge && upper.wide_edge) {
    to.wide_edge = upper.wide_edge;
    to.wide_edge->index += to.edges.size();
  }
  to.edges.insert(to.edges.end(), upper.edges.begin(), upper.edges.end());
}

// Runs work(i) for each i in [0, n) on up to `threads` threads, this one among them,
// each taking the next i as it finishes one. Every thread is joined before it returns,
// whatever was thrown (a future of std::async waits for its thread when destroyed);
// after a throw no further i is started, and the first exception of this thread, else
// of a helper, is passed on. A helper the system cannot start leaves its share to the
// others.
template <class Work>
void run_parallel(size_t n, size_t threads, const Work& work) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        work(i);
      } catch (...) {
        next.store(n, std::memory_order_relaxed);
        throw;
      }
    }
  };
  std::vector<std::future<void>> helpers;
  helpers.reserve(threads);
  try {
    for (size_t t = 1; t < std::min(threads, n); ++t) helpers.push_back(std::async(std::launch::async, take));
  } catch (const std::system_error&) {
  }
  take();
  for (std::future<void>& h : helpers) h.get();
}

// Threads that read image nodes at once: a few, fewer on a small machine, one for a
// small graph (below that, starting threads costs more than they save).
size_t node_threads(uint64_t nodes) {
  constexpr size_t kMostThreads = 4;
  if (nodes < kNodeChunk) return 1;
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, kMostThreads);
}

// Appends the nodes of `piece` (closed, with their runs) to `to`, their runs' offsets
// moved to where their bytes and entries land, as though they had been added to `to`
// one by one; `piece` is left empty, its memory kept for the next use.
void append_nodes(SnapshotRuns& to, SnapshotRuns& piece) {
  const uint64_t key_base = to.key_bytes.size();
  const uint64_t labels_base = to.labels.size();
  const uint64_t props_base = to.props.size();
  to.key_bytes.append(piece.key_bytes);
  to.labels.insert(to.labels.end(), piece.labels.begin(), piece.labels.end());
  to.props.insert(to.props.end(), std::make_move_iterator(piece.props.begin()),
                  std::make_move_iterator(piece.props.end()));
  for (SnapshotRuns::Node n : piece.nodes) {
    n.key_at += key_base;
    n.labels_at += labels_base;
    n.props_at += props_base;
    to.nodes.push_back(n);
  }
  piece.nodes.clear();
  piece.labels.clear();
  piece.props.clear();
  piece.key_bytes.clear();
}

std::map<uint32_t, std::string> names_of(const SchemaDictionary& dict) {
  std::map<uint32_t, std::string> names;
  for (auto& [id, name] : dict.entries()) names.emplace(id, std::move(name));
  return names;
}

}  // namespace

Result<SnapshotRuns> SingleFileDb::collect_checkpoint_data(bool beside_commits) const {
  SnapshotRuns in;
  {
    // First, with no lock held: loading a lazy store takes the snapshot lock.
    ZQ_TRY(vector_stores_->load_all());
    // The vectors still held for deleted ids go, in the same hold of the delta lock that
    // names the ids: a commit in between (during a background checkpoint) could make an
    // id again and give it a vector of its own.
    ReaderLock dl(delta_mu_);
    std::vector<uint64_t> deleted;
    for (uint64_t id : delta_.deleted_nodes()) {
      if (delta_.node_deleted(id)) deleted.push_back(id);
    }
    SnapshotBuildInput stores;
    ZQ_TRY(vector_stores_->write_sections(deleted, stores));
    in.vector_store_index = std::move(stores.vector_store_index);
    in.vector_store_blob = std::move(stores.vector_store_blob);
    in.stores_complete = true;
  }
  if (!beside_commits) {
    // Nothing commits meanwhile: the delta itself, under the lock for the whole run.
    ReaderLock dl(delta_mu_);
    ReaderLock sl(snapshot_mu_);
    return collect_from(std::move(in), delta_, snapshot_);
  }
  // Commits go on: a copy of the committed delta, taken in one hold of the delta lock as
  // long as the delta is large (not the graph), so that their merges wait for the copy
  // and not for the collection. What commits after the copy is in the WAL records the
  // completion replays over the new image.
  std::optional<DeltaState> frozen;
  std::shared_ptr<const Snapshot> snapshot;
  {
    ReaderLock dl(delta_mu_);
    frozen.emplace(delta_);
    // The image stays while the run lock is held: only a checkpoint replaces it.
    ReaderLock sl(snapshot_mu_);
    snapshot = snapshot_;
  }
  platform::crash_point(checkpoint_crash_points::kAfterDeltaCopy);
  return collect_from(std::move(in), *frozen, std::move(snapshot));
}

Result<SnapshotRuns> SingleFileDb::collect_from(SnapshotRuns in, const DeltaState& delta,
                                                std::shared_ptr<const Snapshot> snapshot) const {
  // Names only grow: every name the delta uses is defined by now.
  in.label_names = names_of(names_->labels());
  in.etype_names = names_of(names_->etypes());
  in.propkey_names = names_of(names_->propkeys());

  const Snapshot* snap = snapshot.get();
  // Every section read whole below, decoded up front on a few threads at once: the id
  // columns and the out adjacency, which the edges need first, and the node sections.
  if (snap) {
    constexpr std::array kEdgeSections{SectionId::PhysToNodeId, SectionId::NodeIdToPhys, SectionId::OutOffsets,
                                       SectionId::OutDst, SectionId::OutEtype};
    run_parallel(kEdgeSections.size() + kNodeSections.size(), node_threads(snap->node_count()), [&](size_t i) {
      snap->section(i < kEdgeSections.size() ? kEdgeSections[i] : kNodeSections[i - kEdgeSections.size()]);
    });
  }
  // The image's node ids and their phys, read as whole columns: one decode of each
  // section instead of a point read per node and per edge end.
  const ImageIds image_ids(snap);
  // Its unchanged blocks go into the new image as they are stored (the writer checks
  // each against what it would write).
  in.reuse = snap;
  // The image properties' strings are views of its text.
  in.keep_alive = std::move(snapshot);
  // A replica's position goes on into the new image: the delta's, else the image's.
  in.replica_position = delta.replica_position();
  if (!in.replica_position && snap) in.replica_position = snap->replica_position();

  // Image node (not hidden) or created in the delta: the nodes the image will hold.
  auto image_node = [&](uint64_t id) REQUIRES_SHARED(delta_mu_) -> std::optional<uint32_t> {
    if (!snap || delta.hides_lower_node(id)) return std::nullopt;
    return image_ids.phys_of(*snap, id);
  };

  // Room for every record up front (bounded by what the image really stores).
  auto stored_entries = [&](SectionId id, uint64_t width) -> uint64_t {
    return snap ? snap->section(id).value_or(std::span<const uint8_t>{}).size() / width : 0;
  };
  uint64_t delta_edges = 0;
  for (const auto& [src, ends] : delta.out_edges_added()) delta_edges += ends.size();
  uint64_t delta_props = 0, delta_labels = 0, delta_key_bytes = 0;
  for (const auto& [id, rec] : delta.created_nodes()) {
    delta_props += rec.props.size();
    delta_labels += rec.labels_added.size();
    delta_key_bytes += rec.key.view().size();
  }
  in.nodes.reserve(stored_entries(SectionId::PhysToNodeId, 8) + delta.created_nodes().size());
  in.props.reserve(stored_entries(SectionId::NodePropKeys, 4) + stored_entries(SectionId::EdgePropKeys, 4) +
                   delta_props);
  in.labels.reserve(stored_entries(SectionId::NodeLabelIds, 4) + delta_labels);
  platform::reserve_huge(in.key_bytes, delta_key_bytes);

  // The image nodes kept, in physical order: a pass over the id columns alone, so that
  // the edges (which need only the ids) can be collected while the nodes are read.
  BigVector<uint64_t> kept_ids;
  if (snap) {
    // Bounded by the ids the image really stores, whatever its header counts.
    const uint64_t count = std::min(snap->node_count(), image_ids.ids.size());
    kept_ids.reserve(count);
    const bool deletions = !delta.deleted_nodes().empty();
    for (uint64_t phys = 0; phys < count; ++phys) {
      const uint64_t id = image_ids.ids[phys];
      if ((deletions && delta.hides_lower_node(id)) || image_ids.phys_of(*snap, id) != phys) continue;
      kept_ids.push_back(id);
    }
  }
  // The edges go source by source in id order. Image phys order is id order; a damaged
  // image's is put right in a copy, as the nodes keep phys order.
  BigVector<uint64_t> sorted_ids;
  std::span<const uint64_t> sources(kept_ids);
  if (!std::is_sorted(kept_ids.begin(), kept_ids.end())) {
    sorted_ids = kept_ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    sources = sorted_ids;
  }

  // The ids the image will hold: image nodes kept and delta-created nodes. Bits when the
  // ids are dense enough for a bitmap to be small (they are, unless ids were chosen far
  // apart), else the maps answer. The bound saturates: the largest id (2^64 - 1) is a
  // node id like any other, and its bound is no bitmap's.
  uint64_t bound = 0;
  for (uint64_t id : kept_ids) bound = std::max(bound, saturating_add(id, 1));
  for (const auto& [id, rec] : delta.created_nodes()) bound = std::max(bound, saturating_add(id, 1));
  const uint64_t node_total = kept_ids.size() + delta.created_nodes().size();
  const bool dense = bound / 64 <= std::max<uint64_t>(node_total, 1024);
  IdBits image_bits(dense ? bound : 0);
  IdBits kept_bits(dense ? bound : 0);
  if (dense) {
    for (uint64_t id : kept_ids) {
      image_bits.set(id);
      kept_bits.set(id);
    }
    for (const auto& [id, rec] : delta.created_nodes()) kept_bits.set(id);
  }
  auto in_image = [&](uint64_t id)
                      REQUIRES_SHARED(delta_mu_) { return dense ? image_bits.test(id) : image_node(id).has_value(); };
  auto kept = [&](uint64_t id) REQUIRES_SHARED(delta_mu_) {
    return dense ? kept_bits.test(id) : delta.node_created(id) || image_node(id).has_value();
  };

  // The edges, into `out`. When no edge carries properties (none in the delta, none in
  // the image), they touch nothing the nodes below do, and a large set of them is
  // collected on a thread of its own meanwhile: this thread holds the delta and
  // snapshot locks (shared) until it has joined it.
  const bool edge_changes = !delta.edge_props().empty();
  const uint64_t edge_room = stored_entries(SectionId::OutDst, 4) + delta_edges;
  // Edges source by source in ascending id order, each source's run merged from the
  // image's and the delta's runs, both ordered by (edge type, destination id): the
  // edges reach the writer in the order its adjacency is laid out in, and an edge both
  // layers hold is met as a pair instead of being looked up.
  std::vector<DeltaSource> delta_sources;
  delta_sources.reserve(delta.out_edges_added().size());
  for (const auto& [src, ends] : delta.out_edges_added()) {
    if (!ends.empty() && kept(src)) delta_sources.emplace_back(src, &ends);
  }
  std::ranges::sort(delta_sources, {}, &DeltaSource::first);
  const AdjacencyColumns out = snap ? snap->out_adjacency() : AdjacencyColumns{};
  // The edges of the image sources `image_part` and the delta sources `delta_part`
  // (both ascending) into `runs`.
  auto collect_edges = [&](SnapshotRuns& runs, std::span<const uint64_t> image_part,
                           std::span<const DeltaSource> delta_part) NO_THREAD_SAFETY_ANALYSIS {
    std::vector<SnapshotRuns::Prop> edge_image_props;
    auto edge_changes_of = [&](uint64_t src, uint32_t etype, uint64_t dst) REQUIRES_SHARED(delta_mu_) {
      return edge_changes ? delta.edge_props_of(src, etype, dst) : nullptr;
    };
    struct ImageEdge {
      uint32_t etype;
      uint64_t dst;
      uint32_t position;
      auto operator<=>(const ImageEdge& o) const { return std::tie(etype, dst) <=> std::tie(o.etype, o.dst); }
      bool operator==(const ImageEdge& o) const { return etype == o.etype && dst == o.dst; }
    };
    std::vector<ImageEdge> image_run;
    // An image without edge properties has none to read per edge.
    const bool image_edge_props = stored_entries(SectionId::EdgePropKeys, 4) != 0;
    auto emit_image_edge = [&](uint64_t src, const ImageEdge& e) REQUIRES_SHARED(delta_mu_) {
      runs.add_edge(src, e.etype, e.dst);
      if (image_edge_props) snap->edge_prop_entries(e.position, edge_image_props);
      append_overlaid(runs.props, edge_image_props, edge_changes_of(src, e.etype, e.dst));
      runs.close_edge();
    };
    auto emit_delta_edge = [&](uint64_t src, const EdgeEnd& e) REQUIRES_SHARED(delta_mu_) {
      runs.add_edge(src, e.etype, e.node);
      if (const PropertyMap* props = edge_changes_of(src, e.etype, e.node)) append_values(runs.props, *props);
      runs.close_edge();
    };
    size_t next_image = 0, next_delta = 0;
    while (next_image < image_part.size() || next_delta < delta_part.size()) {
      const uint64_t src = next_delta == delta_part.size() || (next_image < image_part.size() &&
                                                               image_part[next_image] <= delta_part[next_delta].first)
                               ? image_part[next_image]
                               : delta_part[next_delta].first;
      image_run.clear();
      if (next_image < image_part.size() && image_part[next_image] == src) {
        ++next_image;
        const EdgeSet* deleted = delta.out_deleted(src);
        // The run straight from the columns, as Snapshot::out_edges reads it: a run past
        // the arrays stops at their end, an end phys past the ids names no node.
        const uint64_t p = *image_ids.phys_of(*snap, src);
        if (p + 1 < out.offsets.size()) {
          const uint64_t end = std::min<uint64_t>({out.offsets[p + 1], out.peers.size(), out.etypes.size()});
          for (uint64_t k = out.offsets[p]; k < end; ++k) {
            // The id of a destination a few edges on is fetched meanwhile: the ends are
            // random, and their ids would each be a miss.
            if (k + kEdgesAhead < out.peers.size()) image_ids.ids.prefetch(out.peers[k + kEdgesAhead]);
            const uint32_t dst_phys = out.peers[k];
            if (dst_phys >= image_ids.ids.size()) continue;
            const uint64_t dst = image_ids.ids[dst_phys];
            const uint32_t etype = out.etypes[k];
            if (!in_image(dst) || (deleted && deleted->contains(EdgeEnd{etype, dst}))) continue;
            image_run.push_back(ImageEdge{etype, dst, static_cast<uint32_t>(k)});
          }
        }
        if (!std::is_sorted(image_run.begin(), image_run.end())) std::sort(image_run.begin(), image_run.end());
      }
      const EdgeSet* added = nullptr;
      if (next_delta < delta_part.size() && delta_part[next_delta].first == src) {
        added = delta_part[next_delta].second;
        ++next_delta;
      }
      auto image_at = image_run.begin();
      if (added) {
        for (const EdgeEnd& e : *added) {
          if (!kept(e.node)) continue;
          for (; image_at != image_run.end() && ImageEdge{e.etype, e.node, 0} > *image_at; ++image_at)
            emit_image_edge(src, *image_at);
          // The image edge it re-adds is kept, with the delta's changes laid over it.
          if (image_at != image_run.end() && ImageEdge{e.etype, e.node, 0} == *image_at) continue;
          emit_delta_edge(src, e);
        }
      }
      for (; image_at != image_run.end(); ++image_at) emit_image_edge(src, *image_at);
    }
  };
  const bool apart =
      !edge_changes && stored_entries(SectionId::EdgePropKeys, 4) == 0 && edge_room >= writer::kSideThreadEdges;
  // The edge threads write their runs at every edge, beside the locals the node threads
  // read at every node: each on lines of its own.
  OwnLines<SnapshotRuns> edge_lines;
  SnapshotRuns& edge_runs = edge_lines.value;
  std::future<void> edges_done;
  if (apart) {
    // Reserved here, so that the node threads below can fault its pages in beside it.
    edge_runs.edges.reserve(edge_room);
    // On a machine with room for it, a second thread takes the sources from the one at
    // about half the image's edges on.
    const EdgeSplit split = std::thread::hardware_concurrency() > 2 && edge_room >= 2 * writer::kSideThreadEdges
                                ? edge_split(sources, delta_sources, out, image_ids)
                                : EdgeSplit{};
    edges_done = std::async(std::launch::async, [&, split] {
      const std::span<const DeltaSource> deltas(delta_sources);
      OwnLines<SnapshotRuns> upper_lines;
      SnapshotRuns& upper_runs = upper_lines.value;
      std::future<void> upper;
      try {
        if (split.image != 0) {
          upper = std::async(std::launch::async, [&] {
            upper_runs.edges.reserve(edge_room);
            collect_edges(upper_runs, sources.subspan(split.image), deltas.subspan(split.delta));
          });
        }
      } catch (const std::system_error&) {
        // No thread for it: one part.
      }
      if (!upper.valid()) {
        collect_edges(edge_runs, sources, delta_sources);
        return;
      }
      collect_edges(edge_runs, sources.first(split.image), deltas.first(split.delta));
      upper.get();
      append_edges(edge_runs, upper_runs);
    });
  }

  {
    // The pages the node records, their properties and the edges will fill are faulted
    // in first, on several threads: the nodes are appended on one thread, and the edge
    // thread fills its array on its own.
    const std::array<std::span<uint8_t>, 3> fill{
        std::span(reinterpret_cast<uint8_t*>(in.nodes.data()),
                  std::min<uint64_t>(in.nodes.capacity(), kept_ids.size() + delta.created_nodes().size()) *
                      sizeof(SnapshotRuns::Node)),
        std::span(reinterpret_cast<uint8_t*>(in.props.data()), in.props.capacity() * sizeof(SnapshotRuns::Prop)),
        std::span(reinterpret_cast<uint8_t*>(edge_runs.edges.data()),
                  edge_runs.edges.capacity() * sizeof(SnapshotRuns::Edge))};
    for (std::span<uint8_t> f : fill) populate_in_parts(f.data(), f.size());
  }

  if (snap) {
    const size_t threads = node_threads(kept_ids.size());
    const Snapshot::NodeReads reads(*snap);
    // The nodes of ids[begin, end) (image nodes, in physical order) into `out`.
    auto collect_nodes = [&](SnapshotRuns& out, uint64_t begin, uint64_t end,
                             std::vector<SnapshotRuns::Prop>& image_props) {
      for (uint64_t i = begin; i < end; ++i) {
        const uint64_t id = kept_ids[i];
        // The phys the id pass found it at.
        const uint32_t phys = *image_ids.phys_of(*snap, id);
        const NodeRecord* rec = delta.get_node(id);
        if (rec && delta.node_created(id)) {
          out.add_node(id, rec->key.view());
        } else if (auto key = reads.key(phys); key && !key->empty()) {
          out.add_node(id, *key);
        } else {
          out.add_node(id, {});
        }
        const size_t labels_at = out.labels.size();
        if (auto labels = snap->node_labels(phys)) out.labels.insert(out.labels.end(), labels->begin(), labels->end());
        if (rec) {
          out.labels.insert(out.labels.end(), rec->labels_added.begin(), rec->labels_added.end());
          if (!rec->labels_removed.empty()) {
            auto gone = std::remove_if(out.labels.begin() + static_cast<long>(labels_at), out.labels.end(),
                                       [&](uint32_t l) { return rec->labels_removed.contains(l); });
            out.labels.erase(gone, out.labels.end());
          }
        }
        reads.prop_entries(phys, image_props);
        append_overlaid(out.props, image_props, rec ? &rec->props : nullptr);
        out.close_node();
      }
    };
    if (threads == 1) {
      std::vector<SnapshotRuns::Prop> image_props;
      collect_nodes(in, 0, kept_ids.size(), image_props);
    } else {
      // A round of chunks at a time, one piece each, the pieces then appended in order
      // while the next round is collected into the other half of the pieces: what the
      // pieces hold beside the result stays a few chunks' worth.
      // Each written at every node by its own thread: on lines of its own.
      struct alignas(kCacheLine) Piece {
        SnapshotRuns runs;
        std::vector<SnapshotRuns::Prop> image_props;
      };
      std::vector<Piece> pieces(2 * threads);
      const uint64_t round = kNodeChunk * threads;
      auto chunks_from = [&](uint64_t first) {
        return static_cast<size_t>((std::min<uint64_t>(first + round, kept_ids.size()) - first + kNodeChunk - 1) /
                                   kNodeChunk);
      };
      // Round r goes to pieces [r % 2 * threads, + threads).
      auto collect_round = [&](uint64_t first, Piece* to) {
        const uint64_t last = std::min<uint64_t>(first + round, kept_ids.size());
        run_parallel(chunks_from(first), threads, [&](size_t c) {
          const uint64_t begin = first + c * kNodeChunk;
          collect_nodes(to[c].runs, begin, std::min(begin + kNodeChunk, last), to[c].image_props);
        });
      };
      collect_round(0, pieces.data());
      for (uint64_t first = 0, r = 0; first < kept_ids.size(); first += round, ++r) {
        Piece* const done = pieces.data() + (r % 2) * threads;
        Piece* const following = pieces.data() + ((r + 1) % 2) * threads;
        const uint64_t next = first + round;
        // Waited for by its destructor should the append throw: it writes only into the
        // other half of the pieces.
        std::future<void> collecting;
        if (next < kept_ids.size()) {
          try {
            collecting = std::async(std::launch::async, collect_round, next, following);
          } catch (const std::system_error&) {
            // No thread for it: collected after the append.
          }
        }
        for (size_t c = 0; c < chunks_from(first); ++c) append_nodes(in, done[c].runs);
        if (collecting.valid()) {
          collecting.get();
        } else if (next < kept_ids.size()) {
          collect_round(next, following);
        }
      }
    }
  }

  for (const auto& [id, rec] : delta.created_nodes()) {
    if (in_image(id)) continue;  // kept above, with this record laid over it
    in.add_node(id, rec.key.view());
    in.labels.insert(in.labels.end(), rec.labels_added.begin(), rec.labels_added.end());
    append_values(in.props, rec.props);
    in.close_node();
  }

  if (apart) {
    edges_done.get();
    in.edges = std::move(edge_runs.edges);
    in.wide_edge = edge_runs.wide_edge;
  } else {
    in.edges.reserve(edge_room);
    collect_edges(in, sources, delta_sources);
  }

  // The delta stays beside the build until the new image is installed: when its records
  // (nodes it created or changed, edges it added) are a small part of the graph, or the
  // in sections are small whatever the delta holds (at most 12 MiB), the build may hold
  // them early (writer.h).
  const uint64_t delta_records = delta.created_nodes().size() + delta.modified_nodes().size() + delta_edges;
  in.in_edges_early = delta_records <= (in.nodes.size() + in.edges.size()) / 8 || in.edges.size() <= kEarlyInEdges;
  // Vector-valued properties stay in the node records (they read back as written); the
  // vector stores travel in sections 27 and 28.
  return in;
}

}  // namespace zentoq
