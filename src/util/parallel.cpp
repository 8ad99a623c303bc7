#include "util/parallel.h"

#include <future>
#include <system_error>
#include <vector>

namespace zentoq {

void in_parts(size_t parts, FunctionRef<void(size_t)> work) {
  // Declared before the futures: a part still running when an exception leaves this
  // function is waited for by its future's destructor, and must find `inline_parts`.
  std::vector<size_t> inline_parts;
  std::vector<std::future<void>> others;
  others.reserve(parts);
  for (size_t k = 1; k < parts; ++k) {
    try {
      others.push_back(std::async(std::launch::async, [work, k] { work(k); }));
    } catch (const std::system_error&) {
      inline_parts.push_back(k);
    }
  }
  work(0);
  for (size_t k : inline_parts) work(k);
  for (auto& f : others) f.get();
}

}  // namespace zentoq
