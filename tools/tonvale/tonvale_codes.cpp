// tonvale_codes.cpp - names and texts of the codes the tool can meet: the module's (package
// 0xA2), the reference manager's, the catalog library's and the audio library's, each answered from the list
// in its header, for error messages that name the failing code; the module's status texts; the interrupt flag
// and the heap report.
#include "tonvale.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "kestro_audio.h"
#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace tonvale {

// The handler writes 1 here and never puts it back to 0. It is a lock-free atomic because a signal
// handler may not safely write a plain int that other code reads.
std::atomic<int> interrupted{0};

namespace {

// The first Ctrl-C asks for a clean stop; a second one, for a user who will not wait, ends
// the process at once.
void on_interrupt(int) {
    // exchange returns the value before this signal: the first finds 0 and returns, the second
    // finds 1 and leaves. _exit may be called from a handler, where exit may not; it runs no
    // atexit functions and does not flush stdio, so buffered output is lost.
    if (interrupted.exchange(1)) _exit(exit_aborted);
}

// A code of the module's package that its list lacks: another package's code number, mapped.
bool is_mapped(uint32_t code) {
    return (code & 0xFFFF0000u) == KESTRO_TVAM_MAPPED(0);
}

} // namespace

// main calls this after parsing the arguments and before running the subcommand, so a Ctrl-C
// before that point still has its default effect.
void install_interrupt_handler() {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    // Blocks no further signals during the handler. SIGINT itself is held back until the handler
    // returns, so a quick second Ctrl-C arrives after the flag is set.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking read returns so that the flag is seen
    // A handler set by sigaction stays in place after a delivery, which the second Ctrl-C relies
    // on.
    sigaction(SIGINT, &action, nullptr);
}

std::string code_name(uint32_t code) {
    if (const char* name = kestro_tvam_code_name(code)) return name;
    if (const char* name = kestro_manager_code_name(code)) return name;
    if (const char* name = kestro_catalog_code_name(code)) return name;
    if (const char* name = kestro_audio_code_name(code)) return name;
    if (is_mapped(code)) {
        char text[40];
        std::snprintf(text, sizeof text, "KESTRO_TVAM_MAPPED(0x%04X)", code & 0xFFFFu);
        return text;
    }
    return "";
}

std::string code_text(uint32_t code) {
    if (const char* text = kestro_tvam_code_text(code)) return text;
    if (const char* text = kestro_manager_code_text(code)) return text;
    if (kestro_catalog_code_name(code)) return kestro_catalog_code_text(code);
    if (kestro_audio_code_name(code)) return kestro_audio_code_text(code);
    if (is_mapped(code)) return "failure of another package, passed on by the module";
    return "";
}

const char* status_text(uint32_t status) {
    const char* text = kestro_tvam_status_text(status);
    return text ? text : "";
}

// Pads to eight digits, so 5 becomes 0x00000005. That takes 10 characters and the terminator,
// within the 16 bytes.
std::string code_hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string error_text(uint32_t code, const std::string& message) {
    std::string name = code_name(code);
    std::string text = message.empty() ? code_text(code) : message;
    return (name.empty() ? "unknown code" : name) + " (" + code_hex(code) + ")" +
           (text.empty() ? "" : ": " + text);
}

void report_error(const std::string& context, uint32_t code, const std::string& message) {
    std::fprintf(stderr, "tonvale: %s\n",
                 terminal_text(context + ": " + error_text(code, message), 0).c_str());
}

void heap_report() {
    // Being set is enough, even to an empty value. main tests the same variable earlier to switch
    // the heap to its debug mode, and calls this last, so the counts are of blocks still held
    // after the subcommand.
    if (!std::getenv("KESTRO_HEAP_REPORT")) return;
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    // %llu needs exactly unsigned long long, whatever integer type the counters have.
    std::fprintf(stderr, "heap: %llu live blocks, %llu bytes\n",
                 static_cast<unsigned long long>(stats.live_blocks),
                 static_cast<unsigned long long>(stats.live_bytes));
}

} // namespace tonvale
