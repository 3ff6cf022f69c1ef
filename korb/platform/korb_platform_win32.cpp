/*
 * korb_platform_win32.cpp - the kernel services over the Win32 kernel.
 *
 * A thin mapping: every function calls the kernel function of the same purpose and hands
 * its result on in the kernel's own terms (wait results as WaitForSingleObject gives them,
 * errors as GetLastError numbers), which is what the interface is defined in. Semaphores
 * and events are kernel objects; the critical section lives in the caller's storage.
 */
#include "korb_platform.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(korb_platform_critical_section), "critical section storage");
static_assert(alignof(CRITICAL_SECTION) <= alignof(korb_platform_critical_section),
              "critical section alignment");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "thread ids, TLS indexes and errors are 32-bit");

namespace {

CRITICAL_SECTION* section_of(korb_platform_critical_section* section) {
    return reinterpret_cast<CRITICAL_SECTION*>(section->storage.bytes);
}

// Hands a created object on, with the kernel's error number when creation failed (never 0).
korb_platform_handle checked(HANDLE handle, uint32_t* out_error) {
    uint32_t error = 0;
    if (!handle) {
        error = static_cast<uint32_t>(GetLastError());
        if (error == 0) error = ERROR_INVALID_HANDLE;
    }
    if (out_error) *out_error = error;
    return handle;
}

// 0 when the kernel call succeeded, otherwise its error number.
uint32_t result_of(BOOL succeeded) {
    return succeeded ? 0 : static_cast<uint32_t>(GetLastError());
}

} // namespace

void korb_platform_yield(void) {
    Sleep(0);
}

uint32_t korb_platform_thread_id(void) {
    return static_cast<uint32_t>(GetCurrentThreadId());
}

uint32_t korb_platform_tls_alloc(uint32_t* out_index) {
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return ERROR_NO_MORE_ITEMS;
    *out_index = static_cast<uint32_t>(index);
    return 0;
}

void* korb_platform_tls_get(uint32_t index) {
    return TlsGetValue(index);
}

uint32_t korb_platform_tls_set(uint32_t index, void* value) {
    return result_of(TlsSetValue(index, value));
}

void korb_platform_tls_free(uint32_t index) {
    TlsFree(index);
}

korb_platform_handle korb_platform_semaphore_create(uint32_t initial, uint32_t maximum, uint32_t* out_error) {
    if (korb_platform_creation_refused(out_error)) return nullptr;
    return checked(CreateSemaphoreW(nullptr, static_cast<LONG>(initial), static_cast<LONG>(maximum), nullptr),
                   out_error);
}

uint32_t korb_platform_semaphore_release(korb_platform_handle semaphore, uint32_t count) {
    return result_of(ReleaseSemaphore(semaphore, static_cast<LONG>(count), nullptr));
}

korb_platform_handle korb_platform_event_create(uint8_t manual_reset, uint8_t initial_state,
                                                uint32_t* out_error) {
    if (korb_platform_creation_refused(out_error)) return nullptr;
    return checked(CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE, nullptr),
                   out_error);
}

uint32_t korb_platform_event_set(korb_platform_handle event) {
    return result_of(SetEvent(event));
}

uint32_t korb_platform_event_reset(korb_platform_handle event) {
    return result_of(ResetEvent(event));
}

uint32_t korb_platform_wait(korb_platform_handle object) {
    return static_cast<uint32_t>(WaitForSingleObject(object, INFINITE));
}

uint32_t korb_platform_wait_timeout(korb_platform_handle object, uint32_t milliseconds) {
    return static_cast<uint32_t>(WaitForSingleObject(object, milliseconds));
}

void korb_platform_handle_close(korb_platform_handle object) {
    if (object) CloseHandle(object);
}

void korb_platform_critical_section_init(korb_platform_critical_section* section) {
    InitializeCriticalSection(section_of(section));
}

void korb_platform_critical_section_enter(korb_platform_critical_section* section) {
    EnterCriticalSection(section_of(section));
}

void korb_platform_critical_section_leave(korb_platform_critical_section* section) {
    LeaveCriticalSection(section_of(section));
}

void korb_platform_critical_section_delete(korb_platform_critical_section* section) {
    DeleteCriticalSection(section_of(section));
}

uint64_t korb_platform_system_time_as_file_time(void) {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

uint64_t korb_platform_performance_frequency(void) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
}
