/*
 * fingerprint_generator.h - generated references and queries with a fixed seed, for the
 * catalog's recall and precision tests and its benchmarks.
 *
 * A reference is a random walk of sub-fingerprints: each frame differs from the one before
 * in two bits chosen at random, as neighbouring frames of real audio differ in a few bits.
 * A query is an excerpt of a reference at a random offset with every bit flipped with
 * probability p (noise, another recording of the same audio); a stranger is a random walk
 * of its own, which belongs to no reference.
 */
#ifndef KESTRO_FINGERPRINT_GENERATOR_H
#define KESTRO_FINGERPRINT_GENERATOR_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestro_test {

// splitmix64: small, fast and the same on every platform.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

  private:
    uint64_t state_;
};

inline std::vector<uint32_t> random_walk(Random& r, uint32_t frames) {
    std::vector<uint32_t> out(frames);
    uint32_t v = static_cast<uint32_t>(r.next());
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t a = r.below(32);
        uint32_t b = r.below(31);
        b += b >= a; // a second, different bit
        v ^= (1u << a) | (1u << b);
        out[i] = v;
    }
    return out;
}

// Every bit flipped with probability p.
inline void add_noise(Random& r, std::vector<uint32_t>& frames, double p) {
    if (p <= 0) return;
    const uint64_t threshold = static_cast<uint64_t>(p * 4294967296.0);
    for (uint32_t& v : frames) {
        uint32_t mask = 0;
        for (uint32_t bit = 0; bit < 32; bit += 2) {
            const uint64_t x = r.next(); // two draws of 32 bits each
            mask |= static_cast<uint32_t>((x >> 32) < threshold) << bit;
            mask |= static_cast<uint32_t>((x & 0xFFFFFFFFull) < threshold) << (bit + 1);
        }
        v ^= mask;
    }
}

struct Query {
    uint32_t reference; // index of the reference it was cut from
    uint32_t offset;
    std::vector<uint32_t> frames;
};

// References numbered 0 .. count-1, each of frames sub-fingerprints, from one seed.
inline std::vector<std::vector<uint32_t>> make_references(uint64_t seed, uint32_t count, uint32_t frames) {
    Random r(seed);
    std::vector<std::vector<uint32_t>> refs;
    refs.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        refs.push_back(random_walk(r, frames));
    return refs;
}

inline std::vector<Query> make_queries(uint64_t seed, const std::vector<std::vector<uint32_t>>& refs,
                                       uint32_t count, uint32_t length, double p) {
    Random r(seed);
    std::vector<Query> out;
    out.reserve(count);
    for (uint32_t q = 0; q < count; ++q) {
        Query query;
        query.reference = r.below(static_cast<uint32_t>(refs.size()));
        const auto& ref = refs[query.reference];
        query.offset = r.below(static_cast<uint32_t>(ref.size() - length + 1));
        query.frames.assign(ref.begin() + query.offset, ref.begin() + query.offset + length);
        add_noise(r, query.frames, p);
        out.push_back(std::move(query));
    }
    return out;
}

// Like make_queries, but the excerpt is played at speed (reference frames per excerpt
// frame): excerpt frame i is reference frame offset + round(i x speed), as a reference
// resampled in time gives, then every bit flipped with probability p.
inline std::vector<Query> make_drifting_queries(uint64_t seed, const std::vector<std::vector<uint32_t>>& refs,
                                                uint32_t count, uint32_t length, double speed, double p) {
    Random r(seed);
    std::vector<Query> out;
    out.reserve(count);
    const uint32_t span = static_cast<uint32_t>(length * speed) + 2;
    for (uint32_t q = 0; q < count; ++q) {
        Query query;
        query.reference = r.below(static_cast<uint32_t>(refs.size()));
        const auto& ref = refs[query.reference];
        query.offset = r.below(static_cast<uint32_t>(ref.size() - span + 1));
        for (uint32_t i = 0; i < length; ++i)
            query.frames.push_back(ref[query.offset + static_cast<uint32_t>(i * speed + 0.5)]);
        add_noise(r, query.frames, p);
        out.push_back(std::move(query));
    }
    return out;
}

inline std::string reference_name(uint32_t index) {
    return "ref-" + std::to_string(index);
}

} // namespace kestro_test

#endif
