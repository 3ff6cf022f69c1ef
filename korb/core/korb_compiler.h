/*
 * korb_compiler.h - what the core library asks of the compiler, in one place.
 *
 * Sanitizer detection, inlining and placement hints, aliasing and prefetch. Every macro
 * has a plain fallback, so the code that uses them builds with any C++20 compiler; only
 * GCC and Clang (MinGW included) get the attributes.
 */
#ifndef KORB_COMPILER_H
#define KORB_COMPILER_H

/* ---- Sanitizers -------------------------------------------------------------------------- */
/* GCC says so with __SANITIZE_*__, Clang through __has_feature. */

#if defined(__SANITIZE_ADDRESS__)
#define KORB_SANITIZE_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORB_SANITIZE_ADDRESS 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KORB_SANITIZE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORB_SANITIZE_THREAD 1
#endif
#endif

/* Defined when the build watches memory accesses (AddressSanitizer or ThreadSanitizer). */
#if defined(KORB_SANITIZE_ADDRESS) || defined(KORB_SANITIZE_THREAD)
#define KORB_SANITIZED 1
#endif

/* ---- Inlining, placement, aliasing, prefetch -------------------------------------------- */

#if defined(__GNUC__) || defined(__clang__)
/* Never inlined: keeps a slow path out of its caller's code. */
#define KORB_NOINLINE __attribute__((noinline))
/* Rarely run: out of line and placed away from the hot code. */
#define KORB_COLD __attribute__((noinline, cold))
/* Inlined wherever it is called. */
#define KORB_ALWAYS_INLINE inline __attribute__((always_inline))
/* The sanitizers do not check this function's memory reads. */
#define KORB_NO_SANITIZE_READS __attribute__((no_sanitize("address", "thread")))
/* A type whose objects may be read through a pointer to another type. */
#define KORB_MAY_ALIAS __attribute__((may_alias))
/* Asks for the cache line at an address ahead of its use; never faults. */
#define KORB_PREFETCH(address) __builtin_prefetch(address)
#else
#define KORB_NOINLINE
#define KORB_COLD
#define KORB_ALWAYS_INLINE inline
#define KORB_NO_SANITIZE_READS
#define KORB_MAY_ALIAS
#define KORB_PREFETCH(address) ((void)(address))
#endif

/* Hot code: inlined always, except under the sanitizers, where functions that read whole
 * words past a key's end (KORB_UNCHECKED_READS) must stay functions of their own: one
 * told not to be watched loses that when it is inlined into one that is watched. */
#if defined(KORB_SANITIZED)
#define KORB_HOT_INLINE inline
#define KORB_UNCHECKED_READS KORB_NO_SANITIZE_READS KORB_NOINLINE
#else
#define KORB_HOT_INLINE KORB_ALWAYS_INLINE
#define KORB_UNCHECKED_READS KORB_NO_SANITIZE_READS
#endif

#endif /* KORB_COMPILER_H */
