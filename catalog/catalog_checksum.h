/*
 * catalog_checksum.h - the checksums the catalog file keeps: one per reference, over
 * everything the reference holds, and one over each saved index image.
 *
 * Both are 64-bit XXH3 (the xxHash library, used header-only): fast enough that checking a
 * reference costs a small part of verifying it as a candidate and checking a whole index
 * image a small part of reading it, and wide enough that damage passes unseen about once in
 * 2^64. A reference's checksum covers its id source, identifier, frames and metadata, each
 * length-prefixed, so that no two different references share a byte stream.
 */
#ifndef KESTRO_CATALOG_CHECKSUM_H
#define KESTRO_CATALOG_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestro::catalog {

struct Entry;

// The checksum of everything the entry holds.
uint64_t entry_checksum(const Entry& entry);

// A checksum over bytes given piece by piece: the same as over the pieces joined.
class Checksum {
  public:
    Checksum();
    ~Checksum();
    Checksum(const Checksum&) = delete;
    Checksum& operator=(const Checksum&) = delete;
    void add(const void* data, size_t size);
    template <class T> void add_value(T value) { add(&value, sizeof value); }
    uint64_t value() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kestro::catalog

#endif
