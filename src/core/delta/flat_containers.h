// Flat containers for the delta: a map keyed by node id whose entries lie in one dense
// array, an ordered run of edge ends kept in sorted blocks, and small sorted vectors for
// a record's labels and properties. A delta of millions of records then costs a few
// large allocations instead of a heap object per record, per edge and per label, and
// loading, walking and freeing it runs at the speed of memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "core/delta/run_arena.h"
#include "platform/big_array.h"

namespace zentoq {

// splitmix64 finaliser: spreads every input bit over the whole word, so composite keys
// built by combining ids hash well even when the ids are small and sequential.
inline uint64_t hash_mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Key -> V in one dense vector of (key, value) pairs; an open-addressing table (linear
// probing, at most half full) holds each entry's position plus one. Erasing moves the
// last entry into the hole, so iteration order is insertion order as changed by
// erasures, and any insertion or erasure may move entries: hold no reference to an entry
// across a change of the same map. `Hash` may be transparent (lookups by a view).
//
// A slot of a table of 2^k slots holds the position plus one in its low k bits (a
// position is below half the slot count) and, above them, the same bits of the key's
// hash shifted down by 32: a probe passes over an occupied slot whose tag differs
// without reading its entry, so inserting a new key and missing a lookup read no entry
// at all in most cases. A table of 2^32 slots or more keeps no tag.
template <typename K, typename V, typename Hash>
class FlatHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename BigVector<value_type>::iterator;
  using const_iterator = typename BigVector<value_type>::const_iterator;

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  template <typename Q>
  const_iterator find(const Q& key) const {
    const size_t slot = slot_of(key);
    return slot == kNone ? entries_.end() : entries_.begin() + static_cast<ptrdiff_t>(position(slots_[slot]));
  }
  template <typename Q>
  iterator find(const Q& key) {
    const size_t slot = slot_of(key);
    return slot == kNone ? entries_.end() : entries_.begin() + static_cast<ptrdiff_t>(position(slots_[slot]));
  }
  template <typename Q>
  bool contains(const Q& key) const {
    return slot_of(key) != kNone;
  }
  template <typename Q>
  size_t count(const Q& key) const {
    return contains(key) ? 1 : 0;
  }
  // Starts loading the probe-table line where the search for `key` begins, for a caller
  // that looks up or inserts a stream of keys whose slots lie at random: issued a few
  // keys ahead, the loads overlap instead of each missing the cache in turn.
  template <typename Q>
  void prefetch(const Q& key) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(hash_of(key)));
  }
  template <typename Q>
  const V& at(const Q& key) const {
    auto it = find(key);
    if (it == end()) panic("FlatHashMap::at: no such key");
    return it->second;
  }
  template <typename Q>
  V& at(const Q& key) {
    auto it = find(key);
    if (it == end()) panic("FlatHashMap::at: no such key");
    return it->second;
  }

  template <typename Q, typename... Args>
  std::pair<iterator, bool> try_emplace(const Q& key, Args&&... args) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow(entries_.size() + 1);
    const size_t h = hash_of(key);
    const size_t i = probe(key, h);
    if (slots_[i] != 0) return {entries_.begin() + static_cast<ptrdiff_t>(position(slots_[i])), false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(K(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[i] = static_cast<uint32_t>(entries_.size()) | tag_of(h);
    return {entries_.end() - 1, true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  template <typename Q, typename T>
  std::pair<iterator, bool> insert_or_assign(const Q& key, T&& value) {
    auto r = try_emplace(key, std::forward<T>(value));
    if (!r.second) r.first->second = std::forward<T>(value);
    return r;
  }

  template <typename Q>
  size_t erase(const Q& key) {
    const size_t slot = slot_of(key);
    if (slot == kNone) return 0;
    remove_at(slot);
    return 1;
  }
  // Erases the entry at `it`; the last entry moves into its place, so `it` then points
  // at the entry not yet visited (or at end()): `it = erase(it)` keeps a loop going.
  iterator erase(iterator it) {
    const size_t pos = static_cast<size_t>(it - entries_.begin());
    remove_at(slot_of(it->first));
    return entries_.begin() + static_cast<ptrdiff_t>(pos);
  }

  void clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), 0u);
  }
  void reserve(size_t n) {
    entries_.reserve(n);
    if (n * 2 > slots_.size()) grow(n);
  }
  // reserve() for a bulk load: room for at least n entries (at least double the capacity
  // when it must grow).
  void reserve_huge(size_t n) {
    if (n <= entries_.capacity() && n * 2 <= slots_.size()) return;
    entries_.reserve(std::max(n, entries_.capacity() * 2));
    if (n * 2 > slots_.size()) grow(n);
  }

  bool operator==(const FlatHashMap& o) const {
    if (size() != o.size()) return false;
    for (const auto& [k, v] : entries_) {
      auto it = o.find(k);
      if (it == o.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  template <typename Q>
  static size_t hash_of(const Q& key) {
    return static_cast<size_t>(Hash{}(key));
  }
  size_t home(size_t hash) const { return hash & (slots_.size() - 1); }
  // The tag bits of a slot for a key of this hash: bits the position never uses.
  uint32_t tag_of(size_t hash) const { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32) & ~pos_mask_; }
  size_t position(uint32_t slot) const { return (slot & pos_mask_) - 1; }

  // The slot holding `key` (of hash `h`), else the empty slot where it would go. The
  // table must have slots.
  template <typename Q>
  size_t probe(const Q& key, size_t h) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0 || ((s & ~pos_mask_) == tag && entries_[position(s)].first == key)) return i;
    }
  }

  template <typename Q>
  size_t slot_of(const Q& key) const {
    if (entries_.empty()) return kNone;
    const size_t i = probe(key, hash_of(key));
    return slots_[i] == 0 ? kNone : i;
  }

  void grow(size_t want) {
    const size_t n = std::max<size_t>(16, std::bit_ceil(want * 2));
    if (n <= slots_.size()) return;
    if (want >= 0xFFFFFFFFu) panic("FlatHashMap: too many entries");
    slots_.assign(n, 0u);
    pos_mask_ = n >= (size_t{1} << 32) ? ~uint32_t{0} : static_cast<uint32_t>(n - 1);
    const size_t mask = n - 1;
    for (size_t pos = 0; pos < entries_.size(); ++pos) {
      const size_t h = hash_of(entries_[pos].first);
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(pos + 1) | tag_of(h);
    }
  }

  // Empties `slot` (shifting back the entries of its probe chain) and moves the last
  // entry into the freed position.
  void remove_at(size_t slot) {
    const size_t mask = slots_.size() - 1;
    const size_t pos = position(slots_[slot]);
    size_t hole = slot;
    for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const size_t h = home(hash_of(entries_[position(slots_[j])].first));
      // The entry at j may fill the hole when its home is not cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = 0;
    const size_t last = entries_.size() - 1;
    if (pos != last) {
      uint32_t& moved = slots_[slot_of(entries_[last].first)];
      moved = (moved & ~pos_mask_) | static_cast<uint32_t>(pos + 1);
      entries_[pos] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

  // Large ones in huge pages of their own (big_array.h).
  BigVector<value_type> entries_;
  BigVector<uint32_t> slots_;
  // The low bits of a slot that hold the position plus one: the slot count less one.
  uint32_t pos_mask_ = 0;
};

// Node ids are drawn in increasing order and a load touches them in about that order, so
// sixteen consecutive ids share a home block of sixteen slots (one cache line of the
// probe table), the block drawn at random for each group of sixteen; the high word, which
// holds the slot tags, tells the sixteen apart. Ids of any stride still spread over all
// blocks: the block comes from every bit but the lowest four.
struct IdHash {
  size_t operator()(uint64_t id) const {
    const uint64_t block = hash_mix(id >> 4);
    const uint64_t low = ((block << 4) | (id & 15)) & 0xFFFFFFFFULL;
    const uint64_t high = (block ^ ((id & 15) * 0x9E3779B97F4A7C15ULL)) & 0xFFFFFFFF00000000ULL;
    return static_cast<size_t>(high | low);
  }
};

// Transparent string hashing so maps keyed by std::string are probed with a string_view
// without building a temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Node id -> V.
template <typename V>
using FlatIdMap = FlatHashMap<uint64_t, V, IdHash>;

// The storage of the one-pointer containers below: an array that holds its size and
// capacity in front of its items, allocated through `Alloc` rebound to words of the
// items' alignment (4 bytes at least), so that it takes no more than the head and the
// items.
template <typename Item, typename Alloc>
struct HeadedArray {
  static_assert(alignof(Item) <= alignof(uint64_t));
  struct Head {
    uint32_t size;
    uint32_t capacity;
  };
  using Word = std::conditional_t<alignof(Item) <= alignof(uint32_t), uint32_t, uint64_t>;
  using Words = typename std::allocator_traits<Alloc>::template rebind_alloc<Word>;

  static size_t words(size_t capacity) {
    return (sizeof(Head) + capacity * sizeof(Item) + sizeof(Word) - 1) / sizeof(Word);
  }
  // An array of no items with room for `capacity`.
  static Head* make(size_t capacity) {
    if (capacity > UINT32_MAX) panic("HeadedArray: too many items");
    auto* h = reinterpret_cast<Head*>(Words().allocate(words(capacity)));
    h->size = 0;
    h->capacity = static_cast<uint32_t>(capacity);
    return h;
  }
  static void give_back(Head* h) {
    if (h != nullptr) Words().deallocate(reinterpret_cast<Word*>(h), words(h->capacity));
  }
  static Item* items(Head* h) { return reinterpret_cast<Item*>(h + 1); }
};

// A vector of trivially copyable items behind one pointer (8 bytes where a std::vector
// takes 24): the array holds its size and capacity in front of the items and comes
// from the run arena inside a bulk scope (run_arena.h), else from the heap; an empty
// run with no capacity holds no array. A delta keeps one per node and direction, so the
// 16 bytes count per node. Iterators are pointers, invalidated as a vector's are.
template <typename T, typename Alloc = RunAllocator<T>>
class CompactRun {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = size_t;

  CompactRun() = default;
  template <typename It>
  CompactRun(It first, It last) {
    assign(first, last);
  }
  CompactRun(const CompactRun& o) { assign(o.begin(), o.end()); }
  CompactRun& operator=(const CompactRun& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  CompactRun(CompactRun&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  CompactRun& operator=(CompactRun&& o) noexcept {
    std::swap(head_, o.head_);
    return *this;
  }
  ~CompactRun() { give_back(head_); }

  size_t size() const { return head_ == nullptr ? 0 : head_->size; }
  size_t capacity() const { return head_ == nullptr ? 0 : head_->capacity; }
  bool empty() const { return size() == 0; }
  T* data() { return head_ == nullptr ? nullptr : items_of(head_); }
  const T* data() const { return head_ == nullptr ? nullptr : items_of(head_); }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return *begin(); }
  const T& back() const { return *(end() - 1); }

  void reserve(size_t n) {
    if (n > capacity()) regrow(n);
  }
  void shrink_to_fit() {
    if (size() == 0) {
      give_back(std::exchange(head_, nullptr));
    } else if (size() < capacity()) {
      regrow(size());
    }
  }
  void clear() {
    if (head_ != nullptr) head_->size = 0;
  }
  // New items are zero (value-initialised), as a vector's are.
  void resize(size_t n) {
    const size_t old = size();
    if (n > capacity()) regrow(n);
    if (head_ == nullptr) return;
    if (n > old) std::uninitialized_value_construct(items_of(head_) + old, items_of(head_) + n);
    head_->size = static_cast<uint32_t>(n);
  }
  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n > capacity()) {
      // The new array first: a refused allocation leaves the run as it was.
      Head* h = Array::make(n);
      give_back(std::exchange(head_, h));
    }
    if (head_ == nullptr) return;
    std::copy(first, last, items_of(head_));
    head_->size = static_cast<uint32_t>(n);
  }
  void push_back(const T& t) { insert(end(), t); }
  T* insert(const T* at, const T& t) {
    const T item = t;  // `t` may lie in this run
    const size_t i = static_cast<size_t>(at - begin());
    make_room(i, 1);
    items_of(head_)[i] = item;
    return items_of(head_) + i;
  }
  // [first, last) must not lie in this run.
  template <typename It>
  T* insert(const T* at, It first, It last) {
    const size_t i = static_cast<size_t>(at - begin());
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n == 0) return begin() + i;
    make_room(i, n);
    std::copy(first, last, items_of(head_) + i);
    return items_of(head_) + i;
  }
  T* erase(const T* at) { return erase(at, at + 1); }
  T* erase(const T* first, const T* last) {
    const size_t i = static_cast<size_t>(first - begin());
    const size_t n = static_cast<size_t>(last - first);
    if (n != 0) {
      T* items = items_of(head_);
      std::copy(items + i + n, items + head_->size, items + i);
      head_->size -= static_cast<uint32_t>(n);
    }
    return begin() + i;
  }

 private:
  using Array = HeadedArray<T, Alloc>;
  using Head = typename Array::Head;
  static T* items_of(Head* h) { return Array::items(h); }
  static void give_back(Head* h) { Array::give_back(h); }
  // An array of capacity `n` (at least the size) holding the items.
  void regrow(size_t n) {
    Head* h = Array::make(n);
    h->size = static_cast<uint32_t>(size());
    if (head_ != nullptr) std::copy(begin(), end(), items_of(h));
    give_back(std::exchange(head_, h));
  }
  // Opens `n` items at position i, growing the array (at least doubling) when full.
  void make_room(size_t i, size_t n) {
    const size_t old = size();
    if (old + n > capacity()) regrow(std::max(old + n, std::min<size_t>(UINT32_MAX, 2 * capacity())));
    T* items = items_of(head_);
    std::copy_backward(items + i, items + old, items + old + n);
    head_->size = static_cast<uint32_t>(old + n);
  }

  Head* head_ = nullptr;
};

// A small ordered set of ids (a record's labels): a sorted compact run, so that a
// record's two label sets take 16 bytes when empty, as nearly all are (a load's records
// carry none, a created record never has labels removed); an emptied set holds no
// array. From the heap, not the run arena: a set grows an item at a time.
template <typename T>
class SortedVecSet {
 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const_iterator;

  SortedVecSet() = default;
  SortedVecSet(std::initializer_list<T> items) {
    for (const T& t : items) insert(t);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const T& t) const { return std::binary_search(begin(), end(), t); }
  std::pair<const_iterator, bool> insert(const T& t) {
    const T* at = std::lower_bound(begin(), end(), t);
    if (at != end() && *at == t) return {at, false};
    const auto i = static_cast<size_t>(at - begin());
    if (items_.capacity() == 0) items_.reserve(2);
    return {items_.insert(items_.begin() + i, t), true};
  }
  size_t erase(const T& t) {
    const T* it = std::lower_bound(begin(), end(), t);
    if (it == end() || *it != t) return 0;
    items_.erase(it);
    if (items_.empty()) clear();
    return 1;
  }
  void clear() { items_ = {}; }
  bool operator==(const SortedVecSet& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  CompactRun<T, std::allocator<T>> items_;
};

// uint32 key -> V in ascending key order (a record's property changes): a sorted
// HeadedArray from `Alloc` behind one pointer, so that a record's map takes 8 bytes, not
// a vector's 24; an empty map holds no array.
template <typename V, typename Alloc = std::allocator<std::pair<uint32_t, V>>>
class SortedVecMap {
 public:
  using key_type = uint32_t;
  using mapped_type = V;
  using value_type = std::pair<uint32_t, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  SortedVecMap() = default;
  SortedVecMap(const SortedVecMap& o) {
    if (o.empty()) return;
    Head* h = make(o.size());
    std::uninitialized_copy(o.begin(), o.end(), items_of(h));
    h->size = o.head_->size;
    head_ = h;
  }
  SortedVecMap& operator=(const SortedVecMap& o) {
    if (this != &o) {
      SortedVecMap copy(o);
      std::swap(head_, copy.head_);
    }
    return *this;
  }
  SortedVecMap(SortedVecMap&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  SortedVecMap& operator=(SortedVecMap&& o) noexcept {
    std::swap(head_, o.head_);
    return *this;
  }
  ~SortedVecMap() { clear(); }

  const_iterator begin() const { return head_ == nullptr ? nullptr : items_of(head_); }
  const_iterator end() const { return begin() + size(); }
  iterator begin() { return head_ == nullptr ? nullptr : items_of(head_); }
  iterator end() { return begin() + size(); }
  size_t size() const { return head_ == nullptr ? 0 : head_->size; }
  bool empty() const { return size() == 0; }

  const_iterator find(uint32_t k) const {
    const_iterator it = lower(k);
    return it != end() && it->first == k ? it : end();
  }
  iterator find(uint32_t k) { return const_cast<iterator>(std::as_const(*this).find(k)); }
  bool contains(uint32_t k) const { return find(k) != end(); }
  size_t count(uint32_t k) const { return contains(k) ? 1 : 0; }
  const V& at(uint32_t k) const {
    auto it = find(k);
    if (it == end()) panic("SortedVecMap::at: no such key");
    return it->second;
  }
  template <typename T>
  std::pair<iterator, bool> insert_or_assign(uint32_t k, T&& value) {
    iterator it = const_cast<iterator>(lower(k));
    if (it != end() && it->first == k) {
      it->second = std::forward<T>(value);
      return {it, false};
    }
    return {insert_at(static_cast<size_t>(it - begin()), k, std::forward<T>(value)), true};
  }
  // Inserts when the key is missing; an entry already there is kept.
  template <typename T>
  std::pair<iterator, bool> emplace(uint32_t k, T&& value) {
    iterator it = const_cast<iterator>(lower(k));
    if (it != end() && it->first == k) return {it, false};
    return {insert_at(static_cast<size_t>(it - begin()), k, std::forward<T>(value)), true};
  }
  size_t erase(uint32_t k) {
    iterator it = find(k);
    if (it == end()) return 0;
    std::move(it + 1, end(), it);
    std::destroy_at(end() - 1);
    if (--head_->size == 0) clear();
    return 1;
  }
  void clear() {
    if (head_ == nullptr) return;
    std::destroy(begin(), end());
    give_back(std::exchange(head_, nullptr));
  }
  bool operator==(const SortedVecMap& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  // Entries are copied and moved without a way to fail, so that no change is left half
  // done (a property value is a shared pointer).
  static_assert(std::is_nothrow_copy_constructible_v<value_type> && std::is_nothrow_move_constructible_v<value_type>);
  using Array = HeadedArray<value_type, Alloc>;
  using Head = typename Array::Head;
  static Head* make(size_t capacity) { return Array::make(capacity); }
  static void give_back(Head* h) { Array::give_back(h); }
  static value_type* items_of(Head* h) { return Array::items(h); }

  const_iterator lower(uint32_t k) const {
    return std::lower_bound(begin(), end(), k, [](const value_type& e, uint32_t x) { return e.first < x; });
  }
  // A new entry at position `at`: in place when there is room, else in an array of
  // twice the capacity (one entry at first) that the entries move to.
  template <typename T>
  iterator insert_at(size_t at, uint32_t k, T&& value) {
    const size_t n = size();
    if (n == (head_ == nullptr ? 0 : head_->capacity)) {
      Head* grown = make(n == 0 ? 1 : 2 * n);
      value_type* to = items_of(grown);
      ::new (to + at) value_type(k, std::forward<T>(value));
      if (head_ != nullptr) {
        value_type* from = items_of(head_);
        std::uninitialized_move(from, from + at, to);
        std::uninitialized_move(from + at, from + n, to + at + 1);
        std::destroy(from, from + n);
        give_back(head_);
      }
      grown->size = static_cast<uint32_t>(n + 1);
      head_ = grown;
      return to + at;
    }
    // Made before anything moves: `value` may be one of the entries.
    value_type made(k, std::forward<T>(value));
    value_type* items = items_of(head_);
    if (at == n) {
      ::new (items + n) value_type(std::move(made));
    } else {
      ::new (items + n) value_type(std::move(items[n - 1]));
      std::move_backward(items + at, items + n - 1, items + n);
      items[at] = std::move(made);
    }
    ++head_->size;
    return items + at;
  }

  Head* head_ = nullptr;
};

// An ordered set kept as sorted blocks: a small set is one sorted run; a big one (a
// hub node's run) is split into blocks of at most kBlock entries, each sorted and all
// in order, so an insertion at a random place moves at most one block's entries plus the
// block list, never the whole run: loading a hub in random order stays far from
// quadratic. Iteration walks the blocks in order.
//
// The header is one run and one pointer (16 bytes): the blocks after the first, and
// the entry count of a set that has them, live in a side object only a big set has.
// assign_sorted() builds a set from a sorted run at its exact size (bulk loads).
template <typename T>
class BlockedSortedSet {
 public:
  static constexpr size_t kBlock = 512;
  // One block: from the run arena while a bulk scope is open (run_arena.h).
  using Run = CompactRun<T>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    const_iterator& operator++() {
      ++p_;
      if (p_ == set_->block(block_).data() + set_->block(block_).size() && block_ + 1 < set_->blocks()) {
        ++block_;
        p_ = set_->block(block_).data();
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return p_ == o.p_ && block_ == o.block_; }

   private:
    friend class BlockedSortedSet;
    const_iterator(const BlockedSortedSet* set, size_t block, const T* p) : set_(set), block_(block), p_(p) {}
    const BlockedSortedSet* set_ = nullptr;
    size_t block_ = 0;
    const T* p_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = T;

  BlockedSortedSet() = default;
  BlockedSortedSet(std::initializer_list<T> items) {
    for (const T& t : items) insert(t);
  }
  BlockedSortedSet(const BlockedSortedSet& o)
      : first_(o.first_), rest_(o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr) {}
  BlockedSortedSet& operator=(const BlockedSortedSet& o) {
    if (this != &o) {
      first_ = o.first_;
      rest_ = o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr;
    }
    return *this;
  }
  BlockedSortedSet(BlockedSortedSet&&) noexcept = default;
  BlockedSortedSet& operator=(BlockedSortedSet&&) noexcept = default;

  size_t size() const { return rest_ ? rest_->size : first_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0, first_.data()); }
  const_iterator end() const {
    const size_t b = blocks() - 1;
    return const_iterator(this, b, block(b).data() + block(b).size());
  }

  bool contains(const T& t) const {
    const Run& v = block(block_for(t));
    return std::binary_search(v.begin(), v.end(), t);
  }
  size_t count(const T& t) const { return contains(t) ? 1 : 0; }

  std::pair<const_iterator, bool> insert(const T& t) {
    size_t b = block_for(t);
    Run& v = block(b);
    if (v.empty()) v.reserve(4);
    auto it = std::lower_bound(v.begin(), v.end(), t);
    if (it != v.end() && *it == t) return {const_iterator(this, b, &*it), false};
    if (v.size() < kBlock) {
      it = v.insert(it, t);
      grew(1);
      return {const_iterator(this, b, &*it), true};
    }
    if (!rest_) rest_ = std::make_unique<Rest>(Rest{{}, first_.size()});
    grew(1);
    std::vector<Run>& rest = rest_->blocks;
    // A full block. Appending past the last entry of the last block starts a new block
    // (ascending loads fill blocks whole); otherwise the block splits in halves.
    if (b + 1 == blocks() && it == v.end()) {
      rest.emplace_back();
      rest.back().reserve(kBlock);
      rest.back().push_back(t);
      return {const_iterator(this, blocks() - 1, rest.back().data()), true};
    }
    const size_t half = v.size() / 2;
    Run upper(v.begin() + static_cast<ptrdiff_t>(half), v.end());
    upper.reserve(kBlock);
    v.erase(v.begin() + static_cast<ptrdiff_t>(half), v.end());
    rest.insert(rest.begin() + static_cast<ptrdiff_t>(b), std::move(upper));
    if (!(t < block(b + 1).front())) ++b;
    Run& w = block(b);
    auto at = w.insert(std::lower_bound(w.begin(), w.end(), t), t);
    return {const_iterator(this, b, &*at), true};
  }

  size_t erase(const T& t) {
    const size_t b = block_for(t);
    Run& v = block(b);
    auto it = std::lower_bound(v.begin(), v.end(), t);
    if (it == v.end() || *it != t) return 0;
    v.erase(it);
    grew(-1);
    drop_if_empty(b);
    return 1;
  }

  // Erases every entry `pred` accepts; returns how many. The blocks are visited last to
  // first (dropping an emptied block then moves none still to visit), each in order.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    size_t gone = 0;
    for (size_t b = blocks(); b-- > 0;) {
      Run& v = block(b);
      const auto kept = std::remove_if(v.begin(), v.end(), pred);
      const auto n = static_cast<size_t>(v.end() - kept);
      v.erase(kept, v.end());
      gone += n;
      grew(-static_cast<ptrdiff_t>(n));
      drop_if_empty(b);
    }
    return gone;
  }

  void clear() {
    first_.clear();
    rest_.reset();
  }

  // Replaces the contents by `items`, which must be sorted and free of duplicates. A run
  // of at most kBlock entries is taken over as it is (allocated at its exact size by a
  // caller that reserved so); a longer one is cut into full blocks.
  void assign_sorted(Run&& items) {
    rest_.reset();
    if (items.size() <= kBlock) {
      first_ = std::move(items);
      return;
    }
    first_.assign(items.begin(), items.begin() + kBlock);
    rest_ = std::make_unique<Rest>(Rest{{}, items.size()});
    for (size_t at = kBlock; at < items.size(); at += kBlock) {
      const size_t n = std::min(kBlock, items.size() - at);
      rest_->blocks.emplace_back(items.begin() + static_cast<ptrdiff_t>(at),
                                 items.begin() + static_cast<ptrdiff_t>(at + n));
    }
  }

  bool operator==(const BlockedSortedSet& o) const {
    return size() == o.size() && std::equal(begin(), end(), o.begin());
  }

 private:
  // The blocks after the first and the entry count of all blocks.
  struct Rest {
    std::vector<Run> blocks;
    size_t size = 0;
  };

  size_t blocks() const { return 1 + (rest_ ? rest_->blocks.size() : 0); }
  const Run& block(size_t b) const { return b == 0 ? first_ : rest_->blocks[b - 1]; }
  Run& block(size_t b) { return b == 0 ? first_ : rest_->blocks[b - 1]; }
  void grew(ptrdiff_t n) {
    if (rest_) rest_->size = static_cast<size_t>(static_cast<ptrdiff_t>(rest_->size) + n);
  }

  // The block whose range takes `t`: the first whose last entry is not below it, else
  // the last block.
  size_t block_for(const T& t) const {
    if (!rest_ || !(first_.back() < t)) return 0;
    const auto& rest = rest_->blocks;
    auto it = std::partition_point(rest.begin(), rest.end(), [&](const Run& v) { return v.back() < t; });
    if (it == rest.end()) return rest.size();
    return 1 + static_cast<size_t>(it - rest.begin());
  }

  // Blocks are never empty but the first, and that one only when the set is. A set back
  // to one block drops its side object.
  void drop_if_empty(size_t b) {
    if (!block(b).empty() || !rest_) return;
    auto& rest = rest_->blocks;
    if (b == 0) {
      first_ = std::move(rest.front());
      rest.erase(rest.begin());
    } else {
      rest.erase(rest.begin() + static_cast<ptrdiff_t>(b - 1));
    }
    if (rest.empty()) rest_.reset();
  }

  Run first_;
  std::unique_ptr<Rest> rest_;
};

}  // namespace zentoq
