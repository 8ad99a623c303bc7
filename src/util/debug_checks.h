// Checks of the invariants a header states, run in debug builds (`make asan` builds
// Debug) after the operations that must keep them. A broken invariant is a Panic.
#pragma once

namespace zentoq {

#ifdef NDEBUG
inline constexpr bool kDebugChecks = false;
#else
inline constexpr bool kDebugChecks = true;
#endif

}  // namespace zentoq
