// Checks of an image that failed its CRC check, group by group (see salvage.h). Every
// loop is bounded by the bytes a section really holds, never by a header count alone.
#include "core/snapshot/salvage.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/value/property_value.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq::snapshot_salvage {

namespace sf = snapshot_format;

namespace {

using Bytes = std::span<const uint8_t>;
using Problem = std::optional<std::string>;

// A tail of 1 to 3 bytes is not counted: a section of 10 bytes has 2 entries.
uint64_t u32_entries(Bytes s) { return s.size() / 4; }
// Makes no bounds test of its own, so each check compares u32_entries with what it needs before it
// indexes.
uint32_t u32(Bytes s, uint64_t i) { return binary::read_u32_at_index(s, static_cast<size_t>(i)); }

// A section that gives no value reads as zero bytes, so the size tests in the checks report it as
// too short and no caller has to handle a missing optional.
Bytes section_or_empty(const Snapshot& snap, SectionId id) { return snap.section(id).value_or(Bytes{}); }

// Looks at the length in the section table, not at the bytes. A section that claims a length but
// gives no value is therefore present, and fails its size test instead of passing as absent.
bool present(const Snapshot& snap, SectionId id) { return snap.section_entry(static_cast<uint32_t>(id)).length != 0; }

std::string section_name(SectionId id) { return fmt::format("section {}", static_cast<uint32_t>(id)); }

// An offsets section of `items` runs: items + 1 entries, the first 0, never decreasing.
// Gives the last entry (the number of entries the runs cover) in `total`.
Problem check_offsets(const Snapshot& snap, SectionId id, uint64_t items, uint64_t& total) {
  const Bytes s = section_or_empty(snap, id);
  // Even zero items need one entry, so the read of entry 0 below is in range once this passes.
  if (u32_entries(s) < items + 1) {
    return fmt::format("{} holds {} offsets for {} runs", section_name(id), u32_entries(s), items);
  }
  if (u32(s, 0) != 0) return fmt::format("{} starts at {}, not 0", section_name(id), u32(s, 0));
  // With the first entry 0 and no decrease, every offset lies in 0..total, so a caller that
  // compares total with a section's size has bounded every run at once. Offsets 0, 2, 2, 5 for 3
  // items give runs of 2, 0 and 3 entries and a total of 5.
  for (uint64_t i = 0; i < items; ++i) {
    if (u32(s, i + 1) < u32(s, i)) {
      return fmt::format("{} decreases at run {} ({} after {})", section_name(id), i, u32(s, i + 1), u32(s, i));
    }
  }
  // Set on success alone; callers return on a problem before they read it.
  total = u32(s, items);
  return std::nullopt;
}

// The ids a node group holds: checked first, since every other group is per node.
Problem check_nodes(const Snapshot& snap) {
  const uint64_t n = snap.node_count();
  // Physical positions are held as u32, and the cast in the loop below would cut a larger one.
  if (n > std::numeric_limits<uint32_t>::max()) return fmt::format("node count {} is out of range", n);
  // Ids are distinct and lie in 1..max, so more nodes than max cannot be right; this refuses them
  // before the loop runs over the count.
  if (n > snap.max_node_id()) return fmt::format("node count {} exceeds the largest node id {}", n, snap.max_node_id());
  uint64_t previous = 0;
  for (uint64_t phys = 0; phys < n; ++phys) {
    const std::optional<uint64_t> id = snap.node_id_at(phys);
    if (!id) return fmt::format("node {} of {} has no id", phys, n);
    // Starting from previous = 0 refuses id 0, and the strict comparison refuses duplicates: ids
    // 1, 3, 3 fail at node 2.
    if (*id <= previous || *id > snap.max_node_id()) {
      return fmt::format("node ids are not increasing within 1..{} (id {} at node {})", snap.max_node_id(), *id, phys);
    }
    // Comparing optionals makes an id that maps to nothing fail in the same way as one that maps
    // to another node.
    if (snap.phys_of_node(*id) != std::optional<uint32_t>(static_cast<uint32_t>(phys))) {
      return fmt::format("node id {} does not map back to node {}", *id, phys);
    }
    previous = *id;
  }
  // Every present entry of the id map is one of the nodes above: no id maps to a node
  // it is not.
  const Bytes map = section_or_empty(snap, SectionId::NodeIdToPhys);
  // The loop above found n distinct ids that map back, so an extra present entry would bring this
  // count to n + 1. Equality also means every present entry holds a position below n, which
  // check_keys relies on when it indexes key slots by phys_of_node.
  uint64_t mapped = 0;
  for (uint64_t id = 0; id < u32_entries(map); ++id) {
    if (!(u32(map, id) & sf::kAbsentPhysBit)) ++mapped;
  }
  if (mapped != n) return fmt::format("the node id map holds {} nodes, not {}", mapped, n);
  return std::nullopt;
}

Problem check_strings(const Snapshot& snap) {
  const uint64_t count = snap.string_count();  // id 0 included
  // With both sections absent, a count of 0 or 1 passes, since id 0 alone needs no stored bytes. A
  // larger count goes on and fails for lack of offsets.
  if (!present(snap, SectionId::StringOffsets) && !present(snap, SectionId::StringBytes) && count <= 1) {
    return std::nullopt;
  }
  const Bytes offsets = section_or_empty(snap, SectionId::StringOffsets);
  const Bytes bytes = section_or_empty(snap, SectionId::StringBytes);
  // Id 0 is part of the count, so a count of 0 beside present sections is refused. The end of
  // string i is offset i + 1, hence one entry more than there are strings.
  if (count == 0 || u32_entries(offsets) < count + 1) {
    return fmt::format("{} offsets for {} strings", u32_entries(offsets), count);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (u32(offsets, i + 1) < u32(offsets, i)) return fmt::format("string offsets decrease at string {}", i);
  }
  // The offsets do not decrease, so bounding the last one bounds them all.
  if (u32(offsets, count) > bytes.size()) {
    return fmt::format("strings end at byte {} of {}", u32(offsets, count), bytes.size());
  }
  return std::nullopt;
}

// Vector i = bytes [O[i], O[i + 1]) of the data; gives the vector count.
Problem check_vectors(const Snapshot& snap, uint64_t& count) {
  // Absent sections pass with a count of 0. That is a real limit, unlike a dropped table: a value
  // that names vector 0 is then refused.
  count = 0;
  if (!present(snap, SectionId::VectorOffsets) && !present(snap, SectionId::VectorData)) return std::nullopt;
  const Bytes offsets = section_or_empty(snap, SectionId::VectorOffsets);
  const Bytes data = section_or_empty(snap, SectionId::VectorData);
  // These offsets are 8 bytes wide, unlike the 4-byte ones that check_offsets reads, and a partial
  // entry at the end is refused.
  const uint64_t entries = offsets.size() / 8;
  if (entries < 1 || offsets.size() % 8 != 0) return fmt::format("{} bytes of vector offsets", offsets.size());
  uint64_t previous = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = binary::read_u64_at_index(offsets, static_cast<size_t>(i));
    // The order matters: at - previous is computed once at < previous is ruled out, so it cannot
    // wrap. Each vector must be a multiple of 4 bytes. Offsets 0, 12, 20 describe vectors of 3 and
    // 2 floats and need at least 20 bytes of data.
    if (at < previous || at > data.size() || (at - previous) % 4 != 0 || (i == 0 && at != 0)) {
      return fmt::format("vector offset {} is {} (data of {} bytes)", i, at, data.size());
    }
    previous = at;
  }
  count = entries - 1;
  return std::nullopt;
}

// A string slot: in the table when the table passed; anything goes (and resolves to
// nothing) when it was dropped.
Problem check_string_slot(uint32_t sid, std::optional<uint64_t> strings, std::string_view where) {
  // With a table of 5 strings, slots 0 to 4 pass and 5 is refused.
  if (strings && sid >= *strings) return fmt::format("{} names string {} of {}", where, sid, *strings);
  return std::nullopt;
}

// Entry i holds the string slot of name id i. Ids start at 1, so entry 0 is not examined but still
// takes up space: 3 names need 4 entries.
Problem check_names(const Snapshot& snap, SectionId id, uint64_t count, std::optional<uint64_t> strings) {
  if (count == 0 && !present(snap, id)) return std::nullopt;
  const Bytes s = section_or_empty(snap, id);
  if (u32_entries(s) < count + 1) return fmt::format("{} entries for {} names", u32_entries(s), count);
  for (uint64_t i = 1; i <= count; ++i) {
    if (auto p = check_string_slot(u32(s, i), strings, fmt::format("name {}", i))) return p;
  }
  return std::nullopt;
}

// Ties three structures together: the key slot of each node, the index from key to node, and the
// buckets over that index. Must run after check_nodes, because it resolves index entries through
// the id map.
Problem check_keys(const Snapshot& snap, std::optional<uint64_t> strings) {
  const uint64_t n = snap.node_count();
  if (!present(snap, SectionId::NodeKeys) && !present(snap, SectionId::KeyIndex)) return std::nullopt;
  const Bytes keys = section_or_empty(snap, SectionId::NodeKeys);
  if (u32_entries(keys) < n) return fmt::format("{} key slots for {} nodes", u32_entries(keys), n);
  uint64_t keyed = 0;
  for (uint64_t p = 0; p < n; ++p) {
    if (auto problem = check_string_slot(u32(keys, p), strings, fmt::format("the key of node {}", p))) return problem;
    // Slot 0 means the node has no key, so the comparison adds 1 for each node that has one. The
    // index must hold exactly this many entries.
    keyed += u32(keys, p) != 0;
  }
  const Bytes index = section_or_empty(snap, SectionId::KeyIndex);
  // The remainder test comes with the division because a partial entry at the end would otherwise
  // go unnoticed. Together they also bound the loop below.
  if (index.size() % sf::kKeyIndexEntrySize != 0 || index.size() / sf::kKeyIndexEntrySize != keyed) {
    return fmt::format("the key index holds {} bytes for {} keys", index.size(), keyed);
  }
  for (uint64_t i = 0; i < keyed; ++i) {
    const size_t at = static_cast<size_t>(i * sf::kKeyIndexEntrySize);
    const uint32_t sid = binary::read_u32_at(index, at + 8);
    const uint64_t node = binary::read_u64_at(index, at + 16);
    const std::optional<uint32_t> phys = snap.phys_of_node(node);
    // The node an entry names must exist and its own key slot must hold the same string id;
    // otherwise a lookup by key would lead to a node with a different key.
    if (!phys || u32(keys, *phys) != sid) {
      return fmt::format("key index entry {} names node {}, which does not hold that key", i, node);
    }
  }
  if (present(snap, SectionId::KeyBuckets)) {
    const Bytes buckets = section_or_empty(snap, SectionId::KeyBuckets);
    const uint64_t c = u32_entries(buckets);
    // c < 2 is tested first so that entries 0 and c - 1 exist. Bucket b covers index entries from
    // buckets[b] up to buckets[b + 1]: 0, 2, 2, 3 over 3 keys is three buckets, the middle one
    // empty.
    if (c < 2 || u32(buckets, 0) != 0 || u32(buckets, c - 1) != keyed) {
      return fmt::format("{} key buckets do not cover {} keys", c < 1 ? 0 : c - 1, keyed);
    }
    for (uint64_t b = 1; b < c; ++b) {
      if (u32(buckets, b) < u32(buckets, b - 1)) return fmt::format("key buckets decrease at bucket {}", b);
    }
  }
  return std::nullopt;
}

// One adjacency direction: runs per node, peers held nodes, each run sorted by (type,
// peer). Edge types are any u32: the engine takes them without a name. Gives the edge count the runs cover.
Problem check_runs(const Snapshot& snap, SectionId offsets_id, SectionId peers_id, SectionId types_id,
                   uint64_t& total) {
  const uint64_t n = snap.node_count();
  if (auto p = check_offsets(snap, offsets_id, n, total)) return p;
  const Bytes peers = section_or_empty(snap, peers_id);
  const Bytes types = section_or_empty(snap, types_id);
  // Must come before the loops, which index peers and types by e with no further test; every e
  // there is below total.
  if (u32_entries(peers) < total || u32_entries(types) < total) {
    return fmt::format("{} and {} hold fewer than {} edges", section_name(peers_id), section_name(types_id), total);
  }
  const Bytes offsets = section_or_empty(snap, offsets_id);
  for (uint64_t p = 0; p < n; ++p) {
    for (uint64_t e = u32(offsets, p); e < u32(offsets, p + 1); ++e) {
      const uint32_t peer = u32(peers, e), type = u32(types, e);
      // check_edges later uses these peers as node positions into the offsets of the other
      // direction, so this bound keeps those reads in range.
      if (peer >= n) return fmt::format("edge {} of node {} ends at node {} of {}", e, p, peer, n);
      // The first edge of a run has no predecessor: the edge before it belongs to another node,
      // and order holds within one run alone.
      if (e > u32(offsets, p)) {
        const uint32_t prev_type = u32(types, e - 1), prev_peer = u32(peers, e - 1);
        // Equal neighbours pass, so parallel edges of one type to one peer are allowed. As (type,
        // peer), the run (1,4), (1,4), (2,0) is sorted, while (2,0), (1,9) is not.
        if (type < prev_type || (type == prev_type && peer < prev_peer)) {
          return fmt::format("the edges of node {} are not sorted at edge {}", p, e);
        }
      }
    }
  }
  return std::nullopt;
}

// Checks each direction by itself, then links them. The order is needed: the link loop indexes
// with offsets and peers that check_runs has already bounded.
Problem check_edges(const Snapshot& snap, uint64_t& edges) {
  edges = 0;
  const SectionId all[] = {SectionId::OutOffsets, SectionId::OutDst,  SectionId::OutEtype,  SectionId::InOffsets,
                           SectionId::InSrc,      SectionId::InEtype, SectionId::InOutIndex};
  bool any = false;
  for (SectionId id : all) any |= present(snap, id);
  // A nonzero edge count with no sections does not pass here; it goes on and fails for missing
  // offsets.
  if (!any && snap.edge_count() == 0) return std::nullopt;
  uint64_t out_total = 0, in_total = 0;
  if (auto p = check_runs(snap, SectionId::OutOffsets, SectionId::OutDst, SectionId::OutEtype, out_total)) return p;
  if (auto p = check_runs(snap, SectionId::InOffsets, SectionId::InSrc, SectionId::InEtype, in_total)) return p;
  if (out_total != in_total) return fmt::format("{} out-edges but {} in-edges", out_total, in_total);
  // Each in-edge names the out-edge it mirrors: in the source's run, same type, ending here.
  const Bytes out_offsets = section_or_empty(snap, SectionId::OutOffsets);
  const Bytes out_dst = section_or_empty(snap, SectionId::OutDst);
  const Bytes out_types = section_or_empty(snap, SectionId::OutEtype);
  const Bytes in_offsets = section_or_empty(snap, SectionId::InOffsets);
  const Bytes in_src = section_or_empty(snap, SectionId::InSrc);
  const Bytes in_types = section_or_empty(snap, SectionId::InEtype);
  const Bytes mirror = section_or_empty(snap, SectionId::InOutIndex);
  if (u32_entries(mirror) < in_total)
    return fmt::format("{} in-edge links for {} edges", u32_entries(mirror), in_total);
  for (uint64_t d = 0; d < snap.node_count(); ++d) {
    for (uint64_t k = u32(in_offsets, d); k < u32(in_offsets, d + 1); ++k) {
      const uint32_t src = u32(in_src, k), o = u32(mirror, k);
      // The first two tests place o inside the source's run, and so below out_total, before
      // out_dst and out_types are read at o. If node 0 has out-edges 0 and 1, an in-edge of node 7
      // from source 0 may link to edge 1 when that edge ends at 7 and has the same type.
      if (o < u32(out_offsets, src) || o >= u32(out_offsets, src + 1) || u32(out_dst, o) != d ||
          u32(out_types, o) != u32(in_types, k)) {
        return fmt::format("in-edge {} of node {} does not mirror out-edge {}", k, d, o);
      }
    }
  }
  edges = out_total;
  return std::nullopt;
}

// Ids strictly increasing within each run of checked offsets (no id twice in one map).
Problem check_sorted_runs(Bytes offsets, uint64_t items, Bytes ids, std::string_view what) {
  // Indexes ids without a size test, so the caller must first compare the last offset with the
  // number of ids.
  for (uint64_t r = 0; r < items; ++r) {
    // Starts at the second entry of the run, since the first has nothing to compare with; runs of
    // 0 or 1 entries pass. Ids 2, 5, 5 fail at the third entry.
    for (uint64_t e = u32(offsets, r) + 1; e < u32(offsets, r + 1); ++e) {
      if (u32(ids, e) <= u32(ids, e - 1))
        return fmt::format("the {} of run {} are not increasing at entry {}", what, r, e);
    }
  }
  return std::nullopt;
}

// How many strings and vectors a slot may name. No value means the table was dropped and slots are
// not bounded; a value of 0 means the table passed but is empty, so every slot is refused.
struct Limits {
  std::optional<uint64_t> strings;
  std::optional<uint64_t> vectors;
};

// A slot has its tag in byte 0 and its payload as a u64 at byte 8. The caller must know that slot
// e lies within values.
Problem check_value_slot(Bytes values, uint64_t e, const Limits& limits) {
  const size_t at = static_cast<size_t>(e * sf::kValueSlotSize);
  const uint8_t tag = values[at];
  const uint64_t payload = binary::read_u64_at(values, at + 8);
  // There is no default case: a tag that matches none leaves the switch and is refused after it.
  switch (static_cast<PropTag>(tag)) {
    case PropTag::Null:
    case PropTag::Int:
    case PropTag::Float:
      return std::nullopt;
    case PropTag::Bool:
      if (payload > 1) return fmt::format("value {} is a bool of {}", e, payload);
      return std::nullopt;
    case PropTag::String:
      // Tested before the cast to u32, which would cut a payload of 2^32 + 3 down to 3 and let it
      // pass as string 3. It applies even when the string table was dropped.
      if (payload > std::numeric_limits<uint32_t>::max()) return fmt::format("value {} names string {}", e, payload);
      return check_string_slot(static_cast<uint32_t>(payload), limits.strings, fmt::format("value {}", e));
    case PropTag::Vector:
      if (limits.vectors && payload >= *limits.vectors) {
        return fmt::format("value {} names vector {} of {}", e, payload, *limits.vectors);
      }
      return std::nullopt;
  }
  return fmt::format("value {} has tag {}", e, tag);
}

// Property runs: within the entries, keys strictly increasing within a run (the image
// stores each map in key order), value slots sound.
Problem check_props(const Snapshot& snap, SectionId offsets_id, SectionId keys_id, SectionId values_id, uint64_t items,
                    const Limits& limits) {
  // Absent properties pass whatever the number of items; if one of the three sections is present,
  // all of the runs are checked.
  if (!present(snap, offsets_id) && !present(snap, keys_id) && !present(snap, values_id)) return std::nullopt;
  uint64_t total = 0;
  if (auto p = check_offsets(snap, offsets_id, items, total)) return p;
  const Bytes keys = section_or_empty(snap, keys_id);
  const Bytes values = section_or_empty(snap, values_id);
  // Both sections must reach total before check_sorted_runs and check_value_slot index them
  // unguarded.
  if (u32_entries(keys) < total || values.size() / sf::kValueSlotSize < total) {
    return fmt::format("{} entries run past {} keys and {} values", total, u32_entries(keys),
                       values.size() / sf::kValueSlotSize);
  }
  if (auto p = check_sorted_runs(section_or_empty(snap, offsets_id), items, keys, "property keys")) return p;
  for (uint64_t e = 0; e < total; ++e) {
    if (auto p = check_value_slot(values, e, limits)) return p;
  }
  return std::nullopt;
}

// Label ids are tested for order within a node, which also rules out the same label twice on one
// node. Their size is compared with total first, as check_sorted_runs needs.
Problem check_labels(const Snapshot& snap) {
  if (!present(snap, SectionId::NodeLabelOffsets) && !present(snap, SectionId::NodeLabelIds)) return std::nullopt;
  uint64_t total = 0;
  if (auto p = check_offsets(snap, SectionId::NodeLabelOffsets, snap.node_count(), total)) return p;
  const Bytes ids = section_or_empty(snap, SectionId::NodeLabelIds);
  if (u32_entries(ids) < total) return fmt::format("{} label entries run past {}", total, u32_entries(ids));
  return check_sorted_runs(section_or_empty(snap, SectionId::NodeLabelOffsets), snap.node_count(), ids, "labels");
}

// The index is a u32 count followed by entries, each naming a property key and a byte range of the
// blob.
Problem check_vector_stores(const Snapshot& snap) {
  if (!present(snap, SectionId::VectorStoreIndex) && !present(snap, SectionId::VectorStoreBlob)) return std::nullopt;
  const Bytes index = section_or_empty(snap, SectionId::VectorStoreIndex);
  const Bytes blob = section_or_empty(snap, SectionId::VectorStoreBlob);
  // A u32 property key id, then a u64 offset and a u64 length: 4 + 8 + 8 bytes.
  constexpr uint64_t kEntry = 20;
  if (index.size() < 4) return fmt::format("a store index of {} bytes", index.size());
  const uint64_t count = binary::read_u32_at(index, 0);
  // Dividing the bytes held avoids trusting the count in a product: 44 bytes leave 40 after the
  // count, room for 2 entries. It also limits the reserve below to what the section can hold.
  if ((index.size() - 4) / kEntry < count) return fmt::format("{} store entries in {} bytes", count, index.size());
  // Duplicates are found by sorting: the count is bounded only by the section's size.
  std::vector<uint32_t> keys;
  keys.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(4 + i * kEntry);
    const uint64_t offset = binary::read_u64_at(index, at + 4), length = binary::read_u64_at(index, at + 12);
    // Written as a subtraction because offset + length could wrap: offset 8 with length 2^64 - 4
    // would sum to 4 and seem to fit. The first test ensures that blob.size() - offset does not
    // wrap either.
    if (offset > blob.size() || length > blob.size() - offset) {
      return fmt::format("store {} lies outside the blob of {} bytes", i, blob.size());
    }
    keys.push_back(binary::read_u32_at(index, at));
  }
  std::ranges::sort(keys);
  // After the sort equal keys are neighbours, so comparing adjacent pairs finds any duplicate.
  if (const auto twice = std::ranges::adjacent_find(keys); twice != keys.end()) {
    return fmt::format("two stores for property key_id {}", *twice);
  }
  return std::nullopt;
}

using Failed = std::array<bool, sf::kMaxSections>;

// The sections among `ids` whose bytes differ from what the check record says, named.
Problem unverified(const Failed& failed, std::initializer_list<SectionId> ids) {
  std::vector<std::string> names;
  for (SectionId id : ids) {
    if (failed[static_cast<uint32_t>(id)]) names.push_back(section_name(id));
  }
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return names[0] + " fails its checksum";
  return fmt::format("{} fail their checksums", fmt::join(names, ", "));
}

// The check record that follows the image's CRC (format.h), its own CRC verified; what
// keeps the image from being verified otherwise.
std::variant<std::span<const uint8_t>, std::string> check_record(std::span<const uint8_t> image, uint64_t at,
                                                                 uint32_t sections) {
  // The size follows from the section count of the image's table, so a record made for another
  // number of sections does not pass.
  const uint64_t size = sf::check_record_size(sections);
  // The tests run from left to right: at lies within the image, then enough bytes remain, then the
  // magic is read. A miss here counts as no record; once the magic is found, anything wrong is
  // reported as damage.
  if (at > image.size() || image.size() - at < sf::kCheckHead || binary::read_u32_at(image, at) != sf::kCheckMagic) {
    return std::string(
        "it carries no section checksums (it was written before they were kept), so no part of it can be verified");
  }
  // Clamped because first() past the end of a span is undefined. A truncated record comes out
  // short and fails the size test below before its last bytes are read.
  const Bytes record = image.subspan(at).first(std::min<uint64_t>(size, image.size() - at));
  // The last 4 bytes hold the CRC of all the record's bytes before them.
  if (record.size() < size || binary::read_u32_at(record, 4) != sections ||
      crc32(record.first(size - 4)) != binary::read_u32_at(record, size - 4)) {
    return std::string("its section checksums are damaged, so no part of it can be verified");
  }
  return record;
}

}  // namespace

// Later steps depend on earlier ones: the header is settled before counts are used, nodes pass
// before per-node groups, strings and vectors set the limits for slots that name them, and edges
// pass before their properties. Apart from an unusable image, a failing group is dropped and the
// rest goes on.
Outcome drop_inconsistent_sections(Snapshot& snap) {
  Outcome out;
  // Every section kept must be the bytes the writer wrote: the check record holds a CRC
  // of each (its table entry and stored bytes), and a copy of the header.
  const std::span<const uint8_t> image = snap.image();
  const auto found = check_record(image, snap.crc_at_ + sf::kCrcSize, snap.table_len_);
  if (const std::string* why = std::get_if<std::string>(&found)) {
    out.unusable = *why;
    return out;
  }
  const Bytes record = std::get<Bytes>(found);
  const Bytes header_copy = record.subspan(sf::kCheckHead, sf::kHeaderSize);
  // The record's CRC has been verified, so where the two headers differ the copy decides.
  if (!std::ranges::equal(header_copy, image.first(sf::kHeaderSize))) {
    const uint32_t version = binary::read_u32_at(header_copy, sf::kOffVersion);
    const uint32_t min_reader = binary::read_u32_at(header_copy, sf::kOffMinReaderVersion);
    const uint64_t strings = binary::read_u64_at(header_copy, sf::kOffStringCount);
    // The copy must fit the image as already parsed: a version with another number of sections
    // would contradict table_len_, by which the record was located. A string count of UINT64_MAX
    // is refused because count + 1 in check_strings would wrap to 0.
    if (binary::read_u32_at(header_copy, sf::kOffMagic) != sf::kMagic ||
        sf::section_count_for_version(version) != snap.table_len_ || min_reader >= sf::kUnsupportedReaderVersion ||
        strings == UINT64_MAX) {
      out.unusable = "its header differs from the copy its check record keeps, which does not describe this image";
      return out;
    }
    snap.version_ = version;
    snap.min_reader_version_ = min_reader;
    snap.read_header_fields(header_copy);
    out.corrected.push_back("header fields restored from the copy its check record keeps");
  }
  // The parse read the replica's position trailer against the header's generation and
  // the CRC as they lie, and either may be what failed the check: with the header
  // settled, the trailer is tied to the stored CRC, or failing that to the CRC of the
  // image's bytes as they now read (the header as restored), which is what it holds
  // when only the stored CRC is damaged.
  if (!snap.replica_position_) {
    // The start is clamped to the image's end, so an image with no trailer gives an empty span.
    const Bytes trailer =
        image.subspan(std::min<uint64_t>(image.size(), sf::position_trailer_at(snap.crc_at_, snap.table_len_)));
    snap.replica_position_ =
        reader::position_trailer(trailer, snap.generation_, binary::read_u32_at(image, snap.crc_at_));
    // The whole image is hashed again just when the bytes begin like a trailer, so images without
    // one skip that cost.
    if (!snap.replica_position_ && trailer.size() >= 4 && binary::read_u32_at(trailer, 0) == sf::kPositionMagic) {
      Crc32 crc;
      crc.update(header_copy);
      crc.update(image.subspan(sf::kHeaderSize, snap.crc_at_ - sf::kHeaderSize));
      snap.replica_position_ = reader::position_trailer(trailer, snap.generation_, crc.value());
    }
  }
  // Slots past table_len_ stay false: sections outside this image's table are not reported as
  // differing.
  Failed failed{};
  for (uint32_t id = 0; id < snap.table_len_; ++id) {
    Crc32 crc;
    // The table entry is hashed ahead of the bytes, so a section with length 0 is still verified:
    // a length damaged to 0 changes the entry and fails.
    crc.update(image.subspan(sf::kHeaderSize + sf::kSectionEntrySize * id, sf::kSectionEntrySize));
    if (const SectionEntry& e = snap.entries_[id]; e.length != 0) crc.update(image.subspan(e.offset, e.length));
    // The section CRCs follow the header copy, 4 bytes each in id order, so that of section 3
    // starts 12 bytes into the list.
    failed[id] = crc.value() != binary::read_u32_at(record, sf::kCheckHead + sf::kHeaderSize + 4 * id);
  }
  // A group is checked for consistency only once its bytes are verified.
  auto first = [&](std::initializer_list<SectionId> ids, auto&& check) -> Problem {
    if (auto p = unverified(failed, ids)) return p;
    return check();
  };

  // On this failure the section table is left as it was, so nothing marks the sections absent; the
  // caller must go by out.unusable.
  if (auto p = first({SectionId::PhysToNodeId, SectionId::NodeIdToPhys}, [&] { return check_nodes(snap); })) {
    out.unusable = std::move(p);
    return out;
  }
  auto drop = [&](std::string what, std::string why, std::initializer_list<SectionId> ids) {
    // Clearing the entries changes what present() and later checks see, so a dropped group reads
    // as absent from here on.
    for (SectionId id : ids) snap.entries_[static_cast<uint32_t>(id)] = SectionEntry{};
    out.dropped.push_back(Dropped{std::move(what), std::move(why)});
  };

  // Both limits start without a value and keep none if their group is dropped, which turns off the
  // slot bounds in every check below.
  Limits limits;
  if (auto p = first({SectionId::StringOffsets, SectionId::StringBytes}, [&] { return check_strings(snap); })) {
    drop("strings (sections 9 and 10)", *p, {SectionId::StringOffsets, SectionId::StringBytes});
  } else {
    // At least 1, since check_strings accepts a count of 0 when nothing is stored, and slot 0,
    // meaning no string, must still pass.
    limits.strings = std::max<uint64_t>(snap.string_count(), 1);
  }
  uint64_t vectors = 0;
  if (auto p = first({SectionId::VectorOffsets, SectionId::VectorData}, [&] { return check_vectors(snap, vectors); })) {
    drop("vector values (sections 25 and 26)", *p, {SectionId::VectorOffsets, SectionId::VectorData});
  } else {
    limits.vectors = vectors;
  }

  // The pointer to member lets one loop read and correct three different counts of the snapshot.
  struct NameTable {
    SectionId id;
    uint64_t Snapshot::* count;
    const char* what;
  };
  const NameTable tables[] = {{SectionId::LabelNames, &Snapshot::label_count_, "label names (section 11)"},
                              {SectionId::EtypeNames, &Snapshot::etype_count_, "edge type names (section 12)"},
                              {SectionId::PropkeyNames, &Snapshot::propkey_count_, "property key names (section 13)"}};
  for (const NameTable& t : tables) {
    // A reference, so assigning fitted below changes the snapshot itself.
    uint64_t& count = snap.*t.count;
    // A table that differs from its checksum goes, and the verified count stays: ids up
    // to it stay taken, so none is handed out again for another name.
    if (auto p = unverified(failed, {t.id})) {
      drop(t.what, *p, {t.id});
      continue;
    }
    // A count no name table backs would reserve ids without end: it falls to what the
    // table holds (ids above it are then refused where they are used).
    const uint64_t held = u32_entries(section_or_empty(snap, t.id));
    // The range test comes first, so count + 1 cannot wrap. A count of 9 over a table of 5 entries
    // falls to 4, as entry 0 is no name; an empty table gives 0 instead of wrapping at held - 1.
    if (count > std::numeric_limits<uint32_t>::max() || (count > 0 && held < count + 1)) {
      const uint64_t fitted = held == 0 ? 0 : held - 1;
      out.corrected.push_back(fmt::format("{} count {} -> {}", t.what, count, fitted));
      count = fitted;
    }
    // As with a checksum failure, dropping the table here leaves the count in place.
    if (auto p = check_names(snap, t.id, count, limits.strings)) drop(t.what, *p, {t.id});
  }

  if (auto p = first({SectionId::NodeKeys, SectionId::KeyIndex, SectionId::KeyBuckets},
                     [&] { return check_keys(snap, limits.strings); })) {
    drop("node keys (sections 14-16)", *p, {SectionId::NodeKeys, SectionId::KeyIndex, SectionId::KeyBuckets});
  }

  uint64_t edges = 0;
  if (auto p = first({SectionId::OutOffsets, SectionId::OutDst, SectionId::OutEtype, SectionId::InOffsets,
                      SectionId::InSrc, SectionId::InEtype, SectionId::InOutIndex},
                     [&] { return check_edges(snap, edges); })) {
    // Edge properties are stored in runs per edge, so without the edges their runs belong to
    // nothing and they go too.
    drop("edges (sections 2-8 and 20-22)", *p,
         {SectionId::OutOffsets, SectionId::OutDst, SectionId::OutEtype, SectionId::InOffsets, SectionId::InSrc,
          SectionId::InEtype, SectionId::InOutIndex, SectionId::EdgePropOffsets, SectionId::EdgePropKeys,
          SectionId::EdgePropValues});
    snap.edge_count_ = 0;
  } else {
    // The number of edges the runs cover replaces the header's count, and is then the number of
    // property runs expected below.
    if (edges != snap.edge_count_) {
      out.corrected.push_back(fmt::format("edge count {} -> {}", snap.edge_count_, edges));
      snap.edge_count_ = edges;
    }
    if (auto p = first({SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues}, [&] {
          return check_props(snap, SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues,
                             edges, limits);
        })) {
      drop("edge properties (sections 20-22)", *p,
           {SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues});
    }
  }
  // Needs the node count and the limits but not the edges, so node properties can survive when the
  // edges are dropped.
  if (auto p = first({SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues}, [&] {
        return check_props(snap, SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues,
                           snap.node_count(), limits);
      })) {
    drop("node properties (sections 17-19)", *p,
         {SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues});
  }
  if (auto p = first({SectionId::NodeLabelOffsets, SectionId::NodeLabelIds}, [&] { return check_labels(snap); })) {
    drop("node labels (sections 23 and 24)", *p, {SectionId::NodeLabelOffsets, SectionId::NodeLabelIds});
  }
  // Reads just its own two sections, so the outcome for vector values does not affect it.
  if (auto p =
          first({SectionId::VectorStoreIndex, SectionId::VectorStoreBlob}, [&] { return check_vector_stores(snap); })) {
    drop("vector stores (sections 27 and 28)", *p, {SectionId::VectorStoreIndex, SectionId::VectorStoreBlob});
  }
  return out;
}

}  // namespace zentoq::snapshot_salvage
