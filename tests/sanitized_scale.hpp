// Sizes of the heaviest suites under the sanitizers.
//
// The sanitized builds (QEV_TEST_SANITIZED, set by tests/CMakeLists.txt when
// the library is built with a sanitizer) run the suites for races and memory
// errors, ten to a hundred times slower than a release build.  A test whose
// checks do not depend on how many random queries, repetitions or thread
// counts it tries runs fewer of them there; sizes that are what a test is
// about (a page boundary, a bound of a run or a build) stay, and the release
// build keeps every size as it is.
#pragma once

namespace qevtest {

#ifdef QEV_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in a release build, `sanitized` under the sanitizers.
template <class T>
constexpr T sanitized_or(T full, T sanitized) {
    return kSanitized ? sanitized : full;
}

}  // namespace qevtest
