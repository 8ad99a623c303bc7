// Pages, batches and the consistency check over the engine's node and edge lists.
#include "core/single_file/graph_pages.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace pages {

namespace {

// One number of a cursor: an optional "+", then decimal digits only, at most `max`.
std::optional<uint64_t> parse_number(std::string_view s, uint64_t max) {
  // One sign is dropped, not several: "+7" reads as 7, while "++7" still has a "+" left and fails
  // the digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The empty test is needed because all_of is true on an empty range, so "" or a lone "+" would
  // otherwise pass it. A minus sign or a space fails as a non-digit.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports out of range past 2^64 - 1, so a number that is too long is refused, not
  // wrapped. The test against max matters for the narrower edge type: 4294967296 fits v but
  // exceeds the 32-bit maximum.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

template <typename T>
std::vector<std::vector<T>> cut_batches(const std::vector<T>& list, uint64_t batch_size) {
  // Zero must be replaced before the next lines: the reserve would divide by zero, and a batch of
  // no items would never advance the loop.
  if (batch_size == 0) batch_size = kDefaultStreamBatchSize;
  std::vector<std::vector<T>> batches;
  // Rounds up without adding to batch_size, which could overflow near 2^64. With 2500 items and
  // batches of 1000 this is 2 + 1 = 3, and the loop cuts 1000, 1000 and 500.
  batches.reserve(list.size() / batch_size + (list.size() % batch_size != 0));
  for (size_t i = 0; i < list.size();) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(batch_size, list.size() - i));
    batches.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                         list.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
  }
  return batches;
}

}  // namespace

std::optional<uint64_t> parse_node_cursor(std::string_view text) {
  if (!text.starts_with("n:")) return std::nullopt;
  return parse_number(text.substr(2), std::numeric_limits<uint64_t>::max());
}

std::optional<EdgeKey> parse_edge_cursor(std::string_view text) {
  if (!text.starts_with("e:")) return std::nullopt;
  text.remove_prefix(2);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t colon = text.find(':');
    // "e:1:7" runs out of colons at i = 1, and "e:1:7:2:9" still has one at i = 2; both are
    // refused.
    if ((colon == std::string_view::npos) != (i == 2)) return std::nullopt;  // exactly three pieces
    parts[i] = text.substr(0, colon);
    if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
  }
  auto src = parse_number(parts[0], std::numeric_limits<uint64_t>::max());
  auto etype = parse_number(parts[1], std::numeric_limits<uint32_t>::max());
  auto dst = parse_number(parts[2], std::numeric_limits<uint64_t>::max());
  if (!src || !etype || !dst) return std::nullopt;
  return EdgeKey{*src, static_cast<uint32_t>(*etype), *dst};
}

std::string node_cursor(uint64_t id) { return fmt::format("n:{}", id); }
std::string edge_cursor(const EdgeKey& e) { return fmt::format("e:{}:{}:{}", e.src, e.etype, e.dst); }

template <typename T>
Page<T> cut_page(const std::vector<T>& list, uint64_t limit, std::optional<T> cursor) {
  Page<T> page;
  size_t start = 0;
  if (cursor) {
    // Compares for equality from the front, so the list needs no order. list_edges returns sorted
    // runs laid end to end, and a binary search over the whole could miss an item.
    const auto it = std::find(list.begin(), list.end(), *cursor);
    if (it == list.end()) return page;
    start = static_cast<size_t>(it - list.begin()) + 1;
  }
  // "More than limit remain" in unsigned arithmetic: limit + 1 would overflow at 2^64 - 1.
  const uint64_t remaining = list.size() - start;
  // With 5 items, the cursor on the second and limit 2: start is 2, remaining 3, take 2, and
  // has_more is set as 3 > 2. A cursor on the last item leaves remaining 0 and an empty page.
  const size_t take = static_cast<size_t>(std::min(remaining, limit));
  page.items.assign(list.begin() + static_cast<std::ptrdiff_t>(start),
                    list.begin() + static_cast<std::ptrdiff_t>(start + take));
  page.has_more = remaining > limit;
  return page;
}

// The template's body is in this .cpp, so other sources can link only against the types
// instantiated here; a new item type needs its own line.
template Page<uint64_t> cut_page(const std::vector<uint64_t>&, uint64_t, std::optional<uint64_t>);
template Page<EdgeKey> cut_page(const std::vector<EdgeKey>&, uint64_t, std::optional<EdgeKey>);

Page<uint64_t> node_page(const SingleFileDb& db, uint64_t limit, std::optional<std::string_view> cursor,
                         PagePath path) {
  if (limit == 0) limit = kDefaultPageLimit;
  const std::optional<uint64_t> after = cursor ? parse_node_cursor(*cursor) : std::nullopt;
  if (path == PagePath::Fast) {
    // An empty optional means the fast path declined (MVCC, an open transaction or no usable
    // image), and the exact path below takes over. An empty page is a real answer and is returned
    // as it is.
    if (auto page = db.fast_node_page(limit, after)) return std::move(*page);
  }
  Page<uint64_t> page = cut_page(db.list_nodes(), limit, after);
  // back() has an item here: limit is at least 1 by now, and has_more means that cut_page took
  // exactly limit items.
  if (page.has_more) page.next_cursor = node_cursor(page.items.back());
  page.total = db.node_ids().size();
  return page;
}

Page<EdgeKey> edge_page(const SingleFileDb& db, uint64_t limit, std::optional<std::string_view> cursor, PagePath path) {
  if (limit == 0) limit = kDefaultPageLimit;
  const std::optional<EdgeKey> after = cursor ? parse_edge_cursor(*cursor) : std::nullopt;
  if (path == PagePath::Fast) {
    if (auto page = db.fast_edge_page(limit, after)) return std::move(*page);
  }
  Page<EdgeKey> page = cut_page(db.list_edges(), limit, after);
  if (page.has_more) page.next_cursor = edge_cursor(page.items.back());
  page.total = db.list_edges().size();
  return page;
}

std::vector<std::vector<uint64_t>> stream_node_batches(const Engine& db, uint64_t batch_size) {
  // The whole list is read first and then copied piece by piece, so the list and its batches are
  // in memory together until the return.
  return cut_batches(db.list_nodes(), batch_size);
}

std::vector<std::vector<EdgeKey>> stream_edge_batches(const Engine& db, uint64_t batch_size) {
  return cut_batches(db.list_edges(), batch_size);
}

}  // namespace pages

void add_count_warnings(CheckReport& report, uint64_t listed_nodes, uint64_t counted_nodes, uint64_t listed_edges,
                        uint64_t relisted_edges) {
  if (listed_nodes != counted_nodes) {
    report.warnings.push_back(fmt::format("Node count mismatch: list_nodes returned {} but count_nodes returned {}",
                                          listed_nodes, counted_nodes));
  }
  if (listed_edges != relisted_edges) {
    report.warnings.push_back(fmt::format("Edge count mismatch: list_edges returned {} but count_edges returned {}",
                                          listed_edges, relisted_edges));
  }
}

CheckReport check_consistency(const SingleFileDb& db) {
  CheckReport report;
  const uint64_t listed_nodes = db.list_nodes().size();
  // With no nodes listed the edges are not looked at, so this report has no errors and counts as
  // valid.
  if (listed_nodes == 0) {
    report.warnings.emplace_back("No nodes in database");
    return report;
  }
  std::vector<EdgeKey> edges = db.list_edges();
  // checks[i] is read as the answer for edges[i], so `edges` must keep its order and length until
  // both loops are done.
  const std::vector<SingleFileDb::EdgeCheck> checks = db.check_edges(edges);
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeKey& e = edges[i];
    if (!checks[i].src_exists) {
      report.errors.push_back(
          fmt::format("Edge references non-existent source node: {} -[{}]-> {}", e.src, e.etype, e.dst));
    }
    if (!checks[i].dst_exists) {
      report.errors.push_back(
          fmt::format("Edge references non-existent destination node: {} -[{}]-> {}", e.src, e.etype, e.dst));
    }
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeKey& e = edges[i];
    if (!checks[i].edge_exists) {
      report.errors.push_back(fmt::format("Edge inconsistency: edge {} -[{}]-> {} listed but not found via edge_exists",
                                          e.src, e.etype, e.dst));
    }
  }
  // The list is not needed for the recount: free it first, so the two lists are never
  // held together.
  const uint64_t listed_edges = edges.size();
  edges = {};
  const std::optional<uint64_t> node_total = db.fast_node_total();
  const uint64_t counted_nodes = node_total ? *node_total : db.node_ids().size();
  const std::optional<uint64_t> edge_total = db.fast_edge_total();
  const uint64_t relisted_edges = edge_total ? *edge_total : db.list_edges().size();
  add_count_warnings(report, listed_nodes, counted_nodes, listed_edges, relisted_edges);
  return report;
}

pages::Page<uint64_t> SingleFileDb::node_page(uint64_t limit, std::optional<std::string_view> cursor) const {
  return pages::node_page(*this, limit, cursor);
}

pages::Page<EdgeKey> SingleFileDb::edge_page(uint64_t limit, std::optional<std::string_view> cursor) const {
  return pages::edge_page(*this, limit, cursor);
}

// The zentoq:: is needed: inside the member, the bare name finds the member itself and not the
// free function.
CheckReport SingleFileDb::check_consistency() const { return zentoq::check_consistency(*this); }

}  // namespace zentoq
