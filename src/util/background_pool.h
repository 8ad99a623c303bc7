// A few process-wide threads for work that need not hold up its caller: compressing
// image sections while later ones are built, freeing a large replaced delta. Threads
// start on first use (at most eight, fewer on a smaller CPU mask) and stay while some
// user of the pool (an open database) is alive: when the last User goes, the queued
// jobs are finished and every thread has ended before its destructor returns, so a
// process that closed its databases is single-threaded again (a later fork is safe).
// A forked child forgets its parent's pool without touching it and starts its own.
#pragma once

#include <functional>

namespace zentoq::background {

// Queues `job`; it runs on one of the pool's threads, or on the calling thread before
// submit returns when the pool has none and the system refuses to start one. Jobs must
// not throw: one that can fail reports it to whoever waits for it. Throws bad_alloc
// (the job not run) when there is no memory to queue it.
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
