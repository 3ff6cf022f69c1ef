/*
 * kestro_code_table.h - the name and the text of a library's code, from one table made of
 * the code list in the library's public header (entries X(CODE, "text")):
 *
 *   constexpr kestro::code_entry code_table[] = {KESTRO_CATALOG_CODE_LIST(KESTRO_CODE_ENTRY)};
 *   const kestro::code_entry* entry = kestro::find_code(code_table, code);
 *
 * Used inside the manager, the catalog and the audio library (C++ only); not installed.
 */
#ifndef KESTRO_CODE_TABLE_H
#define KESTRO_CODE_TABLE_H

#include <cstddef>
#include <cstdint>

namespace kestro {

struct code_entry {
    uint32_t code;
    const char* name; /* the code's macro name, e.g. "KESTRO_CATALOG_E_IO" */
    const char* text; /* what it means, as the list gives it */
};

/* The entry of code in table, or null when the list does not hold it. */
template <size_t N> constexpr const code_entry* find_code(const code_entry (&table)[N], uint32_t code) {
    for (const code_entry& entry : table)
        if (entry.code == code) return &entry;
    return nullptr;
}

} // namespace kestro

/* One table entry from one entry of a code list. */
#define KESTRO_CODE_ENTRY(name, text) ::kestro::code_entry{name, #name, text},

#endif
