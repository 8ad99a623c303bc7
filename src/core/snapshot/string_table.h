// The string table a snapshot image is written with (sections 9 and 10): every text
// of the image stored once, numbered in the order first interned. Id 0 is the empty
// text and also means "no string" wherever a string id is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/big_array.h"
#include "util/function_ref.h"

namespace zentoq {

class StringTable {
 public:
  StringTable();
  // A table that keeps views of the texts it interns instead of copies: every text must
  // outlive the table, and bytes() is empty (gather() and take_bytes() give them).
  struct Borrowing {};
  explicit StringTable(Borrowing);

  // The id of an equal text already in the table, else the next id.
  uint32_t intern(std::string_view text);
  // As `intern`, given `hash` = hash(text). A caller interning many texts takes each one's
  // hash some texts ahead, so that the index slot it starts from is in cache by then.
  uint32_t intern(std::string_view text, uint64_t hash);
  // The hash `intern` takes of `text`; the index slot it starts from is fetched into the
  // cache meanwhile.
  uint64_t hash(std::string_view text) const;
  // As interning text_at(i) into ids[i] for i = 0 .. count - 1 in order, for a
  // borrowing table and texts of which no two are equal (the node keys): those new to the
  // table are numbered by a running count and indexed on up to `threads` threads. Returns
  // false, the table as it was and `ids` to be overwritten, when two of the texts are
  // equal after all, the ids would pass u32 or the table copies its texts; the caller
  // then interns them one by one.
  bool intern_distinct(uint64_t count, FunctionRef<std::string_view(uint64_t)> text_at, std::span<uint32_t> ids,
                       size_t threads);
  // As `intern`, but an empty name gets an entry of its own instead of id 0, so that a
  // name table entry for it is not read as "no name". All empty names share one entry.
  uint32_t intern_name(std::string_view name);
  // Room for `strings` texts of `bytes` bytes in all without growing the index or
  // moving the stored bytes; ids and contents are those interning alone gives.
  void reserve(uint64_t strings, uint64_t bytes);
  // The id of a text interned before; the empty text is id 0.
  std::optional<uint32_t> find(std::string_view text) const;

  // Number of strings, id 0 included.
  uint64_t size() const { return ends_.size(); }
  uint64_t byte_size() const { return ends_.back(); }
  // End offset of every string, id 0 (ending at 0) first, as u64 (the image stores u32;
  // the writer checks the range). String i starts where i - 1 ends.
  std::span<const uint64_t> ends() const { return {ends_.data(), ends_.size()}; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // The stored texts end to end, taken out: afterwards the table answers only size()
  // and ends().
  std::vector<uint8_t> take_bytes();
  // The texts end to end as spans over them, valid while they and `copies` live: texts
  // that lie end to end in memory share a span, and a short one that does not is copied
  // into `copies` (which this sizes), so that there are few spans whatever the texts.
  std::vector<std::span<const uint8_t>> gather(std::vector<uint8_t>& copies) const;
  // Gives back the memory of the index and of a borrowing table's views once nothing is
  // interned, found or gathered any more: afterwards the table answers only size(),
  // byte_size() and ends().
  void drop_lookups();

 private:
  // One slot of the open-addressing index over the stored texts: the id of a text (0 =
  // free slot; string 0 is never indexed) and 32 bits of its hash, compared before the
  // bytes are. Claimed whole by a compare-and-swap when texts are indexed in parallel.
  struct alignas(8) Slot {
    uint32_t id = 0;
    uint32_t tag = 0;
  };

  uint32_t append(std::string_view text);
  std::string_view text_of(uint32_t id) const {
    return borrowing_ ? views_[id] : bytes().substr(ends_[id - 1], ends_[id] - ends_[id - 1]);
  }
  // The slot of `slots` holding `text`, or the free slot where it would go; slot_of
  // looks in the table's own index.
  size_t slot_in(std::span<const Slot> slots, std::string_view text, uint64_t hash) const;
  size_t slot_of(std::string_view text, uint64_t hash) const;
  // Puts text `id` (whose hash is `hash`) in the first free slot from its own; the
  // index is never full.
  static void place(std::span<Slot> slots, uint32_t id, uint64_t hash);
  // Indexes the non-empty texts of ids 1 .. size - 1 in `slots` (free beforehand).
  void index_texts(std::span<Slot> slots, uint64_t size) const;
  void grow();
  // Claims a free slot for new text `id` on the probe path of `hash`, safe beside other
  // threads claiming; false when an equal text holds a slot on the path.
  bool claim(std::string_view text, uint64_t hash, uint32_t id);
  // The index holding exactly the texts of ids below `size`: undoes a parallel run.
  void truncate(uint64_t size);
  // Rebuilds the index at `slots` slots (a power of two, more than it has).
  void resize_index(size_t slots);

  std::vector<uint8_t> bytes_;
  // Borrowing: the text of each id instead of bytes_.
  bool borrowing_ = false;
  BigVector<std::string_view> views_;
  // End offset of each string; string i starts where i - 1 ends.
  BigVector<uint64_t> ends_;
  // Power-of-two size, at most half full: the texts by content, without a heap object
  // per text.
  BigVector<Slot> slots_;
  uint64_t indexed_ = 0;
  std::optional<uint32_t> empty_name_id_;
};

}  // namespace zentoq
