/*
 * Reports a broken invariant by throwing a Panic with the caller's text.
 */
#include "base/panic.h"

namespace zentoq {

void panic(const std::string& what) { throw Panic(what); }

}  // namespace zentoq
