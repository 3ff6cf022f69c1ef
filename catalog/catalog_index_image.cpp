/*
 * catalog_index_image.cpp - an index to its saved image and back (see catalog_index_image.h).
 *
 * Taking an image reads what is small (the header, the references, the chunk directory) and
 * checks it before the index takes it: the header against this program's layout and the open
 * content, the references against the store's (same names, same frame counts, same order, so
 * that every position means what a build would make it mean), the directory for its sizes,
 * and the header's checksum over all of it. The buckets and postings stay in the store until
 * a lookup needs them: each chunk is read straight into the index's own arrays, so that the
 * index never exists twice in memory, and checked by its own checksum before any lookup sees
 * it.
 */
#include "catalog_checksum.h"
#include "catalog_index.h"
#include "catalog_platform.h"

#include <algorithm>
#include <cstring>

namespace kestro::catalog {

namespace {

constexpr uint64_t image_magic = 0x31584449474B54ull; // "TKGIDX1"
// 1: every key's counts and postings in one part each, read whole at open. 2: in chunks.
constexpr uint64_t image_format = 2;

// The header's words.
enum : size_t {
    h_magic,
    h_format,
    h_layout,
    h_generation,
    h_slots,
    h_frames,
    h_bucket_bits,
    h_keys,
    h_slots_bytes,
    h_chunk_bits,
    h_checksum, // of the words before it, the references and the directory
};
static_assert(h_checksum + 1 == image_header_words);

// Image parts: the header, the references, the directory, then per key and chunk its bucket
// counts and its postings.
constexpr size_t references_part = 1;
constexpr size_t directory_part = 2;
constexpr size_t first_chunk_part = 3;
constexpr size_t counts_part(uint32_t chunk) {
    return first_chunk_part + 2 * size_t{chunk};
}

// The chunks of a table of 2^bucket_bits buckets have 2^chunk_bits_for(bucket_bits) each.
uint32_t chunk_bits_for(uint32_t bucket_bits) {
    return std::min(image_chunk_bits, bucket_bits);
}

void put_u32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads the little-endian 32-bit value at `at` of text, moving past it; false past the end.
bool take_u32(const std::string& text, size_t& at, uint32_t& v) {
    if (text.size() - at < sizeof v) return false;
    std::memcpy(&v, text.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

// A bucket's count in the image: one byte below count_escape, else the escape and 32 bits.
// Buckets hold a few postings each, so the counts take a quarter of the starts' room.
constexpr uint8_t count_escape = 0xFF;

// The counts of the buckets [from, from + n) of start.
std::string encode_counts(const LargeArray<uint32_t>& start, size_t from, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t b = from; b < from + n; ++b) {
        const uint32_t count = start[b + 1] - start[b];
        if (count < count_escape) {
            out += static_cast<char>(count);
        } else {
            out += static_cast<char>(count_escape);
            put_u32(out, count);
        }
    }
    return out;
}

// The starts of the n buckets of a chunk from their counts, the chunk's postings beginning at
// first: into start[1, n) (start[0] and start[n] are the chunk's bounds, written apart).
// False when the counts are not of n buckets or do not add up to postings.
bool decode_counts(const std::string& counts, uint32_t first, uint32_t postings, uint32_t* start, size_t n) {
    size_t at = 0;
    uint64_t total = 0;
    for (size_t b = 0; b < n; ++b) {
        if (b != 0) start[b] = static_cast<uint32_t>(first + total);
        if (at == counts.size()) return false;
        uint32_t count = static_cast<uint8_t>(counts[at++]);
        if (count == count_escape && !take_u32(counts, at, count)) return false;
        total += count;
        if (total > postings) return false;
    }
    return at == counts.size() && total == postings;
}

uint64_t header_checksum(const std::vector<uint64_t>& header, const std::string& slots,
                         const std::vector<ImageChunk>& directory) {
    Checksum sum;
    sum.add(header.data(), h_checksum * sizeof(uint64_t));
    sum.add(slots.data(), slots.size());
    sum.add(directory.data(), directory.size() * sizeof(ImageChunk));
    return sum.value();
}

uint64_t chunk_checksum(const void* counts, size_t counts_bytes, const Posting* postings, size_t n) {
    Checksum sum;
    sum.add(counts, counts_bytes);
    sum.add(postings, n * sizeof(Posting));
    return sum.value();
}

// Small pages while an array fills chunk by chunk, huge ones once it is full.
template <class T> void advise_huge_pages(LargeArray<T>& array, bool huge) {
    platform::advise_huge_pages(array.data(), array.capacity() * sizeof(T), huge);
}

} // namespace

// ---- Saving -----------------------------------------------------------------------------

IndexImage SourceIndex::image(uint64_t generation) {
    // Folding the delta tables into the postings places them as a build would, at a fraction
    // of its cost; removed references need the build.
    if (dead_frames_ == 0 && base_frames_ != 0 && bucket_bits_of(live_frames_) == bucket_shift_bits_ &&
        (delta_frames_ != 0 || built_slots_ != slots_.size()))
        fold();
    if (delta_frames_ != 0 || dead_frames_ != 0 || built_slots_ != slots_.size()) {
        std::vector<EntryPtr> live;
        live.reserve(by_identifier_.size());
        for (const Slot& s : slots_)
            if (s.live) live.push_back(s.entry);
        build(std::move(live));
    }
    load_all_chunks();
    IndexImage image;
    for (const Slot& s : slots_) {
        put_u32(image.slots, static_cast<uint32_t>(s.entry->frames.size()));
        put_u32(image.slots, static_cast<uint32_t>(s.entry->identifier.size()));
        image.slots += s.entry->identifier;
    }
    const uint32_t chunk_bits = chunk_bits_for(bucket_shift_bits_);
    const size_t chunks = size_t{1} << (bucket_shift_bits_ - chunk_bits), per_chunk = size_t{1} << chunk_bits;
    image.counts.reserve(layout::key_count * chunks); // the parts point into the counts
    for (size_t m = 0; m < layout::key_count; ++m)
        for (size_t c = 0; c < chunks; ++c) {
            const LargeArray<uint32_t>& start = bucket_start_[m];
            const std::string& counts =
                image.counts.emplace_back(encode_counts(start, c * per_chunk, per_chunk));
            const Posting* postings = postings_[m].data() + start[c * per_chunk];
            const uint32_t n = start[(c + 1) * per_chunk] - start[c * per_chunk];
            image.directory.push_back({static_cast<uint32_t>(counts.size()), n,
                                       chunk_checksum(counts.data(), counts.size(), postings, n)});
            image.arrays.push_back({counts.data(), counts.size()});
            image.arrays.push_back({postings, n * sizeof(Posting)});
        }
    image.header.assign(image_header_words, 0);
    image.header[h_magic] = image_magic;
    image.header[h_format] = image_format;
    image.header[h_layout] = layout_id();
    image.header[h_generation] = generation;
    image.header[h_slots] = slots_.size();
    image.header[h_frames] = base_frames_;
    image.header[h_bucket_bits] = bucket_shift_bits_;
    image.header[h_keys] = layout::key_count;
    image.header[h_slots_bytes] = image.slots.size();
    image.header[h_chunk_bits] = chunk_bits;
    image.header[h_checksum] = header_checksum(image.header, image.slots, image.directory);
    return image;
}

// ---- Taking an image --------------------------------------------------------------------

bool SourceIndex::load_image(const std::vector<EntryPtr>& entries, std::unique_ptr<ImageReader> reader,
                             uint64_t generation, const std::function<void()>& poll) {
    // The header, against this program and the content.
    ImageReader& r = *reader;
    if (r.parts() < first_chunk_part) return false;
    std::vector<uint64_t> header(image_header_words);
    r.read(0, header.data(), header.size() * sizeof(uint64_t));
    uint64_t frames = 0;
    for (const EntryPtr& e : entries)
        frames += e->frames.size();
    if (header[h_magic] != image_magic || header[h_format] != image_format ||
        header[h_layout] != layout_id() || header[h_generation] != generation ||
        header[h_slots] != entries.size() || header[h_frames] != frames ||
        header[h_bucket_bits] != bucket_bits_of(frames) || header[h_keys] != layout::key_count ||
        header[h_chunk_bits] != chunk_bits_for(bucket_bits_of(frames)))
        return false;
    const auto bucket_bits = static_cast<uint32_t>(header[h_bucket_bits]);
    const auto chunk_bits = static_cast<uint32_t>(header[h_chunk_bits]);
    const size_t buckets = size_t{1} << bucket_bits, chunks = buckets >> chunk_bits;
    const size_t all_chunks = layout::key_count * chunks;
    if (r.parts() != first_chunk_part + 2 * all_chunks) return false;

    // The references and the directory, checked by the header's checksum.
    std::string slots(header[h_slots_bytes], '\0');
    r.read(references_part, slots.data(), slots.size());
    std::vector<ImageChunk> directory(all_chunks);
    r.read(directory_part, directory.data(), directory.size() * sizeof(ImageChunk));
    if (header_checksum(header, slots, directory) != header[h_checksum]) return false;
    poll();

    // The references, in the store's order.
    size_t at = 0;
    for (const EntryPtr& e : entries) {
        uint32_t count = 0, length = 0;
        if (!take_u32(slots, at, count) || !take_u32(slots, at, length) || count != e->frames.size() ||
            length != e->identifier.size() || slots.size() - at < length ||
            slots.compare(at, length, e->identifier) != 0)
            return false;
        at += length;
    }
    if (at != slots.size()) return false;

    // The directory: every key's chunks hold its postings once.
    auto chunks_state = std::make_unique<ImageChunks>();
    ImageChunks& ch = *chunks_state;
    ch.first.resize(all_chunks);
    const size_t per_chunk = size_t{1} << chunk_bits;
    for (uint32_t m = 0; m < layout::key_count; ++m) {
        uint64_t total = 0;
        for (size_t c = 0; c < chunks; ++c) {
            const auto k = static_cast<uint32_t>(m * chunks + c);
            const ImageChunk& d = directory[k];
            ch.first[k] = static_cast<uint32_t>(total);
            total += d.postings;
            if (total > frames || d.counts_bytes < per_chunk ||
                d.counts_bytes > per_chunk + uint64_t{d.postings} * sizeof(uint32_t))
                return false;
        }
        if (total != frames) return false;
    }

    // The arrays, reserved and unread: memory comes as the chunks are read.
    std::array<LargeArray<uint32_t>, layout::key_count> starts;
    std::array<LargeArray<Posting>, layout::key_count> postings;
    for (size_t m = 0; m < layout::key_count; ++m) {
        starts[m].resize(buckets + 1);
        postings[m].resize(frames);
        advise_huge_pages(starts[m], false);
        advise_huge_pages(postings[m], false);
    }
    ch.reader = std::move(reader);
    ch.chunk_bits = chunk_bits;
    ch.chunks = chunks;
    ch.directory = std::move(directory);
    ch.read = std::make_unique<std::atomic<bool>[]>(all_chunks);
    ch.missing = all_chunks;

    // Everything agrees: the index is what a build of the entries would make.
    build({});
    slots_.reserve(entries.size());
    by_identifier_.reserve(entries.size());
    for (const EntryPtr& e : entries)
        append(e);
    built_slots_ = placed_slots_ = slots_.size();
    bucket_shift_bits_ = bucket_bits;
    base_frames_ = frames;
    bucket_start_ = std::move(starts);
    postings_ = std::move(postings);
    chunks_ = std::move(chunks_state);
    chunks_pending_.store(true, std::memory_order_release);
    return true;
}

uint64_t SourceIndex::remade_chunks() const {
    if (!chunks_) return 0;
    std::lock_guard<std::mutex> guard(chunks_->loading);
    return chunks_->remade;
}

// ---- Reading chunks ---------------------------------------------------------------------

uint32_t SourceIndex::chunk_of(uint32_t m, uint32_t b) const {
    return static_cast<uint32_t>(m * chunks_->chunks + (b >> chunks_->chunk_bits));
}

void SourceIndex::load_chunks(std::vector<uint32_t>& wanted) const {
    ImageChunks& ch = *chunks_;
    std::erase_if(wanted, [&](uint32_t k) { return ch.read[k].load(std::memory_order_acquire); });
    if (wanted.empty()) return;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::lock_guard<std::mutex> guard(ch.loading);
    // The lookups that share the index hold the catalog's shared lock, so no change runs
    // meanwhile; what this writes (the buckets and postings of chunks not read yet) no lookup
    // reads before it sees the chunk read. Indexes are never const objects.
    auto* self = const_cast<SourceIndex*>(this);
    for (uint32_t k : wanted)
        self->take_chunk(k);
    // Half of the chunks read: the index is in steady use, and the rest is read at once, so
    // that the arrays go to huge pages and lookups no longer look for unread chunks.
    if (ch.missing != 0 && 2 * ch.missing <= ch.directory.size())
        for (uint32_t k = 0; k < ch.directory.size(); ++k)
            self->take_chunk(k);
    if (ch.missing == 0) {
        for (size_t m = 0; m < layout::key_count; ++m) {
            advise_huge_pages(self->bucket_start_[m], true);
            advise_huge_pages(self->postings_[m], true);
        }
        self->chunks_pending_.store(false, std::memory_order_release);
    }
}

void SourceIndex::load_all_chunks() {
    if (!chunks_pending_.load(std::memory_order_acquire)) return;
    std::vector<uint32_t> all(layout::key_count * chunks_->chunks);
    for (size_t k = 0; k < all.size(); ++k)
        all[k] = static_cast<uint32_t>(k);
    load_chunks(all);
}

void SourceIndex::take_chunk(uint32_t k) {
    ImageChunks& ch = *chunks_;
    if (ch.read[k].load(std::memory_order_relaxed)) return; // read by a lookup before this one
    if (read_chunk(k)) {
        ch.read[k].store(true, std::memory_order_release);
        --ch.missing;
    } else {
        remake_chunks(static_cast<uint32_t>(k / ch.chunks));
    }
}

bool SourceIndex::read_chunk(uint32_t k) {
    ImageChunks& ch = *chunks_;
    const uint32_t m = static_cast<uint32_t>(k / ch.chunks);
    const size_t c = k % ch.chunks, per_chunk = size_t{1} << ch.chunk_bits;
    const ImageChunk& d = ch.directory[k];
    Posting* postings = postings_[m].data() + ch.first[k];
    try {
        ch.buffer.resize(d.counts_bytes);
        ch.reader->read(counts_part(k), ch.buffer.data(), d.counts_bytes);
        ch.reader->read(counts_part(k) + 1, postings, uint64_t{d.postings} * sizeof(Posting));
    } catch (const Failure& f) {
        // Rows gone or damaged (another writer saved its own image since): not this chunk.
        if (f.code == KESTRO_CATALOG_E_NO_MEMORY) throw;
        return false;
    }
    if (chunk_checksum(ch.buffer.data(), ch.buffer.size(), postings, d.postings) != d.checksum ||
        !decode_counts(ch.buffer, ch.first[k], d.postings, bucket_start_[m].data() + c * per_chunk,
                       per_chunk))
        return false;
    set_chunk_bounds(k);
    return true;
}

// The starts at a chunk's two ends are shared with its neighbours: written by whichever of
// the two is read first, so that none is written while a lookup may read it.
void SourceIndex::set_chunk_bounds(uint32_t k) {
    ImageChunks& ch = *chunks_;
    const size_t m = k / ch.chunks, c = k % ch.chunks, per_chunk = size_t{1} << ch.chunk_bits;
    uint32_t* start = bucket_start_[m].data() + c * per_chunk;
    if (c == 0 || !ch.read[k - 1].load(std::memory_order_relaxed)) start[0] = ch.first[k];
    if (c + 1 == ch.chunks || !ch.read[k + 1].load(std::memory_order_relaxed))
        start[per_chunk] = ch.first[k] + ch.directory[k].postings;
}

// Two passes over the frames of the slots the image holds, as a build makes its postings
// (count, then place), for the buckets of the chunks not read yet only. A chunk that then
// holds other than the directory's count of postings means the image is not of these
// references at all: E_CORRUPT, and the lookup fails rather than answer from it.
void SourceIndex::remake_chunks(uint32_t m) {
    ImageChunks& ch = *chunks_;
    const size_t per_chunk = size_t{1} << ch.chunk_bits, base = m * ch.chunks;
    std::vector<bool> unread(ch.chunks);
    for (size_t c = 0; c < ch.chunks; ++c)
        unread[c] = !ch.read[base + c].load(std::memory_order_relaxed);
    std::vector<uint32_t> cursor(ch.chunks * per_chunk, 0);
    auto each_frame = [&](auto&& use) {
        for (size_t i = 0; i < built_slots_; ++i) {
            const Slot& s = slots_[i];
            uint32_t position = s.start;
            for (uint32_t v : s.entry->frames) {
                const uint32_t b = bucket_of(layout::key_of(v, m));
                if (unread[b >> ch.chunk_bits]) use(v, b, position);
                ++position;
            }
        }
    };
    each_frame([&](uint32_t, uint32_t b, uint32_t) { ++cursor[b]; });
    uint32_t* start = bucket_start_[m].data();
    for (size_t c = 0; c < ch.chunks; ++c) {
        if (!unread[c]) continue;
        const auto k = static_cast<uint32_t>(base + c);
        uint64_t at = ch.first[k];
        for (size_t b = c * per_chunk; b < (c + 1) * per_chunk; ++b) {
            const uint32_t count = cursor[b];
            cursor[b] = static_cast<uint32_t>(at);
            if (b != c * per_chunk) start[b] = static_cast<uint32_t>(at);
            at += count;
        }
        if (at != uint64_t{ch.first[k]} + ch.directory[k].postings)
            fail(KESTRO_CATALOG_E_CORRUPT, "the saved index does not hold the catalog's references");
    }
    Posting* postings = postings_[m].data();
    each_frame([&](uint32_t v, uint32_t b, uint32_t position) {
        postings[cursor[b]++] = Posting::make(position, layout::check_of(v, m));
    });
    for (size_t c = 0; c < ch.chunks; ++c) {
        if (!unread[c]) continue;
        const auto k = static_cast<uint32_t>(base + c);
        set_chunk_bounds(k);
        ch.read[k].store(true, std::memory_order_release);
        --ch.missing;
        ++ch.remade;
    }
}

} // namespace kestro::catalog
