// The sharing campaign: one database file and several handles. A second writable handle
// (same process or another) is refused while the first is open and accepted once it is
// closed or its process killed, with every acknowledged commit kept; a read-only
// handle in this process reads whole, consistent states while a forked writer loads,
// deletes, checkpoints and cuts the file back; the file is small again afterwards. A
// child forked (without exec) from a writer, with and without MVCC and with a
// transaction open in the parent, is refused as a second writer and reads the committed
// state, within a time bound; the writer's close releases the file although the child
// still shares its descriptor, and a killed writer's file is free once its forked child
// is gone too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "reliability/campaign.h"

namespace zentoq::reliability {

namespace {

using Clock = std::chrono::steady_clock;

SingleFileOpenOptions sharing_options(bool read_only = false) {
  SingleFileOpenOptions o;
  o.wal_size = 64 * 1024;
  o.auto_checkpoint = false;
  o.background_checkpoint = false;
  o.read_only = read_only;
  o.create_if_missing = !read_only;
  return o;
}

// Waits at most `limit` for a child; kills it when it takes longer. True when it ended
// by itself with exit code 0.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

bool refused_as_locked(const Result<std::unique_ptr<SingleFileDb>>& r) {
  return !r && r.error().kind() == DbErrorKind::LockFailed &&
         r.error().text().starts_with("Database is locked by another writer: ");
}

Status commit_keys(SingleFileDb& db, const std::string& prefix, int n) {
  ZQ_TRY(db.begin());
  for (int i = 0; i < n; ++i) ZQ_TRY(db.create_node(fmt::format("{}{}", prefix, i)));
  ZQ_TRY(db.commit());
  return {};
}

// Two handles in this process, then a writer in a child killed while it holds the file.
void two_writers(const std::string& path, uint64_t round, Summary& out) {
  const std::string w = fmt::format("[sharing round {}]", round);
  auto a = SingleFileDb::open(path, sharing_options());
  if (!a) return out.fail(fmt::format("{} first writer: {}", w, a.error().to_string()));
  if (Status st = commit_keys(**a, fmt::format("r{}a", round), 3); !st)
    out.fail(w + " commit: " + st.error().to_string());
  if (!refused_as_locked(SingleFileDb::open(path, sharing_options())))
    out.fail(w + " a second writer in-process was not refused");
  if (!SingleFileDb::open(path, sharing_options(true))) out.fail(w + " a reader was refused beside the writer");
  if (Status st = SingleFileDb::close(std::move(*a)); !st) out.fail(w + " close: " + st.error().to_string());

  int fds[2];
  if (::pipe(fds) != 0) return out.fail(w + " pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return out.fail(w + " fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto db = SingleFileDb::open(path, sharing_options());
    const char ok = db && commit_keys(**db, fmt::format("r{}b", round), 2) ? 'y' : 'n';
    (void)!::write(fds[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char ack = 0;
  const bool acked = ::read(fds[0], &ack, 1) == 1 && ack == 'y';
  ::close(fds[0]);
  if (!acked) out.fail(w + " the child writer did not commit");
  if (!refused_as_locked(SingleFileDb::open(path, sharing_options())))
    out.fail(w + " a writer in another process was not refused");
  ::kill(pid, SIGKILL);
  reap(pid, std::chrono::seconds(20));
  auto b = SingleFileDb::open(path, sharing_options());
  if (!b) return out.fail(fmt::format("{} open after the holder was killed: {}", w, b.error().to_string()));
  for (const std::string& key : {fmt::format("r{}a2", round), fmt::format("r{}b1", round)}) {
    ++out.acks_checked;
    if (!(*b)->get_node_by_key(key)) out.fail(fmt::format("{} acknowledged commit of {} lost", w, key));
  }
  (void)SingleFileDb::close(std::move(*b));
  ++out.sharing_checks;
}

// A forked writer loads rings of 4 nodes, deletes whole rings, checkpoints and cuts the
// file back, while this process opens the file read-only again and again.
void reader_beside_writer(const std::string& path, uint64_t round, uint64_t writer_rounds, Summary& out) {
  const std::string w = fmt::format("[sharing reader round {}]", round);
  if (auto db = SingleFileDb::open(path, sharing_options()); db) (void)SingleFileDb::close(std::move(*db));
  const pid_t pid = ::fork();
  if (pid < 0) return out.fail(w + " fork");
  if (pid == 0) {
    auto opened = SingleFileDb::open(path, sharing_options());
    if (!opened) ::_exit(3);
    SingleFileDb& db = **opened;
    for (uint64_t r = 0; r < writer_rounds; ++r) {
      if (!db.begin()) ::_exit(4);
      for (int g = 0; g < 12; ++g) {
        uint64_t ids[4];
        for (auto& id : ids) id = *db.create_node();
        for (int i = 0; i < 4; ++i) (void)db.add_edge(ids[i], 1, ids[(i + 1) % 4]);
      }
      if (!db.commit()) ::_exit(5);
      std::vector<uint64_t> nodes = db.node_ids();
      if (!db.begin()) ::_exit(6);
      const size_t drop = nodes.size() - 4 * (nodes.size() / 16);
      for (size_t i = 0; i < drop; ++i) (void)db.delete_node(nodes[i]);
      if (!db.commit()) ::_exit(7);
      if (!db.checkpoint()) ::_exit(8);
    }
    ::_exit(SingleFileDb::close(std::move(*opened)) ? 0 : 9);
  }
  uint64_t reads = 0;
  int status = 0;
  bool done = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < deadline) {
    done = ::waitpid(pid, &status, WNOHANG) == pid;
    auto r = SingleFileDb::open(path, sharing_options(true));
    if (!r) {
      out.fail(fmt::format("{} read-only open: {}", w, r.error().to_string()));
      break;
    }
    const std::vector<uint64_t> nodes = (*r)->node_ids();
    const std::set<uint64_t> present(nodes.begin(), nodes.end());
    const std::vector<EdgeKey> edges = (*r)->list_edges();
    bool whole = nodes.size() % 4 == 0 && edges.size() == nodes.size();
    for (const EdgeKey& e : edges) whole = whole && present.contains(e.src) && present.contains(e.dst);
    if (!whole)
      out.fail(fmt::format("{} a reader saw {} nodes and {} edges: not whole rings", w, nodes.size(), edges.size()));
    ++reads;
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return out.fail(w + " the writer did not finish in time");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.fail(fmt::format("{} the writer failed ({})", w, status));
  // Without a reader in the way the last checkpoint cut the file back.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > (1u << 20)) out.fail(fmt::format("{} the file stayed at {} bytes", w, size));
  out.sharing_reads += reads;
  ++out.sharing_checks;
}

// Runs `body` in a forked child (no exec) bounded by an alarm; true when it exited 0.
template <typename F>
bool in_child(F&& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(limit.count()));
    ::_exit(body());
  }
  return reap(pid, limit + std::chrono::seconds(5));
}

bool holds_keys(SingleFileDb& db, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    if (!db.get_node_by_key(fmt::format("{}{}", prefix, i))) return false;
  }
  return true;
}

void forked_child(const std::string& path, uint64_t round, bool mvcc, Summary& out) {
  const std::string w = fmt::format("[sharing fork round {}{}]", round, mvcc ? " mvcc" : "");
  SingleFileOpenOptions o = sharing_options();
  o.mvcc = mvcc;
  auto opened = SingleFileDb::open(path, o);
  if (!opened) return out.fail(fmt::format("{} writer: {}", w, opened.error().to_string()));
  SingleFileDb& db = **opened;
  const std::string committed = fmt::format("f{}c", round), open_tx = fmt::format("f{}o", round);
  if (Status st = commit_keys(db, committed, 3); !st) return out.fail(w + " commit: " + st.error().to_string());
  // A transaction stays open across the fork: the child inherits its state and locks.
  if (!db.begin() || !db.create_node(open_tx + "0")) return out.fail(w + " begin");

  // The child never touches the inherited handle; it opens the file itself.
  const bool child_ok = in_child([&] {
    if (!refused_as_locked(SingleFileDb::open(path, sharing_options()))) return 1;
    auto r = SingleFileDb::open(path, sharing_options(true));
    if (!r) return 2;
    if (!holds_keys(**r, committed, 3) || holds_keys(**r, open_tx, 1)) return 3;
    return 0;
  });
  if (!child_ok) out.fail(w + " the forked child was not refused as a writer, saw another state, or hung");
  if (!db.commit()) out.fail(w + " the parent's commit after the fork failed");
  if (Status st = commit_keys(db, fmt::format("f{}p", round), 2); !st) out.fail(w + " commit after the child");

  // A child that still shares the writer's descriptor: closing the writer frees the file.
  const pid_t sharer = ::fork();
  if (sharer < 0) return out.fail(w + " fork");
  if (sharer == 0) {
    ::alarm(20);
    ::pause();
    ::_exit(0);
  }
  if (Status st = SingleFileDb::close(std::move(*opened)); !st) out.fail(w + " close: " + st.error().to_string());
  const bool writer_after_close = in_child([&] {
    auto r = SingleFileDb::open(path, sharing_options());
    return r && commit_keys(**r, fmt::format("f{}k", round), 1) && SingleFileDb::close(std::move(*r)) ? 0 : 1;
  });
  if (!writer_after_close) out.fail(w + " a writer was refused after the close while a forked child lived");
  ::kill(sharer, SIGKILL);
  reap(sharer, std::chrono::seconds(20));

  // A writer killed while a child it forked lives on: the file is free at once, the
  // child's copy of the descriptor holds no lock. The checkpoint maps the image: the
  // child's copy of that mapping holds no lock either.
  const auto held = start_holder_with_forked_child([&] {
    auto r = SingleFileDb::open(path, sharing_options());
    return r && commit_keys(**r, fmt::format("f{}h", round), 1) && (*r)->checkpoint();
  });
  if (!held) return out.fail(w + " the killed writer did not start");
  ::kill(held->holder, SIGKILL);
  reap(held->holder, std::chrono::seconds(20));
  {
    auto r = SingleFileDb::open(path, sharing_options());
    if (!r) {
      out.fail(fmt::format("{} writer refused after its holder was killed, its forked child alive: {}", w,
                           r.error().to_string()));
    }
  }
  ::kill(held->grandchild, SIGKILL);

  auto after = SingleFileDb::open(path, sharing_options(true));
  if (!after) return out.fail(fmt::format("{} reopen: {}", w, after.error().to_string()));
  for (const auto& [prefix, n] : {std::pair{committed, 3},
                                  {open_tx, 1},
                                  {fmt::format("f{}p", round), 2},
                                  {fmt::format("f{}k", round), 1},
                                  {fmt::format("f{}h", round), 1}}) {
    out.acks_checked += static_cast<uint64_t>(n);
    if (!holds_keys(**after, prefix, n)) out.fail(fmt::format("{} acknowledged commit of {} lost", w, prefix));
  }
  ++out.sharing_checks;
}

}  // namespace

void run_sharing_campaign(const CampaignSize& size, Summary& out) {
  ScratchDir dir;
  const uint64_t rounds = std::max<uint64_t>(1, size.cycles / 8);
  for (uint64_t round = 0; round < rounds; ++round) {
    two_writers(dir.file(fmt::format("two{}.zq", round)), round, out);
    reader_beside_writer(dir.file(fmt::format("rw{}.zq", round)), round, 40, out);
    forked_child(dir.file(fmt::format("fork{}.zq", round)), round, round % 2 == 1, out);
  }
}

}  // namespace zentoq::reliability
