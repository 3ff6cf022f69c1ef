// tonvale_codes.cpp - symbolic names of the codes the tool can meet: the module's (package
// 0xA2), the reference manager's, the catalog library's and the audio library's, for error messages that name
// the failing code; the interrupt flag and the heap report.
#include "tonvale.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "kestro_audio.h"
#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace tonvale {

std::atomic<int> interrupted{0};

namespace {

// The first Ctrl-C asks for a clean stop; a second one, for a user who will not wait, ends
// the process at once.
void on_interrupt(int) {
    if (interrupted.exchange(1)) _exit(exit_aborted);
}

struct code_entry {
    uint32_t code;
    const char* name;
};

#define TONVALE_CODE(name)                                                                                   \
    { name, #name }
constexpr code_entry code_table[] = {
    // The module.
    TONVALE_CODE(KESTRO_TVAM_INVALID_ARGUMENT),
    TONVALE_CODE(KESTRO_TVAM_OUT_OF_MEMORY),
    TONVALE_CODE(KESTRO_TVAM_NOT_FOUND),
    TONVALE_CODE(KESTRO_TVAM_BUSY),
    TONVALE_CODE(KESTRO_TVAM_NOT_INITIALIZED),
    TONVALE_CODE(KESTRO_TVAM_INIT_FAILED),
    TONVALE_CODE(KESTRO_TVAM_UNRECOGNIZED),
    TONVALE_CODE(KESTRO_TVAM_INPUT_REFUSED),
    TONVALE_CODE(KESTRO_TVAM_NO_RESULTS),
    TONVALE_CODE(KESTRO_TVAM_TIMEOUT),
    TONVALE_CODE(KESTRO_TVAM_ABORTED),
    TONVALE_CODE(KESTRO_TVAM_MISSING_INPUT),
    TONVALE_CODE(KESTRO_TVAM_BAD_MANAGER_MAGIC),
    TONVALE_CODE(KESTRO_TVAM_BAD_MANAGER_VERSION),
    TONVALE_CODE(KESTRO_TVAM_INVALID_UTF8),
    // The reference manager.
    TONVALE_CODE(KESTRO_MANAGER_E_HANDLE_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_HANDLE_NO_MEMORY),
    TONVALE_CODE(KESTRO_MANAGER_E_HANDLE_UNKNOWN),
    TONVALE_CODE(KESTRO_MANAGER_E_HANDLE_TAG),
    TONVALE_CODE(KESTRO_MANAGER_E_HANDLE_DUPLICATE),
    TONVALE_CODE(KESTRO_MANAGER_E_USER_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_USER_INVALID),
    TONVALE_CODE(KESTRO_MANAGER_E_SERIAL_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_SERIAL_NO_MEMORY),
    TONVALE_CODE(KESTRO_MANAGER_E_SERIAL_CHARACTER),
    TONVALE_CODE(KESTRO_MANAGER_E_SERIAL_LENGTH),
    TONVALE_CODE(KESTRO_MANAGER_E_SERIAL_BUFFER),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_NO_MEMORY),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_UNKNOWN),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_STATE),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_IDENT),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_INJECTED),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_DUPLICATE),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_ABORTED),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_REQUEST),
    TONVALE_CODE(KESTRO_MANAGER_E_LOOKUP_CANDIDATE),
    TONVALE_CODE(KESTRO_MANAGER_E_KDO_UNKNOWN),
    TONVALE_CODE(KESTRO_MANAGER_E_KDO_UNSUPPORTED),
    TONVALE_CODE(KESTRO_MANAGER_E_KDO_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_KDO_INJECTED),
    TONVALE_CODE(KESTRO_MANAGER_S_KDO_NOT_FOUND),
    TONVALE_CODE(KESTRO_MANAGER_E_ARGUMENT),
    TONVALE_CODE(KESTRO_MANAGER_E_NO_MEMORY),
    TONVALE_CODE(KESTRO_MANAGER_E_PACKAGE_UNKNOWN),
    TONVALE_CODE(KESTRO_MANAGER_E_PACKAGE_IN_USE),
    TONVALE_CODE(KESTRO_MANAGER_E_INTERFACE_UNKNOWN),
    TONVALE_CODE(KESTRO_MANAGER_E_INTERFACE_INJECTED),
    TONVALE_CODE(KESTRO_MANAGER_E_INTERFACE_RECORD),
    TONVALE_CODE(KESTRO_MANAGER_E_RUNTIME_INJECTED),
    TONVALE_CODE(KESTRO_MANAGER_E_RUNTIME_NOT_UP),
    // The catalog.
    TONVALE_CODE(KESTRO_CATALOG_E_ARGUMENT),
    TONVALE_CODE(KESTRO_CATALOG_E_NO_MEMORY),
    TONVALE_CODE(KESTRO_CATALOG_E_FINGERPRINT),
    TONVALE_CODE(KESTRO_CATALOG_E_ALGORITHM),
    TONVALE_CODE(KESTRO_CATALOG_E_NOT_FOUND),
    TONVALE_CODE(KESTRO_CATALOG_E_IO),
    TONVALE_CODE(KESTRO_CATALOG_E_CORRUPT),
    TONVALE_CODE(KESTRO_CATALOG_E_VERSION),
    TONVALE_CODE(KESTRO_CATALOG_E_LIMIT),
    TONVALE_CODE(KESTRO_CATALOG_E_STATE),
    TONVALE_CODE(KESTRO_CATALOG_E_ABORTED),
    TONVALE_CODE(KESTRO_CATALOG_E_NOT_IMPLEMENTED),
    TONVALE_CODE(KESTRO_CATALOG_E_INTERNAL),
    // The audio library.
    TONVALE_CODE(KESTRO_AUDIO_E_ARGUMENT),
    TONVALE_CODE(KESTRO_AUDIO_E_NO_MEMORY),
    TONVALE_CODE(KESTRO_AUDIO_E_IO),
    TONVALE_CODE(KESTRO_AUDIO_E_FORMAT),
    TONVALE_CODE(KESTRO_AUDIO_E_NO_AUDIO),
    TONVALE_CODE(KESTRO_AUDIO_E_CODEC),
    TONVALE_CODE(KESTRO_AUDIO_E_DECODE),
    TONVALE_CODE(KESTRO_AUDIO_E_EMPTY),
    TONVALE_CODE(KESTRO_AUDIO_E_TOO_SHORT),
    TONVALE_CODE(KESTRO_AUDIO_E_DURATION),
    TONVALE_CODE(KESTRO_AUDIO_E_SIZE),
    TONVALE_CODE(KESTRO_AUDIO_E_MEMORY),
    TONVALE_CODE(KESTRO_AUDIO_E_TIME),
    TONVALE_CODE(KESTRO_AUDIO_E_FINGERPRINT),
    TONVALE_CODE(KESTRO_AUDIO_E_INTERNAL),
};
#undef TONVALE_CODE

} // namespace

void install_interrupt_handler() {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking read returns so that the flag is seen
    sigaction(SIGINT, &action, nullptr);
}

const char* code_name(uint32_t code) {
    for (const code_entry& entry : code_table)
        if (entry.code == code) return entry.name;
    // The module maps a foreign code it cannot name into its package with the same number.
    if ((code & 0xFFFF0000u) == 0x90A20000u) return "KESTRO_TVAM_FOREIGN";
    return "";
}

std::string code_hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string error_text(uint32_t code, const std::string& message) {
    const char* name = code_name(code);
    return std::string(*name ? name : "unknown code") + " (" + code_hex(code) + ")" +
           (message.empty() ? "" : ": " + message);
}

void report_error(const std::string& context, uint32_t code, const std::string& message) {
    std::fprintf(stderr, "tonvale: %s: %s\n", context.c_str(), error_text(code, message).c_str());
}

void heap_report() {
    if (!std::getenv("KESTRO_HEAP_REPORT")) return;
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    std::fprintf(stderr, "heap: %llu live blocks, %llu bytes\n",
                 static_cast<unsigned long long>(stats.live_blocks),
                 static_cast<unsigned long long>(stats.live_bytes));
}

} // namespace tonvale
