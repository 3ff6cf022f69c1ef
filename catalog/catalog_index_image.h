/*
 * catalog_index_image.h - the saved form of an id source's index: what a store keeps so that
 * an open takes the built index instead of building it again.
 *
 * An image is a sequence of parts, each a run of bytes the store keeps as it is given:
 *   0  header: image_header_words 64-bit words (see the implementation), ending with the
 *      checksum of everything else of the image
 *   1  the references in slot order: per reference its frame count (32 bits) and its
 *      identifier (32-bit length, then the bytes)
 *   2  per key: the count of each bucket (one byte, or 0xFF and 32 bits from 255 on), then
 *      the postings (6 bytes each)
 * All numbers little-endian, as in memory. The header names the generation of the content
 * the image was built from, the index's layout (keys, bucket hash, gap between references)
 * and the sizes of the parts; an image is taken only when all of these agree with the open
 * catalog and its checksum with its bytes, and otherwise the index is built as before.
 */
#ifndef KESTRO_CATALOG_INDEX_IMAGE_H
#define KESTRO_CATALOG_INDEX_IMAGE_H

#include "catalog_store.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro::catalog {

inline constexpr size_t image_header_words = 10;

// An index's image as the index holds it: the header, the references and the bucket counts
// owned here, the postings pointed to in the index (valid while the index is unchanged).
struct IndexImage {
    std::vector<uint64_t> header;
    std::string slots;
    std::array<std::string, 2> counts; // per key (layout::key_count)
    std::vector<ImagePart> arrays;     // per key: its counts, its postings

    std::vector<ImagePart> parts() const {
        std::vector<ImagePart> out{{header.data(), header.size() * sizeof(uint64_t)},
                                   {slots.data(), slots.size()}};
        out.insert(out.end(), arrays.begin(), arrays.end());
        return out;
    }
};

} // namespace kestro::catalog

#endif
