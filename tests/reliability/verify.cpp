#include "reliability/verify.h"

#include <algorithm>

#include <fmt/format.h>

namespace zentoq::reliability {

std::expected<std::vector<uint64_t>, std::string> verify_engine(const SingleFileDb& db,
                                                                std::span<const Expectation> want) {
  std::vector<uint64_t> found;
  std::set<std::string> labels;
  for (const Expectation& e : want) {
    const std::string& ns = e.cache->ns();
    const auto last = last_applied(db, ns);
    const uint64_t p = last ? *last + 1 : 0;
    const std::string who = ns.empty() ? "the file" : fmt::format("workload {}", ns);
    if (p < e.floor)
      return std::unexpected(fmt::format("lost transactions: {} holds {}, at least {} were durable", who, p, e.floor));
    if (p > e.upper) return std::unexpected(fmt::format("{} holds {} transactions, only {} were run", who, p, e.upper));
    found.push_back(p);
    auto names = label_candidates(e.cache->at(p));
    labels.insert(names.begin(), names.end());
  }
  auto graph = read_graph(db, labels);
  if (!graph) return std::unexpected(graph.error().to_string());
  for (size_t i = 0; i < want.size(); ++i) {
    const Model& model = want[i].cache->at(found[i]);
    Graph mine = slice(*graph, model.ns);
    // A label name is made durable when a transaction first asks for it, not at its
    // commit: a transaction that never committed may have left its label behind.
    // Committed ones must all be there.
    if (std::includes(mine.labels.begin(), mine.labels.end(), model.graph.labels.begin(), model.graph.labels.end())) {
      mine.labels = model.graph.labels;
    }
    if (mine != model.graph) {
      return std::unexpected(fmt::format("{}after {} transactions the graph differs: {}", model.ns, found[i],
                                         describe_difference(model.graph, mine)));
    }
  }
  return found;
}

std::expected<uint64_t, std::string> verify_engine(const SingleFileDb& db, ModelCache& cache, uint64_t floor,
                                                   uint64_t upper) {
  const Expectation e{&cache, floor, upper};
  auto r = verify_engine(db, std::span<const Expectation>(&e, 1));
  if (!r) return std::unexpected(r.error());
  return r->front();
}

std::expected<std::vector<uint64_t>, std::string> verify_file(const std::string& path, const Profile& profile,
                                                              std::span<const Expectation> want, bool writable) {
  SingleFileOpenOptions o = options_for(profile, path);
  o.read_only = !writable;
  o.create_if_missing = false;
  auto db = SingleFileDb::open(path, std::move(o));
  if (!db) return std::unexpected("reopen failed: " + db.error().to_string());
  auto found = verify_engine(**db, want);
  if (Status st = SingleFileDb::close(std::move(*db)); !st && found) {
    return std::unexpected("close after the check failed: " + st.error().to_string());
  }
  return found;
}

std::expected<uint64_t, std::string> verify_file(const std::string& path, const Profile& profile, ModelCache& cache,
                                                 uint64_t floor, uint64_t upper, bool writable) {
  const Expectation e{&cache, floor, upper};
  auto r = verify_file(path, profile, std::span<const Expectation>(&e, 1), writable);
  if (!r) return std::unexpected(r.error());
  return r->front();
}

}  // namespace zentoq::reliability
