// The M codebooks of an index, entry-major as the image holds them (book s, float
// [j x subspace_dim + i] is coordinate i of entry j), together with their coordinate-major
// copy (float [(s x subspace_dim + i) x K + j]) from which tables and encodings are built
// across the K entries at once.
//
// The copy is made by refresh() for one shape. Any non-const access to the books marks it
// stale; a stale copy (or one made for another shape) is never used: readers then
// transpose for themselves. Readers never write here, so concurrent searches need no lock;
// mutation and refresh() happen under the index's writer lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "vector/ivf_pq/pq.h"

namespace zentoq::vector::ivf_pq {

class Codebooks {
 public:
  using Books = std::vector<std::vector<float>>;
  using value_type = Books::value_type;
  using iterator = Books::iterator;
  using const_iterator = Books::const_iterator;

  Codebooks() = default;
  Codebooks(Books books) : books_(std::move(books)) {}
  Codebooks(std::initializer_list<std::vector<float>> books) : books_(books) {}
  Codebooks& operator=(Books books) {
    books_ = std::move(books);
    stale_ = true;
    return *this;
  }
  Codebooks& operator=(std::initializer_list<std::vector<float>> books) {
    books_ = books;
    stale_ = true;
    return *this;
  }

  operator const Books&() const { return books_; }
  const Books& books() const { return books_; }

  size_t size() const { return books_.size(); }
  bool empty() const { return books_.empty(); }
  const std::vector<float>& operator[](size_t s) const { return books_[s]; }
  std::vector<float>& operator[](size_t s) { return mut()[s]; }
  const_iterator begin() const { return books_.begin(); }
  const_iterator end() const { return books_.end(); }
  iterator begin() { return mut().begin(); }
  iterator end() { return mut().end(); }
  void push_back(std::vector<float> book) { mut().push_back(std::move(book)); }
  void pop_back() { mut().pop_back(); }
  void assign(size_t n, const std::vector<float>& book) { mut().assign(n, book); }

  friend bool operator==(const Codebooks& a, const Codebooks& b) { return a.books_ == b.books_; }
  friend bool operator==(const Codebooks& a, const Books& b) { return a.books_ == b; }

  // Makes the coordinate-major copy for `shape` when the books fit it (else leaves it
  // stale, and the readers' own checks refuse the books).
  void refresh(const PqShape& shape);
  // The coordinate-major books for `shape`: the kept copy when it is current, else a
  // fresh transposition into `scratch` (which checks the books against the shape).
  std::span<const float> transposed(const PqShape& shape, std::vector<float>& scratch) const;

 private:
  Books& mut() {
    stale_ = true;
    return books_;
  }
  Books books_;
  std::vector<float> transposed_;
  PqShape shape_;
  bool stale_ = true;
};

}  // namespace zentoq::vector::ivf_pq
