// Event parsing: our XML parser against expat, libxml2's SAX2 interface and pugixml's DOM
// loader, and a byte-classifying loop over the same buffer as the practical limit. Each
// parser reports to handlers that count events and bytes, so every peer does the work of
// delivering every element, attribute and text run. Two documents: a small one shaped
// like a compare-fingerprint header (about 500 bytes) and a generated 1 MiB one. The
// xml_1MiB_stream row reads the large one from a stream that delivers 4 KiB chunks, as a
// file or socket would: ours through a korb_stream, expat fed the same chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "text/korb_stream.h"
#include "xml/korb_xml.h"

#ifdef KESTRO_HAVE_EXPAT
#include <expat.h>
#endif
#ifdef KESTRO_HAVE_LIBXML2
#include <libxml/parser.h>
#endif
#ifdef KESTRO_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

// ---- Documents ------------------------------------------------------------------------------

std::string small_document() {
    // The document is built by hand with fixed text, so its bytes are the same in each run. The
    // DATA element claims a length of 288, which has to match the number of characters the loop
    // below appends.
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<TQVBZ version=\"1.2\" created=\"2016-08-22T10:36:00-0700\" source=\"kit\">\n"
                      "  <ALGORITHM>\n"
                      "    <NAME>tvm-compare</NAME>\n"
                      "    <VERSION>4.1.0</VERSION>\n"
                      "  </ALGORITHM>\n"
                      "  <DATA encoding=\"base64\" length=\"288\">";
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Because 37 is odd, stepping by it modulo 64 visits all 64 characters before repeating: i = 0
    // gives index 11 ('L'), i = 1 gives 48 ('w'). None of them is markup, so the 288 characters
    // form one plain text run.
    for (int i = 0; i < 288; ++i)
        doc += alphabet[(i * 37 + 11) % 64];
    doc += "</DATA>\n</TQVBZ>\n";
    return doc;
}

// A data-oriented document of about 1 MiB: sections of groups of records, nested 3 to 6
// deep, with attributes, text runs (some with entities), empty elements and comments
// between elements.
std::string large_document() {
    // The fixed seed makes the generated document identical in each run and for each parser, so
    // their times can be compared.
    uint32_t state = 12345;
    auto next = [&state](uint32_t n) {
        // A linear congruential step that relies on uint32_t wrapping modulo 2^32. The shift drops
        // the low bits, which repeat with short periods. The first step gives 3554416254, shifted
        // 13884438, and modulo 16 that is 6, so the first section's kind is "track". n must not be
        // 0.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    const char* words[] = {"alpha", "beta",  "gamma", "delta",  "signal", "match",  "track",  "level",
                           "noise", "frame", "value", "sample", "window", "result", "offset", "peak"};
    auto sentence = [&](uint32_t count) {
        std::string s;
        for (uint32_t i = 0; i < count; ++i) {
            if (i) s += ' ';
            s += words[next(16)];
            // The special characters are written already escaped, which keeps the document well
            // formed and makes the parsers meet entities inside text. On average one word in 12 is
            // followed by an ampersand and one in 20 by a bracketed x.
            if (next(12) == 0) s += " &amp;";
            if (next(20) == 0) s += " &lt;x&gt;";
        }
        return s;
    };
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog version=\"2\" generated=\"2016-08-22\">\n";
    // Only records advance this number, and a section takes the value its first record will get:
    // if section s0 holds 7 records, the next is s7. Each section has at least two records, so
    // section ids stay distinct too.
    uint32_t id = 0;
    // The size is tested only between sections, so a section once begun is finished and the result
    // ends near 1 MiB rather than exactly on it.
    while (doc.size() < (1u << 20) - 2048) {
        doc += "  <!-- section " + std::to_string(id) + " -->\n";
        doc += "  <section id=\"s" + std::to_string(id) + "\" kind=\"" + words[next(16)] + "\">\n";
        // The group count is drawn once, in the initializer. Drawing it in the condition would
        // pick a new limit on each pass and shift the whole random sequence. The record and item
        // loops do the same.
        for (uint32_t g = 0, groups = 1 + next(3); g < groups; ++g) {
            doc +=
                "    <group name=\"g" + std::to_string(g) + "\" level=\"" + std::to_string(next(9)) + "\">\n";
            for (uint32_t r = 0, records = 2 + next(4); r < records; ++r, ++id) {
                doc += "      <record id=\"r" + std::to_string(id) + "\" status=\"active\" score=\"" +
                       std::to_string(next(1000)) + "." + std::to_string(next(10)) + "\">\n";
                doc += "        <title>" + sentence(2 + next(4)) + "</title>\n";
                doc += "        <value unit=\"ms\">" + std::to_string(next(100000)) + "</value>\n";
                if (next(2)) doc += "        <flag enabled=\"true\"/>\n";
                if (next(3) == 0) {
                    doc += "        <detail>\n";
                    // Items are the deepest level: catalog, section, group, record, detail, item
                    // makes six.
                    for (uint32_t k = 0, items = 1 + next(3); k < items; ++k)
                        doc += "          <item key=\"k" + std::to_string(k) + "\">" + sentence(3 + next(5)) +
                               "</item>\n";
                    doc += "        </detail>\n";
                }
                doc += "        <note>" + sentence(8 + next(20)) + "</note>\n";
                doc += "      </record>\n";
            }
            doc += "    </group>\n";
        }
        doc += "  </section>\n";
    }
    doc += "</catalog>\n";
    return doc;
}

// Both documents are built on the first call, whichever is asked for, and later calls only return
// a reference. The benchmarks call this before their timed loops, so generation is not measured.
// Any value other than 0 selects the large one.
const std::string& document(int which) {
    static const std::string small = small_document();
    static const std::string large = large_document();
    return which == 0 ? small : large;
}

// What the handlers count into, reached through each parser's user pointer. A benchmark keeps one
// tally across all its iterations, so the totals grow with the iteration count.
struct tally {
    uint64_t events = 0;
    uint64_t bytes = 0;
};

// ---- Ours -----------------------------------------------------------------------------------

uint32_t count_event(uint32_t, void* user, const char*, uint32_t first_length, const char*,
                     uint32_t second_length) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += first_length + second_length;
    return 0;
}

void bench_ours(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    tally t;
    for (auto _ : state) {
        uint32_t result =
            korb_xml_parser_run_buffer(doc.data(), static_cast<uint32_t>(doc.size()), count_event, &t);
        if (result != 0) state.SkipWithError("parse failed");
        // Makes the compiler treat the tally as used, so the counting cannot be optimized away.
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    // The tally covers all iterations and each parses the same document, so the division gives the
    // events of one pass.
    state.counters["events"] = static_cast<double>(t.events) / static_cast<double>(state.iterations());
}

// Used by both stream benchmarks, so ours and expat get the input cut at the same places.
constexpr uint32_t stream_chunk = 4096;

// A producer that hands out the document in chunks of stream_chunk bytes.
struct chunk_source {
    // Borrowed, not copied: the string must outlive the source. The static documents do.
    const std::string* bytes;
    size_t offset;

    static uint32_t read(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
        auto* s = static_cast<chunk_source*>(user);
        // The smallest of the chunk, the caller's room and what is left. A document of 10,000
        // bytes read into 4,096 gives 4096, 4096, 1808 and then 0. The offset never passes the
        // size, so the subtraction cannot wrap.
        size_t n = std::min<size_t>({stream_chunk, size, s->bytes->size() - s->offset});
        std::memcpy(buffer, s->bytes->data() + s->offset, n);
        s->offset += n;
        *out_count = static_cast<uint32_t>(n);
        // Reaching the end is not an error: the call still returns 0 and reports a count of 0.
        return 0;
    }
};

void bench_ours_stream(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    if (korb_xml_initialize() != 0 || korb_stream_initialize() != 0) state.SkipWithError("initialize failed");
    static uint8_t buffer[stream_chunk];
    tally t;
    for (auto _ : state) {
        // Made anew for each pass, since a finished source has its offset at the end and would
        // deliver nothing more. It must stay alive until the stream that reads through it is
        // closed.
        chunk_source source{&doc, 0};
        korb_stream stream;
        korb_stream_open(&stream, chunk_source::read, &source, buffer, sizeof buffer);
        if (korb_xml_parser_run_stream(&stream, count_event, &t) != 0) state.SkipWithError("parse failed");
        korb_stream_close(&stream);
        benchmark::DoNotOptimize(t);
    }
    korb_stream_shutdown();
    korb_xml_shutdown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// ---- Peers ----------------------------------------------------------------------------------

#ifdef KESTRO_HAVE_EXPAT
void XMLCALL expat_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += std::strlen(name);
    // Expat passes names and values alternately, ended by a null pointer, hence the step of two. A
    // start tag with three attributes counts as four events.
    for (; attributes[0]; attributes += 2) {
        ++t->events;
        t->bytes += std::strlen(attributes[0]) + std::strlen(attributes[1]);
    }
}
void XMLCALL expat_end(void* user, const XML_Char* name) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += std::strlen(name);
}
// The text is not NUL-terminated, so only the length may be used. Expat may deliver one run in
// several calls, so its event count can differ from another parser's for the same document.
void XMLCALL expat_text(void* user, const XML_Char*, int length) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += static_cast<uint64_t>(length);
}

// An expat parser that counts into t.
XML_Parser make_expat(tally& t) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The parser keeps this pointer, so t must outlive it.
    XML_SetUserData(parser, &t);
    XML_SetElementHandler(parser, expat_start, expat_end);
    XML_SetCharacterDataHandler(parser, expat_text);
    return parser;
}

void bench_expat(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    tally t;
    for (auto _ : state) {
        // An expat parser cannot take a second document after the final one without a reset, so
        // each pass creates and frees its own, and that cost is in the time.
        XML_Parser parser = make_expat(t);
        if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void bench_expat_stream(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    tally t;
    for (auto _ : state) {
        XML_Parser parser = make_expat(t);
        for (size_t offset = 0; offset < doc.size(); offset += stream_chunk) {
            const size_t n = std::min<size_t>(stream_chunk, doc.size() - offset);
            // The last argument marks the final chunk. With 10,000 bytes it is true only at offset
            // 8192, where n is 1808.
            if (XML_Parse(parser, doc.data() + offset, static_cast<int>(n), offset + n == doc.size()) !=
                XML_STATUS_OK) {
                state.SkipWithError("expat failed");
                break;
            }
        }
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
#endif

#ifdef KESTRO_HAVE_LIBXML2
void libxml2_start(void* user, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                   int attribute_count, int, const xmlChar** attributes) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += std::strlen(reinterpret_cast<const char*>(name));
    for (int i = 0; i < attribute_count; ++i) {
        ++t->events; // localname, prefix, URI, value start, value end
        // The local name is NUL-terminated but the value is not: it points into the parser's
        // input, so its length is the end pointer minus the start pointer.
        t->bytes += std::strlen(reinterpret_cast<const char*>(attributes[i * 5])) +
                    static_cast<uint64_t>(attributes[i * 5 + 4] - attributes[i * 5 + 3]);
    }
}
void libxml2_end(void* user, const xmlChar* name, const xmlChar*, const xmlChar*) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += std::strlen(reinterpret_cast<const char*>(name));
}
void libxml2_text(void* user, const xmlChar*, int length) {
    auto* t = static_cast<tally*>(user);
    ++t->events;
    t->bytes += static_cast<uint64_t>(length);
}

void bench_libxml2(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    xmlInitParser();
    xmlSAXHandler handler;
    // Callbacks left null are not called, so comments and other events go uncounted.
    std::memset(&handler, 0, sizeof handler);
    // Without this magic value libxml2 ignores the two namespace-aware element callbacks set
    // below.
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = libxml2_start;
    handler.endElementNs = libxml2_end;
    handler.characters = libxml2_text;
    tally t;
    for (auto _ : state) {
        if (xmlSAXUserParseMemory(&handler, &t, doc.data(), static_cast<int>(doc.size())) != 0)
            state.SkipWithError("libxml2 failed");
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
#endif

#ifdef KESTRO_HAVE_PUGIXML
void bench_pugixml(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    pugi::xml_document tree;
    for (auto _ : state) {
        // Pugixml has no event interface, so this times building a tree, including discarding the
        // one from the previous pass. load_buffer parses a private copy and leaves the shared
        // document unchanged.
        if (!tree.load_buffer(doc.data(), doc.size())) state.SkipWithError("pugixml failed");
        benchmark::DoNotOptimize(tree.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
#endif

// Classifies every byte through a 256-entry table and counts the markup bytes: about the
// least work a parser that looks at every byte can do.
void bench_byteloop(benchmark::State& state, int which) {
    const std::string& doc = document(which);
    static const auto table = [] {
        struct classes {
            uint8_t of[256];
        } c{};
        // The cast keeps the index in 0 to 255 even where char is signed; the other entries stay 0
        // from the value initialization.
        for (const char* m = "<>\"=/&?!-"; *m; ++m)
            c.of[static_cast<uint8_t>(*m)] = 1;
        return c;
    }();
    for (auto _ : state) {
        const auto* p = reinterpret_cast<const uint8_t*>(doc.data());
        uint64_t markup = 0;
        // Adds 0 or 1 with no branch on the byte, so the cost does not depend on the content:
        // "<a>" adds 1, 0 and 1.
        for (size_t i = 0, n = doc.size(); i < n; ++i)
            markup += table.of[p[i]];
        benchmark::DoNotOptimize(markup);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

constexpr int small_doc = 0;
constexpr int large_doc = 1;

BENCHMARK_CAPTURE(bench_ours, small, small_doc)->Name("xml_small/ours");
BENCHMARK_CAPTURE(bench_ours, large, large_doc)->Name("xml_1MiB/ours");
BENCHMARK_CAPTURE(bench_ours_stream, large, large_doc)->Name("xml_1MiB_stream/ours");
#ifdef KESTRO_HAVE_EXPAT
BENCHMARK_CAPTURE(bench_expat, small, small_doc)->Name("xml_small/expat");
BENCHMARK_CAPTURE(bench_expat, large, large_doc)->Name("xml_1MiB/expat");
BENCHMARK_CAPTURE(bench_expat_stream, large, large_doc)->Name("xml_1MiB_stream/expat");
#endif
#ifdef KESTRO_HAVE_LIBXML2
BENCHMARK_CAPTURE(bench_libxml2, small, small_doc)->Name("xml_small/libxml2");
BENCHMARK_CAPTURE(bench_libxml2, large, large_doc)->Name("xml_1MiB/libxml2");
#endif
#ifdef KESTRO_HAVE_PUGIXML
BENCHMARK_CAPTURE(bench_pugixml, small, small_doc)->Name("xml_small/pugixml");
BENCHMARK_CAPTURE(bench_pugixml, large, large_doc)->Name("xml_1MiB/pugixml");
#endif
// Needs no optional library, so these rows are present in each build.
BENCHMARK_CAPTURE(bench_byteloop, small, small_doc)->Name("xml_small/byteloop");
BENCHMARK_CAPTURE(bench_byteloop, large, large_doc)->Name("xml_1MiB/byteloop");

} // namespace

// Stays outside the unnamed namespace because it defines main, which must be at global scope.
BENCHMARK_MAIN();
