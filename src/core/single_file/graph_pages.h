// Pages and batches over the node and edge lists, and the consistency check.
//
// Pages: a cursor is text naming the last item of the previous page,
//   node   "n:" id                          e.g. "n:42"
//   edge   "e:" source ":" type ":" dest    e.g. "e:1:7:2"
// each number unsigned decimal, as printed without sign or leading zeros; a reader also
// accepts one leading "+" and leading zeros. Any other text is no cursor: the page starts
// at the first item. A cursor whose item is not (or no longer) in the list gives an empty
// page. Nothing is kept between calls.
//
// Every function reads what the calling thread sees (its pending changes included) and
// never changes the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/delta/delta_types.h"

namespace zentoq {

class Engine;
class SingleFileDb;

namespace pages {

inline constexpr uint64_t kDefaultPageLimit = 100;         // DEFAULT_PAGE_LIMIT
inline constexpr uint64_t kDefaultStreamBatchSize = 1000;  // DEFAULT_STREAM_BATCH_SIZE

std::optional<uint64_t> parse_node_cursor(std::string_view text);
std::optional<EdgeKey> parse_edge_cursor(std::string_view text);
std::string node_cursor(uint64_t id);
std::string edge_cursor(const EdgeKey& e);

template <typename T>
struct Page {
  std::vector<T> items;
  // Set when more items follow: the cursor text of the page's last item.
  std::optional<std::string> next_cursor;
  bool has_more = false;
  // The number of items in the whole list, from a read of its own.
  uint64_t total = 0;
};

// How a page is found: Fast where the engine can (SingleFileDb::fast_node_page), else
// Exact; Exact always reads the whole list (for the tests that compare the two).
enum class PagePath { Fast, Exact };

// `limit` 0 means kDefaultPageLimit. Any limit up to 2^64 - 1 is safe: a page never
// reserves more than the items that exist.
// Engine::node_page and Engine::edge_page serve the layers above.
Page<uint64_t> node_page(const SingleFileDb& db, uint64_t limit, std::optional<std::string_view> cursor,
                         PagePath path = PagePath::Fast);
Page<EdgeKey> edge_page(const SingleFileDb& db, uint64_t limit, std::optional<std::string_view> cursor,
                        PagePath path = PagePath::Fast);

// The page of `list` after `cursor` (from the start without one): at most `limit` items
// (limit > 0); has_more when more remain. Leaves `total` 0.
template <typename T>
Page<T> cut_page(const std::vector<T>& list, uint64_t limit, std::optional<T> cursor);

// The whole list in batches of `batch_size` items (0 means kDefaultStreamBatchSize), the
// last one shorter, none empty. No batch reserves room for more items than exist.
std::vector<std::vector<uint64_t>> stream_node_batches(const Engine& db, uint64_t batch_size);
std::vector<std::vector<EdgeKey>> stream_edge_batches(const Engine& db, uint64_t batch_size);

}  // namespace pages

// What check() found: an error makes the graph invalid, a warning does not.
struct CheckReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool valid() const { return errors.empty(); }
};

// Every listed edge's end nodes exist (errors in list order, the source's before the
// destination's) and every listed edge is found by edge_exists (errors after all endpoint
// errors); the node and edge lists agree with a second count of each (warnings). An empty
// node list gives only the warning "No nodes in database". Engine::check_consistency
// serves the layers above.
CheckReport check_consistency(const SingleFileDb& db);

// The count steps of the check: a warning for each pair that differs.
void add_count_warnings(CheckReport& report, uint64_t listed_nodes, uint64_t counted_nodes, uint64_t listed_edges,
                        uint64_t relisted_edges);

}  // namespace zentoq
