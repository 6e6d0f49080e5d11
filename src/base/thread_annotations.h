// Clang thread-safety annotations. They compile to nothing on other compilers. The mutexes
// they name are those of base/mutex.h.
#pragma once

#if defined(__clang__)
#define TAVRO_TSA(x) __attribute__((x))
#else
#define TAVRO_TSA(x)
#endif

#define CAPABILITY(x) TAVRO_TSA(capability(x))
#define SCOPED_CAPABILITY TAVRO_TSA(scoped_lockable)
#define GUARDED_BY(x) TAVRO_TSA(guarded_by(x))
// Guards the object a pointer points to, while GUARDED_BY covers the pointer itself.
#define PT_GUARDED_BY(x) TAVRO_TSA(pt_guarded_by(x))
#define REQUIRES(...) TAVRO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRO_TSA(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRO_TSA(requires_shared_capability(__VA_ARGS__))
// With no argument, as on Mutex::lock, the capability is the object itself; a scoped lock's
// constructor names the mutex it takes.
#define ACQUIRE(...) TAVRO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVRO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRO_TSA(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, true for Mutex::try_lock.
#define TRY_ACQUIRE(...) TAVRO_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAVRO_TSA(no_thread_safety_analysis)
