// The string table a snapshot image is written with (sections 9 and 10): every text
// of the image stored once, numbered in the order first interned. Id 0 is the empty
// text and also means "no string" wherever a string id is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentoq {

class StringTable {
 public:
  StringTable();

  // The id of an equal text already in the table, else the next id.
  uint32_t intern(std::string_view text);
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
  uint64_t byte_size() const { return bytes_.size(); }
  // Start offset of every string and the final end offset, as u64 (the image stores
  // u32; the writer checks the range).
  std::vector<uint64_t> offsets() const;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // The stored texts end to end, taken out: afterwards the table answers only size()
  // and offsets().
  std::vector<uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  // One slot of the open-addressing index over the stored texts: the id of a text (0 =
  // free slot; string 0 is never indexed) and 32 bits of its hash, compared before the
  // bytes are.
  struct Slot {
    uint32_t id = 0;
    uint32_t tag = 0;
  };

  uint32_t append(std::string_view text);
  std::string_view text_of(uint32_t id) const { return bytes().substr(ends_[id - 1], ends_[id] - ends_[id - 1]); }
  // The slot holding `text`, or the free slot where it would go.
  size_t slot_of(std::string_view text, uint64_t hash) const;
  void grow();
  // Rebuilds the index at `slots` slots (a power of two, more than it has).
  void resize_index(size_t slots);

  std::vector<uint8_t> bytes_;
  // End offset of each string; string i starts where i - 1 ends.
  std::vector<uint64_t> ends_;
  // Power-of-two size, at most half full: the texts by content, without a heap object
  // per text.
  std::vector<Slot> slots_;
  uint64_t indexed_ = 0;
  std::optional<uint32_t> empty_name_id_;
};

}  // namespace zentoq
