// Clang's thread-safety attributes behind small macros, empty for other compilers. The
// clang build (the fuzz configuration) compiles with -Wthread-safety
// -Werror=thread-safety, so a guarded field read without its lock, or a function that
// requires a lock called without it, fails that build.
//
//   Pager pager_ GUARDED_BY(file_mu);
//   Status write_wal_and_header() REQUIRES(file_mu, wal_mu) REQUIRES_SHARED(header_mu);
//
// Only types that are capabilities can be named (util/ranked_mutex.h); std::mutex is
// not one in libstdc++.
#pragma once

#if defined(__clang__)
#define ZQ_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ZQ_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) ZQ_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY ZQ_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) ZQ_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) ZQ_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZQ_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZQ_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZQ_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZQ_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZQ_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZQ_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZQ_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZQ_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZQ_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZQ_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZQ_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZQ_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZQ_THREAD_ANNOTATION_(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ZQ_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZQ_THREAD_ANNOTATION_(no_thread_safety_analysis)
