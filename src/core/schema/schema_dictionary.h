// SchemaDictionary: the two-way map between the names of one kind (labels, edge types or
// property keys) and their u32 ids, with the counter that hands out new ids.
//
// Ids start at 1; 0 is never handed out. The counter is always past every id the maps
// hold (insert() raises it), and it never wraps, so the counter never hands out an id
// twice, including ids inserted from outside it (snapshot names, replayed definitions).
//
// Each map has its own reader/writer lock. An insertion takes the name-to-id lock before
// the id-to-name lock and releases them in the reverse order. No other lock is taken
// while a dictionary lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/delta/delta_types.h"

namespace zentoq {

class SchemaDictionary {
 public:
  // `what` names the kind in error texts ("label", "edge type", "property key").
  explicit SchemaDictionary(std::string what = "schema");
  SchemaDictionary(const SchemaDictionary&) = delete;
  SchemaDictionary& operator=(const SchemaDictionary&) = delete;

  // One lookup under the name-to-id read lock; the name is matched byte for byte.
  std::optional<uint32_t> get_id(std::string_view name) const;
  // One lookup under the id-to-name read lock; a copy of the name.
  std::optional<std::string> get_name(uint32_t id) const;

  // The name's id, or a new id drawn from the counter and inserted into both maps.
  // Concurrent callers with the same new name all get one id, and the counter advances
  // once. Fails with DbError::Internal only when the u32 ids are exhausted.
  Result<uint32_t> get_or_create(std::string_view name);

  // Draws a new id without inserting anything (the transactional label definition draws,
  // logs, then inserts). Fails with DbError::Internal when the ids are exhausted.
  Result<uint32_t> draw_id();

  // Inserts name -> id and id -> name under both write locks and raises the counter past
  // `id`. An earlier name of `id` loses its entry in the name-to-id map; an earlier id of
  // `name` keeps its id-to-name entry (data stored under that id keeps its name).
  void insert(uint32_t id, std::string name);

  // The next id the counter would hand out; 2^32 and above once every u32 id is used.
  uint64_t next_id() const { return next_.load(std::memory_order_acquire); }
  // Raises the counter to at least `next` (never lowers it).
  void raise_next_id(uint64_t next);

  // Copies of the id-to-name entries, sorted by id, taken under the read lock.
  std::vector<std::pair<uint32_t, std::string>> entries() const;
  size_t size() const;

 private:
  std::string what_;
  mutable std::shared_mutex names_lock_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> by_name_;
  mutable std::shared_mutex ids_lock_;
  std::unordered_map<uint32_t, std::string> by_id_;
  // 64 bits wide so that drawing past the last u32 id cannot wrap around to old ids.
  std::atomic<uint64_t> next_{1};
};

}  // namespace zentoq
