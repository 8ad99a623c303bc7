// The crash campaign. A forked child runs the workload on the session's file and tells
// the parent, through a pipe and before it goes on, every commit that returned and
// every checkpoint or close that succeeded. The child is stopped by SIGKILL at a random
// moment, at the n-th pass of a named crash point, before the n-th write, sync,
// truncate or rename, or by a power cut there (every write not yet synced is undone
// first). The parent then opens the file read-only and checks it: it opens, it holds
// exactly the first p transactions of the workload for one p, and p is at least what was
// confirmed durable and at most what was run. The next child recovers the same file.
//
// The compact part stops children inside a vacuum or an optimize: each child runs a few
// transactions, then the operation, counting only the operation's I/O operations and
// crash points; the schedule crashes (and cuts the power) at a sample of those
// operations and at each of those points. A child whose operation returned cuts the
// power at once: the file must then hold every transaction before it, in every mode.
// The long campaign stops a backup (with its checkpoint) the same way: the database then
// holds what it held before, and the backup, when its name is there, is a whole copy of
// every transaction before it. It stops an import of a JSON document too (in sync mode
// full, where each of its batches is durable once committed): the file then holds the
// document's nodes up to the end of a batch, and edges only once every node is in, up
// to the end of a batch; all of them once the import returned.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/backup.h"
#include "backup/import.h"
#include "core/header/header.h"
#include "platform/fault.h"
#include "reliability/campaign.h"
#include "reliability/verify.h"

namespace zentoq::reliability {

namespace {

enum class MsgKind : uint32_t { Ack = 1, Durable, Error, IoCount, PointHits, OpDone };

// Fixed-size messages: a pipe write of at most PIPE_BUF bytes is never interleaved or
// split, so a message either reached the pipe whole before the kill or not at all.
struct Message {
  MsgKind kind;
  uint32_t worker;  // which thread's workload an Ack or Durable is about
  uint64_t value;
  char text[240];
};
static_assert(sizeof(Message) == 256);

void send(int fd, MsgKind kind, uint64_t value, std::string_view text = {}, uint32_t worker = 0) {
  Message m{};
  m.kind = kind;
  m.worker = worker;
  m.value = value;
  const size_t n = std::min(text.size(), sizeof m.text - 1);
  if (n != 0) std::memcpy(m.text, text.data(), n);
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

// IoHeaderCut and IoWalCut are power cuts at I/O that reach the disk in part: the first
// keeps the unsynced writes of page 0 and drops those of the WAL (a page 0 that covers
// frames the disk never got: the region must then not hold older frames that still pass
// their CRC), the second keeps the WAL pages and drops page 0. IoPageCut reaches the
// disk page by page, in no order: each unsynced page of the file (page 0, the WAL, the
// image) stays or is lost on its own, so a later WAL page may outlive an earlier one.
enum class KillKind { Count, Signal, Point, Io, IoPowerCut, PointPowerCut, IoHeaderCut, IoWalCut, IoPageCut };

// The operation a compact cycle runs after its transactions (None: an ordinary cycle).
enum class CompactOp { None, VacuumShrink, Vacuum, OptimizeRaw, OptimizeZstd, Backup, Import };

const char* op_name(CompactOp op) {
  switch (op) {
    case CompactOp::None:
      return "";
    case CompactOp::VacuumShrink:
      return "checkpoint+vacuum";
    case CompactOp::Vacuum:
      return "vacuum";
    case CompactOp::OptimizeRaw:
      return "optimize";
    case CompactOp::OptimizeZstd:
      return "optimize zstd";
    case CompactOp::Backup:
      return "backup";
    case CompactOp::Import:
      return "import";
  }
  return "?";
}

const char* kill_name(KillKind k) {
  switch (k) {
    case KillKind::Count:
      return "none";
    case KillKind::Signal:
      return "SIGKILL";
    case KillKind::Point:
      return "crash point";
    case KillKind::Io:
      return "crash at I/O";
    case KillKind::IoPowerCut:
      return "power cut at I/O";
    case KillKind::PointPowerCut:
      return "power cut at crash point";
    case KillKind::IoHeaderCut:
      return "power cut keeping page 0 at I/O";
    case KillKind::IoWalCut:
      return "power cut keeping the WAL at I/O";
    case KillKind::IoPageCut:
      return "power cut losing pages out of order at I/O";
  }
  return "?";
}

struct Kill {
  KillKind kind = KillKind::Count;
  std::string point;
  uint64_t n = 0;  // which pass of the point, or which I/O operation (from 1)
  uint32_t after_acks = 0;
  uint32_t delay_us = 0;
  CompactOp op = CompactOp::None;
  bool power_cut() const {
    return kind == KillKind::IoPowerCut || kind == KillKind::PointPowerCut || kind == KillKind::IoHeaderCut ||
           kind == KillKind::IoWalCut || kind == KillKind::IoPageCut;
  }
  bool io_kill() const {
    return kind == KillKind::Io || kind == KillKind::IoPowerCut || kind == KillKind::IoHeaderCut ||
           kind == KillKind::IoWalCut || kind == KillKind::IoPageCut;
  }
  std::string text() const {
    if (op != CompactOp::None) return fmt::format("{}: {}", op_name(op), kind_text());
    return kind_text();
  }
  std::string kind_text() const {
    switch (kind) {
      case KillKind::Signal:
        return fmt::format("SIGKILL {}us after ack {}", delay_us, after_acks);
      case KillKind::Point:
      case KillKind::PointPowerCut:
        return fmt::format("{} {} (pass {})", kill_name(kind), point, n);
      case KillKind::Io:
      case KillKind::IoPowerCut:
      case KillKind::IoHeaderCut:
      case KillKind::IoWalCut:
      case KillKind::IoPageCut:
        return fmt::format("{} #{}", kill_name(kind), n);
      case KillKind::Count:
        break;
    }
    return "no crash";
  }
};

struct Counts {
  bool armed = true;  // compact cycles count only inside the operation
  uint64_t io = 0;
  std::map<std::string, uint64_t, std::less<>> points;
};

// Counts the mutating I/O operations and the crash-point passes, and stops the process
// where `kill` says.
void install_plan(const Kill& kill, std::shared_ptr<Counts> counts) {
  using platform::FaultAction;
  using platform::FaultDecision;
  const FaultAction stop = kill.power_cut() ? FaultAction::PowerCut : FaultAction::Crash;
  platform::FaultPlan plan;
  // A compact child cuts the power after its operation returned.
  plan.track_unsynced = kill.power_cut() || kill.op != CompactOp::None;
  // A backup is published by a name: one its directory's sync did not reach goes too.
  plan.track_unsynced_names = kill.op == CompactOp::Backup;
  plan.exit_code = 137;
  // Page 0 of the database file (4096-byte pages): its own write, never part of a run.
  auto is_page0 = [](std::string_view path, uint64_t offset, uint64_t length) {
    return path.ends_with(".zq") && offset == 0 && length <= 4096;
  };
  if (kill.kind == KillKind::IoHeaderCut) plan.keep_unsynced = is_page0;
  if (kill.kind == KillKind::IoWalCut) {
    plan.keep_unsynced = [is_page0](std::string_view path, uint64_t offset, uint64_t length) {
      return !is_page0(path, offset, length);
    };
  }
  if (kill.kind == KillKind::IoPageCut) {
    // Each 4096-byte page of each unsynced write kept or lost by a hash of where it lies
    // and of the cut, so that every cut loses another set.
    plan.unsynced_piece_bytes = 4096;
    plan.keep_unsynced = [salt = kill.n](std::string_view, uint64_t offset, uint64_t) {
      uint64_t x = (offset / 4096 + 1) * 0x9E3779B97F4A7C15ULL ^ salt * 0xC2B2AE3D27D4EB4FULL;
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ULL;
      x ^= x >> 29;
      return (x & 1) != 0;
    };
  }
  plan.on_io = [kill, counts, stop](const platform::IoEvent& ev) {
    FaultDecision d;
    if (ev.op == platform::IoOp::Read || !counts->armed) return d;
    ++counts->io;
    if (kill.io_kill() && counts->io == kill.n) d.action = stop;
    return d;
  };
  plan.on_crash_point = [kill, counts, stop](std::string_view name) {
    FaultDecision d;
    if (!counts->armed) return d;
    auto it = counts->points.find(name);
    if (it == counts->points.end()) it = counts->points.emplace(std::string(name), 0).first;
    ++it->second;
    if ((kill.kind == KillKind::Point || kill.kind == KillKind::PointPowerCut) && name == kill.point &&
        it->second == kill.n) {
      d.action = stop;
    }
    return d;
  };
  platform::install_fault_plan(std::move(plan));
}

constexpr int kExitCrashed = 137;
constexpr int kExitOpenFailed = 3;
constexpr int kExitRunFailed = 4;
constexpr int kExitCloseFailed = 5;

std::string ns_of(const Profile& p, uint32_t worker) { return p.threads > 1 ? fmt::format("t{}:", worker) : ""; }

// One of several threads of a child: its own workload, acknowledged as it goes. Any
// unexpected error ends the whole child.
uint64_t worker_main(SingleFileDb& db, const Profile& profile, Model model, uint64_t txs, int fd, uint32_t worker) {
  auto fatal = [&](const std::string& what, const DbError& e) {
    send(fd, MsgKind::Error, 0,
         fmt::format("thread {} {} (transaction {}): {}", worker, what, model.applied, e.to_string()));
    ::_exit(kExitRunFailed);
  };
  auto due = [](uint64_t i, uint64_t every) { return every != 0 && i % every == every - 1; };
  // A full WAL while other threads write, or while a background checkpoint fills the
  // secondary region: start a background checkpoint or wait for the running one.
  auto make_room = [&] {
    if (db.is_checkpoint_running()) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    } else if (Status st = db.background_checkpoint(); !st) {
      fatal("background checkpoint", st.error());
    }
  };
  constexpr int kMaxWaits = 4000;
  for (uint64_t n = 0; n < txs; ++n) {
    const uint64_t i = model.applied;
    if (due(i, profile.ghost_every)) {
      if (Status st = run_ghost_tx(db, plan_ghost_tx(model)); !st) {
        if (st.error().kind() != DbErrorKind::WalBufferFull) fatal("rolled-back transaction", st.error());
        make_room();
      }
    }
    if (profile.explicit_checkpoints && worker == 0) {
      // The blocking variant refuses while another thread has a transaction open.
      if (due(i, profile.checkpoint_every)) {
        if (Status st = db.checkpoint(); !st && st.error().kind() != DbErrorKind::TransactionInProgress)
          fatal("checkpoint", st.error());
      }
      if (due(i, profile.background_every)) {
        if (Status st = db.background_checkpoint(); !st) fatal("background checkpoint", st.error());
      }
      // Both refuse while another thread has a transaction open.
      if (due(i, profile.vacuum_every)) {
        if (Status st = vacuum_event(db, profile, i); !st && st.error().kind() != DbErrorKind::TransactionInProgress) {
          fatal("vacuum", st.error());
        }
      }
      if (due(i, profile.optimize_every)) {
        if (Status st = optimize_event(db, i); !st && st.error().kind() != DbErrorKind::TransactionInProgress) {
          fatal("optimize", st.error());
        }
      }
    }
    const TxPlan plan = plan_tx(model);
    for (int attempt = 1;; ++attempt) {
      TxOutcome out = run_tx(db, plan);
      if (out.committed) {
        if (!out.status) fatal("commit", out.status.error());
        model.apply(plan);
        send(fd, MsgKind::Ack, i, {}, worker);
        break;
      }
      if (out.status.error().kind() != DbErrorKind::WalBufferFull || attempt >= kMaxWaits)
        fatal("transaction", out.status.error());
      make_room();
    }
  }
  return model.applied;
}

// Empties the WAL and leaves the image where the vacuum that follows must move it, so
// that every such vacuum copies the image and cuts the file. A checkpoint places its
// image past the one it replaces when the space before that one is too small, so the
// image alternates between low and high, and a vacuum of a WAL already at its smallest
// size would otherwise have nothing to do every other time. An automatic checkpoint the
// cycle's last commits asked for is waited for first: run after these, it would move
// the image once more.
Status checkpoint_for_vacuum(SingleFileDb& db, const Profile& profile) {
  db.TEST_await_auto_checkpoint();
  ZQ_TRY(db.checkpoint());
  const DbHeader h = db.header();
  const uint64_t wal_pages = std::min(h.wal_page_count, vacuum_target_bytes(db, profile) / db.page_size());
  if (h.snapshot_page_count != 0 && h.snapshot_start_page == h.wal_start_page + wal_pages) ZQ_TRY(db.checkpoint());
  return {};
}

// Where a backup cycle copies the database at `path` to.
std::string backup_path_of(const std::string& path) { return path + ".backup.zentoq"; }

// The document an import cycle imports into the database at `path`: kImportNodes keyed
// nodes "<prefix><i>" with an int "n" = i and a text "s", a chain of edges of type "next"
// between them, every other one with an int "n"; committed kImportBatch at a time.
constexpr uint64_t kImportNodes = 60;
constexpr int64_t kImportBatch = 12;
// An import leaves its nodes in the file, which every later cycle reads and copies: its
// I/O operations are sampled even where the other operations' are all crashed at.
constexpr uint64_t kImportIoSamples = 16;
// Every import cycle's keys start with this, then the cycle's number: what the workload's
// own check leaves out.
constexpr std::string_view kImportKeys = "imp";
std::string import_doc_of(const std::string& path) { return path + ".import.json"; }

void write_import_doc(const std::string& doc, const std::string& prefix) {
  std::string nodes;
  std::string edges;
  for (uint64_t i = 0; i < kImportNodes; ++i) {
    nodes += fmt::format(R"({}{{"id":{},"key":"{}{}","props":{{"n":{{"type":"int","value":{}}},)"
                         R"("s":{{"type":"string","value":"{:0>40}"}}}}}})",
                         i == 0 ? "" : ",", i + 1, prefix, i, i, i);
    if (i + 1 == kImportNodes) continue;
    edges += fmt::format(R"({}{{"src":{},"dst":{},"etype":7,"etype_name":"next","props":{}}})", i == 0 ? "" : ",",
                         i + 1, i + 2, i % 2 == 0 ? fmt::format(R"({{"n":{{"type":"int","value":{}}}}})", i) : "{}");
  }
  std::ofstream(doc) << R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{"7":"next"},)"
                     << R"("prop_keys":{"1":"n","2":"s"}},"nodes":[)" << nodes << R"(],"edges":[)" << edges
                     << R"(],"stats":{"node_count":0,"edge_count":0}})";
}

// What of the document with `prefix` the file at `path` holds, or what is wrong: whole
// batches of nodes, and edges only after all nodes, in whole batches; with `whole`, all.
std::optional<std::string> check_import(const std::string& path, const Profile& profile, const std::string& prefix,
                                        bool whole) {
  SingleFileOpenOptions o = options_for(profile, path);
  o.read_only = true;
  o.create_if_missing = false;
  auto db = SingleFileDb::open(path, std::move(o));
  if (!db) return "reopen failed: " + db.error().to_string();
  const SingleFileDb& e = **db;
  const auto n = e.get_propkey_id("n");
  const auto s = e.get_propkey_id("s");
  const auto next = e.get_etype_id("next");
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < kImportNodes; ++i) {
    const auto id = e.get_node_by_key(fmt::format("{}{}", prefix, i));
    if (!id) break;
    if (!n || !s || e.get_node_prop(*id, *n) != PropertyValue::of_int(static_cast<int64_t>(i)) ||
        e.get_node_prop(*id, *s) != PropertyValue::of_string(fmt::format("{:0>40}", i)))
      return fmt::format("imported node {} lacks its properties", i);
    ids.push_back(*id);
  }
  const uint64_t nodes = ids.size();
  for (uint64_t i = nodes; i < kImportNodes; ++i) {
    if (e.get_node_by_key(fmt::format("{}{}", prefix, i)))
      return fmt::format("imported node {} is there without node {}", i, nodes);
  }
  if (nodes % kImportBatch != 0 && nodes != kImportNodes)
    return fmt::format("{} imported nodes: not a whole batch", nodes);
  uint64_t edges = 0;
  for (uint64_t i = 0; i + 1 < nodes; ++i) {
    if (!next || !e.edge_exists(ids[i], *next, ids[i + 1])) break;
    const auto prop = e.get_edge_prop(ids[i], *next, ids[i + 1], n.value_or(0));
    if (prop != (i % 2 == 0 ? std::optional(PropertyValue::of_int(static_cast<int64_t>(i))) : std::nullopt))
      return fmt::format("imported edge {} has other properties", i);
    ++edges;
  }
  for (uint64_t i = edges + 1; i + 1 < nodes; ++i) {
    if (next && e.edge_exists(ids[i], *next, ids[i + 1]))
      return fmt::format("imported edge {} is there without edge {}", i, edges);
  }
  if (edges != 0 && nodes != kImportNodes) return fmt::format("{} imported edges before all nodes", edges);
  if (edges % kImportBatch != 0 && edges != kImportNodes - 1)
    return fmt::format("{} imported edges: not a whole batch", edges);
  if (whole && edges != kImportNodes - 1)
    return fmt::format("the import returned, but the file holds {} of its nodes and {} edges", nodes, edges);
  return std::nullopt;
}

// Runs the compact cycle's operation, arming the counts once what precedes it is done.
Status run_compact(SingleFileDb& db, const Profile& profile, CompactOp op, Counts& counts) {
  switch (op) {
    case CompactOp::VacuumShrink:
      ZQ_TRY(checkpoint_for_vacuum(db, profile));
      counts.armed = true;
      return db.vacuum(true, vacuum_target_bytes(db, profile));
    case CompactOp::Vacuum:
      // The WAL holds the cycle's records (and in "off" mode has them only in memory).
      counts.armed = true;
      return db.vacuum(true, vacuum_target_bytes(db, profile));
    case CompactOp::OptimizeRaw:
    case CompactOp::OptimizeZstd:
      counts.armed = true;
      return optimize_event(db, op == CompactOp::OptimizeZstd ? 0 : 1);
    case CompactOp::Backup: {
      counts.armed = true;
      auto made = backup::create_backup(db, backup_path_of(db.path()), {.checkpoint = true, .overwrite = true});
      if (!made) return fail(std::move(made).error());
      return {};
    }
    case CompactOp::Import: {
      // Without automatic checkpoints the WAL must have room for the whole document.
      if (!profile.auto_checkpoint) ZQ_TRY(db.checkpoint());
      counts.armed = true;
      auto made = backup::import_from_json_file(db, import_doc_of(db.path()),
                                                {.batch_size = kImportBatch, .skip_existing = std::nullopt});
      if (!made) return fail(std::move(made).error());
      return {};
    }
    case CompactOp::None:
      break;
  }
  return {};
}

[[noreturn]] void child_main(const std::string& path, const Profile& profile, const std::vector<Model>& models,
                             const Kill& kill, uint64_t txs, int fd) {
  auto counts = std::make_shared<Counts>();
  counts->armed = kill.op == CompactOp::None;
  if (kill.kind != KillKind::Signal) install_plan(kill, counts);
  if (profile.threads <= 1) {
    RunnerEvents events;
    events.acknowledged = [fd](uint64_t i) { send(fd, MsgKind::Ack, i); };
    events.durable = [fd](uint64_t applied) { send(fd, MsgKind::Durable, applied); };
    events.error = [fd](const std::string& what) { send(fd, MsgKind::Error, 0, what); };
    Runner runner(path, profile, models.front(), std::move(events), false);
    if (!runner.open()) ::_exit(kExitOpenFailed);
    if (!runner.run(txs)) ::_exit(kExitRunFailed);
    if (kill.op != CompactOp::None) {
      if (Status st = run_compact(*runner.engine(), profile, kill.op, *counts); !st) {
        send(fd, MsgKind::Error, 0, fmt::format("{}: {}", op_name(kill.op), st.error().to_string()));
        ::_exit(kExitRunFailed);
      }
      send(fd, MsgKind::OpDone, runner.model().applied);
      if (kill.kind == KillKind::Count) {
        send(fd, MsgKind::IoCount, counts->io);
        for (const auto& [name, hits] : counts->points) send(fd, MsgKind::PointHits, hits, name);
      }
      platform::power_cut(0);
    }
    if (!runner.close()) ::_exit(kExitCloseFailed);
  } else {
    auto db = SingleFileDb::open(path, options_for(profile, path));
    if (!db) {
      send(fd, MsgKind::Error, 0, "open: " + db.error().to_string());
      ::_exit(kExitOpenFailed);
    }
    for (const Model& m : models) {
      const auto last = last_applied(**db, m.ns);
      if ((last ? *last + 1 : 0) != m.applied) {
        send(fd, MsgKind::Error, 0, fmt::format("open found a different prefix for {}", m.ns));
        ::_exit(kExitOpenFailed);
      }
    }
    std::vector<uint64_t> finals(models.size(), 0);
    {
      std::vector<std::jthread> workers;
      for (uint32_t w = 0; w < models.size(); ++w) {
        workers.emplace_back([&, w] { finals[w] = worker_main(**db, profile, models[w], txs, fd, w); });
      }
    }
    if (Status st = SingleFileDb::close(std::move(*db)); !st) {
      send(fd, MsgKind::Error, 0, "close: " + st.error().to_string());
      ::_exit(kExitCloseFailed);
    }
    for (uint32_t w = 0; w < finals.size(); ++w) send(fd, MsgKind::Durable, finals[w], {}, w);
  }
  if (kill.kind == KillKind::Count) {
    send(fd, MsgKind::IoCount, counts->io);
    for (const auto& [name, hits] : counts->points) send(fd, MsgKind::PointHits, hits, name);
  }
  ::_exit(0);
}

struct CycleReport {
  explicit CycleReport(size_t workers) : acks(workers), durable(workers, 0) {}
  int status = 0;
  bool hung = false;
  std::vector<std::vector<uint64_t>> acks;  // per worker, in order
  uint64_t total_acks = 0;
  std::vector<uint64_t> durable;
  std::vector<std::string> errors;
  uint64_t io_count = 0;
  std::map<std::string, uint64_t> points;
  std::optional<uint64_t> op_done;  // the compact operation returned with this many applied
};

constexpr auto kChildTimeout = std::chrono::seconds(120);

CycleReport run_cycle(const std::string& path, const Profile& profile, const std::vector<Model>& models,
                      const Kill& kill, uint64_t txs) {
  CycleReport rep(models.size());
  int fds[2];
  if (::pipe(fds) != 0) {
    rep.errors.push_back("pipe failed");
    rep.status = -1;
    return rep;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main(path, profile, models, kill, txs, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    rep.errors.push_back("fork failed");
    rep.status = -1;
    return rep;
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
  bool killed = false;
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  if (kill.kind == KillKind::Signal && kill.after_acks == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(kill.delay_us));
    kill_child();
  }
  std::vector<uint8_t> buf;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      rep.hung = true;
      kill_child();
    }
    if (r <= 0) continue;
    uint8_t chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    size_t at = 0;
    for (; at + sizeof(Message) <= buf.size(); at += sizeof(Message)) {
      Message m;
      std::memcpy(&m, buf.data() + at, sizeof m);
      m.text[sizeof m.text - 1] = 0;
      switch (m.kind) {
        case MsgKind::Ack:
          if (m.worker >= rep.acks.size()) break;
          rep.acks[m.worker].push_back(m.value);
          ++rep.total_acks;
          if (kill.kind == KillKind::Signal && rep.total_acks == kill.after_acks) {
            std::this_thread::sleep_for(std::chrono::microseconds(kill.delay_us));
            kill_child();
          }
          break;
        case MsgKind::Durable:
          if (m.worker < rep.durable.size()) rep.durable[m.worker] = std::max(rep.durable[m.worker], m.value);
          break;
        case MsgKind::Error:
          rep.errors.emplace_back(m.text);
          break;
        case MsgKind::IoCount:
          rep.io_count = m.value;
          break;
        case MsgKind::PointHits:
          rep.points[m.text] = m.value;
          break;
        case MsgKind::OpDone:
          rep.op_done = m.value;
          break;
      }
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  rep.status = status;
  return rep;
}

// Whether the child ended the way its kill allows: finished, or stopped by the kill.
bool ended_as_planned(const Kill& kill, const CycleReport& rep) {
  if (rep.hung) return false;
  if (WIFEXITED(rep.status) && WEXITSTATUS(rep.status) == 0) return true;
  if (kill.kind == KillKind::Signal) return WIFSIGNALED(rep.status) && WTERMSIG(rep.status) == SIGKILL;
  if (kill.kind == KillKind::Count) return false;
  return WIFEXITED(rep.status) && WEXITSTATUS(rep.status) == kExitCrashed;
}

bool stopped_by_kill(const Kill& kill, const CycleReport& rep) {
  if (kill.kind == KillKind::Signal) return WIFSIGNALED(rep.status);
  return WIFEXITED(rep.status) && WEXITSTATUS(rep.status) == kExitCrashed;
}

std::string status_text(const CycleReport& rep) {
  if (rep.hung) return "hung (killed after the time limit)";
  if (WIFEXITED(rep.status)) return fmt::format("exit code {}", WEXITSTATUS(rep.status));
  if (WIFSIGNALED(rep.status)) return fmt::format("signal {}", WTERMSIG(rep.status));
  return fmt::format("status {}", rep.status);
}

class CrashSession {
 public:
  CrashSession(const Profile& profile, const CampaignSize& size, uint64_t session, Summary& out)
      : profile_(profile),
        size_(size),
        seed_(size.seed * 1000003 + std::hash<std::string>{}(profile.name) + session * 7919),
        rng_(seed_),
        out_(out) {
    for (uint32_t w = 0; w < std::max<uint32_t>(1, profile.threads); ++w)
      caches_.emplace_back(seed_ + w, ns_of(profile, w));
    applied_.assign(caches_.size(), 0);
  }

  void run() {
    if (!create()) return;
    for (uint64_t c = 0; c < size_.cycles; ++c) {
      const Kill kill = next_kill(c);
      if (!cycle(kill)) return;
    }
  }

  // Rounds of the four compact operations, each crashed at a sample of its I/O
  // operations and at each of its crash points; the file carries over from cycle to
  // cycle, so every round starts from what the last crash left.
  void run_compact() {
    if (!create()) return;
    const bool power = profile_.mode == SyncMode::Full || profile_.mode == SyncMode::Normal;
    std::vector<CompactOp> ops = {CompactOp::VacuumShrink, CompactOp::Vacuum, CompactOp::OptimizeRaw,
                                  CompactOp::OptimizeZstd};
    if (size_.compact_backups) ops.push_back(CompactOp::Backup);
    if (size_.compact_imports && profile_.mode == SyncMode::Full) ops.push_back(CompactOp::Import);
    for (uint64_t round = 0; round < size_.compact_rounds; ++round) {
      for (CompactOp op : ops) {
        Kill count;
        count.op = op;
        if (!cycle(count)) return;
        const uint64_t io = last_.io_count;
        const auto points = last_.points;
        std::vector<Kill> kills;
        uint64_t samples = size_.compact_io_samples == 0 ? io : std::min(io, size_.compact_io_samples);
        if (op == CompactOp::Import) samples = std::min(samples, kImportIoSamples);
        for (uint64_t j = 0; j < samples; ++j) {
          Kill k;
          k.op = op;
          // Spread over the operation, starting at a different place each round.
          k.n = 1 + (j * io / samples + round * 7) % io;
          k.kind = KillKind::Io;
          kills.push_back(k);
          if (power) {
            k.kind = KillKind::IoPowerCut;
            kills.push_back(k);
          }
        }
        for (const auto& [name, hits] : points) {
          Kill k;
          k.op = op;
          k.point = name;
          k.n = 1 + (round % hits);
          k.kind = KillKind::Point;
          kills.push_back(k);
          if (power) {
            k.kind = KillKind::PointPowerCut;
            kills.push_back(k);
          }
        }
        for (const Kill& k : kills) {
          if (!cycle(k)) return;
        }
      }
    }
  }

 private:
  bool create() {
    path_ = dir_.file("crash.zq");
    {
      auto db = SingleFileDb::open(path_, options_for(profile_));
      if (!db) {
        out_.fail(fmt::format("[{}] create failed: {}", profile_.name, db.error().to_string()));
        return false;
      }
      if (auto st = SingleFileDb::close(std::move(*db)); !st) {
        out_.fail(fmt::format("[{}] close after create failed: {}", profile_.name, st.error().to_string()));
        return false;
      }
    }
    return true;
  }

  // The schedule: a counting run first and every eighth cycle (the counts grow with the
  // file), and between them the kinds of stop in turn, each crash point in turn.
  Kill next_kill(uint64_t c) {
    Kill k;
    if (c % 8 == 0 || counts_.io == 0) return k;
    static constexpr KillKind kPower[] = {KillKind::Signal,        KillKind::Point,    KillKind::Io,
                                          KillKind::PointPowerCut, KillKind::Point,    KillKind::IoPowerCut,
                                          KillKind::Signal,        KillKind::Point,    KillKind::IoHeaderCut,
                                          KillKind::IoWalCut,      KillKind::IoPageCut};
    static constexpr KillKind kOther[] = {KillKind::Signal, KillKind::Point, KillKind::Io, KillKind::Point};
    const bool power = profile_.mode == SyncMode::Full || profile_.mode == SyncMode::Normal;
    k.kind = power ? kPower[c % std::size(kPower)] : kOther[c % std::size(kOther)];
    if ((k.kind == KillKind::Point || k.kind == KillKind::PointPowerCut) && counts_.points.empty())
      k.kind = KillKind::Io;
    switch (k.kind) {
      case KillKind::Signal:
        k.after_acks = static_cast<uint32_t>(rng_() % (size_.tx_per_cycle * caches_.size() + 1));
        k.delay_us = static_cast<uint32_t>(rng_() % 400);
        break;
      case KillKind::Point:
      case KillKind::PointPowerCut: {
        // Points not yet crashed at in this session first, then each in turn.
        // (a random one of them, so that sessions cover different points first).
        std::vector<std::map<std::string, uint64_t, std::less<>>::const_iterator> fresh;
        for (auto p = counts_.points.cbegin(); p != counts_.points.cend(); ++p) {
          if (!crashed_.contains(p->first)) fresh.push_back(p);
        }
        auto it = fresh.empty() ? counts_.points.cend() : fresh[rng_() % fresh.size()];
        if (it == counts_.points.end()) {
          it = counts_.points.begin();
          std::advance(it, static_cast<long>(next_point_++ % counts_.points.size()));
        }
        k.point = it->first;
        k.n = 1 + rng_() % it->second;
        break;
      }
      case KillKind::Io:
      case KillKind::IoPowerCut:
      case KillKind::IoHeaderCut:
      case KillKind::IoWalCut:
      case KillKind::IoPageCut:
        k.n = 1 + rng_() % counts_.io;
        break;
      case KillKind::Count:
        break;
    }
    return k;
  }

  // Runs one cycle and checks the file; false ends the session.
  bool cycle(const Kill& kill) {
    std::string at;
    for (uint64_t a : applied_) at += fmt::format("{}{}", at.empty() ? "" : "/", a);
    const std::string where = fmt::format("[{} seed {} tx {} {}]", profile_.name, seed_, at, kill.text());
    std::vector<Model> models;
    for (size_t w = 0; w < caches_.size(); ++w) models.push_back(caches_[w].at(applied_[w]));
    const bool compact = kill.op != CompactOp::None;
    const std::string backup = backup_path_of(path_);
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    if (kill.op == CompactOp::Import) {
      // Each import cycle its own keys: what an earlier one left is the file's history.
      import_prefix_ = fmt::format("{}{}-", kImportKeys, ++imports_);
      write_import_doc(import_doc_of(path_), import_prefix_);
    }
    CycleReport rep = run_cycle(path_, profile_, models, kill, compact ? size_.compact_tx : size_.tx_per_cycle);
    ++out_.cycles;
    if (!ended_as_planned(kill, rep)) {
      std::string errors;
      for (const auto& e : rep.errors) errors += "; " + e;
      out_.fail(fmt::format("{} child ended with {}{}", where, status_text(rep), errors));
      return false;
    }
    const bool stopped = stopped_by_kill(kill, rep);
    if (stopped) {
      switch (kill.kind) {
        case KillKind::Signal:
          ++out_.kills;
          break;
        case KillKind::Point:
          ++out_.point_crashes;
          break;
        case KillKind::Io:
          ++out_.io_crashes;
          break;
        case KillKind::IoPowerCut:
        case KillKind::PointPowerCut:
        case KillKind::IoHeaderCut:
        case KillKind::IoWalCut:
        case KillKind::IoPageCut:
          ++out_.power_cuts;
          break;
        case KillKind::Count:
          break;
      }
      if (!kill.point.empty()) {
        out_.points_crashed.insert(kill.point);
        crashed_.insert(kill.point);
      }
      if (compact) ++out_.compact_cycles;
    }
    if (compact && rep.op_done) ++out_.compact_acked;
    if (compact) {
      for (const auto& [name, hits] : rep.points) out_.points_seen.insert(name);
    } else if (kill.kind == KillKind::Count) {
      counts_.io = rep.io_count;
      counts_.points.clear();
      for (const auto& [name, hits] : rep.points) {
        counts_.points.emplace(name, hits);
        out_.points_seen.insert(name);
      }
    }

    // What the file must hold at least: what it held before, every checkpoint or close
    // that succeeded, and every acknowledged commit unless the mode or a power cut
    // allows losing it.
    const bool acks_durable =
        profile_.mode == SyncMode::Full || (profile_.mode == SyncMode::Normal && !(stopped && kill.power_cut()));
    std::vector<Expectation> want;
    for (size_t w = 0; w < caches_.size(); ++w) {
      const auto& acks = rep.acks[w];
      uint64_t floor = std::max(applied_[w], rep.durable[w]);
      if (acks_durable && !acks.empty()) floor = std::max(floor, acks.back() + 1);
      // A vacuum or optimize that returned made every transaction before it durable.
      if (rep.op_done) floor = std::max(floor, *rep.op_done);
      // A commit may have returned without its acknowledgement reaching the pipe.
      const uint64_t upper = (acks.empty() ? applied_[w] : acks.back() + 1) + 1;
      want.push_back(Expectation{&caches_[w], floor, upper, imports_ != 0 ? std::string(kImportKeys) : ""});
    }
    auto found = verify_file(path_, profile_, want);
    if (!found) {
      out_.fail(fmt::format("{} {}", where, found.error()));
      return false;
    }
    if (acks_durable) out_.acks_checked += rep.total_acks;
    if (kill.op == CompactOp::Backup) {
      // The child ran all its transactions before the backup: the copy holds them all,
      // and it must be there once the backup returned.
      const uint64_t copied = rep.acks[0].empty() ? applied_[0] : rep.acks[0].back() + 1;
      if (std::filesystem::exists(backup, ec)) {
        const Expectation copy{&caches_[0], copied, copied, want[0].foreign};
        if (auto got = verify_file(backup, profile_, std::span(&copy, 1)); !got) {
          out_.fail(fmt::format("{} backup: {}", where, got.error()));
          return false;
        }
      } else if (rep.op_done) {
        out_.fail(fmt::format("{} the backup returned but its file is missing", where));
        return false;
      }
    }
    if (kill.op == CompactOp::Import) {
      if (auto bad = check_import(path_, profile_, import_prefix_, rep.op_done.has_value())) {
        out_.fail(fmt::format("{} import: {}", where, *bad));
        return false;
      }
    }
    applied_ = *found;
    if (size_.verbose) {
      std::fputs(fmt::format("{} {} acks {} -> {}\n", where, stopped ? "stopped" : "finished", rep.total_acks,
                             fmt::join(applied_, "/"))
                     .c_str(),
                 stderr);
    }
    last_ = std::move(rep);
    return true;
  }

  const Profile& profile_;
  const CampaignSize& size_;
  const uint64_t seed_;
  std::mt19937_64 rng_;
  std::vector<ModelCache> caches_;
  std::vector<uint64_t> applied_;
  Summary& out_;
  ScratchDir dir_;
  std::string path_;
  Counts counts_;
  CycleReport last_{1};
  std::set<std::string> crashed_;
  uint64_t next_point_ = 0;
  uint64_t imports_ = 0;  // import cycles run
  std::string import_prefix_;
};

}  // namespace

void run_crash_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out) {
  for (const Profile& p : profiles) {
    for (uint64_t s = 0; s < size.sessions; ++s) CrashSession(p, size, s, out).run();
  }
}

void run_compact_campaign(const std::vector<Profile>& profiles, const CampaignSize& size, Summary& out) {
  for (Profile p : profiles) {
    // One committer: the operation follows its transactions in the same thread.
    p.threads = 1;
    for (uint64_t s = 0; s < size.sessions; ++s) CrashSession(p, size, s, out).run_compact();
  }
}

}  // namespace zentoq::reliability
