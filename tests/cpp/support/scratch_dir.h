// A fresh directory, named after the running test, removed afterwards.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir_at.h"

namespace zentoq::test {

class ScratchDir : public ScratchDirAt {
 public:
  // `in_memory`: on tmpfs when the machine has one (scratch_base).
  explicit ScratchDir(bool in_memory = false) : ScratchDirAt(scratch_base(in_memory), "zq_test", test_name()) {}

 private:
  static std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "t";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }
};

}  // namespace zentoq::test
