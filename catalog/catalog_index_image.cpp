/*
 * catalog_index_image.cpp - an index to its saved image and back (see catalog_index_image.h).
 *
 * Loading reads the image's parts straight into the index's own arrays, so that the index
 * never exists twice in memory, and checks everything before the index takes them: the
 * header against this program's layout and the open content, the references against the
 * store's (same names, same frame counts, same order, so that every position means what a
 * build would make it mean), the bucket counts for their sum, and the checksum over all of it.
 */
#include "catalog_checksum.h"
#include "catalog_index.h"

#include <cstring>
#include <unordered_set>

namespace kestro::catalog {

namespace {

constexpr uint64_t image_magic = 0x31584449474B54ull; // "TKGIDX1"
constexpr uint64_t image_format = 1;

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
    h_checksum, // of the words before it and every other part
};
static_assert(h_checksum + 1 == image_header_words);
static_assert(std::tuple_size_v<decltype(IndexImage::counts)> == layout::key_count);

// Image parts: the header, the references, then per key its bucket counts and its postings.
constexpr size_t first_array_part = 2;
constexpr size_t part_count = first_array_part + 2 * layout::key_count;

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
// Buckets hold about one posting each, so the counts take a quarter of the starts' room.
constexpr uint8_t count_escape = 0xFF;

std::string encode_counts(const LargeArray<uint32_t>& start) {
    std::string out;
    out.reserve(start.size());
    for (size_t b = 0; b + 1 < start.size(); ++b) {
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

// The bucket starts of the counts, into start (buckets + 1 of them); false when the counts are
// not of that many buckets or do not add up to frames.
bool decode_counts(const std::string& counts, uint64_t frames, LargeArray<uint32_t>& start) {
    size_t at = 0;
    uint64_t total = 0;
    start[0] = 0;
    for (size_t b = 1; b < start.size(); ++b) {
        if (at == counts.size()) return false;
        uint32_t count = static_cast<uint8_t>(counts[at++]);
        if (count == count_escape && !take_u32(counts, at, count)) return false;
        total += count;
        if (total > frames) return false;
        start[b] = static_cast<uint32_t>(total);
    }
    return at == counts.size() && total == frames;
}

uint64_t image_checksum(const std::vector<uint64_t>& header, const std::vector<ImagePart>& parts) {
    Checksum sum;
    sum.add(header.data(), h_checksum * sizeof(uint64_t));
    for (size_t p = 1; p < parts.size(); ++p)
        sum.add(parts[p].data, parts[p].size);
    return sum.value();
}

} // namespace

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
    IndexImage image;
    for (const Slot& s : slots_) {
        put_u32(image.slots, static_cast<uint32_t>(s.entry->frames.size()));
        put_u32(image.slots, static_cast<uint32_t>(s.entry->identifier.size()));
        image.slots += s.entry->identifier;
    }
    for (size_t m = 0; m < layout::key_count; ++m) {
        image.counts[m] = encode_counts(bucket_start_[m]);
        image.arrays.push_back({image.counts[m].data(), image.counts[m].size()});
        image.arrays.push_back({postings_[m].data(), postings_[m].size() * sizeof(Posting)});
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
    image.header[h_checksum] = image_checksum(image.header, image.parts());
    return image;
}

bool SourceIndex::load_image(const std::vector<EntryPtr>& entries, ImageReader& reader, uint64_t generation,
                             const std::function<void()>& poll) {
    // The header, against this program and the content.
    if (reader.parts() != part_count || reader.part_size(0) != image_header_words * sizeof(uint64_t))
        return false;
    std::vector<uint64_t> header(image_header_words);
    reader.read(0, header.data());
    uint64_t frames = 0;
    for (const EntryPtr& e : entries)
        frames += e->frames.size();
    if (header[h_magic] != image_magic || header[h_format] != image_format ||
        header[h_layout] != layout_id() || header[h_generation] != generation ||
        header[h_slots] != entries.size() || header[h_frames] != frames ||
        header[h_bucket_bits] != bucket_bits_of(frames) || header[h_keys] != layout::key_count ||
        reader.part_size(1) != header[h_slots_bytes])
        return false;
    const size_t buckets = size_t{1} << header[h_bucket_bits];
    for (size_t m = 0; m < layout::key_count; ++m) {
        const uint64_t counts = reader.part_size(first_array_part + 2 * m);
        if (counts < buckets || counts > buckets + frames * sizeof(uint32_t) ||
            reader.part_size(first_array_part + 2 * m + 1) != frames * sizeof(Posting))
            return false;
    }

    // The references, in the store's order.
    std::string slots(header[h_slots_bytes], '\0');
    reader.read(1, slots.data());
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

    // The postings straight into the index's own arrays (uninitialised until read), the
    // bucket starts from their counts.
    std::array<LargeArray<uint32_t>, layout::key_count> starts;
    std::array<LargeArray<Posting>, layout::key_count> postings;
    std::array<std::string, layout::key_count> counts;
    std::vector<ImagePart> parts{{header.data(), header.size() * sizeof(uint64_t)},
                                 {slots.data(), slots.size()}};
    for (size_t m = 0; m < layout::key_count; ++m) {
        poll();
        counts[m].resize(reader.part_size(first_array_part + 2 * m));
        reader.read(first_array_part + 2 * m, counts[m].data());
        starts[m].resize(buckets + 1);
        if (!decode_counts(counts[m], frames, starts[m])) return false;
        poll();
        postings[m].resize(frames);
        reader.read(first_array_part + 2 * m + 1, postings[m].data());
        parts.push_back({counts[m].data(), counts[m].size()});
        parts.push_back({postings[m].data(), postings[m].size() * sizeof(Posting)});
    }
    poll();
    if (image_checksum(header, parts) != header[h_checksum]) return false;

    // Everything agrees: the index is what a build of the entries would make.
    build({});
    slots_.reserve(entries.size());
    by_identifier_.reserve(entries.size());
    for (const EntryPtr& e : entries)
        append(e);
    built_slots_ = slots_.size();
    bucket_shift_bits_ = static_cast<uint32_t>(header[h_bucket_bits]);
    base_frames_ = frames;
    bucket_start_ = std::move(starts);
    postings_ = std::move(postings);
    return true;
}

} // namespace kestro::catalog
