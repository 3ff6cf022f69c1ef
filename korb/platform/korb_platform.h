/*
 * korb_platform.h - the kernel services the core library needs, behind one interface.
 *
 * korb_platform_posix.cpp implements it over pthreads and clock_gettime;
 * korb_platform_win32.cpp over the Win32 kernel. Nothing above this layer includes an
 * OS header. Waitable objects (semaphores and events) are opaque handles; results of
 * waits and creations are given as the Win32 kernel gives them (0 signalled,
 * 0x80 abandoned, 0x102 timed out, 0xFFFFFFFF failed; creation errors as error numbers)
 * so that the thread module maps one set of values on every platform.
 */
#ifndef KORB_PLATFORM_H
#define KORB_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* korb_platform_handle;

#define KORB_PLATFORM_WAIT_SIGNALLED 0x0u
#define KORB_PLATFORM_WAIT_ABANDONED 0x80u
#define KORB_PLATFORM_WAIT_TIMEOUT 0x102u
#define KORB_PLATFORM_WAIT_FAILED 0xFFFFFFFFu

/* Gives up the rest of the time slice (a zero-length sleep). */
void korb_platform_yield(void);

/* Tells the processor that the caller is spinning on a shared value (lets a sibling
 * hardware thread run and saves power); a plain no-op where the processor has no hint. */
static inline void korb_platform_spin_pause(void) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

/* Non-zero id of the calling thread, unique among live threads. */
uint32_t korb_platform_thread_id(void);

/* Thread-local indexes. alloc returns 0 and stores the index, or a non-zero error
 * number when no index is free. */
uint32_t korb_platform_tls_alloc(uint32_t* out_index);
void* korb_platform_tls_get(uint32_t index);
uint32_t korb_platform_tls_set(uint32_t index, void* value); /* 0 on success */
void korb_platform_tls_free(uint32_t index);

/* Semaphores and events. Creation returns null and stores a non-zero error number in
 * *out_error when the system refuses; release/set/reset return 0 on success. */
korb_platform_handle korb_platform_semaphore_create(uint32_t initial, uint32_t maximum, uint32_t* out_error);
uint32_t korb_platform_semaphore_release(korb_platform_handle semaphore, uint32_t count);
korb_platform_handle korb_platform_event_create(uint8_t manual_reset, uint8_t initial_state,
                                                uint32_t* out_error);
uint32_t korb_platform_event_set(korb_platform_handle event);
uint32_t korb_platform_event_reset(korb_platform_handle event);
/* Waits without time limit; returns one of the KORB_PLATFORM_WAIT_ values. */
uint32_t korb_platform_wait(korb_platform_handle object);
/* Waits at most `milliseconds`. */
uint32_t korb_platform_wait_timeout(korb_platform_handle object, uint32_t milliseconds);
void korb_platform_handle_close(korb_platform_handle object);

/* Recursive critical section, stored in place. */
typedef struct korb_platform_critical_section {
    union {
        uint64_t align;
        unsigned char bytes[64];
    } storage;
} korb_platform_critical_section;

void korb_platform_critical_section_init(korb_platform_critical_section* section);
void korb_platform_critical_section_enter(korb_platform_critical_section* section);
void korb_platform_critical_section_leave(korb_platform_critical_section* section);
void korb_platform_critical_section_delete(korb_platform_critical_section* section);

/* The system time as a file time: 100 ns units since 1601-01-01 UTC. */
uint64_t korb_platform_system_time_as_file_time(void);
/* Ticks per second of the performance counter. */
uint64_t korb_platform_performance_frequency(void);

/* Test control: after `skip` further creations of a semaphore or event succeed, the
 * next `count` fail with the given error number (count 0 turns it off). Lets tests
 * reach the paths where the kernel refuses an object. */
void korb_platform_fail_object_creation(uint32_t skip, uint32_t count, uint32_t error);
/* Consumes one creation of the test control: true (and *out_error set) when this one is
 * to be refused. Called by the platform files before every creation. */
bool korb_platform_creation_refused(uint32_t* out_error);

#ifdef __cplusplus
}
#endif

#endif /* KORB_PLATFORM_H */
