/*
 * catalog_fingerprint.h - reading and writing the two fingerprint texts the catalog
 * understands: the lookup text "N,v1,...,vN" and the compare document (XML with an
 * ALGORITHM header and a SUBFINGERPRINTS element holding a lookup text).
 */
#ifndef KESTRO_CATALOG_FINGERPRINT_H
#define KESTRO_CATALOG_FINGERPRINT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::catalog {

// Both throw Failure (E_FINGERPRINT, E_ALGORITHM, E_LIMIT) with a message naming the fault.
std::vector<uint32_t> parse_lookup_text(std::string_view text);
std::vector<uint32_t> parse_compare_document(std::string_view document);

std::string format_lookup_text(const uint32_t* frames, uint32_t count);
std::string format_compare_document(const uint32_t* frames, uint32_t count);

} // namespace kestro::catalog

#endif
