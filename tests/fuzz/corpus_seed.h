// The first run of a fuzz target over an empty corpus folder seeds it: every folder
// named on the command line that is empty gets the target's seed files.
#pragma once

#include <filesystem>
#include <string>

namespace zentoq::fuzz {

template <typename Seed>
int seed_empty_corpora(int argc, char** argv, Seed&& seed) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec) && std::filesystem::is_empty(argv[i], ec))
      seed(std::string(argv[i]));
  }
  return 0;
}

}  // namespace zentoq::fuzz
