#include "platform/file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fault.h"

namespace zentoq::platform {

namespace {

Status injected(const FaultDecision& d) {
  if (d.action == FaultAction::Fail) return fail(DbError::io_errno(d.error_number));
  return {};
}

bool offset_fits(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && length <= kMax - offset;
}

// Descriptors holding a lock (the writer byte, or a flock such as the replication
// primary's), whose copies a forked child gives up at once (see HeldFiles below).
void remember_locked_descriptor(int fd);
void forget_locked_descriptor(int fd);

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      forget_locked_descriptor(fd_);
      ::close(fd_);
    }
    if (!temp_name_.empty()) ::unlink(temp_name_.c_str());
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    temp_name_ = std::exchange(o.temp_name_, std::string());
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    forget_locked_descriptor(fd_);
    ::close(fd_);
  }
  // A temporary file that was never given its name is not left behind.
  if (!temp_name_.empty()) ::unlink(temp_name_.c_str());
}

int off_standard_slots(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  // /dev/null takes the lowest free slot: one below 3 is a standard slot found free,
  // which it keeps, and the next one is tried.
  int null;
  do {
    null = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while ((null >= 0 && null <= STDERR_FILENO) || (null < 0 && errno == EINTR));
  if (null >= 0) {
    // dup3 replaces the file in its slot at once, so no other thread's open takes it.
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  } else {
    ::close(fd);
  }
  errno = err;
  return moved;
}

int open_descriptor(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return off_standard_slots(fd);
}

Result<File> File::open(const std::string& path, OpenMode mode) {
  // O_NOCTTY: a terminal put in place of a file never becomes this process's controlling
  // terminal (which a session leader without one would get by opening it).
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case OpenMode::ReadOnly:
      flags |= O_RDONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::CreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case OpenMode::OpenOrCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::CreateTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::WriteTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::ReadNonBlocking:
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case OpenMode::ReadNonBlockingNoFollow:
      flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
      break;
  }
  // Sidecar files are shared with processes of other users on purpose, and exports are
  // plain output files: 0666 before the umask.
  const mode_t perm =
      (mode == OpenMode::OpenOrCreate || mode == OpenMode::CreateTruncate || mode == OpenMode::WriteTruncate) ? 0666
                                                                                                              : 0644;
  const int fd = open_descriptor(path, flags, perm);
  if (fd < 0) return fail(DbError::io_errno(errno));
  return File(fd, path);
}

Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (!offset_fits(offset, out.size())) return fail(DbError::io_errno(EINVAL));
  ZQ_TRY(injected(seam::before_io({IoOp::Read, path_, offset, out.size()})));
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(DbError::io_errno(errno));
  }
}

Result<size_t> File::read_full_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ZQ_TRY_ASSIGN(size_t n, read_at(offset + done, out.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

int write_all_at(int fd, const std::string& path, uint64_t offset, std::span<const uint8_t> data, bool noted) {
  const FaultDecision d = seam::before_io({IoOp::Write, path, offset, data.size()});
  if (d.action == FaultAction::Fail) return d.error_number;
  const bool short_write = d.action == FaultAction::ShortWrite;
  const size_t limit = short_write ? std::min<uint64_t>(d.short_bytes, data.size()) : data.size();
  if (noted) seam::note_write(fd, path, offset, limit);
  for (size_t done = 0; done < limit;) {
    const ssize_t n = ::pwrite(fd, data.data() + done, limit - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return short_write ? d.error_number : 0;
}

Status File::write_at(uint64_t offset, std::span<const uint8_t> data) {
  if (!offset_fits(offset, data.size())) return fail(DbError::io_errno(EINVAL));
  if (const int e = write_all_at(fd_, path_, offset, data, true)) return fail(DbError::io_errno(e));
  return {};
}

Status File::zero_range(uint64_t offset, uint64_t length) {
  if (!offset_fits(offset, length)) return fail(DbError::io_errno(EINVAL));
  if (length == 0) return {};
  FaultDecision d = seam::before_io({IoOp::Write, path_, offset, length});
  ZQ_TRY(injected(d));
  const bool short_write = d.action == FaultAction::ShortWrite;
  const uint64_t limit = short_write ? std::min<uint64_t>(d.short_bytes, length) : length;
  seam::note_write(fd_, path_, offset, limit);
  if (!short_write) {
    int rc;
    do {
      rc = ::fallocate(fd_, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return fail(DbError::io_errno(errno));
  }
  constexpr uint64_t kChunk = 1u << 20;
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min(kChunk, limit)), 0);
  for (uint64_t done = 0; done < limit;) {
    ssize_t n = ::pwrite(fd_, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), limit - done)),
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io_errno(errno));
    }
    done += static_cast<uint64_t>(n);
  }
  if (short_write) return fail(DbError::io_errno(d.error_number));
  return {};
}

Status File::write_chunks_at(uint64_t offset, std::span<const std::span<const uint8_t>> chunks, uint64_t* written) {
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  if (written) *written = 0;
  if (!offset_fits(offset, total)) return fail(DbError::io_errno(EINVAL));
  FaultDecision d = seam::before_io({IoOp::Write, path_, offset, total});
  ZQ_TRY(injected(d));
  uint64_t limit = total;
  if (d.action == FaultAction::ShortWrite) limit = std::min<uint64_t>(d.short_bytes, total);
  seam::note_write(fd_, path_, offset, limit);
  // Walk the chunks with a cursor (chunk index, offset inside it) so a partial write
  // resumes exactly where it stopped.
  size_t ci = 0;
  size_t co = 0;
  uint64_t done = 0;
  std::vector<struct iovec> iov;
  while (done < limit) {
    iov.clear();
    uint64_t room = limit - done;
    for (size_t i = ci, o = co; i < chunks.size() && iov.size() < IOV_MAX && room > 0; ++i, o = 0) {
      const size_t len = std::min<uint64_t>(chunks[i].size() - o, room);
      if (len == 0) continue;
      iov.push_back({const_cast<uint8_t*>(chunks[i].data() + o), len});
      room -= len;
    }
    ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return fail(DbError::io_errno(errno));
    }
    done += static_cast<uint64_t>(n);
    for (uint64_t left = static_cast<uint64_t>(n); left > 0 || (ci < chunks.size() && co == chunks[ci].size());) {
      const uint64_t in_chunk = chunks[ci].size() - co;
      if (left >= in_chunk) {
        left -= in_chunk;
        ++ci;
        co = 0;
      } else {
        co += static_cast<size_t>(left);
        left = 0;
      }
    }
  }
  if (written) *written = done;
  if (d.action == FaultAction::ShortWrite) return fail(DbError::io_errno(d.error_number));
  return {};
}

Status File::sync() {
  ZQ_TRY(injected(seam::before_io({IoOp::Sync, path_, 0, 0})));
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(DbError::io_errno(errno));
  }
  seam::note_sync(path_);
  return {};
}

Status File::sync_data() {
  ZQ_TRY(injected(seam::before_io({IoOp::Sync, path_, 0, 0})));
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(DbError::io_errno(errno));
  }
  seam::note_sync(path_);
  return {};
}

namespace {

void sync_range(int fd, uint64_t offset, uint64_t length, unsigned int flags) {
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags) != 0) {
    if (errno != EINTR) return;
  }
}

}  // namespace

void File::start_writeback(uint64_t offset, uint64_t length) {
  if (offset_fits(offset, length)) sync_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

void File::wait_writeback(uint64_t offset, uint64_t length) {
  if (offset_fits(offset, length)) {
    sync_range(fd_, offset, length, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

Status File::truncate(uint64_t length) {
  if (!offset_fits(length, 0)) return fail(DbError::io_errno(EFBIG));
  ZQ_TRY(injected(seam::before_io({IoOp::Truncate, path_, length, 0})));
  seam::note_truncate(fd_, path_, length);
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(DbError::io_errno(errno));
  }
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(DbError::io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status File::lock(LockKind kind, bool wait) {
  int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd_, op) != 0) {
    if (errno != EINTR) return fail(DbError::io_errno(errno));
  }
  remember_locked_descriptor(fd_);
  return {};
}

Status File::unlock() {
  forget_locked_descriptor(fd_);
  if (::flock(fd_, LOCK_UN) != 0) return fail(DbError::io_errno(errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  forget_locked_descriptor(fd);
  if (::close(fd) != 0 && errno != EINTR) return fail(DbError::io_errno(errno));
  return {};
}

Result<PathKind> path_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PathKind::Missing;
    return fail(DbError::io_errno(errno));
  }
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  return PathKind::Other;
}

Status rename_path(const std::string& from, const std::string& to) {
  FaultDecision d = seam::before_io({IoOp::Rename, from, 0, 0});
  ZQ_TRY(injected(d));
  const bool noted = seam::note_rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (noted) seam::forget_rename();
    return fail(DbError::io_errno(err));
  }
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(DbError::io_errno(errno));
  return {};
}

Status make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return fail(DbError::io_errno(errno));
  return {};
}

Status sync_directory(const std::string& path) {
  const std::string dir = path.empty() ? "." : path;
  const FaultDecision d = seam::before_io({IoOp::DirSync, path, 0, 0});
  if (d.action == FaultAction::Fail) return fail(DbError::io_errno(d.error_number, dir));
  const int fd = open_descriptor(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(DbError::io_errno(errno, dir));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(DbError::io_errno(err, dir));
  seam::note_dir_sync(path);
  return {};
}

// ---- Regular files only ---------------------------------------------------------------

namespace {
DbError not_regular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return DbError::io_errno(EISDIR, path);
  return DbError::io(fmt::format("{}: not a regular file", path));
}
}  // namespace

Status require_regular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(DbError::io_errno(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
  return {};
}

Result<bool> regular_file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(DbError::io_errno(errno, path));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
  return true;
}

Result<File> open_regular(const std::string& path, bool writable) {
  // Examined before it is opened: opening some devices has effects of its own.
  ZQ_TRY_ASSIGN(const bool exists, regular_file_exists(path));
  if (!exists) return fail(DbError::io_errno(ENOENT, path));
  const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (writable ? O_RDWR : O_RDONLY);
  const int fd = open_descriptor(path, flags);
  if (fd < 0) return fail(DbError::io_errno(errno, path));
  File f(fd, path);
  // Something else may have been put there between the two looks.
  ZQ_TRY(require_regular(fd, path));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(DbError::io_errno(errno, path));
  return f;
}

// ---- Writer lock ----------------------------------------------------------------------

namespace {

// The writable files this process holds, by (device, inode), with the process that
// took each: after fork the child's copy of the table names its parent's handles,
// which are not the child's, so entries of another process are ignored.
struct HeldFiles {
  std::mutex mu;
  std::set<std::pair<uint64_t, uint64_t>> keys;
  std::vector<int> fds;  // the descriptors that hold a lock (writer byte or flock)
  int owner_pid = 0;
};

HeldFiles& held_files();

// A forked child shares each locked description with its parent, and with it the writer
// lock: were the parent killed, the child's copy alone would keep the file locked for as
// long as the child lives. So in the child, right after fork, every locked descriptor is
// replaced by an O_PATH descriptor of "/", on which every read, write and lock fails:
// the inherited handle can neither reach the parent's file nor keep its lock, and the
// child may still open the file anew. The table's mutex is held across fork, so that
// the child's copy of it is consistent.
void held_files_prepare() { held_files().mu.lock(); }
void held_files_parent() { held_files().mu.unlock(); }
void held_files_child() {
  HeldFiles& t = held_files();
  for (const int fd : t.fds) {
    int blank = ::open("/", O_PATH | O_CLOEXEC);
    if (blank < 0) {
      // No descriptor to spare (the table is full): the locked one is let go first,
      // which frees its number for the stand-in. The parent's copy keeps the lock.
      ::close(fd);
      blank = ::open("/", O_PATH | O_CLOEXEC);
      if (blank < 0 || blank == fd) continue;
    }
    ::dup3(blank, fd, O_CLOEXEC);
    ::close(blank);
  }
  t.fds.clear();
  t.keys.clear();
  t.owner_pid = static_cast<int>(::getpid());
  t.mu.unlock();
}

void remember_locked_descriptor(int fd) {
  HeldFiles& t = held_files();
  std::lock_guard g(t.mu);
  if (std::find(t.fds.begin(), t.fds.end(), fd) == t.fds.end()) t.fds.push_back(fd);
}

void forget_locked_descriptor(int fd) {
  HeldFiles& t = held_files();
  std::lock_guard g(t.mu);
  std::erase(t.fds, fd);
}

HeldFiles& held_files() {
  // Never destroyed: handles may outlive statics.
  static HeldFiles* table = [] {
    auto* t = new HeldFiles();
    ::pthread_atfork(held_files_prepare, held_files_parent, held_files_child);
    return t;
  }();
  return *table;
}

int ofd_lock(int fd, short type, uint64_t offset) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  fl.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

WriterLock::WriterLock(WriterLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_) {}

WriterLock& WriterLock::operator=(WriterLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

WriterLock::~WriterLock() { release(); }

Result<WriterLock> WriterLock::acquire(const File& file, const std::string& display_path) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(DbError::io_errno(errno));
  const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto locked = [&] { return DbError::lock_failed("Database is locked by another writer: " + display_path); };
  HeldFiles& t = held_files();
  std::lock_guard g(t.mu);
  const int pid = static_cast<int>(::getpid());
  if (t.owner_pid != pid) {
    t.keys.clear();
    t.owner_pid = pid;
  }
  if (t.keys.contains(key)) return fail(locked());
  const int err = ofd_lock(file.fd(), F_WRLCK, kWriterLockByte);
  if (err == EAGAIN || err == EACCES) return fail(locked());
  if (err != 0) return fail(DbError::io_errno(err));
  t.keys.insert(key);
  if (std::find(t.fds.begin(), t.fds.end(), file.fd()) == t.fds.end()) t.fds.push_back(file.fd());
  WriterLock l;
  l.fd_ = file.fd();
  l.dev_ = key.first;
  l.ino_ = key.second;
  return l;
}

void WriterLock::release() {
  if (fd_ < 0) return;
  HeldFiles& t = held_files();
  std::lock_guard g(t.mu);
  if (t.owner_pid == static_cast<int>(::getpid())) {
    t.keys.erase({dev_, ino_});
    // The file may have been closed first (its lock went with it) and the descriptor's
    // number given to another file since, whose lock is not this one's to drop.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev_ &&
        static_cast<uint64_t>(st.st_ino) == ino_) {
      std::erase(t.fds, fd_);
      // Released explicitly: a forked child may still share the description.
      ofd_lock(fd_, F_UNLCK, kWriterLockByte);
    }
  }
  fd_ = -1;
}

// ---- Creating a file under its final name in one step -------------------------------

namespace {

std::atomic<uint64_t> g_temp_names{0};

// A hidden name beside the file `path` in its directory, unique to this process and to
// this call.
std::string temp_name_beside(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}/.{}.{}.{}", parent_directory(path), name, ::getpid(),
                     g_temp_names.fetch_add(1, std::memory_order_relaxed));
}

// Links the unnamed `fd` as `name` through /proc (linkat with AT_EMPTY_PATH would need a
// privilege). Returns 0 or the errno.
int link_unnamed(int fd, const std::string& name) {
  const std::optional<std::string> proc = descriptor_path(fd);
  if (!proc) return ENOENT;
  return ::linkat(AT_FDCWD, proc->c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

Result<File> create_unnamed_for(const std::string& path, uint32_t mode) {
  int fd = open_descriptor(parent_directory(path), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) {
    // An unnamed file is linked through /proc; where that is not mounted it could never
    // be given its name, so it is not made.
    if (descriptor_path(fd)) return File(fd, path);
    ::close(fd);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(DbError::io_errno(errno, path));
  }
  // A hidden, unique name beside the target, which publishing moves to the target.
  for (;;) {
    std::string temp = temp_name_beside(path);
    fd = open_descriptor(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) {
      File f(fd, path);
      f.temp_name_ = std::move(temp);
      return f;
    }
    if (errno != EEXIST) return fail(DbError::io_errno(errno, path));
  }
}

Status publish_unnamed(File& file, const std::string& path) {
  const FaultDecision d = seam::before_io({IoOp::Rename, path, 0, 0});
  if (d.action == FaultAction::Fail) return fail(DbError::io_errno(d.error_number, path));
  if (file.temp_name_.empty()) {
    if (const int err = link_unnamed(file.fd_, path)) return fail(DbError::io_errno(err, path));
  } else {
    // link never replaces an entry; the temporary name goes once the real one exists.
    if (::link(file.temp_name_.c_str(), path.c_str()) != 0) return fail(DbError::io_errno(errno, path));
    ::unlink(file.temp_name_.c_str());
    file.temp_name_.clear();
  }
  seam::note_link(path);
  file.path_ = path;
  return {};
}

Status publish_unnamed_replacing(File& file, const std::string& path) {
  if (file.temp_name_.empty()) {
    // rename needs a name to move: a hidden one beside the target, unique in the
    // directory (link refuses to replace an entry).
    for (;;) {
      std::string temp = temp_name_beside(path);
      const int err = link_unnamed(file.fd_, temp);
      if (err == 0) {
        file.temp_name_ = std::move(temp);
        break;
      }
      if (err != EEXIST) return fail(DbError::io_errno(err, path));
    }
  }
  if (Status moved = rename_path(file.temp_name_, path); !moved) {
    return fail(DbError::io_errno(moved.error().os_error(), path));
  }
  file.temp_name_.clear();
  file.path_ = path;
  return {};
}

std::optional<std::string> descriptor_path(int fd) {
  if (seam::proc_hidden()) return std::nullopt;
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

std::string parent_directory(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace zentoq::platform
