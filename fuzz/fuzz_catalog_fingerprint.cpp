// The catalog's fingerprint texts and lookups over hostile input. The first input byte sets
// what is done with the rest:
//   bits 0-1  0: the rest is a lookup text; 1: a compare document; 2 and 3: the rest is read
//             as a lookup text and, wrapped in a compare document (2: escaped text, 3: a
//             CDATA section), as a compare document, and both readings must agree;
//   bits 2-4  max_results of the lookups (0 = the default);
//   bits 5-6  min_score of the lookups and compares (0 = the default);
//   bit 7     the id source searched in the fixed catalog (one that exists or one that does not).
// A fingerprint that parses is written back in both forms and read again (the same
// sub-fingerprints), looked up in a fixed catalog of generated references (every match is
// checked against the references' frames: score, offset, overlap, order, limit), compared
// exhaustively with one of them (the score checked by a brute-force alignment), and added to
// a catalog of its own, where it must find itself with score 1 at offset 0.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestro_catalog.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// ---- The fixed catalog ------------------------------------------------------------------

// Generated references: random walks of 32-bit values, two bits changed per frame, from a
// fixed xorshift32 seed. Enough frames in one transaction that the catalog builds its bucket
// index; the catalog of each input's own fingerprint answers from the index's delta tables.
constexpr uint32_t reference_count = 64;
constexpr uint32_t reference_frames = 1100;
constexpr const char* fixed_source = "isrc";

struct Reference {
    std::string identifier;
    std::vector<uint32_t> frames;
    std::vector<std::string> keys, values;
};

uint32_t next_random(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

struct Fixed {
    std::vector<Reference> references;
    kestro_catalog* catalog = nullptr;

    Fixed() {
        uint32_t state = 0x12345678u;
        references.resize(reference_count);
        for (uint32_t r = 0; r < reference_count; ++r) {
            Reference& ref = references[r];
            ref.identifier = "ref-" + std::to_string(r / 10) + std::to_string(r % 10);
            uint32_t v = next_random(state);
            ref.frames.push_back(v);
            for (uint32_t i = 1; i < reference_frames; ++i) {
                v ^= 1u << (next_random(state) & 31);
                v ^= 1u << (next_random(state) & 31);
                ref.frames.push_back(v);
            }
            ref.keys = {"title"};
            ref.values = {"Reference " + std::to_string(r)};
            if (r % 2 == 0) {
                ref.keys.push_back("artist");
                ref.values.push_back("");
            }
        }
        check(kestro_catalog_open_memory(&catalog, nullptr) == KESTRO_CATALOG_OK);
        check(kestro_catalog_begin(catalog, nullptr) == KESTRO_CATALOG_OK);
        for (const Reference& ref : references)
            add(catalog, fixed_source, ref);
        check(kestro_catalog_commit(catalog, nullptr) == KESTRO_CATALOG_OK);
    }

    static void add(kestro_catalog* catalog, const char* source, const Reference& ref) {
        std::vector<kestro_catalog_metadata> metadata;
        for (size_t i = 0; i < ref.keys.size(); ++i)
            metadata.push_back({ref.keys[i].c_str(), ref.values[i].c_str()});
        kestro_catalog_reference entry{ref.identifier.c_str(), source,
                                       ref.frames.data(),      static_cast<uint32_t>(ref.frames.size()),
                                       metadata.data(),        static_cast<uint32_t>(metadata.size())};
        check(kestro_catalog_add(catalog, &entry, nullptr, nullptr) == KESTRO_CATALOG_OK);
    }

    const Reference* find(const char* identifier) const {
        for (const Reference& ref : references)
            if (ref.identifier == identifier) return &ref;
        return nullptr;
    }
};

const Fixed& fixed() {
    static const Fixed f;
    return f;
}

// ---- Checking matches -------------------------------------------------------------------

struct Alignment {
    bool any = false; // an overlap of at least the minimum
    double score = 0;
    uint32_t overlap = 0, bit_errors = 0;
};

// The excerpt laid with its frame 0 on reference frame offset, counted the slow way.
Alignment align(const std::vector<uint32_t>& excerpt, const std::vector<uint32_t>& reference,
                int64_t offset) {
    Alignment a;
    const int64_t n = static_cast<int64_t>(excerpt.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t j = offset + i;
        if (j < 0 || j >= static_cast<int64_t>(reference.size())) continue;
        ++a.overlap;
        a.bit_errors += static_cast<uint32_t>(std::popcount(excerpt[i] ^ reference[j]));
    }
    a.any = a.overlap >= KESTRO_CATALOG_MIN_OVERLAP;
    a.score = 1.0 - static_cast<double>(a.bit_errors + 16.0 * (n - a.overlap)) / (32.0 * n);
    return a;
}

bool same_score(double a, double b) {
    return std::fabs(a - b) <= 1e-12;
}

// One match against what the reference holds: its identity, metadata and the alignment at
// the reported offset.
void check_match(const kestro_catalog_match& m, const Reference& ref, const char* source,
                 const std::vector<uint32_t>& excerpt) {
    check(m.identifier && ref.identifier == m.identifier);
    check(m.id_source && std::strcmp(m.id_source, source) == 0);
    check(m.score >= 0.0 && m.score <= 1.0);
    check(m.metadata_count == ref.keys.size());
    for (uint32_t i = 0; i < m.metadata_count; ++i)
        check(ref.keys[i] == m.metadata[i].key && ref.values[i] == m.metadata[i].value);
    const int64_t n = static_cast<int64_t>(excerpt.size());
    const int64_t len = static_cast<int64_t>(ref.frames.size());
    check(m.offset >= -(n - static_cast<int64_t>(KESTRO_CATALOG_MIN_OVERLAP)));
    check(m.offset <= len - static_cast<int64_t>(KESTRO_CATALOG_MIN_OVERLAP));
    if (m.speed != 1.0) {
        // A drifting alignment: its frames lie on offset + i x speed; the score follows from its
        // own overlap and bit errors.
        check(m.overlap >= KESTRO_CATALOG_MIN_OVERLAP && m.overlap <= n && m.bit_errors <= 32 * m.overlap);
        check(same_score(m.score, 1.0 - (m.bit_errors + 16.0 * (n - m.overlap)) / (32.0 * n)));
        return;
    }
    const Alignment a = align(excerpt, ref.frames, m.offset);
    check(a.any && a.overlap == m.overlap && a.bit_errors == m.bit_errors && same_score(a.score, m.score));
}

struct ResultsPtr {
    kestro_catalog_results* r = nullptr;
    ~ResultsPtr() { kestro_catalog_results_free(r); }
};

struct Settings {
    uint32_t max_results;
    double min_score;
    const char* source;
    uint32_t limit() const { return max_results ? max_results : KESTRO_CATALOG_DEFAULT_MAX_RESULTS; }
    double threshold() const { return min_score > 0 ? min_score : KESTRO_CATALOG_DEFAULT_MIN_SCORE; }
};

void lookup_fixed(const kestro_catalog_fingerprint& fp, const std::vector<uint32_t>& excerpt,
                  const Settings& s) {
    const Fixed& f = fixed();
    kestro_catalog_options options{s.max_results, s.min_score, nullptr, nullptr, 0};
    ResultsPtr found;
    check(kestro_catalog_lookup(f.catalog, s.source, &fp, &options, &found.r, nullptr) == KESTRO_CATALOG_OK);
    check(found.r && found.r->count <= s.limit());
    if (excerpt.size() < KESTRO_CATALOG_MIN_OVERLAP || std::strcmp(s.source, fixed_source) != 0)
        check(found.r->count == 0);
    // Too little information is an answer without matches, with a reason.
    const bool low = found.r->outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
    check(low ? found.r->count == 0 && *found.r->reason
              : found.r->outcome == KESTRO_CATALOG_RESULTS_ANSWERED && *found.r->reason == '\0');
    if (excerpt.size() < KESTRO_CATALOG_MIN_OVERLAP) check(low);
    const kestro_catalog_match* previous = nullptr;
    for (uint32_t i = 0; i < found.r->count; ++i) {
        const kestro_catalog_match& m = found.r->matches[i];
        check(m.outcome == KESTRO_CATALOG_MATCHED);
        const Reference* ref = f.find(m.identifier);
        check(ref != nullptr);
        check_match(m, *ref, s.source, excerpt);
        check(m.score >= s.threshold() && m.confidence >= KESTRO_CATALOG_MIN_CONFIDENCE && m.confidence <= 1);
        if (previous) // best first, one match per reference
            check(previous->score > m.score ||
                  (previous->score == m.score && std::strcmp(previous->identifier, m.identifier) < 0));
        previous = &m;
    }

    // Compare with the best match (or the first reference): the exhaustive alignment must be
    // the best over every offset, at least as good as what the lookup found.
    const Reference& candidate = found.r->count ? *f.find(found.r->matches[0].identifier) : f.references[0];
    const char* identifiers[] = {candidate.identifier.c_str(), "ref-none"};
    ResultsPtr compared;
    check(kestro_catalog_compare(f.catalog, fixed_source, &fp, identifiers, 2, &options, &compared.r,
                                 nullptr) == KESTRO_CATALOG_OK);
    check(compared.r && compared.r->count == 2);
    const kestro_catalog_match& c = compared.r->matches[0];
    Alignment best;
    const int64_t n = static_cast<int64_t>(excerpt.size());
    for (int64_t offset = -n; offset <= static_cast<int64_t>(candidate.frames.size()); ++offset) {
        const Alignment a = align(excerpt, candidate.frames, offset);
        if (a.any && a.score > best.score) best = a;
    }
    check(same_score(c.score, best.score));
    if (best.any) {
        check_match(c, candidate, fixed_source, excerpt);
        const bool stands = compared.r->outcome == KESTRO_CATALOG_RESULTS_ANSWERED &&
                            best.score >= s.threshold() && c.confidence >= KESTRO_CATALOG_MIN_CONFIDENCE;
        check(c.outcome == (stands ? KESTRO_CATALOG_MATCHED : KESTRO_CATALOG_NO_MATCH));
        check(c.confidence >= 0 && c.confidence <= 1);
    } else {
        check(c.outcome == KESTRO_CATALOG_NO_MATCH && c.offset == 0 && c.overlap == 0);
    }
    // The compare aligns straight: it is at least as good as a straight lookup match.
    if (found.r->count && found.r->matches[0].speed == 1.0) check(c.score >= found.r->matches[0].score);
    check(compared.r->matches[1].outcome == KESTRO_CATALOG_UNKNOWN && compared.r->matches[1].score == 0.0 &&
          std::strcmp(compared.r->matches[1].identifier, "ref-none") == 0);
}

// The fingerprint as the only reference of a catalog: a lookup and a compare of it must find
// it whole. Its identifier sorts before every other, so ties keep it first.
void lookup_self(const kestro_catalog_fingerprint& fp, const std::vector<uint32_t>& excerpt,
                 const Settings& s) {
    kestro_catalog* catalog = nullptr;
    check(kestro_catalog_open_memory(&catalog, nullptr) == KESTRO_CATALOG_OK);
    Reference self{"!self", excerpt, {"k"}, {"v"}};
    Fixed::add(catalog, fixed_source, self);
    kestro_catalog_options options{s.max_results, s.min_score, nullptr, nullptr, 0};
    ResultsPtr found;
    check(kestro_catalog_lookup(catalog, fixed_source, &fp, &options, &found.r, nullptr) ==
          KESTRO_CATALOG_OK);
    const char* identifiers[] = {"!self", "other"};
    ResultsPtr compared;
    check(kestro_catalog_compare(catalog, fixed_source, &fp, identifiers, 2, &options, &compared.r,
                                 nullptr) == KESTRO_CATALOG_OK);
    check(compared.r->count == 2 && compared.r->matches[1].outcome == KESTRO_CATALOG_UNKNOWN);
    const kestro_catalog_match& c = compared.r->matches[0];
    // A fingerprint too poor in information is matched nowhere, not even against itself;
    // one that is answered stands against itself by definition.
    check(found.r->outcome == compared.r->outcome);
    if (excerpt.size() < KESTRO_CATALOG_MIN_OVERLAP) {
        check(found.r->count == 0);
        check(c.outcome == KESTRO_CATALOG_NO_MATCH && c.score == 0.0 && c.offset == 0 && c.overlap == 0);
    } else if (found.r->outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION) {
        check(found.r->count == 0 && c.outcome == KESTRO_CATALOG_NO_MATCH);
    } else {
        check(found.r->count == 1);
        for (const kestro_catalog_match* m : {&found.r->matches[0], &c}) {
            check(m->outcome == KESTRO_CATALOG_MATCHED);
            check_match(*m, self, fixed_source, excerpt);
            check(m->score == 1.0 && m->offset == 0 && m->bit_errors == 0 && m->overlap == excerpt.size());
        }
    }
    kestro_catalog_close(catalog);
}

// ---- Parsing ----------------------------------------------------------------------------

using Parse = uint32_t (*)(const char*, kestro_catalog_fingerprint**, kestro_catalog_error*);
using Format = uint32_t (*)(const uint32_t*, uint32_t, char**, kestro_catalog_error*);

struct Parsed {
    uint32_t code;
    std::string message;
    kestro_catalog_fingerprint* fp = nullptr;
    ~Parsed() { kestro_catalog_fingerprint_free(fp); }
};

void parse(Parse p, const std::string& text, Parsed& out) {
    kestro_catalog_error error{};
    std::memset(error.message, 'x', sizeof error.message);
    out.code = p(text.c_str(), &out.fp, &error);
    check(error.code == out.code);
    check(std::memchr(error.message, 0, sizeof error.message) != nullptr);
    out.message = error.message;
    if (out.code == KESTRO_CATALOG_OK) {
        check(out.fp && out.fp->frame_count >= 1 && out.fp->frame_count <= KESTRO_CATALOG_MAX_FRAMES);
        check(out.fp->frames != nullptr && out.message.empty());
    } else {
        check(out.fp == nullptr && !out.message.empty());
        check(out.code == KESTRO_CATALOG_E_FINGERPRINT || out.code == KESTRO_CATALOG_E_ALGORITHM ||
              out.code == KESTRO_CATALOG_E_LIMIT);
    }
}

std::vector<uint32_t> frames_of(const kestro_catalog_fingerprint& fp) {
    return std::vector<uint32_t>(fp.frames, fp.frames + fp.frame_count);
}

// Written in either form and read back, the sub-fingerprints are the same; writing what was
// read back gives the same text.
void round_trip(const std::vector<uint32_t>& frames) {
    const std::pair<Format, Parse> forms[] = {
        {kestro_catalog_fingerprint_format_lookup, kestro_catalog_fingerprint_parse_lookup},
        {kestro_catalog_fingerprint_format_compare, kestro_catalog_fingerprint_parse_compare}};
    for (const auto& [format, parse_back] : forms) {
        char* text = nullptr;
        check(format(frames.data(), static_cast<uint32_t>(frames.size()), &text, nullptr) ==
              KESTRO_CATALOG_OK);
        const std::string written(text);
        kestro_catalog_text_free(text);
        Parsed again;
        parse(parse_back, written, again);
        check(again.code == KESTRO_CATALOG_OK && frames_of(*again.fp) == frames);
        text = nullptr;
        check(format(again.fp->frames, again.fp->frame_count, &text, nullptr) == KESTRO_CATALOG_OK);
        check(written == text);
        kestro_catalog_text_free(text);
    }
}

// Whether every byte can stand in XML text as itself or as a character reference.
bool xml_representable(const std::string& text) {
    for (unsigned char c : text)
        if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F))) return false;
    return true;
}

std::string compare_document_around(const std::string& text, bool cdata) {
    std::string body;
    if (cdata) {
        body = "<![CDATA[" + text + "]]>";
    } else {
        for (char c : text) {
            switch (c) {
            case '&':
                body += "&amp;";
                break;
            case '<':
                body += "&lt;";
                break;
            case '>':
                body += "&gt;";
                break;
            case '\r':
                body += "&#13;";
                break; // a literal one would be read as a line feed
            default:
                body += c;
            }
        }
    }
    return "<?xml version=\"1.0\"?>\n<TQVBZ>\n <ALGORITHM><NAME>" KESTRO_CATALOG_ALGORITHM_NAME
           "</NAME><VERSION>" KESTRO_CATALOG_ALGORITHM_VERSION "</VERSION></ALGORITHM>\n <SUBFINGERPRINTS>" +
           body + "</SUBFINGERPRINTS>\n</TQVBZ>\n";
}

// The lookup text read directly and from inside a compare document: the same frames, or the
// same failure with the compare document's prefix on the message.
void agree(const std::string& text, const Parsed& direct, bool cdata) {
    if (cdata && text.find("]]>") != std::string::npos) cdata = false;
    Parsed wrapped;
    parse(kestro_catalog_fingerprint_parse_compare, compare_document_around(text, cdata), wrapped);
    if (direct.code == KESTRO_CATALOG_OK) {
        check(wrapped.code == KESTRO_CATALOG_OK && frames_of(*wrapped.fp) == frames_of(*direct.fp));
    } else if (xml_representable(text)) {
        check(wrapped.code == direct.code && wrapped.message == "SUBFINGERPRINTS: " + direct.message);
    } else {
        check(wrapped.code != KESTRO_CATALOG_OK);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16) return 0;
    const uint8_t selector = data[0];
    // The C interface reads texts up to their terminator: the rest up to a zero byte.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str()));

    static const uint32_t max_results[] = {0, 1, 2, 3, 5, 10, 50, KESTRO_CATALOG_MAX_RESULTS};
    static const double min_scores[] = {0, 0.3, 0.8, 1.0};
    const Settings settings{max_results[(selector >> 2) & 7], min_scores[(selector >> 5) & 3],
                            (selector & 0x80) ? "none" : fixed_source};

    const uint32_t mode = selector & 3;
    Parsed parsed;
    parse(mode == 1 ? kestro_catalog_fingerprint_parse_compare : kestro_catalog_fingerprint_parse_lookup,
          text, parsed);
    if (mode >= 2) agree(text, parsed, mode == 3);
    if (parsed.code != KESTRO_CATALOG_OK) return 0;

    const std::vector<uint32_t> frames = frames_of(*parsed.fp);
    round_trip(frames);
    // Compares align at every offset: beyond a few hundred frames an input costs more than
    // it finds.
    if (frames.size() > 512) return 0;
    lookup_fixed(*parsed.fp, frames, settings);
    lookup_self(*parsed.fp, frames, settings);
    return 0;
}
