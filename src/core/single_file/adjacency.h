// The adjacency read as a visitor: one node's (edge type, neighbour) pairs in ascending
// order, merged from the sources that are each already in that order:
//
//   snapshot  the node's run in the image: by edge type, then by the neighbour's
//             physical index, which follows id order (in-runs are sorted stably alike)
//   delta     the committed delta's ordered added-edge set of the node
//   pending   the calling transaction's ordered added-edge set of the node
//   ghosts    (MVCC) edges a commit removed that the reader still sees through chains
//
// Every source drops what the reader does not see (LayeredView's edge rules) and the
// merge drops a pair equal to the one just handed out, so an edge recorded in several
// layers is visited once. When no layer deletes anything and the node has nothing but
// its image run, the run is handed out as it lies (the fast path of image-only reads);
// there a walk's settled positions are passed over before their node ids are read.
//
// f(etype, other, position): `position` is the other end's image position on the fast
// path and kNoImagePosition on the merge.
//
// Included by adjacency.cpp alone, where the merge is instantiated: it needs the read frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/single_file/read_scope.h"
#include "core/snapshot/columns.h"
#include "core/snapshot/format.h"
#include "util/binary.h"

namespace zentoq {

namespace adjacency_detail {

// Whether every edge of the image run is visible without a per-edge test: nothing is
// deleted in the delta or the pending layer and no chain can hide anything.
inline bool image_runs_whole(const LayeredView& v) {
  if (v.chains()) return false;
  const DeltaState& d = v.delta();
  if (!d.deleted_nodes().empty() || !d.out_edges_deleted().empty()) return false;
  if (const DeltaState* p = v.pending()) {
    if (!p->deleted_nodes().empty() || !p->out_edges_deleted().empty()) return false;
  }
  return true;
}

// The image's node id of each physical index, with the section found once per fetch:
// a section lookup per edge would take the section cache's lock every time when the
// image is compressed. Answers as Snapshot::node_id_at does.
class ImageIds {
 public:
  explicit ImageIds(const Snapshot* snap) {
    if (snap) ids_ = snap->phys_to_node_id();
  }
  std::optional<uint64_t> at(uint64_t phys) const { return ids_.at(phys); }

 private:
  U64Column ids_;
};

// Whether image position p is settled: bit p of settled[p / 64] (Engine::walk_edges).
inline bool settled_at(std::span<const uint64_t> settled, uint64_t p) {
  return p >> 6 < settled.size() && ((settled[p >> 6] >> (p & 63)) & 1) != 0;
}

// Starts the loads a batch of image reads will wait on, a stage at a time so that the
// misses of every node overlap instead of following one another: the nodes' image
// positions, then their runs' bounds, then their runs, then the node ids at the other
// ends that are not settled (Engine::walk_edges). Hints only: each entry is checked
// against its section's size, and the reads themselves check all. In a compressed
// image this decodes the id-to-position and run-bound sections whole, as the visits
// already decode the runs and the position-to-id section: a walk reads them all.
inline void prefetch_runs(const Snapshot* snap, std::span<const uint64_t> nodes, bool out, bool in,
                          std::span<const uint64_t> settled) {
  constexpr size_t kMax = 64;
  if (!snap || nodes.size() < 2 || nodes.size() > kMax) return;
  const auto bytes = [&](SectionId id) { return snap->section(id).value_or(std::span<const uint8_t>{}); };
  const std::span<const uint8_t> to_phys = bytes(SectionId::NodeIdToPhys);
  const std::span<const uint8_t> to_id = bytes(SectionId::PhysToNodeId);
  for (uint64_t n : nodes) {
    if (n < to_phys.size() / 4) __builtin_prefetch(to_phys.data() + n * 4);
  }
  std::array<uint32_t, kMax> phys{};
  for (size_t i = 0; i < nodes.size(); ++i) {
    phys[i] =
        nodes[i] < to_phys.size() / 4 ? binary::read_u32_at_index(to_phys, nodes[i]) : snapshot_format::kAbsentPhysBit;
  }
  struct Side {
    SectionId offsets, peers, etypes;
  };
  for (const Side side : {Side{SectionId::OutOffsets, SectionId::OutDst, SectionId::OutEtype},
                          Side{SectionId::InOffsets, SectionId::InSrc, SectionId::InEtype}}) {
    if (side.offsets == SectionId::OutOffsets ? !out : !in) continue;
    const std::span<const uint8_t> offsets = bytes(side.offsets);
    const std::span<const uint8_t> peers = bytes(side.peers);
    const std::span<const uint8_t> etypes = bytes(side.etypes);
    const uint64_t runs = offsets.size() / 4;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (phys[i] < runs) __builtin_prefetch(offsets.data() + uint64_t{phys[i]} * 4);
    }
    std::array<std::pair<uint64_t, uint64_t>, kMax> run{};
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (phys[i] + uint64_t{1} >= runs) continue;
      const uint64_t begin = binary::read_u32_at_index(offsets, phys[i]);
      const uint64_t end =
          std::min<uint64_t>(binary::read_u32_at_index(offsets, phys[i] + uint64_t{1}), peers.size() / 4);
      if (begin >= end) continue;
      run[i] = {begin, end};
      __builtin_prefetch(peers.data() + begin * 4);
      if (begin < etypes.size() / 4) __builtin_prefetch(etypes.data() + begin * 4);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (uint64_t e = run[i].first; e < run[i].second; ++e) {
        const uint64_t p = binary::read_u32_at_index(peers, e);
        if (settled_at(settled, p)) continue;
        if (p < to_id.size() / 8) __builtin_prefetch(to_id.data() + p * 8);
      }
    }
  }
}

// An ordered set of one layer, advanced past the entries `visible` refuses.
template <typename Visible>
class SetSource {
 public:
  SetSource(const EdgeSet* set, Visible visible) : visible_(visible) {
    if (set) {
      it_ = set->begin();
      end_ = set->end();
    }
    skip();
  }
  bool done() const { return it_ == end_; }
  const EdgeEnd& head() const { return *it_; }
  void advance() {
    ++it_;
    skip();
  }

 private:
  void skip() {
    while (it_ != end_ && !visible_(*it_)) ++it_;
  }
  Visible visible_;
  EdgeSet::const_iterator it_{};
  EdgeSet::const_iterator end_{};
};

}  // namespace adjacency_detail

template <bool Out, typename F>
void SingleFileDb::visit_adjacency(ReadScope& scope, uint64_t n, F& f, std::span<const uint64_t> settled) const {
  const LayeredView& v = scope.view;
  if (v.node_deleted(n)) return;
  if (scope.records_reads()) {
    scope.record_read(Out ? mvcc::ConflictKey::neighbors_out(n, std::nullopt)
                          : mvcc::ConflictKey::neighbors_in(n, std::nullopt));
  }

  const Snapshot* snap = v.snapshot();
  const std::optional<uint32_t> phys = v.visible_snapshot_phys(n);
  const DeltaState* pending = v.pending();
  const EdgeSet* delta_added = Out ? v.delta().out_added(n) : v.delta().in_added(n);
  const EdgeSet* pending_added = pending ? (Out ? pending->out_added(n) : pending->in_added(n)) : nullptr;
  const EdgeSet* ghost_added = nullptr;
  if (const MvccGhosts* g = v.ghosts()) {
    const DeltaState::AdjacencyMap& side = Out ? g->out : g->in;
    auto it = side.find(n);
    if (it != side.end()) ghost_added = &it->second;
  }
  SnapshotEdgeIter run = phys ? (Out ? snap->out_edges(*phys) : snap->in_edges(*phys)) : SnapshotEdgeIter();
  const adjacency_detail::ImageIds image_ids(phys ? snap : nullptr);
  // The stored (source, destination) of the pair (etype, other).
  auto src_of = [n](const EdgeEnd& e) { return Out ? n : uint64_t{e.node}; };
  auto dst_of = [n](const EdgeEnd& e) { return Out ? uint64_t{e.node} : n; };

  std::optional<EdgeEnd> last;
  auto emit = [&](const EdgeEnd& e, uint64_t position) {
    if (last && *last == e) return;
    last = e;
    f(e.etype, e.node, position);
  };

  if (!delta_added && !pending_added && !ghost_added && adjacency_detail::image_runs_whole(v)) {
    // A pair passed over leaves `last` alone: a repeat of it that follows is handed out,
    // and the walk, which has reached its node, drops it as it drops any reached node.
    while (auto e = run.next()) {
      if (adjacency_detail::settled_at(settled, e->phys)) continue;
      if (auto other = image_ids.at(e->phys)) emit(EdgeEnd{e->etype, *other}, e->phys);
    }
    return;
  }

  // The image run as a source: the next visible pair, or nothing at its end.
  std::optional<EdgeEnd> image_head;
  auto next_image = [&]() {
    image_head.reset();
    while (auto e = run.next()) {
      auto other = image_ids.at(e->phys);
      if (!other) continue;
      const EdgeEnd cand{e->etype, *other};
      if (!v.snapshot_edge_visible(src_of(cand), cand.etype, dst_of(cand))) continue;
      image_head = cand;
      return;
    }
  };
  next_image();
  adjacency_detail::SetSource delta_src(
      delta_added, [&](const EdgeEnd& e) { return v.delta_edge_visible(src_of(e), e.etype, dst_of(e)); });
  adjacency_detail::SetSource pending_src(
      pending_added, [&](const EdgeEnd& e) { return v.pending_edge_visible(src_of(e), e.etype, dst_of(e)); });
  adjacency_detail::SetSource ghost_src(
      ghost_added, [&](const EdgeEnd& e) { return v.chain_edge_visible(src_of(e), e.etype, dst_of(e)); });

  while (true) {
    // The smallest head of the four; ties go to the oldest layer, the rest are dropped
    // as repeats when their turn comes.
    const EdgeEnd* best = nullptr;
    int which = -1;
    auto consider = [&](const EdgeEnd* h, int id) {
      if (h && (!best || *h < *best)) {
        best = h;
        which = id;
      }
    };
    consider(image_head ? &*image_head : nullptr, 0);
    consider(delta_src.done() ? nullptr : &delta_src.head(), 1);
    consider(pending_src.done() ? nullptr : &pending_src.head(), 2);
    consider(ghost_src.done() ? nullptr : &ghost_src.head(), 3);
    if (!best) return;
    emit(*best, kNoImagePosition);
    switch (which) {
      case 0:
        next_image();
        break;
      case 1:
        delta_src.advance();
        break;
      case 2:
        pending_src.advance();
        break;
      default:
        ghost_src.advance();
        break;
    }
  }
}

}  // namespace zentoq
