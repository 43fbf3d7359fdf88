// Lock annotations the compiler checks: a member marked GUARDED_BY(mu_) may be read or written only
// while mu_ is held, a function marked REQUIRES(mu_) only be called with it held, EXCLUDES(mu_)
// only without it. Clang proves these with -Wthread-safety (the thread_safety_check test builds
// every library that way); under other compilers the macros are empty and change nothing.
//
// The attributes bite only on a lock type that carries them, which libstdc++'s std::mutex does not:
// guard members with pelora::Mutex or pelora::SharedMutex (runtime/mutex.h).
#pragma once

#if defined(__clang__)
#define PELORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELORA_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (or, SCOPED_CAPABILITY, hold one for their lifetime).
#define CAPABILITY(x) PELORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELORA_THREAD_ANNOTATION(scoped_lockable)

// On a member: the lock that must be held to touch it (PT_: to touch what it points to).
#define GUARDED_BY(x) PELORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELORA_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) PELORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: what its caller must hold (or must not hold).
#define REQUIRES(...) PELORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PELORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: what it takes or lets go of.
#define ACQUIRE(...) PELORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PELORA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PELORA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELORA_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) PELORA_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) PELORA_THREAD_ANNOTATION(lock_returned(x))

// On a function the analysis cannot follow (a lock handed over between threads): unchecked.
#define NO_THREAD_SAFETY_ANALYSIS PELORA_THREAD_ANNOTATION(no_thread_safety_analysis)
