#include "platform/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

#include <memory>
#include <vector>

#include "platform/fault.h"
#include "platform/paths.h"

namespace zentoq::platform {

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

PathKind kind_of(mode_t m) {
  if (S_ISREG(m)) return PathKind::File;
  if (S_ISDIR(m)) return PathKind::Directory;
  return PathKind::Other;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// errno values that mean "this way of copying is not available here".
bool unsupported(int err) {
  return err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY || err == ENOSYS;
}

// The seam's verdict for a copy step: 0 to go on, or the errno it injects.
int injected_errno(IoOp op, const std::string& path, uint64_t length) {
  FaultDecision d = seam::before_io({op, path, 0, length});
  return d.action == FaultAction::Fail ? d.error_number : 0;
}

// Step 1: a copy-on-write clone of the whole file. Returns 0, or the errno.
int try_clone(int src, int dst, const std::string& target, uint64_t size) {
  if (int e = injected_errno(IoOp::Clone, target, size)) return e;
  return ::ioctl(dst, FICLONE, src) == 0 ? 0 : errno;
}

// Step 2: copy_file_range until the source's length is copied or it reports the end.
// Returns 0, or the errno (with `copied` telling how far it got).
int try_copy_range(int src, int dst, const std::string& target, uint64_t size, uint64_t& copied) {
  copied = 0;
  if (int e = injected_errno(IoOp::CopyRange, target, size)) return e;
  for (;;) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1u << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// Step 3: read and write through a 1 MiB buffer, from the start of both files.
Status copy_by_hand(int src, int dst, const std::string& target) {
  constexpr size_t kChunk = 1u << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(src, buf.get(), kChunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io_errno(errno));
    }
    if (n == 0) return {};
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      FaultDecision d = seam::before_io({IoOp::Write, target, offset + done, static_cast<uint64_t>(n) - done});
      if (d.action == FaultAction::Fail) return fail(DbError::io_errno(d.error_number));
      ssize_t w = ::pwrite(dst, buf.get() + done, static_cast<size_t>(n) - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(DbError::io_errno(errno));
      }
      done += static_cast<size_t>(w);
    }
    offset += static_cast<uint64_t>(n);
  }
}

// Extended attributes (POSIX ACLs travel as xattrs), best effort: a file system or a
// process without the right to set one is no reason to fail the copy.
void copy_xattrs(int src, int dst) {
  ssize_t len = ::flistxattr(src, nullptr, 0);
  if (len <= 0) return;
  std::vector<char> names(static_cast<size_t>(len));
  len = ::flistxattr(src, names.data(), names.size());
  if (len <= 0) return;
  std::vector<char> value;
  for (size_t i = 0; i < static_cast<size_t>(len);) {
    const char* name = names.data() + i;
    size_t nlen = ::strnlen(name, static_cast<size_t>(len) - i);
    i += nlen + 1;
    ssize_t vlen = ::fgetxattr(src, name, nullptr, 0);
    if (vlen < 0) continue;
    value.resize(static_cast<size_t>(vlen));
    vlen = ::fgetxattr(src, name, value.data(), value.size());
    if (vlen < 0) continue;
    (void)::fsetxattr(dst, name, value.data(), static_cast<size_t>(vlen), 0);
  }
}

Status remove_tree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(DbError::io_errno(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name);
  }
  if (errno != 0) return fail(DbError::io_errno(errno));
  guard.reset();
  for (const std::string& name : entries) {
    const std::string child = dir + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return fail(DbError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      ZQ_TRY(remove_tree(child));
    } else if (::unlink(child.c_str()) != 0) {
      return fail(DbError::io_errno(errno));
    }
  }
  if (::rmdir(dir.c_str()) != 0) return fail(DbError::io_errno(errno));
  return {};
}

}  // namespace

Result<FileInfo> file_info(const std::string& path, bool follow_links) {
  struct stat st;
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(DbError::io_errno(errno));
  FileInfo info;
  info.kind = S_ISLNK(st.st_mode) ? PathKind::Other : kind_of(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return info;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> canonical_path(const std::string& path) {
  if (auto r = real_path(path)) return *r;
  return fail(DbError::io_errno(path.empty() ? ENOENT : errno));
}

Status copy_file(const std::string& source, const std::string& target) {
  ZQ_TRY_ASSIGN(File dst, File::open(target, OpenMode::WriteTruncate));
  ZQ_TRY(copy_file_into(source, dst));
  return dst.close();
}

Status copy_file_into(const std::string& source, File& target) {
  Fd src(open_retry(source.c_str(), O_RDONLY));
  if (src.fd < 0) return fail(DbError::io_errno(errno));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) return fail(DbError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(DbError::io_errno(EINVAL));
  const int dst = target.fd();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Whichever way the bytes travel, they are unsynced writes of the target.
  seam::note_write(dst, target.path(), 0, size);

  int err = try_clone(src.fd, dst, target.path(), size);
  if (err != 0) {
    if (!unsupported(err)) return fail(DbError::io_errno(err));
    uint64_t copied = 0;
    err = try_copy_range(src.fd, dst, target.path(), size, copied);
    if (err != 0) {
      // Only a range copy that moved nothing may fall back: the kernel refuses before
      // copying a byte when it cannot do the work at all.
      if (!unsupported(err) || copied != 0) return fail(DbError::io_errno(err));
      if (::ftruncate(dst, 0) != 0) return fail(DbError::io_errno(errno));
      ZQ_TRY(copy_by_hand(src.fd, dst, target.path()));
    }
  }
  // The creation mode passed through the umask; give the exact permission bits.
  if (::fchmod(dst, st.st_mode & 07777) != 0) return fail(DbError::io_errno(errno));
  copy_xattrs(src.fd, dst);
  return {};
}

Status ensure_parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {};  // a bare file name: the parent is empty
  std::string parent = path.substr(0, pos);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return {};  // the root directory
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) return {};  // there in any form: left alone
  return make_directories(parent);
}

Status remove_existing_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing there (or a dangling link)
  if (S_ISDIR(st.st_mode)) {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0) return fail(DbError::io_errno(errno));
    if (S_ISLNK(lst.st_mode)) {
      if (::unlink(path.c_str()) != 0) return fail(DbError::io_errno(errno));
      return {};
    }
    return remove_tree(path);
  }
  if (::unlink(path.c_str()) != 0) return fail(DbError::io_errno(errno));
  return {};
}

}  // namespace zentoq::platform
