// generate.cpp - the example data of tonvale: a catalog of synthetic references and query
// files of excerpts, all from one fixed seed so that every run writes the same bytes.
//
//   tonvale_example_gen OUTDIR [--references N] [--frames F] [--bulk Q]
//
// writes into OUTDIR:
//   references.jsonl  N references (default 2000) of F sub-fingerprints (default 600) with
//                     metadata, one JSON object a line, for `tonvale catalog import`
//   queries.jsonl     excerpts of 120 frames: clean, noisy, "TQVB"-wrapped, a compare input
//                     with candidates, one malformed input and one that matches nothing
//   expected.tsv      ident, the reference it must match first ("-" for none), the offset
//   clean-1.fp        the excerpt of "clean-1" as a plain fingerprint file
//   bulk.jsonl        with --bulk Q: Q noisy excerpts, a long run for trying the progress
//                     bar and Ctrl-C
//
// The fingerprints come from the generator the catalog's tests and benchmarks use
// (tests/catalog/fingerprint_generator.h): a reference is a random walk of 32-bit
// sub-fingerprints, each frame two bits away from the one before, as neighbouring frames of
// real audio are a few bits apart; an excerpt has every bit flipped with a given
// probability. Its splitmix64 sequence is the same on every platform and compiler, so the
// files are too.
#include "fingerprint_generator.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t seed = 20261224; // the fixed seed of every example file
constexpr uint32_t excerpt_frames = 120;
constexpr const char* id_source = "demo";

kestro_test::Random rng(seed);

uint32_t below(uint32_t n) {
    return rng.below(n);
}

std::vector<uint32_t> random_walk(uint32_t frames) {
    return kestro_test::random_walk(rng, frames);
}

// Lookup fingerprint text: the count, then the values, comma-separated.
std::string lookup_text(const std::vector<uint32_t>& values) {
    std::string text = std::to_string(values.size());
    for (uint32_t v : values)
        text += "," + std::to_string(v);
    return text;
}

// Compare fingerprint document: the algorithm header and the same values.
std::string compare_text(const std::vector<uint32_t>& values) {
    std::string text =
        "<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM><SUBFINGERPRINTS>";
    text += lookup_text(values);
    return text + "</SUBFINGERPRINTS></TQVBZ>";
}

std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

std::vector<uint32_t> excerpt(const std::vector<uint32_t>& walk, uint32_t offset, double flip) {
    std::vector<uint32_t> values(walk.begin() + offset, walk.begin() + offset + excerpt_frames);
    kestro_test::add_noise(rng, values, flip);
    return values;
}

const char* const adjectives[] = {"Silent", "Golden",   "Electric", "Distant", "Broken",
                                  "Velvet", "Midnight", "Crimson",  "Hollow",  "Endless",
                                  "Paper",  "Northern", "Quiet",    "Wild"};
const char* const nouns[] = {"River",  "Harbour", "Engine", "Garden", "Signal", "Lantern", "Orbit",
                             "Meadow", "Mirror",  "Tide",   "Canyon", "Ember",  "Station", "Echo"};
const char* const artists[] = {"The Mallows", "Ines Varga",  "Low Orchard", "Kite Parade", "Oro Trio",
                               "Mira Sol",    "Field Notes", "Paper Boats", "Juno Hale",   "Static Bloom"};

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

FILE* open_out(const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return f;
}

std::string ref_id(uint32_t i) {
    char id[16];
    std::snprintf(id, sizeof id, "ref-%04u", i + 1);
    return id;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s OUTDIR [--references N] [--frames F] [--bulk Q]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    uint32_t references = 2000, frames = 600, bulk = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        uint32_t value = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        if (!std::strcmp(argv[i], "--references"))
            references = value;
        else if (!std::strcmp(argv[i], "--frames"))
            frames = value;
        else if (!std::strcmp(argv[i], "--bulk"))
            bulk = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (references < 10 || frames < 2 * excerpt_frames) {
        std::fprintf(stderr, "need at least 10 references of %u frames\n", 2 * excerpt_frames);
        return 2;
    }

    // References.
    std::vector<std::vector<uint32_t>> walks;
    FILE* refs = open_out(dir, "references.jsonl");
    for (uint32_t i = 0; i < references; ++i) {
        walks.push_back(random_walk(frames));
        std::string title = std::string(adjectives[below(14)]) + " " + nouns[below(14)];
        std::string artist = artists[below(10)];
        std::fprintf(refs,
                     "{\"id\": \"%s\", \"id_source\": \"%s\", \"fingerprint\": \"%s\", \"metadata\": "
                     "{\"title\": %s, \"artist\": %s, \"year\": \"%u\"}}\n",
                     ref_id(i).c_str(), id_source, lookup_text(walks.back()).c_str(),
                     json_string(title).c_str(), json_string(artist).c_str(), 1960 + below(65));
    }
    std::fclose(refs);

    // Queries, each with the answer it must get.
    FILE* queries = open_out(dir, "queries.jsonl");
    FILE* expected = open_out(dir, "expected.tsv");
    auto pick = [&](uint32_t& ref, uint32_t& offset) {
        ref = below(references);
        offset = below(frames - excerpt_frames + 1);
    };
    struct plain_case {
        const char* ident;
        double flip;
    };
    const plain_case plain[] = {
        {"clean-1", 0}, {"clean-2", 0}, {"clean-3", 0}, {"noisy-5pct", 0.05}, {"noisy-10pct", 0.10}};
    for (const plain_case& c : plain) {
        uint32_t ref, offset;
        pick(ref, offset);
        std::fprintf(queries, "{\"ident\": \"%s\", \"kind\": \"lookup\", \"fingerprint\": \"%s\"}\n", c.ident,
                     lookup_text(excerpt(walks[ref], offset, c.flip)).c_str());
        std::fprintf(expected, "%s\t%s\t%u\n", c.ident, ref_id(ref).c_str(), offset);
        if (!std::strcmp(c.ident, "clean-1")) {
            // The same excerpt as a plain fingerprint file, for `tonvale match` and embed.c.
            FILE* fp = open_out(dir, "clean-1.fp");
            std::fprintf(fp, "%s\n", lookup_text(excerpt(walks[ref], offset, 0)).c_str());
            std::fclose(fp);
        }
    }
    {
        // The same kind of text, wrapped in the manager's serialized form behind "TQVB".
        uint32_t ref, offset;
        pick(ref, offset);
        std::fprintf(queries, "{\"ident\": \"wrapped\", \"kind\": \"lookup\", \"fingerprint\": \"TQVB%s\"}\n",
                     base64(lookup_text(excerpt(walks[ref], offset, 0.05))).c_str());
        std::fprintf(expected, "wrapped\t%s\t%u\n", ref_id(ref).c_str(), offset);
    }
    {
        // A compare input: the right reference among a wrong one and one the catalog lacks.
        uint32_t ref, offset;
        pick(ref, offset);
        uint32_t other = (ref + 1 + below(references - 1)) % references;
        std::fprintf(queries,
                     "{\"ident\": \"compare\", \"kind\": \"compare\", \"fingerprint\": %s, \"candidates\": "
                     "[\"%s\", \"%s\", \"ref-absent\"]}\n",
                     json_string(compare_text(excerpt(walks[ref], offset, 0.05))).c_str(),
                     ref_id(other).c_str(), ref_id(ref).c_str());
        std::fprintf(expected, "compare\t%s\t%u\n", ref_id(ref).c_str(), offset);
    }
    // Malformed: the leading count promises more values than follow.
    std::fprintf(queries, "{\"ident\": \"malformed\", \"kind\": \"lookup\", \"fingerprint\": \"5,17,42\"}\n");
    std::fprintf(expected, "malformed\terror\t-\n");
    // Nothing: a walk that is in no reference.
    std::fprintf(queries, "{\"ident\": \"no-match\", \"kind\": \"lookup\", \"fingerprint\": \"%s\"}\n",
                 lookup_text(random_walk(excerpt_frames)).c_str());
    std::fprintf(expected, "no-match\t-\t-\n");
    std::fclose(queries);
    std::fclose(expected);

    if (bulk) {
        FILE* out = open_out(dir, "bulk.jsonl");
        for (uint32_t q = 0; q < bulk; ++q) {
            uint32_t ref, offset;
            pick(ref, offset);
            std::fprintf(out, "{\"ident\": \"bulk-%u\", \"fingerprint\": \"%s\"}\n", q + 1,
                         lookup_text(excerpt(walks[ref], offset, 0.05)).c_str());
        }
        std::fclose(out);
    }
    return 0;
}
