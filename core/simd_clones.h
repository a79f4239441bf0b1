#pragma once

// NELVARO_SIMD_CLONES before a function builds it twice, for processors with
// AVX2 and for any x86-64, and the loader picks one when the program starts.
// Not under ThreadSanitizer: the loader runs the pickers before that
// sanitizer's run-time is ready, and the program would crash at start.
#ifndef NELVARO_SIMD_CLONES
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define NELVARO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NELVARO_SIMD_CLONES
#endif
#endif
