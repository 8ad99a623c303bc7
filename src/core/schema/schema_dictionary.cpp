/*
 * Gives each name a u32 id and finds either from the other through two hash maps, one per
 * direction, with an atomic counter supplying new ids. get_or_create() first looks the name up
 * under a shared lock and takes the exclusive locks only on a miss, while insert() accepts an id
 * chosen by the caller and moves the counter past it first. Drawing and raising are lock-free, so
 * they can run with or without the map locks held.
 */
#include "core/schema/schema_dictionary.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace zentoq {

namespace {

constexpr uint64_t kIdLimit = uint64_t{1} << 32;

}  // namespace

SchemaDictionary::SchemaDictionary(std::string what) : what_(std::move(what)) {}

std::optional<uint32_t> SchemaDictionary::get_id(std::string_view name) const {
  std::shared_lock lock(names_lock_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SchemaDictionary::get_name(uint32_t id) const {
  std::shared_lock lock(ids_lock_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// The limit is tested again after each failed exchange, which reloads `cur`. A refused draw leaves
// the counter unchanged, where an unconditional add would keep moving it.
Result<uint32_t> SchemaDictionary::draw_id() {
  uint64_t cur = next_.load(std::memory_order_relaxed);
  do {
    if (cur >= kIdLimit) return fail(DbError::internal(fmt::format("no {} ids left: all 2^32 - 1 are in use", what_)));
  } while (!next_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return static_cast<uint32_t>(cur);
}

void SchemaDictionary::raise_next_id(uint64_t next) {
  uint64_t cur = next_.load(std::memory_order_relaxed);
  // With `next` 8, a counter at 5 becomes 8 and one at 12 stays.
  while (cur < next && !next_.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

Result<uint32_t> SchemaDictionary::get_or_create(std::string_view name) {
  if (auto id = get_id(name)) return *id;
  std::unique_lock names(names_lock_);
  // Another writer may have inserted the name since the read lock was released. The id
  // is drawn only after this check, so a lost race wastes no id.
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  ZQ_TRY_ASSIGN(uint32_t id, draw_id());
  std::unique_lock ids(ids_lock_);
  by_name_.emplace(std::string(name), id);
  by_id_.insert_or_assign(id, std::string(name));
  return id;
}

void SchemaDictionary::insert(uint32_t id, std::string name) {
  // Raised before the id becomes visible, so no concurrent draw can hand it out.
  raise_next_id(uint64_t{id} + 1);
  std::unique_lock names(names_lock_);
  std::unique_lock ids(ids_lock_);
  if (auto old = by_id_.find(id); old != by_id_.end() && old->second != name) {
    auto back = by_name_.find(old->second);
    // The old name may have moved to another id: after insert(3, "a") and insert(5, "a"),
    // insert(3, "b") must leave "a" at 5.
    if (back != by_name_.end() && back->second == id) by_name_.erase(back);
  }
  by_name_.insert_or_assign(name, id);
  by_id_.insert_or_assign(id, std::move(name));
}

std::vector<std::pair<uint32_t, std::string>> SchemaDictionary::entries() const {
  std::vector<std::pair<uint32_t, std::string>> out;
  {
    std::shared_lock lock(ids_lock_);
    out.assign(by_id_.begin(), by_id_.end());
  }
  // Sorted after the lock is released, so writers wait only for the copy.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

size_t SchemaDictionary::size() const {
  std::shared_lock lock(ids_lock_);
  return by_id_.size();
}

}  // namespace zentoq
