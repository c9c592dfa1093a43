#pragma once

// Which sanitizer this build runs under, for tests whose checks a sanitizer cannot make.

#if defined(__SANITIZE_ADDRESS__)
#define TESORA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESORA_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TESORA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESORA_TEST_TSAN 1
#endif
#endif

namespace testsupport {

#ifdef TESORA_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// ThreadSanitizer tracks ordering by address within one process: writers and a reader that
// order their accesses through a second mapping of the same file, or through another process,
// look to it like unordered writers.
#ifdef TESORA_TEST_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace testsupport
