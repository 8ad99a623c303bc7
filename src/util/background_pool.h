// A few process-wide threads for work that need not hold up its caller: compressing
// image sections while later ones are built, freeing a large replaced delta. Threads
// start on first use (at most four, fewer on a smaller CPU mask) and stay while some
// user of the pool (an open database) is alive: when the last User goes, the queued
// jobs are finished and every thread has ended before its destructor returns, so a
// process that closed its databases is single-threaded again (a later fork is safe).
// A forked child forgets its parent's pool without touching it and starts its own.
#pragma once

#include <functional>

namespace zentoq::background {

// Queues `job`; it runs on one of the pool's threads. Jobs must not throw.
void submit(std::function<void()> job);

// Keeps the pool's threads while it lives. Not copyable; one per open database.
class User {
 public:
  User();
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;
};

}  // namespace zentoq::background
