// The XML event parser: documents and the events or codes they give, the nesting limit,
// stream mode against text mode under every chunking, the encoder and the name hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kestro_manager.h"
#include "kestro_test.h"
#include "text/korb_stream.h"
#include "xml/korb_xml.h"

namespace {

// ---- Event recording ------------------------------------------------------------------------

// One event as "number|first|second" (second omitted for text events).
struct recorder {
    std::vector<std::string> events;
    // Counted from 1 and compared after the event has been stored: with 1, the first event is
    // recorded and already answered with stop_code. The default is never reached in practice, so a
    // plain recorder lets the whole document through.
    uint32_t stop_after = UINT32_MAX; // return stop_code from this event on
    uint32_t stop_code = 0;
    // Starts true and is only ever cleared, so one text event with a second part is enough to fail
    // the check made after the run.
    bool second_null_for_text = true;
};

// Builds each line from the pointers and their lengths, without relying on a terminating zero. The
// start of element a arrives as event 1 with "<" and "a" and becomes "1|<|a"; an attribute e with
// an empty value becomes "2|e|".
uint32_t record_event(uint32_t event, void* user, const char* first, uint32_t first_length,
                      const char* second, uint32_t second_length) {
    auto* r = static_cast<recorder*>(user);
    std::string e = std::to_string(event) + "|" + std::string(first, first_length);
    if (event == KORB_XML_EVENT_TEXT) {
        if (second != nullptr || second_length != 0) r->second_null_for_text = false;
    } else {
        e += "|" + std::string(second, second_length);
    }
    r->events.push_back(e);
    return r->events.size() >= r->stop_after ? r->stop_code : 0;
}

struct outcome {
    std::vector<std::string> events;
    uint32_t result;
};

// Parses a copy of the document in a block of exactly its size, so that a read past the
// text is caught by the address sanitizer.
outcome parse_text(const std::string& doc) {
    // The events are returned even when the run fails, since the tests also check what was
    // delivered before the failure.
    recorder r;
    std::vector<char> exact(doc.begin(), doc.end());
    uint32_t result =
        korb_xml_parser_run_buffer(exact.data(), static_cast<uint32_t>(exact.size()), record_event, &r);
    EXPECT_TRUE(r.second_null_for_text);
    return {r.events, result};
}

// ---- A stream over a document, delivered in planned chunks -----------------------------------

struct chunked_source {
    std::string bytes;
    std::vector<uint32_t> plan; // chunk sizes, cycled; empty: everything at once
    size_t offset = 0;
    // Counts the reads that used the plan, not the bytes, so a chunk cut short by the caller's
    // size still uses up its entry.
    size_t next = 0;
    uint32_t fail_at = UINT32_MAX; // fail the read that would deliver from this offset on
    uint32_t calls = 0;
};

// A code the tests can tell apart from the parser's and the stream's own, to show that a
// producer's failure comes through unchanged.
constexpr uint32_t source_failure = KORB_FAILURE(0x44, 0x0099);

// Producer for the stream. Each read delivers the next planned size, limited by what is left and
// by the room offered: nine bytes under a plan of {5} come as 5, then 4, then 0. The end is
// reported as success with a count of 0, so a plan entry of 0 would look like the end too.
uint32_t read_chunk(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
    auto* s = static_cast<chunked_source*>(user);
    ++s->calls;
    // Only the starting offset is compared, so one read may deliver bytes beyond fail_at and the
    // next one fails.
    if (s->offset >= s->fail_at) return source_failure;
    size_t left = s->bytes.size() - s->offset;
    size_t n = s->plan.empty() ? left : s->plan[s->next++ % s->plan.size()];
    n = std::min({n, left, static_cast<size_t>(size)});
    std::memcpy(buffer, s->bytes.data() + s->offset, n);
    s->offset += n;
    *out_count = static_cast<uint32_t>(n);
    return 0;
}

// The stream's own buffer is small so that push-backs need nodes as well as the buffer.
struct test_stream {
    chunked_source source;
    uint8_t buffer[16];
    korb_stream stream;

    explicit test_stream(std::string bytes, std::vector<uint32_t> plan = {}) {
        // The source is filled in before the stream is opened, so the document is in place from
        // the first read on.
        source.bytes = std::move(bytes);
        source.plan = std::move(plan);
        EXPECT_EQ(korb_stream_open(&stream, read_chunk, &source, buffer, sizeof buffer), 0u);
    }
    ~test_stream() { korb_stream_close(&stream); }
    // Opening gives the stream the addresses of source and buffer inside this object. A copy's
    // stream would still refer to the original's members, so copying is ruled out.
    test_stream(const test_stream&) = delete;
    test_stream& operator=(const test_stream&) = delete;

    // Everything the stream still delivers.
    std::string rest() {
        // Any nonzero code ends the loop, a failure as well as the end, so the result is what
        // could be delivered up to that point.
        std::string out;
        uint8_t chunk[37];
        uint32_t count = 0;
        while (korb_stream_read(&stream, chunk, sizeof chunk, &count) == 0)
            out.append(chunk, chunk + count);
        return out;
    }
};

struct stream_outcome {
    outcome parsed;
    std::string rest;
};

stream_outcome parse_stream(const std::string& doc, std::vector<uint32_t> plan = {}) {
    test_stream s(doc, std::move(plan));
    recorder r;
    // The remainder is read from the same stream after the run. It therefore contains both the
    // bytes the parser never asked for and those it read ahead and put back.
    uint32_t result = korb_xml_parser_run_stream(&s.stream, record_event, &r);
    EXPECT_TRUE(r.second_null_for_text);
    return {{r.events, result}, s.rest()};
}

class xml_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(korb_xml_initialize(), 0u);
        ASSERT_EQ(korb_stream_initialize(), 0u);
    }
    // Shut down in the reverse order of initialization.
    void TearDown() override {
        EXPECT_EQ(korb_stream_shutdown(), 0u);
        EXPECT_EQ(korb_xml_shutdown(), 0u);
    }
};

// ---- Documents ------------------------------------------------------------------------------

struct doc_case {
    const char* name;
    std::string doc;
    // The events delivered before the parse stopped. When result is a failure this is the exact
    // list up to the fault, not an approximation.
    std::vector<std::string> events;
    uint32_t result;
};

// The cases are shared: stream_documents() takes every one of them, so a case added here is also
// run through the stream mode with many chunk sizes. Text directly after a start tag arrives
// whole, as in "hi there \n ", with leading white space dropped. Text after a child element or a
// comment arrives word by word: "a b, c" gives "a" and "b" and then fails on the comma.
const std::vector<doc_case>& doc_cases() {
    // Two more behaviours the rows pin down. A declaration before the root gives no events, but
    // inside the root it reports "1|<?|xml" and its pair before the run fails. Text is reported
    // only once the next '<' has been found, so "<a>hi" ends with the start event alone.
    static const std::vector<doc_case> cases = {
        {"attribute_and_text", "<a x=\"1\">hi</a>", {"1|<|a", "2|x|1", "3|hi", "4|a|>"}, 0},
        {"empty_element", "<a/>", {"1|<|a", "4|a|/>"}, 0},
        {"nested",
         "<r>\n  <b c=\"d\" e=\"\">t u</b>\n  <f/>\n</r>",
         {"1|<|r", "1|<|b", "2|c|d", "2|e|", "3|t u", "4|b|>", "1|<|f", "4|f|/>", "4|r|>"},
         0},
        {"unquoted_value", "<a x=1.5/>", {"1|<|a", "2|x|1.5", "4|a|/>"}, 0},
        {"value_with_markup_bytes", "<a x=\"<&'\n>\"/>", {"1|<|a", "2|x|<&'\n>", "4|a|/>"}, 0},
        {"name_characters", "<a:b-c._9 z_:=\"v\"/>", {"1|<|a:b-c._9", "2|z_:|v", "4|a:b-c._9|/>"}, 0},
        {"quoted_element_name", "<\"a b\"/>", {"1|<|a b", "4|a b|/>"}, 0},
        {"declaration_double_quotes",
         " \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>",
         {"1|<|a", "4|a|/>"},
         0},
        {"declaration_no_pairs", "<?xml?><a/>", {"1|<|a", "4|a|/>"}, 0},
        {"declaration_single_quotes", "<?xml version='1.0'?><a/>", {}, KORB_XML_INVALID_CHARACTER},
        {"declaration_missing_value", "<?xml version?><a/>", {}, KORB_XML_MALFORMED},
        {"declaration_ends_text", "<?xml version=\"1.0\"?>", {}, KORB_XML_MALFORMED},
        {"declaration_cut_short", "<?xm", {}, KORB_XML_MALFORMED},
        {"declaration_other_target", "<?xmm?><a/>", {}, KORB_XML_MALFORMED},
        {"declaration_after_start",
         "<a><?xml v=\"1\"?></a>",
         {"1|<|a", "1|<?|xml", "2|v|1"},
         KORB_XML_MALFORMED},
        {"processing_instruction", "<?pi x?><a/>", {}, KORB_XML_MALFORMED},
        {"processing_instruction_in_content", "<a><?pi?></a>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"byte_order_mark", "\xEF\xBB\xBF<a/>", {}, KORB_XML_MALFORMED},
        {"only_white_space", " \t\r\n ", {}, KORB_XML_MALFORMED},
        {"no_root", "hello", {}, KORB_XML_MALFORMED},
        {"doctype", "<!DOCTYPE a><a/>", {}, KORB_XML_UNSUPPORTED_MARKUP},
        {"cdata", "<a><![CDATA[x]]></a>", {"1|<|a"}, KORB_XML_UNSUPPORTED_MARKUP},
        {"comment_before_root", "<!-- c - d --><a/>", {"1|<|a", "4|a|/>"}, 0},
        {"comment_empty", "<a><!----></a>", {"1|<|a", "4|a|>"}, 0},
        {"comment_in_start_tag", "<a <!--c--> x=\"1\"/>", {"1|<|a", "2|x|1", "4|a|/>"}, 0},
        {"comment_double_dash", "<a><!-- a -- b --></a>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"comment_bad_open", "<a><!-x--></a>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"ends_after_bang", "<a><!", {"1|<|a"}, KORB_XML_UNEXPECTED_END},
        {"ends_after_bang_dash", "<a><!-", {"1|<|a"}, KORB_XML_UNEXPECTED_END},
        {"ends_after_comment_dash", "<a><!-- x -", {"1|<|a"}, KORB_XML_UNEXPECTED_END},
        {"ends_after_comment_dashes", "<a><!-- x --", {"1|<|a"}, KORB_XML_UNEXPECTED_END},
        {"comment_runs_to_end", "<a><!-- body", {"1|<|a"}, KORB_XML_MALFORMED},
        {"end_tag_mismatch", "<a></b>", {"1|<|a"}, KORB_XML_MALFORMED},
        // "GnfAgF" and "a" share the 65599-hash 97: end tags are matched by hash.
        {"end_tag_same_hash", "<a></GnfAgF>", {"1|<|a", "4|GnfAgF|>"}, 0},
        {"end_tag_not_closed", "<a></a x>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"end_tag_longer_name", "<ab></abc>", {"1|<|ab"}, KORB_XML_MALFORMED},
        {"end_tag_shorter_name", "<abc></ab>>", {"1|<|abc"}, KORB_XML_MALFORMED},
        // An end tag is scanned as a name: the bytes of a quoted start name do not close it
        // unless they are a name themselves.
        {"end_tag_of_quoted_name", "<\"a b\"></a b>", {"1|<|a b"}, KORB_XML_MALFORMED},
        {"end_tag_of_quoted_plain_name", "<\"ab\">t</ab>", {"1|<|ab", "3|t", "4|ab|>"}, 0},
        {"text_after_empty_tag",
         "<r><e/>a b, c</r>",
         {"1|<|r", "1|<|e", "4|e|/>", "3|a", "3|b"},
         KORB_XML_INVALID_CHARACTER},
        {"text_after_comment", "<r><!--c-->x y</r>", {"1|<|r", "3|x", "3|y", "4|r|>"}, 0},
        {"empty_string_in_content", "<r><e/>\"\"</r>", {"1|<|r", "1|<|e", "4|e|/>"}, KORB_XML_MALFORMED},
        {"leading_space_skipped", "<a> \n hi there \n </a>", {"1|<|a", "3|hi there \n ", "4|a|>"}, 0},
        {"space_only_text", "<a> \n <b/> \t </a>", {"1|<|a", "1|<|b", "4|b|/>", "4|a|>"}, 0},
        {"references_left_alone",
         "<a x=\"&lt;\">&amp;&#65;</a>",
         {"1|<|a", "2|x|&lt;", "3|&amp;&#65;", "4|a|>"},
         0},
        {"after_root_not_examined", "<a/> junk <<", {"1|<|a", "4|a|/>"}, 0},
        {"text_runs_to_end", "<a>hi", {"1|<|a"}, KORB_XML_MALFORMED},
        {"open_at_end", "<a><", {"1|<|a"}, KORB_XML_MALFORMED},
        {"lone_slash", "<a / >", {"1|<|a"}, KORB_XML_MALFORMED},
        {"attribute_without_equals", "<a x/>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"attribute_without_value", "<a x=/>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"single_quoted_value", "<a x='1'/>", {"1|<|a"}, KORB_XML_INVALID_CHARACTER},
        {"invalid_character_in_tag", "<a @/>", {"1|<|a"}, KORB_XML_INVALID_CHARACTER},
        {"empty_element_name", "<>", {}, KORB_XML_MALFORMED},
        {"unterminated_value", "<a x=\"1/>", {"1|<|a"}, KORB_XML_MALFORMED},
        {"high_bytes_in_text", "<a>\xC3\xA9\xFF</a>", {"1|<|a", "3|\xC3\xA9\xFF", "4|a|>"}, 0},
    };
    return cases;
}

TEST_F(xml_test, documents_give_their_events_and_codes) {
    for (const doc_case& c : doc_cases()) {
        SCOPED_TRACE(c.name);
        outcome o = parse_text(c.doc);
        EXPECT_EQ(o.events, c.events);
        EXPECT_EQ(o.result, c.result) << std::hex << o.result;
    }
}

TEST_F(xml_test, run_string_and_arguments) {
    recorder r;
    EXPECT_EQ(korb_xml_parser_run_string("<a/>", record_event, &r), 0u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"1|<|a", "4|a|/>"}));
    EXPECT_EQ(korb_xml_parser_run_string("", record_event, &r), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_xml_parser_run_string(nullptr, record_event, &r), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_xml_parser_run_string("<a/>", nullptr, &r), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_xml_parser_run_buffer("<a/>", 0, record_event, &r), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_xml_parser_run_stream(nullptr, record_event, &r), KORB_XML_INVALID_ARGUMENT);
    // Only the first run added events, so the refused calls must have returned before reaching the
    // callback.
    EXPECT_EQ(r.events.size(), 2u);
}

TEST_F(xml_test, buffer_length_bounds_the_document) {
    // The bytes past the given length are not part of the document.
    const char text[] = "<a>hi</a>";
    // One recorder serves all three runs, so the list at the end is their events joined together.
    recorder r;
    // Seven bytes are "<a>hi</": the '<' completes the text, so "hi" is reported before the cut
    // end tag fails. Three bytes are only "<a>" and give just the start event.
    EXPECT_EQ(korb_xml_parser_run_buffer(text, 7, record_event, &r), KORB_XML_MALFORMED);
    EXPECT_EQ(korb_xml_parser_run_buffer(text, 3, record_event, &r), KORB_XML_MALFORMED);
    EXPECT_EQ(korb_xml_parser_run_buffer("<a/>junk", 4, record_event, &r), 0u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"1|<|a", "3|hi", "1|<|a", "1|<|a", "4|a|/>"}));
}

TEST_F(xml_test, callback_code_stops_the_parse) {
    struct stop_case {
        uint32_t stop_after;
        uint32_t code;
        uint32_t result;
    };
    const stop_case cases[] = {
        {1, 0x90110002u, 0x90110002u},               // a failure of another package
        {2, 0x90110002u, 0x90110002u},               // on an attribute
        {3, 0x100D0003u, 0x100D0003u},               // a status stops too and is returned
        {4, 0x10220049u, 0},                         // the end-of-stream status becomes 0
        {5, KORB_XML_MALFORMED, KORB_XML_MALFORMED}, // on the inner end event
    };
    // The events come in the order start of a, attribute x, start of b, text t, end of b, and so
    // on to eight in all. The stop_after values 1 to 5 therefore stop on each of these kinds in
    // turn.
    const std::string doc = "<a x=\"1\"><b>t</b><c/></a>";
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.stop_after);
        recorder r;
        r.stop_after = c.stop_after;
        r.stop_code = c.code;
        EXPECT_EQ(korb_xml_parser_run_string(doc.c_str(), record_event, &r), c.result);
        // The count matters most in the case that returns 0: the code alone would look like a
        // complete parse, but only four of the eight events were delivered.
        EXPECT_EQ(r.events.size(), c.stop_after);
    }
}

// ---- Nesting limit --------------------------------------------------------------------------

std::string nested(uint32_t depth, bool closed) {
    std::string doc;
    // Each level takes three bytes for "<a>" and four for "</a>", so a million levels need
    // 7,000,000 bytes and the string does not have to be moved while it grows.
    doc.reserve(depth * 7);
    for (uint32_t i = 0; i < depth; ++i)
        doc += "<a>";
    if (closed)
        for (uint32_t i = 0; i < depth; ++i)
            doc += "</a>";
    return doc;
}

// Counts events by number without storing strings, which keeps the very large documents cheap. The
// caller's array is indexed by the event number itself, so it has five entries for the numbers 1
// to 4 and entry 0 stays unused.
uint32_t count_event(uint32_t event, void* user, const char*, uint32_t, const char*, uint32_t) {
    auto* counts = static_cast<uint32_t*>(user);
    ++counts[event];
    return 0;
}

TEST_F(xml_test, nesting_is_bounded) {
    {
        // The limit itself is allowed: exactly this many open elements parse to the end, with a
        // start and an end event for each.
        const std::string doc = nested(KORB_XML_MAX_DEPTH, true);
        uint32_t counts[5] = {};
        EXPECT_EQ(korb_xml_parser_run_string(doc.c_str(), count_event, counts), 0u);
        EXPECT_EQ(counts[KORB_XML_EVENT_ELEMENT_START], KORB_XML_MAX_DEPTH);
        EXPECT_EQ(counts[KORB_XML_EVENT_ELEMENT_END], KORB_XML_MAX_DEPTH);
    }
    {
        // One level deeper fails before the too-deep element's start event, also when it is empty.
        std::string doc = nested(KORB_XML_MAX_DEPTH, false) + "<b/>";
        uint32_t counts[5] = {};
        EXPECT_EQ(korb_xml_parser_run_string(doc.c_str(), count_event, counts), KORB_XML_TOO_DEEP);
        // The count stops at the limit, which shows that b was refused before it was reported.
        EXPECT_EQ(counts[KORB_XML_EVENT_ELEMENT_START], KORB_XML_MAX_DEPTH);
    }
    {
        // A million nested elements: refused, in text mode and in stream mode.
        const std::string doc = nested(1000000, true);
        uint32_t counts[5] = {};
        EXPECT_EQ(korb_xml_parser_run_string(doc.c_str(), count_event, counts), KORB_XML_TOO_DEEP);
        EXPECT_EQ(counts[KORB_XML_EVENT_ELEMENT_START], KORB_XML_MAX_DEPTH);
        test_stream s(doc, {4096});
        uint32_t stream_counts[5] = {};
        EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, count_event, stream_counts), KORB_XML_TOO_DEEP);
        EXPECT_EQ(stream_counts[KORB_XML_EVENT_ELEMENT_START], KORB_XML_MAX_DEPTH);
    }
    {
        // Wide rather than deep is not limited.
        std::string doc = "<r>";
        // At most three elements are open at once, r, a and b. The end events add up to 5000 * 2 +
        // 1 = 10001, far more elements than levels.
        for (int i = 0; i < 5000; ++i)
            doc += "<a><b/></a>";
        doc += "</r>";
        uint32_t counts[5] = {};
        EXPECT_EQ(korb_xml_parser_run_string(doc.c_str(), count_event, counts), 0u);
        EXPECT_EQ(counts[KORB_XML_EVENT_ELEMENT_END], 10001u);
    }
}

// ---- Stream mode against text mode ---------------------------------------------------------

// Documents for the stream property: every case above plus ones long enough to make the
// window grow, move and wrap tokens across its refills.
std::vector<std::string> stream_documents() {
    std::vector<std::string> docs;
    // The short cases matter here as well: the same faults must be found at the same point when
    // the bytes arrive in pieces.
    for (const doc_case& c : doc_cases())
        docs.push_back(c.doc);
    std::string big = "<?xml version=\"1.0\"?>\n<root a=\"" + std::string(150, 'v') + "\">\n";
    // The lengths grow with i, so the tokens range from a few bytes to long ones: names reach 78
    // bytes, comment bodies about 120 and text over 140. The step differs for each kind, so their
    // starts do not stay aligned with one another.
    for (int i = 0; i < 12; ++i) {
        big += "  <item id=\"" + std::to_string(i) + "\" name=\"n" + std::string(i * 9, 'x') + "\">";
        big += "text &amp; more " + std::string(i * 13, 't') + "</item>\n";
        // The single dash and space before the closing mark must be taken as part of the comment
        // and not as the beginning of its end.
        big += "  <!-- comment " + std::string(i * 11, 'c') + " - -->\n";
        big += "  <e" + std::string(i * 7, 'n') + "/>\n";
    }
    // Bytes after the root belong to no document and must still be there for the next reader of
    // the stream.
    big += "</root>trailing bytes";
    docs.push_back(big);
    docs.push_back(big.substr(0, big.size() / 2));                      // cut inside
    docs.push_back("<a>" + std::string(300, 'z') + "</b>after");        // long text then mismatch
    docs.push_back("<a><!--" + std::string(200, 'q') + "-- x --></a>"); // long comment then fault
    docs.push_back("<" + std::string(200, 'N') + "/>rest");             // name longer than the window
    docs.push_back(std::string(100, ' ') + "<?xml" + std::string(70, ' ') + "?>x");
    docs.push_back("<a/>");
    return docs;
}

TEST_F(xml_test, stream_mode_matches_text_mode_for_every_chunking) {
    // A fixed seed, so the random plans that fail once fail again.
    std::mt19937 random(20240611u);
    for (const std::string& base : stream_documents()) {
        // Padding the front with white space moves every token across the window's
        // refill boundaries (the stream fills every read the window asks for, so where
        // its reads end depends on the window alone); chunk sizes vary what the stream's
        // producer delivers.
        for (uint32_t pad = 0; pad <= 130; ++pad) {
            const std::string doc = std::string(pad, ' ') + base;
            const outcome text = parse_text(doc);
            // No plan means the producer hands over as much as each read has room for, which makes
            // this run the reference for the chunked ones.
            const stream_outcome whole = parse_stream(doc);
            EXPECT_EQ(whole.parsed.events, text.events) << "pad " << pad << ": " << base.substr(0, 60);
            EXPECT_EQ(whole.parsed.result, text.result) << "pad " << pad << ": " << base.substr(0, 60);
            // HasFailure covers the whole test, so the first mismatch ends it and does not repeat
            // the message for every following pad.
            if (HasFailure()) return;
        }
        for (uint32_t pad : {0u, 1u, 31u, 62u, 63u, 64u, 65u, 127u}) {
            const std::string doc = std::string(pad, ' ') + base;
            SCOPED_TRACE(doc.substr(0, 60) + " pad " + std::to_string(pad));
            const outcome text = parse_text(doc);
            const stream_outcome whole = parse_stream(doc);
            EXPECT_EQ(whole.parsed.events, text.events);
            EXPECT_EQ(whole.parsed.result, text.result) << std::hex << whole.parsed.result;
            // Stops before the subtraction below, which would wrap around if the remainder were
            // longer than the document.
            ASSERT_LE(whole.rest.size(), doc.size());
            // The remainder has to be an exact tail of the document. This catches bytes that were
            // lost, doubled or put back in the wrong order when the parser returned what it had
            // read ahead.
            EXPECT_EQ(whole.rest, doc.substr(doc.size() - whole.rest.size()));
            std::vector<std::vector<uint32_t>> plans;
            const uint32_t step = pad == 0 ? 1 : 17; // every size once, a sample for the padded copies
            // With no padding every chunk size from one byte to the whole document is tried; for
            // the padded copies the sizes are 1, 18, 35 and so on.
            for (uint32_t size = 1; size <= doc.size(); size += step)
                plans.push_back({size});
            for (int k = 0; k < 4; ++k) {
                std::vector<uint32_t> plan;
                for (int j = 0; j < 50; ++j)
                    plan.push_back(1 + random() % 97);
                plans.push_back(plan);
            }
            for (const auto& plan : plans) {
                const stream_outcome chunked = parse_stream(doc, plan);
                EXPECT_EQ(chunked.parsed.events, text.events) << "chunk " << plan[0];
                EXPECT_EQ(chunked.parsed.result, text.result) << "chunk " << plan[0];
                // Text mode has no remainder to compare with, so the unchunked run supplies it.
                // Where the bytes were split must not change how far the parser consumed.
                EXPECT_EQ(chunked.rest, whole.rest) << "chunk " << plan[0];
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(xml_test, stream_is_left_after_the_last_scanned_byte) {
    struct rest_case {
        std::string doc;
        std::string rest;
        uint32_t result;
    };
    // The remainder shows which byte the parser stopped on. White space after the root's '>' is
    // not consumed, and the byte that caused a fault is put back: the quote in x='1' and the D of
    // "<!DOC" are both still there. Text without a following '<' is read to the end of the stream.
    const rest_case cases[] = {
        {"<a/>tail", "tail", 0},
        {"<a></a>  x", "  x", 0},
        {"<?xml v=\"1\"?>\n<a>t</a>\n<b/>", "\n<b/>", 0},
        {"<a x='1'/>rest", "'1'/>rest", KORB_XML_INVALID_CHARACTER},
        {"<a>text", "", KORB_XML_MALFORMED},
        {"<a><!DOC", "DOC", KORB_XML_UNSUPPORTED_MARKUP},
    };
    for (const rest_case& c : cases) {
        SCOPED_TRACE(c.doc);
        // One and three bytes split the tokens, while 100 delivers each of these documents at
        // once; the remainder has to be the same either way.
        for (uint32_t chunk : {1u, 3u, 100u}) {
            stream_outcome s = parse_stream(c.doc, {chunk});
            EXPECT_EQ(s.parsed.result, c.result);
            EXPECT_EQ(s.rest, c.rest);
        }
    }
}

TEST_F(xml_test, stream_holds_documents_one_after_another) {
    // The second document ends at byte 19, inside a five-byte chunk, so the '<' of the third has
    // already been delivered when the second run returns and must not be lost. The line break
    // between the first two is skipped as leading white space.
    test_stream s("<a x=\"1\"/>\n<b>t</b><c/>", {5});
    recorder r;
    EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, record_event, &r), 0u);
    EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, record_event, &r), 0u);
    EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, record_event, &r), 0u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"1|<|a", "2|x|1", "4|a|/>", "1|<|b", "3|t", "4|b|>",
                                                  "1|<|c", "4|c|/>"}));
    // Nothing left: an empty stream is not a document.
    EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, record_event, &r), KORB_XML_MALFORMED);
}

TEST_F(xml_test, stream_ending_at_the_document_end_still_ends_the_element) {
    // The stream reports its end on the read after the last '>': the end event is kept
    // and the run succeeds, exactly as a text parse does.
    for (const char* doc : {"<a></a>", "<a/>", "<a>t</a>"}) {
        SCOPED_TRACE(doc);
        // One byte at a time, the last '>' arrives by itself and nothing behind it tells the
        // parser that the stream is finished.
        stream_outcome s = parse_stream(doc, {1});
        EXPECT_EQ(s.parsed.result, 0u);
        EXPECT_EQ(s.parsed.events, parse_text(doc).events);
    }
    // And a stream cut short is malformed, not a success.
    EXPECT_EQ(parse_stream("<a><b>", {2}).parsed.result, KORB_XML_MALFORMED);
    // An empty stream is found out only by reading it, hence the malformed code; run_string and
    // run_buffer refuse an empty document beforehand as an invalid argument.
    EXPECT_EQ(parse_stream("").parsed.result, KORB_XML_MALFORMED);
}

TEST_F(xml_test, stream_read_failure_ends_the_run) {
    const std::string doc = "<a x=\"1\">" + std::string(200, 't') + "</a>";
    // At 0 the source fails before giving any byte, 5 lies inside the start tag and 100 inside the
    // long text. The document is cut short each time, yet the source's own code must come back and
    // not the malformed one.
    for (uint32_t fail_at : {0u, 5u, 100u}) {
        SCOPED_TRACE(fail_at);
        test_stream s(doc, {7});
        s.source.fail_at = fail_at;
        recorder r;
        EXPECT_EQ(korb_xml_parser_run_stream(&s.stream, record_event, &r), source_failure);
    }
}

TEST_F(xml_test, stream_parse_survives_every_allocation_failure) {
    const std::string doc =
        "<r a=\"" + std::string(100, 'v') + "\"><b>" + std::string(300, 't') + "</b></r>tail";
    // The complete list is the yardstick for each run: a successful one must match it, a failed
    // one must match its beginning.
    const std::vector<std::string> full = parse_text(doc).events;
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        // The stream is opened inside the sweep, and its constructor expects success, so opening
        // must work even when allocations are set to fail.
        test_stream s(doc, {9});
        recorder r;
        uint32_t result = korb_xml_parser_run_stream(&s.stream, record_event, &r);
        if (result == 0) {
            EXPECT_EQ(r.events, full);
            EXPECT_EQ(s.rest(), "tail");
        } else {
            // Memory can run out in the parser or in the stream, and either one's code may be the
            // result.
            EXPECT_TRUE(result == KORB_XML_OUT_OF_MEMORY || result == KORB_STREAM_OUT_OF_MEMORY)
                << std::hex << result;
            ASSERT_LE(r.events.size(), full.size());
            // The events delivered before the failure must be the first ones of the full list,
            // with none missing, altered or out of order. The size check above keeps the end
            // iterator within that list.
            EXPECT_EQ(r.events, std::vector<std::string>(full.begin(), full.begin() + r.events.size()));
        }
    });
    EXPECT_GT(runs, 3u); // the window grows several times
}

TEST_F(xml_test, text_mode_allocates_nothing) {
    kestro_manager_test_fail_allocation(1, 1);
    outcome o = parse_text("<r a=\"1\"><b>t</b><!-- c --><d/></r>");
    EXPECT_EQ(o.result, 0u);
    // A result of 0 alone would not prove the point, as a failed allocation might have been worked
    // around. The counter shows that none was attempted.
    EXPECT_EQ(kestro_manager_test_injected_failures(), 0u);
    // Injection is switched off again here, because this fixture's TearDown does not do it and
    // later tests would meet the failures.
    kestro_manager_test_fail_allocation(0, 0);
}

// ---- Encoder and name hash ------------------------------------------------------------------

TEST(xml_encode, utf8_forms) {
    struct encode_case {
        uint32_t code_point;
        std::vector<uint8_t> bytes;
    };
    // The values sit on both sides of each change of length, such as 0x7FF with two bytes and
    // 0x800 with three. For 0x20AC the bits split into 0010, 000010 and 101100, giving E2 82 AC.
    // Forms of up to six bytes are produced, also above 0x10FFFF, and only values with the top bit
    // set give no bytes.
    const encode_case cases[] = {
        {0x00, {0x00}},
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x110000, {0xF4, 0x90, 0x80, 0x80}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000, {}},
        {0xFFFFFFFF, {}},
    };
    for (const encode_case& c : cases) {
        SCOPED_TRACE(c.code_point);
        // With a null output the call only reports the length, which must agree with the call that
        // writes.
        EXPECT_EQ(korb_xml_utf8_encode(c.code_point, nullptr), c.bytes.size());
        // Two bytes more than the longest form, so the guard byte checked below stays inside the
        // array even after six bytes.
        uint8_t out[8];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(korb_xml_utf8_encode(c.code_point, out), c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
        EXPECT_EQ(out[c.bytes.size()], 0xAA); // nothing written past the form
    }
}

TEST(xml_hash, name_hash) {
    EXPECT_EQ(korb_xml_name_hash("", 0), 0u);
    EXPECT_EQ(korb_xml_name_hash("a", 1), 97u);
    // Each step multiplies the hash so far by 65599 and adds the next byte: 97 * 65599 + 98 =
    // 6363201.
    EXPECT_EQ(korb_xml_name_hash("ab", 2), 97u * 65599u + 98u);
    // Wraps modulo 2^32, bytes taken unsigned.
    uint32_t h = 0;
    // The byte 0xE9 has to count as 233. Taken as a signed char it would be -23 and give another
    // hash, which is why the loop below reads the name as unsigned char.
    const std::string name = "ALGORITHM_\xE9_VERSION";
    for (unsigned char c : name)
        h = h * 65599u + c;
    EXPECT_EQ(korb_xml_name_hash(name.data(), static_cast<uint32_t>(name.size())), h);
    // The same value as for "a" alone. The end_tag_same_hash document depends on this collision,
    // so a change of the hash would have to replace the name there too.
    EXPECT_EQ(korb_xml_name_hash("GnfAgF", 6), 97u);
    EXPECT_EQ(korb_xml_name_hash("abc", 2), korb_xml_name_hash("ab", 2)); // the length bounds it
}

} // namespace
