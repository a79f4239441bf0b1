#pragma once

// NELVARO_TEST_SANITIZED is 1 when the suite is compiled with a sanitizer
// that brings its own allocator and interceptors (AddressSanitizer,
// ThreadSanitizer, MemorySanitizer). The suite's counting replacements of the
// C allocation and lock functions would then bypass or fight the sanitizer's,
// so they are left out and the tests that rely on them skip themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NELVARO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NELVARO_TEST_SANITIZED 1
#endif
#endif
#ifndef NELVARO_TEST_SANITIZED
#define NELVARO_TEST_SANITIZED 0
#endif
