#include "platform/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/paths.h"

namespace zentoq::platform {

namespace {

PathKind kind_of(mode_t m) {
  if (S_ISREG(m)) return PathKind::File;
  if (S_ISDIR(m)) return PathKind::Directory;
  return PathKind::Other;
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

// Calls copy(offset, length) for each range of the bytes of `fd` from `pos` up to `size`
// that may hold data, in order, skipping the holes of a sparse file (SEEK_DATA / SEEK_HOLE). A file
// system that cannot tell reports the rest as one range. Returns 0, or the first errno
// (from lseek or from `copy`).
template <typename Copy>
int for_each_data_range(int fd, uint64_t size, Copy&& copy, uint64_t pos = 0) {
  while (pos < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return 0;  // only a hole up to the end
      if (!unsupported(errno)) return errno;
      return copy(pos, size - pos);
    }
    if (static_cast<uint64_t>(data) >= size) return 0;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return errno;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    if (int e = copy(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data))) return e;
    pos = end;
  }
  return 0;
}

// Calls f(offset, length) for each range of `fd` in [from, to) that may hold non-zero
// bytes, in order: the extents the file system maps (FIEMAP), unwritten ones left out
// (allocated and read as zeros, as a range zeroing leaves them), holes passed over. The
// file's pages written but not yet on disk are written out first (FIEMAP_FLAG_SYNC), so
// an unwritten extent they fill is data by then. Asking the extent map rather than
// SEEK_DATA matters: SEEK_DATA counts cached pages of an unwritten range as data, and
// reading next to one caches pages ahead into it. A file system without FIEMAP is walked
// with for_each_data_range. Returns 0, or the first errno (from ioctl or from f).
template <typename F>
int for_each_mapped_range(int fd, uint64_t from, uint64_t to, F&& f) {
  constexpr uint32_t kExtents = 128;
  constexpr size_t kBytes = sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent);
  auto storage = std::make_unique<std::byte[]>(kBytes);
  uint32_t flags = FIEMAP_FLAG_SYNC;
  uint64_t pos = from;
  while (pos < to) {
    std::memset(storage.get(), 0, kBytes);
    auto* map = new (storage.get()) fiemap{};
    map->fm_start = pos;
    map->fm_length = to - pos;
    map->fm_flags = flags;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EINTR) continue;
      // EBADR: the file system refuses the flag.
      if (flags != 0 && (unsupported(errno) || errno == EBADR)) return for_each_data_range(fd, to, f, from);
      return errno;
    }
    flags = 0;  // written out once
    const uint32_t n = std::min(map->fm_mapped_extents, kExtents);
    if (n == 0) return 0;
    uint64_t next = pos;
    for (uint32_t i = 0; i < n; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      const uint64_t begin = std::max<uint64_t>(e.fe_logical, pos);
      const uint64_t end = std::min<uint64_t>(e.fe_logical + e.fe_length, to);
      if (begin < end && (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0) {
        if (int err = f(begin, end - begin)) return err;
      }
      next = std::max(next, end);
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return 0;
    }
    if (next <= pos) return EIO;  // an extent map that does not move on
    pos = next;
  }
  return 0;
}

// Gives the target the source's length: a trailing hole is not written, only declared.
int set_length(int dst, uint64_t size) { return ::ftruncate(dst, static_cast<off_t>(size)) == 0 ? 0 : errno; }

// Step 2: copy_file_range over the data ranges of the source's first `size` bytes; the
// holes stay holes in the target. Returns 0, or the errno (with `copied` telling how far
// it got).
int try_copy_range(int src, int dst, const std::string& target, uint64_t size, uint64_t& copied) {
  copied = 0;
  if (int e = injected_errno(IoOp::CopyRange, target, size)) return e;
  const int err = for_each_data_range(src, size, [&](uint64_t offset, uint64_t length) {
    loff_t in = static_cast<loff_t>(offset), out = static_cast<loff_t>(offset);
    while (length > 0) {
      ssize_t n = ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), 0);
      if (n > 0) {
        copied += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return 0;  // the source ended early
      if (errno == EINTR) continue;
      return errno;
    }
    return 0;
  });
  return err != 0 ? err : set_length(dst, size);
}

// Step 3: read and write the data ranges through a 1 MiB buffer.
Status copy_by_hand(int src, int dst, const std::string& target, uint64_t size) {
  constexpr size_t kChunk = 1u << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  const int err = for_each_data_range(src, size, [&](uint64_t offset, uint64_t length) {
    while (length > 0) {
      ssize_t n =
          ::pread(src, buf.get(), static_cast<size_t>(std::min<uint64_t>(length, kChunk)), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;  // the source ended early
      // The copy as a whole is recorded as written once it is done (copy_file_into).
      const std::span<const uint8_t> chunk(buf.get(), static_cast<size_t>(n));
      if (const int e = write_all_at(dst, target, offset, chunk, false)) return e;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return 0;
  });
  if (err != 0) return fail(DbError::io_errno(err, target));
  if (int e = set_length(dst, size)) return fail(DbError::io_errno(e, target));
  return {};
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
  ZQ_TRY_ASSIGN(std::vector<std::string> entries, list_directory(dir));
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

Result<bool> names_file(const std::string& path, const File& file) {
  struct stat open_one;
  if (::fstat(file.fd(), &open_one) != 0) return fail(DbError::io_errno(errno, path));
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(DbError::io_errno(errno, path));
  }
  return named.st_dev == open_one.st_dev && named.st_ino == open_one.st_ino;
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
  // Never waits on a FIFO or a device put in the source's place.
  ZQ_TRY_ASSIGN(const File src, open_regular(source, false));
  return copy_file_into(src, target);
}

Status copy_file_into(const File& src, File& target) {
  struct stat st;
  if (::fstat(src.fd(), &st) != 0) return fail(DbError::io_errno(errno, src.path()));
  const int dst = target.fd();
  const std::string& to = target.path();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Whichever way the bytes travel, they are unsynced writes of the target.
  seam::note_write(dst, to, 0, size);

  // A failure is the target's: the source was opened and is only read.
  int err = try_clone(src.fd(), dst, to, size);
  if (err != 0) {
    if (!unsupported(err)) return fail(DbError::io_errno(err, to));
    uint64_t copied = 0;
    err = try_copy_range(src.fd(), dst, to, size, copied);
    if (err != 0) {
      // Only a range copy that moved nothing may fall back: the kernel refuses before
      // copying a byte when it cannot do the work at all.
      if (!unsupported(err) || copied != 0) return fail(DbError::io_errno(err, to));
      if (::ftruncate(dst, 0) != 0) return fail(DbError::io_errno(errno, to));
      ZQ_TRY(copy_by_hand(src.fd(), dst, to, size));
    }
  }
  // The creation mode passed through the umask; give the exact permission bits.
  if (::fchmod(dst, st.st_mode & 07777) != 0) return fail(DbError::io_errno(errno, to));
  copy_xattrs(src.fd(), dst);
  return {};
}

Result<uint64_t> nonzero_end(const File& file, uint64_t from, uint64_t to) {
  constexpr size_t kChunk = 1u << 20;
  std::unique_ptr<uint8_t[]> buf;
  uint64_t last = from;
  std::optional<DbError> read_error;
  const int err = for_each_mapped_range(file.fd(), from, to, [&](uint64_t offset, uint64_t length) {
    if (!buf) buf.reset(new uint8_t[kChunk]);
    while (length > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
      auto got = file.read_at(offset, std::span<uint8_t>(buf.get(), want));
      if (!got) {
        read_error = std::move(got).error();
        return ECANCELED;  // stands for "failed": the error is read_error
      }
      const size_t n = *got;
      if (n == 0) return 0;  // the file ends before `to`
      // All zero when the first byte is and every byte equals the one after it.
      if (buf[0] != 0 || std::memcmp(buf.get(), buf.get() + 1, n - 1) != 0) {
        size_t end = n;
        while (buf[end - 1] == 0) --end;
        last = offset + end;
      }
      offset += n;
      length -= n;
    }
    return 0;
  });
  if (read_error) return fail(std::move(*read_error));
  if (err != 0) return fail(DbError::io_errno(err, file.path()));
  return last;
}

Result<bool> zeros_from(const std::string& path, uint64_t from) {
  ZQ_TRY_ASSIGN(const File file, open_regular(path, false));
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(DbError::io_errno(errno, path));
  ZQ_TRY_ASSIGN(const uint64_t end, nonzero_end(file, from, static_cast<uint64_t>(st.st_size)));
  return end == from;
}

Status ensure_parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {};  // a bare file name: the parent is empty
  std::string parent = path.substr(0, pos);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return {};  // the root directory
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) return {};  // there in any form: left alone
  Status made = make_directories(parent);
  if (!made && made.error().os_error() != 0) return fail(DbError::io_errno(made.error().os_error(), parent));
  return made;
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

Result<std::vector<std::string>> list_directory(const std::string& dir) {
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
  return entries;
}

}  // namespace zentoq::platform
