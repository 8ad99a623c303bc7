// A programming error detected at run time (a bounds violation, a broken invariant).
// It is thrown, never returned: the operation is abandoned, and the Python layer turns
// it into an exception instead of letting the interpreter crash. Data errors are never
// reported this way; they are DbError values.
#pragma once

#include <stdexcept>
#include <string>

namespace zentoq {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void panic(const std::string& what);

}  // namespace zentoq
