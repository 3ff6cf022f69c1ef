/*
 * kestro_manager_codes.cpp - names and texts of the manager's codes.
 *
 * Both functions read one table made from KESTRO_MANAGER_CODE_LIST, the list beside the
 * codes in kestro_manager.h, so that a code added there has its name and text here too.
 */
#include "kestro_code_table.h"
#include "kestro_manager_internal.h"

namespace {

constexpr kestro::code_entry code_table[] = {KESTRO_MANAGER_CODE_LIST(KESTRO_CODE_ENTRY)};

} // namespace

extern "C" KESTRO_MANAGER_API const char* kestro_manager_code_name(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->name : nullptr;
}

extern "C" KESTRO_MANAGER_API const char* kestro_manager_code_text(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->text : nullptr;
}
