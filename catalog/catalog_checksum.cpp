/*
 * catalog_checksum.cpp - XXH3 over references and index images (see catalog_checksum.h).
 */
#include "catalog_checksum.h"
#include "catalog_store.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace kestro::catalog {

// Streams an entry's fields in a fixed order through one running XXH3 state, and lets an entry
// test that sum against its stored one, remembering the verdict.
struct Checksum::State {
    XXH3_state_t xxh;
};

Checksum::Checksum() : state_(std::make_unique<State>()) {
    XXH3_64bits_reset(&state_->xxh);
}

// Defined here because unique_ptr can delete State only where that type is complete.
Checksum::~Checksum() = default;

void Checksum::add(const void* data, size_t size) {
    // An empty vector may hand over a null pointer, so zero sizes skip the library.
    if (size) XXH3_64bits_update(&state_->xxh, data, size);
}

uint64_t Checksum::value() const {
    return XXH3_64bits_digest(&state_->xxh);
}

namespace {

// Without the length, "ab" then "c" would hash like "a" then "bc".
void add_text(Checksum& sum, const std::string& text) {
    sum.add_value<uint64_t>(text.size());
    sum.add(text.data(), text.size());
}

} // namespace

uint64_t entry_checksum(const Entry& e) {
    Checksum sum;
    add_text(sum, e.id_source);
    add_text(sum, e.identifier);
    sum.add_value<uint64_t>(e.frames.size());
    sum.add(e.frames.data(), e.frames.size() * sizeof(uint32_t));
    sum.add_value<uint64_t>(e.metadata.size());
    for (const auto& [k, v] : e.metadata) {
        add_text(sum, k);
        add_text(sum, v);
    }
    return sum.value();
}

bool Entry::intact() const {
    uint8_t state = state_.load(std::memory_order_acquire);
    // Concurrent first callers may each hash the entry; with unchanged fields they store the same
    // verdict.
    if (state == unchecked) {
        state = entry_checksum(*this) == stored_checksum_ ? good : damaged;
        state_.store(state, std::memory_order_release);
    }
    return state == good;
}

} // namespace kestro::catalog
