// Accessors of a parsed Snapshot. Each one tests every length it relies on before
// reading, so damaged or contradicting sections give absent or shorter answers.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>

#include "base/text/utf8.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/snapshot_caches.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {

namespace sf = snapshot_format;

namespace {

// Number of whole u32 entries of a section.
uint64_t u32_entries(std::span<const uint8_t> s) { return s.size() / 4; }

}  // namespace

// Both arrays bound the run, since a peer without an edge type can't be returned. With begin 5,
// end 9, 7 peers and 8 etypes, end_ becomes 7. With begin 10 the max lifts end_ to 10, which
// leaves an empty range instead of a negative one.
SnapshotEdgeIter::SnapshotEdgeIter(std::span<const uint8_t> peers, std::span<const uint8_t> etypes, uint64_t begin,
                                   uint64_t end)
    // A damaged run may reach past the arrays; remaining() must stay a size to reserve.
    : peers_(peers),
      etypes_(etypes),
      pos_(begin),
      end_(std::max(begin, std::min({end, u32_entries(peers), u32_entries(etypes)}))) {}

namespace {

template <typename T>
ColumnView<T> column_of(std::optional<std::span<const uint8_t>> bytes) {
  // An absent section and an empty one both become a column of no entries, so callers of the
  // column accessors can't tell the two apart.
  return ColumnView<T>(bytes.value_or(std::span<const uint8_t>{}));
}

}  // namespace

U64Column Snapshot::phys_to_node_id() const { return column_of<uint64_t>(section(SectionId::PhysToNodeId)); }

// The three columns are fetched independently and their lengths are not compared here. One can be
// empty or shorter than the others, so a caller must check before indexing them together.
AdjacencyColumns Snapshot::out_adjacency() const {
  return AdjacencyColumns{column_of<uint32_t>(section(SectionId::OutOffsets)),
                          column_of<uint32_t>(section(SectionId::OutDst)),
                          column_of<uint32_t>(section(SectionId::OutEtype))};
}

U32Column Snapshot::label_name_ids() const { return column_of<uint32_t>(section(SectionId::LabelNames)); }
U32Column Snapshot::etype_name_ids() const { return column_of<uint32_t>(section(SectionId::EtypeNames)); }
U32Column Snapshot::propkey_name_ids() const { return column_of<uint32_t>(section(SectionId::PropkeyNames)); }

// A point read: only the frame holding the entry is decoded.
std::optional<uint64_t> Snapshot::node_id_at(uint64_t phys) const { return u64_entry(SectionId::PhysToNodeId, phys); }

std::optional<uint32_t> Snapshot::phys_of_node(uint64_t node_id) const {
  auto phys = u32_entry(SectionId::NodeIdToPhys, node_id);
  // An id past the end of the section and an id whose entry carries the absent bit give the same
  // answer. Without the bit test a flagged entry would pass for a very large position.
  if (!phys || (*phys & sf::kAbsentPhysBit)) return std::nullopt;
  return phys;
}

std::optional<std::string_view> Snapshot::node_key(uint64_t phys) const {
  auto sid = u32_entry(SectionId::NodeKeys, phys);
  // String id 0 stands for "no key" here. It has to be caught before string(), which would turn it
  // into a present but empty key.
  if (!sid || *sid == 0) return std::nullopt;
  return string(*sid);
}

// Text id runs from offset entry id up to, but not including, entry id + 1: entries 10 and 14 give
// four bytes starting at 10. The view borrows the section's bytes and owns nothing.
std::optional<std::string_view> Snapshot::string(uint64_t string_id) const {
  if (string_id == 0) return std::string_view{};
  // Entries id and id + 1 must both exist.
  if (string_id == UINT64_MAX) return std::nullopt;
  auto start = u32_entry(SectionId::StringOffsets, string_id);
  auto end = start ? u32_entry(SectionId::StringOffsets, string_id + 1) : std::nullopt;
  // Testing the order first also keeps the length subtraction below from wrapping to a huge value.
  if (!end || *start > *end) return std::nullopt;
  auto text = section_bytes(SectionId::StringBytes, *start, *end - *start);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
}

// The slot table covers the ids that both the header's count and section 9 admit, so
// its size is bounded by bytes actually present in the image.
std::span<std::atomic<std::shared_ptr<const std::string>>> Snapshot::string_slots() const {
  Caches& c = *caches_;
  c.slots_once.call([&] {
    uint64_t held = 1;  // id 0 needs no section
    // A string needs the offset after its own, so 5 entries serve ids 0 to 3, which is 4 slots.
    // With fewer than two entries just id 0 can be answered.
    if (const uint64_t entries = section_size(SectionId::StringOffsets) / 4; entries >= 2) {
      held = std::max<uint64_t>(held, entries - 1);
    }
    uint64_t n = std::min(held, string_count_ + 1);
    // The exception is caught inside the once-callback so that the call counts as done. A failed
    // allocation is therefore not tried again, and the zero slot count tells cached_string to work
    // without a table.
    try {
      c.slots = std::make_unique<std::atomic<std::shared_ptr<const std::string>>[]>(static_cast<size_t>(n));
      c.slot_count = static_cast<size_t>(n);
    } catch (const std::bad_alloc&) {
      c.slots.reset();
      c.slot_count = 0;
    }
  });
  return {c.slots.get(), c.slot_count};
}

std::shared_ptr<const std::string> Snapshot::cached_string(uint64_t string_id) const {
  if (string_id > string_count_) return nullptr;
  auto slots = string_slots();
  if (string_id >= slots.size()) {
    // A table exists but doesn't reach this id. As string_count_ was tested above, the offsets
    // section must be what falls short, so string() could not resolve the id either.
    if (!slots.empty()) return nullptr;
    // No slot table could be made: answer without caching.
    auto text = string(string_id);
    return text ? std::make_shared<const std::string>(*text) : nullptr;
  }
  auto& slot = slots[string_id];
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished string.
  if (auto cached = slot.load(std::memory_order_acquire)) return cached;
  auto text = string(string_id);
  // A failure is not stored in the slot, so an unreadable string is looked up again on the next
  // call.
  if (!text) return nullptr;
  std::shared_ptr<const std::string> made = std::make_shared<const std::string>(*text);
  std::shared_ptr<const std::string> expected;
  // Two threads may build the same string at once. The first to store wins; the exchange loads the
  // winner's pointer into expected, so the loser returns that one and its own copy is freed.
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  return expected;
}

// Reads the run of index as offset entries index and index + 1, and rejects UINT64_MAX because
// index + 1 would wrap to entry 0. The order of the two bounds is not checked, nor whether they
// fit the arrays they point into: each caller has to clamp them.
std::optional<std::pair<uint64_t, uint64_t>> Snapshot::run_of(SectionId offsets, uint64_t index) const {
  if (index == UINT64_MAX) return std::nullopt;
  auto begin = u32_entry(offsets, index);
  auto end = begin ? u32_entry(offsets, index + 1) : std::nullopt;
  if (!end) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{*begin, *end};
}

template <class F>
bool Snapshot::each_prop_slot(SectionId offsets, SectionId keys, SectionId values, uint64_t index, F&& f) const {
  // False means that the image has no readable properties for this index; true with no call to f
  // means that the run is empty. Each false return comes before the first call to f, so callers
  // never get false after partial output.
  if (!(flags_ & sf::kFlagProperties)) return false;
  const uint64_t key_entries = section_size(keys) / 4;
  if (key_entries == 0 || section_size(values) == 0) return false;
  auto run = run_of(offsets, index);
  if (!run) return false;
  // A run whose end lies below its start is empty; one running past section 18/21
  // stops there.
  for (uint64_t e = run->first; e < std::min(run->second, key_entries); ++e) {
    auto key = u32_entry(keys, e);
    if (!key) break;
    auto slot = section_bytes(values, e * sf::kValueSlotSize, sf::kValueSlotSize);
    // A value slot that can't be read is skipped and the walk goes on, while an unreadable key
    // above ends it.
    if (slot) f(*key, *slot);
  }
  return true;
}

std::optional<Snapshot::PropertyMap> Snapshot::props_of(SectionId offsets, SectionId keys, SectionId values,
                                                        uint64_t index) const {
  PropertyMap props;
  const bool read = each_prop_slot(offsets, keys, values, index, [&](uint32_t key, std::span<const uint8_t> slot) {
    auto value = decode_value_slot(slot, 0);
    // On a repeated key the later entry replaces the earlier one. A slot that fails to decode is
    // left out, so an earlier value of the same key survives it.
    if (value) props.insert_or_assign(key, std::move(*value));
  });
  if (!read) return std::nullopt;
  return props;
}

bool Snapshot::prop_entries_of(SectionId offsets, SectionId keys, SectionId values, uint64_t index,
                               std::vector<PropEntry>& out) const {
  return append_prop_entries([&](auto&& f) { return each_prop_slot(offsets, keys, values, index, f); }, out);
}

template <class EachSlot>
bool Snapshot::append_prop_entries(EachSlot&& each_slot, std::vector<PropEntry>& out) const {
  // The caller's vector may already hold entries of other nodes or edges. Just those added from
  // this position on are checked and reordered.
  const size_t at = out.size();
  const bool read = each_slot([&](uint32_t key, std::span<const uint8_t> slot) {
    if (static_cast<PropTag>(slot[0]) == PropTag::String) {
      // As decode_value_slot reads it, without the copy.
      if (auto text = string(binary::read_u64_at(slot, 8) & 0xFFFFFFFFu)) out.push_back(PropEntry{key, *text});
    } else if (auto value = decode_value_slot(slot, 0)) {
      out.emplace_back(key, std::move(*value));
    }
  });
  // Runs are written in ascending key order; a damaged one is put right the way the map
  // of props_of does it: a later entry with a key replaces an earlier one.
  auto run = std::span(out).subspan(at);
  // The >= catches repeated keys as well as descending ones. A strictly ascending run passes after
  // this one scan, without the allocations below.
  if (std::ranges::adjacent_find(run, [](const PropEntry& a, const PropEntry& b) { return a.key_id >= b.key_id; }) !=
      run.end()) {
    // By (key, stored position): the last of each key is the one kept.
    std::vector<std::pair<uint32_t, size_t>> order;
    order.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i) order.emplace_back(run[i].key_id, i);
    std::ranges::sort(order);
    std::vector<PropEntry> kept;
    for (size_t i = 0; i < order.size(); ++i) {
      // Sorting by position within a key puts the newest entry last. Keys 3, 7, 5, 7 sort to
      // (3,0), (5,2), (7,1), (7,3); the pair (7,1) is skipped because another 7 follows, which
      // keeps positions 0, 2 and 3.
      if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
      kept.push_back(std::move(run[order[i].second]));
    }
    // The kept entries must have been moved out before this cut, as it destroys the elements that
    // run refers to.
    out.resize(at);
    std::ranges::move(kept, std::back_inserter(out));
  }
  return read;
}

// Fetches the sections needed for node keys and properties once, so that reading many nodes
// doesn't look them up for each entry. The methods use these held spans and fall back to the
// Snapshot's own accessors when a section they need is not held whole.
Snapshot::NodeReads::NodeReads(const Snapshot& snap)
    : snap_(snap),
      keys_(held(SectionId::NodeKeys)),
      string_offsets_(held(SectionId::StringOffsets)),
      string_bytes_(held(SectionId::StringBytes)),
      prop_offsets_(held(SectionId::NodePropOffsets)),
      prop_keys_(held(SectionId::NodePropKeys)),
      prop_values_(held(SectionId::NodePropValues)),
      prop_key_entries_(snap.section_size(SectionId::NodePropKeys) / 4),
      prop_value_bytes_(snap.section_size(SectionId::NodePropValues)) {}

// Tells three cases apart: a section with no stored bytes, one handed out in full, and one with
// stored bytes that section() could not give. The flags set here decide whether a reader uses the
// span or goes back to the Snapshot.
Snapshot::NodeReads::Held Snapshot::NodeReads::held(SectionId id) const {
  if (snap_.section_entry(static_cast<uint32_t>(id)).length == 0) return Held{{}, false, true};
  auto bytes = snap_.section(id);
  return bytes ? Held{*bytes, true, true} : Held{{}, true, false};
}

std::optional<std::span<const uint8_t>> Snapshot::NodeReads::Held::at(uint64_t offset, uint64_t length) const {
  // Comparing length with what is left after offset avoids computing offset + length, which could
  // wrap. With 10 bytes, offset 8 and length 4, 4 exceeds the remaining 2 and the read is refused.
  if (!present || offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(offset, length);
}

std::optional<uint32_t> Snapshot::NodeReads::Held::u32(uint64_t index) const {
  // Beyond this limit index * 4 would wrap: index 2^62 would come out as byte 0 and return the
  // first entry.
  if (index > UINT64_MAX / 4) return std::nullopt;
  auto b = at(index * 4, 4);
  if (!b) return std::nullopt;
  return binary::read_u32_at(*b, 0);
}

std::optional<std::string_view> Snapshot::NodeReads::string(uint64_t string_id) const {
  // Offsets and text are both needed, so one section that isn't whole sends the entire lookup to
  // the Snapshot. The steps below repeat Snapshot::string over the held spans and must keep giving
  // the same answers.
  if (!string_offsets_.whole || !string_bytes_.whole) return snap_.string(string_id);
  if (string_id == 0) return std::string_view{};
  if (string_id == UINT64_MAX) return std::nullopt;
  auto start = string_offsets_.u32(string_id);
  auto end = start ? string_offsets_.u32(string_id + 1) : std::nullopt;
  if (!end || *start > *end) return std::nullopt;
  auto text = string_bytes_.at(*start, *end - *start);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
}

std::optional<std::string_view> Snapshot::NodeReads::key(uint64_t phys) const {
  if (!keys_.whole) return snap_.node_key(phys);
  auto sid = keys_.u32(phys);
  if (!sid || *sid == 0) return std::nullopt;
  return string(*sid);
}

bool Snapshot::NodeReads::prop_entries(uint64_t phys, std::vector<PropEntry>& out) const {
  // The choice is made before anything is appended, so the entries of one node come from a single
  // path and can't be added twice.
  if (!prop_offsets_.whole || !prop_keys_.whole || !prop_values_.whole) return snap_.node_prop_entries(phys, out);
  // each_prop_slot, over the held sections.
  auto each_slot = [&](auto&& f) {
    if (!(snap_.flags_ & sf::kFlagProperties)) return false;
    if (prop_key_entries_ == 0 || prop_value_bytes_ == 0) return false;
    // As in run_of, phys + 1 would wrap to entry 0.
    if (phys == UINT64_MAX) return false;
    auto begin = prop_offsets_.u32(phys);
    auto end = begin ? prop_offsets_.u32(phys + 1) : std::nullopt;
    if (!end) return false;
    for (uint64_t e = *begin; e < std::min<uint64_t>(*end, prop_key_entries_); ++e) {
      auto key = prop_keys_.u32(e);
      if (!key) break;
      if (auto slot = prop_values_.at(e * sf::kValueSlotSize, sf::kValueSlotSize)) f(*key, *slot);
    }
    return true;
  };
  // Decoding and the repair of key order are shared with prop_entries_of, so both routes produce
  // the same entries for the same stored run.
  return snap_.append_prop_entries(each_slot, out);
}

std::optional<Snapshot::PropertyMap> Snapshot::node_props(uint64_t phys) const {
  return props_of(SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues, phys);
}

std::optional<Snapshot::PropertyMap> Snapshot::edge_props(uint64_t out_position) const {
  return props_of(SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues, out_position);
}

bool Snapshot::node_prop_entries(uint64_t phys, std::vector<PropEntry>& out) const {
  return prop_entries_of(SectionId::NodePropOffsets, SectionId::NodePropKeys, SectionId::NodePropValues, phys, out);
}

// Appends to out without clearing it, and leaves it unchanged when the result is false.
bool Snapshot::edge_prop_entries(uint64_t out_position, std::vector<PropEntry>& out) const {
  return prop_entries_of(SectionId::EdgePropOffsets, SectionId::EdgePropKeys, SectionId::EdgePropValues, out_position,
                         out);
}

std::optional<std::vector<uint32_t>> Snapshot::node_labels(uint64_t phys) const {
  if (!(flags_ & sf::kFlagNodeLabels)) return std::nullopt;
  const uint64_t entries = section_size(SectionId::NodeLabelIds) / 4;
  if (entries == 0) return std::nullopt;
  auto run = run_of(SectionId::NodeLabelOffsets, phys);
  if (!run) return std::nullopt;
  std::vector<uint32_t> labels;
  uint64_t end = std::min(run->second, entries);
  // An empty or reversed run is a node without labels, not an error. This return also protects the
  // subtractions below: a run of 4 to 9 over 7 entries is cut to 4 to 7 and gives three labels,
  // but a start above the end would wrap.
  if (run->first >= end) return labels;
  auto ids = section_bytes(SectionId::NodeLabelIds, run->first * 4, (end - run->first) * 4);
  // The ids are read in one piece, so a failed read gives no list at all instead of a partial one.
  if (!ids) return std::nullopt;
  labels.reserve(static_cast<size_t>(end - run->first));
  for (uint64_t e = 0; e < end - run->first; ++e) labels.push_back(binary::read_u32_at_index(*ids, e));
  return labels;
}

SnapshotEdgeIter Snapshot::edges_of(SectionId offsets, SectionId peers, SectionId etypes, uint64_t phys) const {
  auto run = run_of(offsets, phys);
  // A missing run or a missing array gives an iterator with no edges, so callers can't tell damage
  // from a node without edges. Bounds are passed on unchecked because the iterator's constructor
  // clamps them.
  if (!run) return {};
  auto p = section(peers);
  auto t = section(etypes);
  if (!p || !t) return {};
  return SnapshotEdgeIter(*p, *t, run->first, run->second);
}

SnapshotEdgeIter Snapshot::out_edges(uint64_t phys) const {
  return edges_of(SectionId::OutOffsets, SectionId::OutDst, SectionId::OutEtype, phys);
}

SnapshotEdgeIter Snapshot::in_edges(uint64_t phys) const {
  return edges_of(SectionId::InOffsets, SectionId::InSrc, SectionId::InEtype, phys);
}

std::optional<uint32_t> Snapshot::has_edge(uint64_t src_phys, uint32_t etype, uint64_t dst_phys) const {
  auto run = run_of(SectionId::OutOffsets, src_phys);
  auto dst = section(SectionId::OutDst);
  auto types = section(SectionId::OutEtype);
  // A target above 32 bits can't be stored in the array, and in the combined key below it would
  // spill into the edge type's bits.
  if (!run || !dst || !types || dst_phys > UINT32_MAX) return std::nullopt;
  const uint64_t end = std::min({run->second, u32_entries(*dst), u32_entries(*types)});
  uint64_t lo = run->first;
  uint64_t hi = end;
  if (lo >= hi) return std::nullopt;
  // Type and target are joined into one number that orders by type first: type 2 with target 5
  // gives 0x200000005. The search relies on each run being sorted in this order; an unsorted run
  // can make it miss an edge.
  const uint64_t want = (static_cast<uint64_t>(etype) << 32) | dst_phys;
  auto key_at = [&](uint64_t i) {
    return (static_cast<uint64_t>(binary::read_u32_at_index(*types, i)) << 32) | binary::read_u32_at_index(*dst, i);
  };
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The loop stops at the first key not below want, so of several equal edges the first is
  // returned. lo may equal end when all keys are smaller, hence the bound test before the read.
  // The cast loses nothing, as end comes from a u32 offset.
  if (lo < end && key_at(lo) == want) return static_cast<uint32_t>(lo);
  return std::nullopt;
}

namespace {

// Calls f(node id) for each key-index entry holding `key`, in stored order: equal keys sit
// together sorted by node id.
template <typename F>
void for_each_key_match(const Snapshot& snap, std::string_view key, F&& f) {
  // Each index entry holds the key's hash at byte 0, its string id at byte 8 and the node id at
  // byte 16. The hash narrows the search and the text decides.
  const uint64_t h = xxh64(key);
  const uint64_t n = snap.section_size(SectionId::KeyIndex) / sf::kKeyIndexEntrySize;
  if (n == 0) return;
  auto entry_at = [&](uint64_t i) {
    return snap.section_bytes(SectionId::KeyIndex, i * sf::kKeyIndexEntrySize, sf::kKeyIndexEntrySize);
  };

  uint64_t begin = 0;
  uint64_t end = n;
  // c offsets delimit c - 1 buckets, so at least two are needed, also to keep the modulo from
  // dividing by zero. With c = 5 and h = 11 the bucket is 3, bounded by entries 3 and 4.
  if (const uint64_t c = snap.section_size(SectionId::KeyBuckets) / 4; c >= 2) {
    const uint64_t b = h % (c - 1);
    auto first = snap.u32_entry(SectionId::KeyBuckets, b);
    auto last = first ? snap.u32_entry(SectionId::KeyBuckets, b + 1) : std::nullopt;
    // A bucket table that exists but can't be read ends the lookup with no match; the binary
    // search is not tried in its place.
    if (!last) return;
    begin = *first;
    end = std::min<uint64_t>(*last, n);
  } else {
    // Without buckets, finds the first entry whose hash is not below h. This needs the index
    // sorted by hash.
    uint64_t lo = 0;
    uint64_t hi = n;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      auto entry = entry_at(mid);
      if (!entry) return;
      if (binary::read_u64_at(*entry, 0) < h) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    begin = lo;
  }
  for (uint64_t i = begin; i < end; ++i) {
    auto entry = entry_at(i);
    // A bucket can mix several hashes, so a mismatch skips the entry and doesn't end the scan.
    if (!entry || binary::read_u64_at(*entry, 0) != h) continue;
    auto text = snap.string(binary::read_u32_at(*entry, 8));
    // Different keys can share a hash, so the stored text is compared before the node id is
    // reported.
    if (text && *text == key) f(binary::read_u64_at(*entry, 16));
  }
}

}  // namespace

// Several nodes may hold one key; a lookup answers the one that received it last. Ids are
// drawn in increasing order, so that is the last match.
std::optional<uint64_t> Snapshot::lookup_key(std::string_view key) const {
  // Each match overwrites the one before, which leaves the last in stored order.
  std::optional<uint64_t> found;
  for_each_key_match(*this, key, [&](uint64_t id) { found = id; });
  return found;
}

void Snapshot::key_holders(std::string_view key, std::vector<uint64_t>& out) const {
  out.clear();
  for_each_key_match(*this, key, [&](uint64_t id) { out.push_back(id); });
  // Sorted rather than reversed: a damaged index must not change which holder wins.
  std::sort(out.begin(), out.end(), std::greater<>());
}

std::optional<PropertyValue> Snapshot::decode_value_slot(std::span<const uint8_t> section_bytes,
                                                         uint64_t offset) const {
  // The offset is tested first so that the subtraction can't wrap. A full slot from there on
  // covers both the tag byte and the eight payload bytes read next.
  if (offset > section_bytes.size() || section_bytes.size() - offset < sf::kValueSlotSize) return std::nullopt;
  const uint8_t tag = section_bytes[offset];
  const uint64_t payload = binary::read_u64_at(section_bytes, offset + 8);
  switch (static_cast<PropTag>(tag)) {
    case PropTag::Null:
      return PropertyValue::null();
    case PropTag::Bool:
      return PropertyValue::of_bool(payload != 0);
    case PropTag::Int:
      return PropertyValue::of_int(static_cast<int64_t>(payload));
    case PropTag::Float:
      // The payload holds the double's bit pattern, so it is reinterpreted; a numeric conversion
      // would give a different value.
      return PropertyValue::of_float(std::bit_cast<double>(payload));
    case PropTag::String: {
      auto text = string(payload & 0xFFFFFFFFu);
      if (!text) return std::nullopt;
      return PropertyValue::of_string(std::string(*text));
    }
    case PropTag::Vector: {
      if (!(flags_ & sf::kFlagVectorValues)) return std::nullopt;
      auto offsets = section(SectionId::VectorOffsets);
      // An image whose vectors are all empty has a data section of no bytes, which
      // reads as absent: its ranges are all empty and need none.
      const std::optional<std::span<const uint8_t>> data =
          section(SectionId::VectorData).value_or(std::span<const uint8_t>{});
      if (!offsets) return std::nullopt;
      const uint64_t entries = offsets->size() / 8;
      // Vector number payload needs offsets payload and payload + 1. With 4 entries the valid
      // numbers are 0 to 2. Testing for fewer than two entries first keeps entries - 2 from
      // wrapping.
      if (entries < 2 || payload > entries - 2) return std::nullopt;
      const uint64_t start = binary::read_u64_at_index(*offsets, payload);
      const uint64_t end = binary::read_u64_at_index(*offsets, payload + 1);
      // The offsets count bytes, and a range must hold whole floats: 8 to 20 is 12 bytes, or three
      // floats, while 8 to 18 is refused.
      if (start > end || end > data->size() || (end - start) % 4 != 0) return std::nullopt;
      std::vector<float> floats((end - start) / 4);
      // Copying bytes puts no alignment demand on the section data. The empty case is skipped
      // because both pointers may then be null, which memcpy doesn't allow even for zero bytes.
      if (!floats.empty()) std::memcpy(floats.data(), data->data() + start, end - start);
      return PropertyValue::of_vector(std::move(floats));
    }
  }
  // Reached for a tag that none of the cases handles. The value counts as absent, so the property
  // readers drop that entry and carry on.
  return std::nullopt;
}

}  // namespace zentoq
