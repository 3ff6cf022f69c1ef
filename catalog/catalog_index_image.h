/*
 * catalog_index_image.h - the saved form of an id source's index: what a store keeps so that
 * an open takes the built index instead of building it again, reading at open only what is
 * small and the rest a chunk at a time, when a lookup first needs it.
 *
 * An image (format 2) is a sequence of parts, each a run of bytes the store keeps as it is
 * given:
 *   0  header: image_header_words 64-bit words (see the implementation), ending with the
 *      checksum of the header's other words, part 1 and part 2
 *   1  the references in slot order: per reference its frame count (32 bits) and its
 *      identifier (32-bit length, then the bytes)
 *   2  the chunk directory: per key, per chunk of 2^chunk_bits buckets, an ImageChunk record
 *   3, 4, ...  per key, per chunk, two parts: the count of each of the chunk's buckets (one
 *      byte, or 0xFF and 32 bits from 255 on), then the chunk's postings (6 bytes each)
 * All numbers little-endian, as in memory. The header names the generation of the content
 * the image was built from, the index's layout (keys, bucket hash, gap between references)
 * and the sizes of the parts; an image is taken only when all of these agree with the open
 * catalog and its checksum with its bytes, and otherwise the index is built as before.
 *
 * A taken image leaves the index's arrays reserved but unread (the system gives them memory
 * page by page as they fill). The first lookup that falls in a chunk reads its two parts and
 * checks them against the directory's checksum; a chunk that does not check (damaged since,
 * or replaced by another writer's save) is not used: every chunk of its key not read yet is
 * made from the references' frames instead, as a build would make it. Once half of the
 * chunks are read the rest is read at once and the arrays go to huge pages.
 */
#ifndef KESTRO_CATALOG_INDEX_IMAGE_H
#define KESTRO_CATALOG_INDEX_IMAGE_H

#include "catalog_store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::catalog {

inline constexpr size_t image_header_words = 11;
// Buckets of a chunk, the unit read on first touch: 1,024 buckets are about 7 KB of postings
// per million frames indexed (45 KB at 50,000 references of 600 frames), so that a lookup's
// few hundred keys read a few percent of a large index and a chunk is one small row of the
// store. A smaller table has one chunk per key.
inline constexpr uint32_t image_chunk_bits = 10;

// One chunk of the directory: the sizes of its two parts and the checksum over both.
struct ImageChunk {
    uint32_t counts_bytes;
    uint32_t postings;
    uint64_t checksum;
};
static_assert(sizeof(ImageChunk) == 16, "directory records are stored as they are in memory");

// An index's image as the index holds it: the header, the references, the directory and the
// bucket counts owned here, the postings pointed to in the index (valid while the index is
// unchanged).
struct IndexImage {
    std::vector<uint64_t> header;
    std::string slots;
    std::vector<ImageChunk> directory;
    std::vector<std::string> counts; // per key, per chunk
    std::vector<ImagePart> arrays;   // per key, per chunk: its counts, its postings

    std::vector<ImagePart> parts() const {
        std::vector<ImagePart> out{{header.data(), header.size() * sizeof(uint64_t)},
                                   {slots.data(), slots.size()},
                                   {directory.data(), directory.size() * sizeof(ImageChunk)}};
        out.insert(out.end(), arrays.begin(), arrays.end());
        return out;
    }
};

// The chunks of a taken image, while some are not read yet: where each lies and whether it
// is read. Chunks are numbered key by key (chunk c of key m is m * chunks + c).
struct ImageChunks {
    std::unique_ptr<ImageReader> reader;
    uint32_t chunk_bits = 0; // log2 of the buckets of a chunk
    size_t chunks = 0;       // per key
    std::vector<ImageChunk> directory;
    std::vector<uint32_t> first; // per chunk: its first posting
    // Per chunk: set (release) once its buckets and postings are in the index's arrays.
    std::unique_ptr<std::atomic<bool>[]> read;
    size_t missing = 0;  // chunks not read yet (under loading)
    uint64_t remade = 0; // chunks made from the frames because their parts did not check
    std::mutex loading;  // held while chunks are read
    std::string buffer;  // a chunk's counts as read (under loading)
};

} // namespace kestro::catalog

#endif
