// A fresh directory, named after the test (and numbered, so a test may make several)
// and removed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zentoq::testsupport {

class ScratchDir {
 public:
  // `in_memory`: on tmpfs when the machine has one, where a sync costs nothing (crash
  // tests simulate lost writes themselves).
  explicit ScratchDir(bool in_memory = false) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "t";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (std::error_code ec; in_memory && std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
    static std::atomic<unsigned> seq{0};
    dir_ = base / ("zq_test_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name = "db.zentoq") const { return (dir_ / name).string(); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace zentoq::testsupport
