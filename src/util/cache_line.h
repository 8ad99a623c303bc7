// Keeping what one thread writes often off the cache lines other threads read. A core
// that writes a line takes it from every other core's cache, so a field written at every
// element (a vector's end, a counter) beside fields another thread reads at every
// element makes both threads wait for the line each time (false sharing).
#pragma once

#include <cstddef>

namespace zentoq {

// The span two threads must keep apart: Apple's Arm cores keep lines of 128 bytes, and
// x86 cores fetch their 64-byte lines in pairs.
inline constexpr size_t kCacheLine = 128;

// `value` on lines of its own: it starts a line, and nothing else lies on its last one.
template <class T>
struct alignas(kCacheLine) OwnLines {
  T value;
};

}  // namespace zentoq
