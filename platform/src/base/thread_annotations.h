// Clang thread-safety analysis attributes; empty for other compilers.
#pragma once

#if defined(__clang__)
#define BH_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Drops its argument without expanding it, so with another compiler the names inside an annotation
// never reach the parser.
#define BH_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BH_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BH_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BH_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BH_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken: Mutex::TryLock passes
// true, so the analysis counts the mutex as held only on that branch.
#define TRY_ACQUIRE(...) BH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BH_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BH_THREAD_ANNOTATION(no_thread_safety_analysis)
