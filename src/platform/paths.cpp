#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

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
  if (::mkdir(trimmed.c_str(), 0777) != 0 && errno != EEXIST) return fail(DbError::io_errno(errno));
  return {};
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

Result<std::string> read_whole_file(const std::string& path) {
  ZQ_TRY_ASSIGN(File f, File::open(path, OpenMode::ReadOnly));
  ZQ_TRY_ASSIGN(uint64_t size, f.size());
  std::string out;
  out.resize(static_cast<size_t>(size));
  ZQ_TRY_ASSIGN(size_t n, f.read_full_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  out.resize(n);
  // The file may have grown since the size was taken; read on to its end.
  uint8_t more[4096];
  for (;;) {
    ZQ_TRY_ASSIGN(size_t m, f.read_at(out.size(), more));
    if (m == 0) break;
    out.append(reinterpret_cast<const char*>(more), m);
  }
  return out;
}

}  // namespace zentoq::platform
