/*
 * kestro_manager_codes.cpp - names and texts of the manager's codes.
 *
 * Both functions read one table made from KESTRO_MANAGER_CODE_LIST, the list beside the
 * codes in kestro_manager.h, so that a code added there has its name and text here too.
 */
#include "kestro_manager_internal.h"

namespace {

struct code_entry {
    uint32_t code;
    const char* name;
    const char* text;
};

#define KESTRO_MANAGER_CODE_ENTRY(name, text) {name, #name, text},
constexpr code_entry code_table[] = {KESTRO_MANAGER_CODE_LIST(KESTRO_MANAGER_CODE_ENTRY)};
#undef KESTRO_MANAGER_CODE_ENTRY

const code_entry* find(uint32_t code) {
    for (const code_entry& entry : code_table)
        if (entry.code == code) return &entry;
    return nullptr;
}

} // namespace

extern "C" KESTRO_MANAGER_API const char* kestro_manager_code_name(uint32_t code) {
    const code_entry* entry = find(code);
    return entry ? entry->name : nullptr;
}

extern "C" KESTRO_MANAGER_API const char* kestro_manager_code_text(uint32_t code) {
    const code_entry* entry = find(code);
    return entry ? entry->text : nullptr;
}
