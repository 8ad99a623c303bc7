// Helpers of the checkpoint tests, beside the engine tests' (support/engine_fixture.h):
// a canonical dump of the graph as reads see it, transactions held on other threads,
// WAL fills of a given size, and fault plans.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/single_file_db.h"
#include "platform/fault.h"
#include "support/engine_fixture.h"

namespace zentoq::test {

// A transaction open on another thread, which stays alive until release() (a thread
// that ends rolls its transaction back).
class TxOnOtherThread {
 public:
  explicit TxOnOtherThread(SingleFileDb& db, bool read_only = true)
      : thread_([this, &db, read_only] {
          EXPECT_TRUE(db.begin(read_only).has_value());
          begun_.set_value();
          release_.get_future().wait();
        }) {
    begun_.get_future().wait();
  }
  TxOnOtherThread(const TxOnOtherThread&) = delete;
  TxOnOtherThread& operator=(const TxOnOtherThread&) = delete;
  ~TxOnOtherThread() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> begun_, release_;
  std::thread thread_;
};

inline std::string text_of(const Status& st) { return st ? "ok" : st.error().to_string(); }

// The power-cut tests' forked children: the exit code (-1 when the child did not exit).
inline int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Their commits: a node of its own, or node `id`'s property 1 set to `v`, one transaction each.
inline bool commit_node(SingleFileDb& db, const std::string& key) {
  return db.begin().has_value() && db.create_node(key).has_value() && db.commit().has_value();
}
inline bool set_val(SingleFileDb& db, uint64_t id, int64_t v) {
  return db.begin().has_value() && db.set_node_prop(id, 1, PropertyValue::of_int(v)).has_value() &&
         db.commit().has_value();
}
// Node "x", checkpointed into the image, then given val 1 and 2 in two commits of equal
// size: two WAL generations of the same frames. Its id, or nothing when a step failed.
inline std::optional<uint64_t> x_set_twice(SingleFileDb& db) {
  if (!db.begin().has_value()) return std::nullopt;
  auto x = db.create_node("x");
  if (!x || !db.commit().has_value() || !db.checkpoint().has_value()) return std::nullopt;
  if (!set_val(db, *x, 1) || !set_val(db, *x, 2)) return std::nullopt;
  return *x;
}
// Property 1 of node "x", as set_val sets it.
inline std::optional<int64_t> val_of_x(SingleFileDb& db) {
  auto id = db.get_node_by_key("x");
  if (!id) return std::nullopt;
  auto v = db.get_node_prop(*id, 1);
  if (!v || !v->as_int()) return std::nullopt;
  return *v->as_int();
}

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// The graph as a reader without a transaction sees it.
struct GraphDump {
  struct Node {
    std::optional<std::string> key;
    std::vector<uint32_t> labels;
    std::map<uint32_t, PropertyValue> props;
    bool operator==(const Node&) const = default;
  };
  std::map<uint64_t, Node> nodes;
  std::map<std::tuple<uint64_t, uint32_t, uint64_t>, std::map<uint32_t, PropertyValue>> edges;
  size_t listed_edges = 0;  // list_edges() reports each edge once
  std::vector<std::pair<uint32_t, std::string>> labels, etypes, propkeys;
  bool operator==(const GraphDump&) const = default;
};

inline std::map<uint32_t, PropertyValue> sorted(const std::optional<PropertyValueMap>& m) {
  std::map<uint32_t, PropertyValue> out;
  if (m) out.insert(m->begin(), m->end());
  return out;
}

inline GraphDump dump(SingleFileDb& db) {
  GraphDump d;
  for (uint64_t id : db.node_ids()) {
    GraphDump::Node n{db.get_node_key(id), db.get_node_labels(id), sorted(db.get_node_props(id))};
    d.nodes.emplace(id, std::move(n));
    for (const EdgeEnd& e : db.get_out_edges(id)) {
      d.edges.emplace(std::tuple{id, e.etype, e.node}, sorted(db.get_edge_props(id, e.etype, e.node)));
    }
  }
  d.listed_edges = db.list_edges().size();
  d.labels = db.labels().entries();
  d.etypes = db.etypes().entries();
  d.propkeys = db.propkeys().entries();
  return d;
}

inline std::string describe(const GraphDump& d) {
  std::string s = fmt::format("{} nodes, {} edges ({} listed):", d.nodes.size(), d.edges.size(), d.listed_edges);
  for (const auto& [id, n] : d.nodes) {
    s += fmt::format(" [{} key={} labels={} props={}]", id, n.key.value_or("-"), fmt::join(n.labels, ","),
                     n.props.size());
  }
  for (const auto& [e, p] : d.edges)
    s += fmt::format(" ({}-{}->{} props={})", std::get<0>(e), std::get<1>(e), std::get<2>(e), p.size());
  return s;
}

// Runs `f` inside a transaction of the calling thread and commits it.
inline void in_tx(SingleFileDb& db, const std::function<void()>& f) {
  ASSERT_TRUE(db.begin().has_value());
  f();
  auto c = db.commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

inline uint64_t node(SingleFileDb& db, std::string_view key = {}) {
  auto id = key.empty() ? db.create_node() : db.create_node(key);
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

inline void ok(const Status& st) { ASSERT_TRUE(st.has_value()) << st.error().to_string(); }

// One transaction whose WAL frames take exactly `bytes` of the active region: Begin (24),
// one SetNodeProp with a string of `len` bytes (align8(41 + len)), Commit (24). The
// node need not exist.
inline void commit_filling(SingleFileDb& db, uint64_t bytes) {
  const uint64_t len = bytes - 48 - 41;
  ASSERT_EQ((41 + len) % 8, 0u);
  in_tx(db, [&] { ok(db.set_node_prop(1, 1, PropertyValue::of_string(std::string(len, 'x')))); });
}

// Fails the first I/O operation that `match` accepts (EIO), once.
inline platform::FaultPlan fail_once(std::function<bool(const platform::IoEvent&)> match) {
  auto done = std::make_shared<bool>(false);
  platform::FaultPlan plan;
  plan.on_io = [match = std::move(match), done](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (!*done && match(ev)) {
      *done = true;
      d.action = platform::FaultAction::Fail;
    }
    return d;
  };
  return plan;
}

inline bool header_write(const platform::IoEvent& ev) { return ev.op == platform::IoOp::Write && ev.offset == 0; }

// small_options() in sync mode "normal": commits write the WAL and page 0 without a sync,
// so a power cut may keep any of those writes and lose the others.
inline SingleFileOpenOptions normal_sync_options() {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Normal;
  return o;
}

// How a child that platform::power_cut() ends exits (FaultPlan's default exit code).
inline constexpr int kCutExit = 137;

// A power-cut test's child: forks, and in the child opens `path` with `options` (sync
// mode "normal" unless given; exit code 2 when it cannot) and runs `steps`, which end the child themselves (an exit
// code of their own, or a power cut); steps that return end it with 0. The parent gets
// the child's pid, -1 when the fork failed.
template <typename Steps>
pid_t run_in_child(const std::string& path, Steps&& steps, SingleFileOpenOptions options = normal_sync_options()) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto opened = SingleFileDb::open(path, std::move(options));
  if (!opened) ::_exit(2);
  steps(**opened);
  ::_exit(0);
}

// A power-cut child's last steps: val 3 for node `x` in a commit whose writes `plan`
// tracks, then the power cut (exit code 5 when there is no x or the commit fails).
[[noreturn]] inline void set_val_3_and_cut(SingleFileDb& db, std::optional<uint64_t> x, platform::FaultPlan plan) {
  platform::install_fault_plan(std::move(plan));
  if (!x || !set_val(db, *x, 3)) ::_exit(5);
  platform::power_cut(kCutExit);
}

// The file a power-cut child `pid` left after committing val 3 over val 2, reopened: node
// x must have val 2 (the commit was lost) or 3, never an older value. The open engine,
// or null after a failure it reports.
inline std::unique_ptr<SingleFileDb> reopen_after_cut_of_val_3(pid_t pid, const std::string& path) {
  if (pid < 0 || exit_code_of(pid) != kCutExit) {
    ADD_FAILURE() << "the child did not end in the power cut";
    return nullptr;
  }
  auto db = open_ok(path, normal_sync_options());
  const auto v = db ? val_of_x(*db) : std::nullopt;
  EXPECT_TRUE(v.has_value());
  if (!v) return nullptr;
  EXPECT_TRUE(*v == 2 || *v == 3) << "val " << *v << " after the power cut";
  return db;
}

}  // namespace zentoq::test
