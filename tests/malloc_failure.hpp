// Allocation failures on demand: a program that defines
// QEV_TEST_DEFINE_MALLOC_FAILURE before including this replaces malloc,
// calloc and realloc with wrappers that fail when told to, and one that
// defines QEV_TEST_DEFINE_SANITIZER_OPTIONS has sanitized builds return null
// for a refused huge allocation instead of reporting it.
#pragma once

#include <cerrno>
#include <cstddef>
// Sanitized builds turn a refused huge allocation into a null result instead
// of a report, so that allocation failures can be tested as the library sees
// them.  Only one translation unit per program may define these.
#ifdef QEV_TEST_DEFINE_SANITIZER_OPTIONS
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

// Programs that define QEV_TEST_DEFINE_MALLOC_FAILURE replace malloc, calloc
// and realloc with wrappers that can be told to fail the next n calls, or
// the one call after the next `skip`, and that count the calls of each
// thread (plain builds only: the sanitizers bring their own allocator).  Only one translation unit per program may
// define it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEV_TEST_SANITIZED 1
#endif
#endif
#if defined(QEV_TEST_DEFINE_MALLOC_FAILURE) && !defined(QEV_TEST_SANITIZED)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
namespace qevtest {
// Per thread: only the allocations of the thread that asked fail, so that
// the library's own threads (the indexer, a fetcher) go on undisturbed.
inline thread_local int malloc_failures = 0;
inline thread_local int malloc_skips = 0;
// Allocations (malloc, calloc, realloc) the thread has made.
inline thread_local unsigned long long malloc_calls = 0;
inline constexpr bool kCanFailMalloc = true;
inline unsigned long long allocations() { return malloc_calls; }
inline void fail_next_mallocs(int n) {
    malloc_skips = 0;
    malloc_failures = n;
}
// Lets `skip` allocations through, then fails one.
inline void fail_malloc_after(int skip) {
    malloc_skips = skip;
    malloc_failures = 1;
}
// True while a failure asked for has not happened yet.
inline bool malloc_failure_pending() { return malloc_failures > 0; }
inline bool malloc_should_fail() {
    malloc_calls++;
    if (malloc_failures <= 0) return false;
    if (malloc_skips > 0) {
        malloc_skips--;
        return false;
    }
    malloc_failures--;
    errno = ENOMEM;
    return true;
}
}  // namespace qevtest
extern "C" void *malloc(size_t size) noexcept { return qevtest::malloc_should_fail() ? nullptr : __libc_malloc(size); }
extern "C" void *calloc(size_t n, size_t size) noexcept {
    return qevtest::malloc_should_fail() ? nullptr : __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size) noexcept {
    return qevtest::malloc_should_fail() ? nullptr : __libc_realloc(p, size);
}
#else
namespace qevtest {
inline constexpr bool kCanFailMalloc = false;
inline void fail_next_mallocs(int) {}
inline void fail_malloc_after(int) {}
inline bool malloc_failure_pending() { return false; }
inline unsigned long long allocations() { return 0; }
}  // namespace qevtest
#endif
