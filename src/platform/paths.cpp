#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/file.h"

namespace zentoq::platform {

Status make_directories(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(DbError::io_errno(ENOTDIR));
  }
  if (errno != ENOENT) return fail(DbError::io_errno(errno));
  // Parent first; a path of only separators or a single name has nothing above it.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto pos = trimmed.find_last_of('/'); pos != std::string::npos && pos > 0) {
    ZQ_TRY(make_directories(trimmed.substr(0, pos)));
  }
  if (::mkdir(trimmed.c_str(), 0777) != 0) {
    if (errno == EEXIST) return {};  // made meanwhile, by someone else
    return fail(DbError::io_errno(errno));
  }
  // The new directory is an entry of its parent: synced there, or a power cut may take
  // it, and whatever was made durable inside it, away.
  return sync_directory(parent_directory(trimmed));
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::optional<std::string> current_directory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string absolute_form(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  auto cwd = current_directory();
  if (!cwd) return path;
  if (path.empty()) return *cwd;
  std::string out = std::move(*cwd);
  if (out.back() != '/') out += '/';
  out += path;
  if (out.size() >= PATH_MAX) return path;
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<FileMeta> file_meta(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(DbError::io_errno(errno));
  FileMeta info;
  info.len = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    info.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return info;
}

Result<uint64_t> file_len_or_zero(const std::string& path) {
  auto info = file_meta(path);
  if (!info) {
    if (info.error().os_error() == ENOENT) return uint64_t{0};
    return fail(info.error());
  }
  return info->len;
}

namespace {

// The content of an open file to its end; more than `max_bytes` (when given) is refused.
Result<std::string> read_to_end(const File& f, const std::string& path, std::optional<uint64_t> max_bytes) {
  const auto too_large = [&] {
    return fail(DbError::io(fmt::format("{}: larger than {} bytes, more than a valid file holds", path, *max_bytes)));
  };
  ZQ_TRY_ASSIGN(uint64_t size, f.size());
  if (max_bytes && size > *max_bytes) return too_large();
  std::string out;
  out.resize(static_cast<size_t>(size));
  ZQ_TRY_ASSIGN(size_t n, f.read_full_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  out.resize(n);
  // The file may have grown since the size was taken; read on to its end.
  uint8_t more[4096];
  for (;;) {
    ZQ_TRY_ASSIGN(size_t m, f.read_at(out.size(), more));
    if (m == 0) break;
    if (max_bytes && out.size() + m > *max_bytes) return too_large();
    out.append(reinterpret_cast<const char*>(more), m);
  }
  return out;
}

}  // namespace

Result<File> open_regular_file(const std::string& path, bool follow_links) {
  auto f = File::open(path, follow_links ? OpenMode::ReadNonBlocking : OpenMode::ReadNonBlockingNoFollow);
  if (!f) {
    // O_NOFOLLOW on a link fails with ELOOP, which would read as a loop of links.
    if (f.error().os_error() == ELOOP && !follow_links) {
      return fail(DbError::io(fmt::format("{}: a symbolic link, not a regular file", path)));
    }
    return fail(DbError::io(fmt::format("{}: {}", path, f.error().text())));
  }
  ZQ_TRY(require_regular(f->fd(), path));
  return std::move(*f);
}

Result<PageBytes> read_whole_file(const std::string& path, void (*fault_in)(void* data, size_t bytes)) {
  ZQ_TRY_ASSIGN(File f, open_regular(path, false));
  ZQ_TRY_ASSIGN(uint64_t size, f.size());
  if (size > std::numeric_limits<size_t>::max() / 2) return fail(DbError::io_errno(EFBIG, path));
  PageBytes out(static_cast<size_t>(size));
  if (fault_in != nullptr) fault_in(out.data(), out.size());
  auto read = f.read_full_at(0, std::span<uint8_t>(out.data(), out.size()));
  if (!read) return fail(DbError::io_errno(read.error().os_error(), path));
  out.shrink_to(*read);
  return out;
}

Result<std::string> read_bounded_file(const std::string& path, uint64_t max_bytes, bool follow_links) {
  ZQ_TRY_ASSIGN(File f, open_regular_file(path, follow_links));
  return read_to_end(f, path, max_bytes);
}

}  // namespace zentoq::platform
