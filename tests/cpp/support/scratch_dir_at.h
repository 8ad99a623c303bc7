// A fresh directory, "<base>/<prefix>_<pid>_<n>[_<name>]" (numbered, so a process may
// make several), removed afterwards. Without GoogleTest: the reliability campaigns use it
// as well as the tests (support/scratch_dir.h names it after the running test).
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace zentoq::test {

class ScratchDirAt {
 public:
  ScratchDirAt(const std::filesystem::path& base, const std::string& prefix, const std::string& name = "") {
    static std::atomic<unsigned> seq{0};
    std::string leaf = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    if (!name.empty()) leaf += "_" + name;
    dir_ = base / leaf;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDirAt() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDirAt(const ScratchDirAt&) = delete;
  ScratchDirAt& operator=(const ScratchDirAt&) = delete;

  std::string file(const std::string& name = "db.zentoq") const { return (dir_ / name).string(); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// In the temporary directory, or with `in_memory` on tmpfs when the machine has one,
// where a sync costs nothing (crash tests simulate lost writes themselves).
inline std::filesystem::path scratch_base(bool in_memory) {
  if (std::error_code ec; in_memory && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace zentoq::test
