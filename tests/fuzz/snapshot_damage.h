// Damaged snapshot images whose every read is checked against what the writer wrote,
// shared by the image fuzz target and the salvage tests. An image salvaged after it
// failed its CRC check may answer less than was written (a dropped section reads as
// absent), but never a value, key, label, name or edge the writer was not given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"

namespace zentoq::fuzz {

// A graph whose point-read sections (ids, keys, strings, properties, labels) take
// several blocks each, so that zstd stores them as several frames: node ids with gaps,
// a key on most nodes, values of every kind, labels, and edges with properties.
inline SnapshotBuildInput framed_graph(CompressionType type, uint64_t nodes = 2000) {
  SnapshotBuildInput in;
  for (uint64_t i = 1; i <= nodes; ++i) {
    SnapshotNodeRecord r;
    r.id = i * 3 + (i % 2);
    if (i % 9 != 0) r.key = fmt::format("key-{}", i);
    r.labels = {static_cast<uint32_t>(1 + i % 4), static_cast<uint32_t>(1 + i % 3)};
    r.props[1] = PropertyValue::of_int(static_cast<int64_t>(i * 1000003) - 77);
    if (i % 2 == 0) r.props[2] = PropertyValue::of_string(fmt::format("text {}", i % 311));
    if (i % 3 == 0) r.props[3] = PropertyValue::of_float(static_cast<double>(i) / 8.0);
    if (i % 5 == 0) r.props[4] = PropertyValue::of_bool(i % 10 == 0);
    if (i % 13 == 0) r.props[5] = PropertyValue::of_vector({1.0f, static_cast<float>(i)});
    if (i % 17 == 0) r.props[6] = PropertyValue::null();
    in.nodes.push_back(std::move(r));
  }
  for (uint64_t i = 1; i < nodes; ++i) {
    const uint64_t src = in.nodes[i - 1].id;
    in.edges.push_back({src, static_cast<uint32_t>(1 + i % 3), in.nodes[i].id, {}});
    if (i % 2) in.edges.back().props[1] = PropertyValue::of_int(static_cast<int64_t>(i) * -31);
    if (i + 7 < nodes) {
      in.edges.push_back({src, 2, in.nodes[i + 6].id, {}});
      if (i % 3 == 0) in.edges.back().props[2] = PropertyValue::of_string(fmt::format("edge {}", i % 97));
    }
  }
  in.label_names = {{1, "L1"}, {2, "L2"}, {3, "L3"}, {4, "L4"}};
  in.etype_names = {{1, "E1"}, {2, "E2"}, {3, "E3"}};
  in.propkey_names = {{1, "n"}, {2, "s"}, {3, "f"}, {4, "b"}, {5, "v"}, {6, "z"}};
  in.generation = 7;
  if (type != CompressionType::None) in.compression = CompressionSettings{64, type, 3, true};
  return in;
}

// What the writer was given, indexed for the reads.
struct WrittenGraph {
  std::map<uint64_t, const SnapshotNodeRecord*> nodes;
  std::map<std::string, uint64_t> keys;
  std::map<std::tuple<uint64_t, uint32_t, uint64_t>, const SnapshotEdgeRecord*> edges;
  const SnapshotBuildInput* input = nullptr;

  explicit WrittenGraph(const SnapshotBuildInput& in) : input(&in) {
    for (const SnapshotNodeRecord& n : in.nodes) {
      nodes[n.id] = &n;
      if (n.key) keys[*n.key] = n.id;
    }
    for (const SnapshotEdgeRecord& e : in.edges) edges[{e.src, e.etype, e.dst}] = &e;
  }
};

// Each read property must be one the record holds, with the value written.
inline std::optional<std::string> unwritten_props(const std::optional<Snapshot::PropertyMap>& got,
                                                  const std::map<uint32_t, PropertyValue>& want,
                                                  std::string_view what) {
  if (!got) return std::nullopt;
  for (const auto& [key, value] : *got) {
    auto it = want.find(key);
    if (it == want.end()) return fmt::format("{} has property key {}, never written", what, key);
    if (!(it->second == value)) return fmt::format("{} reads a value of key {} that was not written", what, key);
  }
  return std::nullopt;
}

inline std::optional<std::string> unwritten_names(const Snapshot& s, U32Column ids,
                                                  const std::map<uint32_t, std::string>& names, std::string_view kind) {
  for (uint64_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == 0) continue;
    auto text = s.string(ids[i]);
    if (!text) continue;
    auto it = names.find(static_cast<uint32_t>(i));
    if (it == names.end() || it->second != *text) return fmt::format("{} name {} reads \"{}\"", kind, i, *text);
  }
  return std::nullopt;
}

// The first read of `s` that answers something `written` does not hold, or none. Every
// node, key, property, label, edge and name is read.
inline std::optional<std::string> unwritten_read(const Snapshot& s, const WrittenGraph& written) {
  const uint64_t nodes = std::min<uint64_t>(s.node_count(), written.nodes.size() + 1);
  std::vector<uint64_t> id_of(nodes, 0);
  for (uint64_t p = 0; p < nodes; ++p) {
    if (auto id = s.node_id_at(p)) id_of[p] = *id;
  }
  auto node_at = [&](uint64_t phys) -> const SnapshotNodeRecord* {
    if (phys >= nodes) return nullptr;
    auto it = written.nodes.find(id_of[phys]);
    return it == written.nodes.end() ? nullptr : it->second;
  };
  for (uint64_t p = 0; p < nodes; ++p) {
    if (id_of[p] == 0) continue;
    const SnapshotNodeRecord* n = node_at(p);
    if (!n) return fmt::format("node {} reads id {}, never written", p, id_of[p]);
    if (s.phys_of_node(n->id) != std::optional<uint32_t>(static_cast<uint32_t>(p))) {
      return fmt::format("node id {} maps to another node", n->id);
    }
    const std::string what = fmt::format("node {}", n->id);
    if (auto key = s.node_key(p); key && (!n->key || *n->key != *key)) return what + " reads a key never written";
    if (auto bad = unwritten_props(s.node_props(p), n->props, what)) return bad;
    if (auto labels = s.node_labels(p)) {
      std::vector<uint32_t> want = n->labels;
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      if (*labels != want) return what + " reads labels never written";
    }
    for (auto it = s.out_edges(p); auto e = it.next();) {
      const SnapshotNodeRecord* dst = node_at(e->phys);
      auto found = dst ? written.edges.find({n->id, e->etype, dst->id}) : written.edges.end();
      if (found == written.edges.end())
        return fmt::format("{} reads an out-edge of type {} never written", what, e->etype);
      if (auto bad = unwritten_props(s.edge_props(e->position), found->second->props, what + " edge")) return bad;
      if (s.has_edge(p, e->etype, e->phys) != std::optional<uint32_t>(e->position)) {
        return what + " finds an edge elsewhere than it lists it";
      }
    }
    for (auto it = s.in_edges(p); auto e = it.next();) {
      const SnapshotNodeRecord* src = node_at(e->phys);
      if (!src || !written.edges.contains({src->id, e->etype, n->id})) {
        return fmt::format("{} reads an in-edge of type {} never written", what, e->etype);
      }
    }
  }
  for (const auto& [key, id] : written.keys) {
    if (auto got = s.lookup_key(key); got && *got != id) return fmt::format("key {} finds node {}", key, *got);
  }
  const SnapshotBuildInput& in = *written.input;
  if (auto bad = unwritten_names(s, s.label_name_ids(), in.label_names, "label")) return bad;
  if (auto bad = unwritten_names(s, s.etype_name_ids(), in.etype_names, "edge type")) return bad;
  if (auto bad = unwritten_names(s, s.propkey_name_ids(), in.propkey_names, "property key")) return bad;
  return std::nullopt;
}

// The stored bytes of each present section of `s` that is not raw.
inline std::vector<std::pair<uint64_t, uint64_t>> coded_ranges(const Snapshot& s) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint32_t id = 0; id < s.section_table_len(); ++id) {
    const SectionEntry e = s.section_entry(id);
    if (e.length != 0 && e.compression != 0) out.emplace_back(e.offset, e.offset + e.length);
  }
  return out;
}

// Flips bits of `image` inside `ranges`: each edit is 5 bytes, a 32-bit position (taken
// modulo the bytes the ranges cover) and the bit to flip.
inline std::vector<uint8_t> flip_within(std::span<const uint8_t> image,
                                        std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                        std::span<const uint8_t> edits) {
  std::vector<uint8_t> out(image.begin(), image.end());
  uint64_t covered = 0;
  for (const auto& [lo, hi] : ranges) covered += hi - lo;
  if (covered == 0) return out;
  for (size_t i = 0; i + 5 <= edits.size(); i += 5) {
    uint32_t where;
    std::memcpy(&where, edits.data() + i, 4);
    uint64_t at = where % covered;
    for (const auto& [lo, hi] : ranges) {
      if (at < hi - lo) {
        out[lo + at] ^= static_cast<uint8_t>(1u << (edits[i + 4] % 8));
        break;
      }
      at -= hi - lo;
    }
  }
  return out;
}

}  // namespace zentoq::fuzz
