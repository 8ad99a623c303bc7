// The damage campaign, in-process: real database files made by the workload get bits
// flipped, bytes overwritten, pages zeroed or the file cut short, and are opened again,
// read-only in strict mode and writable in salvage mode. Opening must either fail with
// an error or give a database that reads without fault; damage that only the WAL can
// have taken must leave a whole prefix of the workload; damage to the snapshot image
// must never make a salvaged database read a key, property value or edge the workload
// did not write (it may read less); and a database opened after damage must keep the
// commits made on it. One source adds a graph large enough for its image's point-read
// sections to be stored as several zstd frames, and damages only the coded sections.
// ASan and UBSan watch every read of the damaged bytes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "core/header/header.h"
#include "fuzz/snapshot_damage.h"
#include "reliability/alloc_guard.h"
#include "reliability/campaign.h"
#include "reliability/verify.h"

namespace zentoq::reliability {

namespace {

// No single allocation made while opening or reading a file of a few hundred KiB needs
// more; anything above was sized from a count in the damaged bytes.
constexpr size_t kMaxAllocation = 32u << 20;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Where the bytes of a file lie.
struct Layout {
  uint64_t page_size = 0;
  uint64_t wal_begin = 0, wal_used_end = 0, wal_end = 0;
  uint64_t snap_begin = 0, snap_end = 0;
};

Layout layout_of(const std::vector<uint8_t>& bytes) {
  Layout l;
  auto h = header::parse_header(std::span<const uint8_t>(bytes).first(std::min<size_t>(bytes.size(), 4096)));
  if (!h) return l;
  l.page_size = h->page_size;
  l.wal_begin = h->wal_start_page * h->page_size;
  l.wal_end = l.wal_begin + h->wal_page_count * h->page_size;
  l.wal_used_end = l.wal_begin + std::max(h->wal_head, h->wal_primary_head);
  if (h->active_wal_region != 0) l.wal_used_end = l.wal_end;
  l.snap_begin = h->snapshot_start_page * h->page_size;
  l.snap_end = l.snap_begin + h->snapshot_page_count * h->page_size;
  return l;
}

// The first read of a salvaged engine that none of `states` (graphs the file held, one
// after another) answers: on every node that reads a key, a key, property or value never
// written, and an edge or edge property between such nodes never made. What salvage
// dropped (nodes that read no key among them) is not asked for.
std::optional<std::string> unwritten_read(const SingleFileDb& db, std::span<const Graph> states) {
  std::map<uint64_t, std::string> key_of;
  // Whether some state holds the property with that value where `props_of` looks.
  auto written = [&](auto props_of, uint32_t k, const PropertyValue& v) {
    return std::ranges::any_of(states, [&](const Graph& g) {
      const Props* wrote = props_of(g);
      auto it = wrote ? wrote->find(k) : Props::const_iterator{};
      return wrote && it != wrote->end() && it->second == v;
    });
  };
  auto props_written = [&](const auto& got, auto props_of, const std::string& what) -> std::optional<std::string> {
    if (!got) return std::nullopt;
    for (const auto& [k, v] : *got) {
      if (!written(props_of, k, v)) return fmt::format("{} reads property {} as a value never written", what, k);
    }
    return std::nullopt;
  };
  for (uint64_t id : db.node_ids()) {
    auto key = db.get_node_key(id);
    if (!key) continue;
    if (std::ranges::none_of(states, [&](const Graph& g) { return g.nodes.contains(*key); }))
      return fmt::format("node {} reads key {}, never written", id, *key);
    key_of[id] = *key;
    auto node_props = [&](const Graph& g) -> const Props* {
      auto it = g.nodes.find(*key);
      return it == g.nodes.end() ? nullptr : &it->second;
    };
    if (auto bad = props_written(db.get_node_props(id), node_props, "node " + *key)) return bad;
  }
  for (const EdgeKey& e : db.list_edges()) {
    auto s = key_of.find(e.src);
    auto d = key_of.find(e.dst);
    if (s == key_of.end() || d == key_of.end()) continue;
    const Edge edge{s->second, e.etype, d->second};
    const std::string what = fmt::format("edge {}-{}->{}", s->second, e.etype, d->second);
    if (std::ranges::none_of(states, [&](const Graph& g) { return g.edges.contains(edge); }))
      return what + " was never made";
    auto edge_props = [&](const Graph& g) -> const Props* {
      auto it = g.edge_props.find(edge);
      return it == g.edge_props.end() ? nullptr : &it->second;
    };
    if (auto bad = props_written(db.get_edge_props(e.src, e.etype, e.dst), edge_props, what)) return bad;
  }
  return std::nullopt;
}

// Nodes "bulk-<i>" with an integer and a text property each and a chain of edges with
// properties, in one transaction, added to `g` as they are written.
Status add_bulk_graph(SingleFileDb& db, uint64_t nodes, Graph& g) {
  if (auto began = db.begin(); !began) return fail(std::move(began).error());
  uint64_t previous = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    const std::string key = fmt::format("bulk-{}", i);
    ZQ_TRY_ASSIGN(const uint64_t id, db.create_node(key));
    Props& props = g.nodes[key];
    props[2] = PropertyValue::of_int(static_cast<int64_t>(i * 7919) - 5);
    props[3] = PropertyValue::of_string(fmt::format("bulk text {}", i % 97));
    for (const auto& [k, v] : props) ZQ_TRY(db.set_node_prop(id, k, v));
    if (i > 0) {
      const Edge edge{fmt::format("bulk-{}", i - 1), 1, key};
      ZQ_TRY(db.add_edge(previous, 1, id));
      g.edges.insert(edge);
      if (i % 2) {
        g.edge_props[edge][2] = PropertyValue::of_int(static_cast<int64_t>(i) * -31);
        ZQ_TRY(db.set_edge_prop(previous, 1, id, 2, g.edge_props[edge][2]));
      }
    }
    previous = id;
  }
  auto committed = db.commit();
  if (!committed) return fail(std::move(committed).error());
  return {};
}

template <typename T>
Status status_of(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

enum class Where { Header, HeaderSpare, WalUsed, WalUnused, Snapshot, Elsewhere };

struct Damage {
  std::string text;
  uint64_t lo = 0, hi = 0;  // damaged byte range (a cut: from the new end)
  bool cut = false;
};

class Damager {
 public:
  // `coded`: file ranges of the image's coded sections; when given, every damage is one
  // to three bits flipped inside them.
  Damager(uint64_t seed, const Layout& l, std::vector<std::pair<uint64_t, uint64_t>> coded = {})
      : rng_(seed), l_(l), coded_(std::move(coded)) {}

  Damage apply(std::vector<uint8_t>& bytes) {
    const uint64_t size = bytes.size();
    if (!coded_.empty()) {
      std::vector<uint8_t> edits(5 * (1 + rng_() % 3));
      for (uint8_t& b : edits) b = static_cast<uint8_t>(rng_());
      std::vector<uint8_t> flipped = fuzz::flip_within(bytes, coded_, edits);
      uint64_t lo = size, hi = 0;
      for (uint64_t i = 0; i < size; ++i) {
        if (flipped[i] != bytes[i]) lo = std::min(lo, i), hi = i + 1;
      }
      bytes = std::move(flipped);
      if (hi == 0) lo = hi = l_.snap_begin;  // two flips of one bit cancelled out
      return Damage{fmt::format("{} bits flipped in coded sections at {}..{}", edits.size() / 5, lo, hi), lo,
                    std::max(hi, lo + 1)};
    }
    switch (rng_() % 7) {
      case 0:
        return flip(bytes, 0, 180, "header field bit");
      case 1:
        return flip(bytes, l_.wal_begin, std::max(l_.wal_used_end, l_.wal_begin + 1), "WAL bit");
      case 2:
        if (l_.snap_end > l_.snap_begin) return flip(bytes, l_.snap_begin, std::min(l_.snap_end, size), "snapshot bit");
        return flip(bytes, 0, size, "bit");
      case 3:
        return flip(bytes, 0, size, "bit");
      case 4: {
        const uint64_t page = l_.page_size ? l_.page_size : 4096;
        const uint64_t n = size / page;
        const uint64_t p = n ? rng_() % n : 0;
        const uint64_t len = std::min(page, size - p * page);
        std::fill_n(bytes.begin() + static_cast<long>(p * page), len, 0);
        return Damage{fmt::format("page {} zeroed", p), p * page, p * page + len};
      }
      case 5: {
        const uint64_t at = rng_() % size;
        const uint64_t len = std::min<uint64_t>(1 + rng_() % 64, size - at);
        for (uint64_t i = 0; i < len; ++i) bytes[at + i] = static_cast<uint8_t>(rng_());
        return Damage{fmt::format("{} random bytes at {}", len, at), at, at + len};
      }
      default: {
        uint64_t len = rng_() % size;
        if (rng_() % 2 && l_.page_size) len -= len % l_.page_size;
        bytes.resize(len);
        return Damage{fmt::format("cut to {} bytes", len), len, size, true};
      }
    }
  }

 private:
  Damage flip(std::vector<uint8_t>& bytes, uint64_t lo, uint64_t hi, const char* what) {
    hi = std::min<uint64_t>(hi, bytes.size());
    if (lo >= hi) lo = 0;
    const uint64_t at = lo + rng_() % (hi - lo);
    bytes[at] ^= static_cast<uint8_t>(1u << (rng_() % 8));
    return Damage{fmt::format("{} at {}", what, at), at, at + 1};
  }

  std::mt19937_64 rng_;
  Layout l_;
  std::vector<std::pair<uint64_t, uint64_t>> coded_;
};

class DamageSession {
 public:
  DamageSession(const Profile& profile, const CampaignSize& size, Summary& out, std::string name)
      : profile_(profile),
        size_(size),
        seed_(size.seed * 31337 + std::hash<std::string>{}(name)),
        out_(out),
        name_(std::move(name)) {}

  // Makes the source file with `txs` transactions (checkpoints as the profile says) and
  // damages copies of it. With `bulk_nodes`, a graph of that many nodes follows, then an
  // image whose sections are zstd coded, and only those sections are damaged.
  void run(uint64_t txs, uint64_t bulk_nodes = 0) {
    const std::string src = dir_.file("source.zq");
    Runner maker(src, profile_, ModelCache(seed_).at(0), {}, false);
    Status st = maker.open();
    if (st) st = maker.run(txs);
    written_ = maker.model().graph;
    if (st && bulk_nodes) st = add_bulk_graph(*maker.engine(), bulk_nodes, written_);
    if (st && bulk_nodes) st = maker.engine()->optimize(CompressionSettings{64, CompressionType::Zstd, 3, true});
    if (st) st = maker.close();
    if (!st) return out_.fail(fmt::format("[damage {}] making the source failed: {}", name_, st.error().to_string()));
    full_ = maker.model().applied;
    states_.clear();
    if (!bulk_nodes) {
      ModelCache states(seed_);
      for (uint64_t p = 0; p <= full_; ++p) states_.push_back(states.at(p).graph);
    }
    // The WAL size of the source as its page 0 names it (a vacuum may have shrunk it).
    open_options_ = options_for(profile_, src);
    const std::vector<uint8_t> source = read_file(src);
    const Layout layout = layout_of(source);
    std::vector<std::pair<uint64_t, uint64_t>> coded;
    if (bulk_nodes) {
      auto image = reader::parse_snapshot(SharedBytes::of_vector(source), layout.snap_begin);
      if (!image) return out_.fail(fmt::format("[damage {}] the source's image: {}", name_, image.error().to_string()));
      for (auto [lo, hi] : fuzz::coded_ranges(*image))
        coded.emplace_back(layout.snap_begin + lo, layout.snap_begin + hi);
      if (coded.empty()) return out_.fail(fmt::format("[damage {}] the source's image has no coded section", name_));
    }
    Damager damager(seed_, layout, std::move(coded));
    for (uint64_t round = 0; round < size_.damage_rounds; ++round) {
      std::vector<uint8_t> bytes = source;
      const Damage d = damager.apply(bytes);
      try {
        check(bytes, d, layout, round);
      } catch (const std::exception& e) {
        // The engine reports errors as values: an exception is an escape (bad_alloc from
        // an allocation sized by the damaged bytes, in practice).
        out_.fail(fmt::format("[damage {} seed {} round {}: {}] exception: {}", name_, seed_, round, d.text, e.what()));
      }
    }
  }

 private:
  Where classify(const Damage& d, const Layout& l) const {
    auto inside = [&](uint64_t a, uint64_t b) { return d.lo >= a && d.hi <= b; };
    if (d.cut) {
      // A short page 0 reads with a zero tail; only the fields and their CRC count.
      if (d.lo < 180) return Where::Header;
      if (l.snap_end > l.snap_begin && d.lo < l.snap_end) return Where::Snapshot;
      if (d.lo < l.wal_used_end) return Where::WalUsed;
      return Where::Elsewhere;
    }
    if (d.lo < 180) return Where::Header;
    if (inside(180, l.page_size)) return Where::HeaderSpare;
    if (inside(l.wal_begin, l.wal_used_end)) return Where::WalUsed;
    if (inside(l.wal_used_end, l.wal_end)) return Where::WalUnused;
    if (l.snap_end > l.snap_begin && d.hi > l.snap_begin && d.lo < l.snap_end) return Where::Snapshot;
    if (d.lo < l.wal_end) return Where::WalUsed;  // spans the used and the unused part
    return Where::Elsewhere;
  }

  void check(const std::vector<uint8_t>& bytes, const Damage& d, const Layout& l, uint64_t round) {
    const std::string path = dir_.file("damaged.zq");
    const std::string w = fmt::format("[damage {} seed {} round {}: {}]", name_, seed_, round, d.text);
    const Where where = classify(d, l);
    ++out_.damaged_files;
    AllocationWatch watch(kMaxAllocation);
    struct Report {
      const AllocationWatch& watch;
      Summary& out;
      const std::string& w;
      ~Report() {
        if (size_t n = watch.largest_over_limit()) out.fail(fmt::format("{} allocated {} bytes at once", w, n));
      }
    } report{watch, out_, w};

    // Strict and read-only: what the file says, unchanged.
    write_file(path, bytes);
    SingleFileOpenOptions strict = open_options_;
    strict.read_only = true;
    strict.create_if_missing = false;
    {
      auto db = SingleFileDb::open(path, strict);
      // A damaged WAL frame with intact frames after it is damage, not a torn tail: a
      // strict open refuses it, naming the offset.
      const bool wal_damage_refused = !db && where == Where::WalUsed && db.error().kind() == DbErrorKind::InvalidWal &&
                                      db.error().text().starts_with("damaged frame at WAL offset ");
      if (!db) {
        ++out_.damaged_refused;
        // Damage that lies where nothing reads never fails the open, nor does a bad frame
        // the WAL scan ends at (a torn tail).
        if (!wal_damage_refused && (where == Where::WalUsed || where == Where::WalUnused ||
                                    where == Where::HeaderSpare || where == Where::Elsewhere)) {
          out_.fail(fmt::format("{} refused: {}", w, db.error().to_string()));
        }
      } else {
        ++out_.damaged_opened;
        if (where == Where::Header) out_.fail(w + " a damaged header opened");
        ModelCache cache(seed_);
        const bool whole =
            where == Where::WalUnused || where == Where::HeaderSpare || (where == Where::Elsewhere && !d.cut);
        if (where != Where::Snapshot) {
          auto found = verify_engine(**db, cache, whole ? full_ : 0, full_);
          if (!found) out_.fail(fmt::format("{} {}", w, found.error()));
        } else {
          (void)read_graph(**db, {});
        }
      }
    }

    // Strict and writable: a refused open leaves every byte as it was.
    write_file(path, bytes);
    {
      SingleFileOpenOptions writable = options_for(profile_);
      writable.create_if_missing = false;
      auto db = SingleFileDb::open(path, writable);
      if (!db && read_file(path) != bytes) out_.fail(fmt::format("{} a refused open changed the file", w));
    }

    // Salvage and writable: the database must keep what is committed on it afterwards.
    write_file(path, bytes);
    SingleFileOpenOptions salvage = open_options_;
    salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
    salvage.create_if_missing = false;
    auto db = SingleFileDb::open(path, salvage);
    if (!db) return;
    (void)read_graph(**db, {});
    // With the WAL whole, what salvage keeps of the image, with the WAL replayed over it,
    // reads nothing but the graph written last. A cut that also took the WAL's tail
    // leaves its head alone over what is left of the image (nothing, when the image lies
    // past the WAL): values a transaction of the workload wrote and a later one changed
    // may then read.
    if (where == Where::Snapshot) {
      const bool wal_cut = d.cut && d.lo < l.wal_used_end && !states_.empty();
      if (auto bad = unwritten_read(**db, wal_cut ? std::span<const Graph>(states_) : std::span(&written_, 1)))
        out_.fail(fmt::format("{} salvaged: {}", w, *bad));
    }
    const std::string key = fmt::format("after-damage-{}", round);
    Status st = status_of((*db)->begin());
    if (st) st = status_of((*db)->create_node(key));
    if (st) st = status_of((*db)->commit());
    if (Status c = SingleFileDb::close(std::move(*db)); st && !c) st = c;
    if (!st) {
      // A WAL too full for one more transaction is no fault of the damage handling.
      if (st.error().kind() != DbErrorKind::WalBufferFull)
        out_.fail(fmt::format("{} commit after salvage: {}", w, st.error().to_string()));
      return;
    }
    auto again = SingleFileDb::open(path, salvage);
    if (!again)
      return out_.fail(fmt::format("{} reopen after a commit on the salvaged file: {}", w, again.error().to_string()));
    if (!(*again)->get_node_by_key(key)) out_.fail(w + " a commit made after opening the damaged file was lost");
  }

  const Profile& profile_;
  const CampaignSize& size_;
  const uint64_t seed_;
  Summary& out_;
  std::string name_;
  ScratchDir dir_;
  uint64_t full_ = 0;
  Graph written_;              // the graph the source holds
  std::vector<Graph> states_;  // the graphs of every prefix of the workload (no bulk graph)
  SingleFileOpenOptions open_options_;
};

}  // namespace

void run_damage_campaign(const CampaignSize& size, Summary& out) {
  Profile wal_only;
  wal_only.name = "wal-only";
  wal_only.explicit_checkpoints = false;
  wal_only.reopen_every = 0;
  wal_only.wal_size = 256 * 1024;
  DamageSession(wal_only, size, out, "wal-only").run(40);
  Profile with_image;
  with_image.name = "checkpointed";
  with_image.wal_size = 256 * 1024;
  DamageSession(with_image, size, out, "checkpointed").run(45);
  Profile framed = with_image;
  framed.name = "framed";
  framed.wal_size = 2 * 1024 * 1024;
  DamageSession(framed, size, out, "framed").run(30, 2000);
}

}  // namespace zentoq::reliability
