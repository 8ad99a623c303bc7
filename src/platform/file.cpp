#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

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

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const std::string& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::OpenOrCreate: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  // Sidecar files are shared with processes of other users on purpose: 0666 before the umask.
  const mode_t perm = (mode == OpenMode::OpenOrCreate || mode == OpenMode::CreateTruncate) ? 0666 : 0644;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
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

Status File::write_at(uint64_t offset, std::span<const uint8_t> data) {
  if (!offset_fits(offset, data.size())) return fail(DbError::io_errno(EINVAL));
  FaultDecision d = seam::before_io({IoOp::Write, path_, offset, data.size()});
  ZQ_TRY(injected(d));
  size_t limit = data.size();
  if (d.action == FaultAction::ShortWrite) limit = std::min<uint64_t>(d.short_bytes, data.size());
  seam::note_write(fd_, path_, offset, limit);
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::pwrite(fd_, data.data() + done, limit - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (d.action == FaultAction::ShortWrite) return fail(DbError::io_errno(d.error_number));
  return {};
}

Status File::write_chunks_at(uint64_t offset, std::span<const std::span<const uint8_t>> chunks,
                             uint64_t* written) {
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
  return {};
}

Status File::unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return fail(DbError::io_errno(errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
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
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(DbError::io_errno(errno));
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
  ZQ_TRY(injected(seam::before_io({IoOp::DirSync, path, 0, 0})));
  int fd;
  do {
    fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io_errno(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(DbError::io_errno(err));
  return {};
}

std::string parent_directory(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace zentoq::platform
