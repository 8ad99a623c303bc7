// LruCache: a bounded map that forgets its least recently used entry when full.
//
// A hash index from key to a node of a doubly linked recency list; the front of the list
// is the most recently used entry, the back the next to be evicted. The index reserves
// room for at most kMaxReservedSlots entries up front, whatever `max_size` says (a
// configured maximum may be huge), and grows on demand. Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace zentoq {

inline constexpr size_t kMaxReservedSlots = 1024;
inline constexpr const char* kLruZeroSizeMessage = "LRU cache max_size must be greater than 0";

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<>>
class LruCache {
 public:
  static Result<LruCache> create(uint64_t max_size) {
    if (max_size == 0) return fail(DbError::internal(kLruZeroSizeMessage));
    return LruCache(max_size);
  }

  // The entry's value, made the most recently used; null when absent.
  template <typename Q>
  V* get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  template <typename Q>
  bool contains(const Q& key) const {
    return index_.find(key) != index_.end();
  }

  // Inserts or replaces the entry, making it the most recently used. When that takes the
  // cache past its maximum, the least recently used entry is evicted and handed back.
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() <= max_size_) return std::nullopt;
    index_.erase(order_.back().first);
    std::pair<K, V> evicted = std::move(order_.back());
    order_.pop_back();
    return evicted;
  }

  // Removes the entry; returns whether it was there.
  template <typename Q>
  bool remove(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Releases every entry; the index keeps its allocated room.
  void clear() {
    index_.clear();
    order_.clear();
  }

  size_t size() const { return order_.size(); }
  uint64_t max_size() const { return max_size_; }
  // Slots the index holds now (for checking how much was reserved).
  size_t index_capacity() const { return index_.bucket_count(); }

 private:
  using Order = std::list<std::pair<K, V>>;

  explicit LruCache(uint64_t max_size) : max_size_(max_size) {
    index_.reserve(static_cast<size_t>(max_size < kMaxReservedSlots ? max_size : kMaxReservedSlots));
  }

  uint64_t max_size_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash, Eq> index_;
};

}  // namespace zentoq
