// The XML entry points: the initialization guard, failure records, the timing record of
// text parses, and reference decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestro_manager.h"
#include "kestro_test.h"
#include "text/korb_stream.h"
#include "xml/korb_xml.h"
#include "xml/korb_xml_glue.h"

namespace {

// Counts events into the uint32_t behind user, which must therefore not be null. Returning 0 lets
// the parse go on.
uint32_t count_events(uint32_t, void* user, const char*, uint32_t, const char*, uint32_t) {
    ++*static_cast<uint32_t*>(user);
    return 0;
}

// Fails on the first event with a code whose package byte is 0x11, so a test can tell a callback's
// code from one of the parser's own. It never reads user, so null may be passed.
uint32_t fail_events(uint32_t, void*, const char*, uint32_t, const char*, uint32_t) {
    return 0x90110002u;
}

// Runs each fixture test between one initialize and one shutdown. The uninitialized test uses
// plain TEST instead, because it needs the module to be down.
class xml_glue_test : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_xml_initialize(), 0u); }
    void TearDown() override { EXPECT_EQ(korb_xml_shutdown(), 0u); }
};

// ---- Initialization guard -------------------------------------------------------------------

TEST(xml_glue_uninitialized, entries_refuse_and_log) {
    ASSERT_EQ(korb_xml_is_initialized(), 0u);
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    uint32_t events = 0;
    EXPECT_EQ(korb_xml_parse_str("<a/>", count_events, &events), KORB_XML_NOT_INITIALIZED);
    // The guard acts before the parse: the text is well formed, yet no event reaches the callback.
    EXPECT_EQ(events, 0u);
    char* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(korb_xml_unescape("a&lt;", 5, &out, &size), KORB_XML_NOT_INITIALIZED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(log.records().size(), 2u);
    // The recorded line is a fixed number for each entry point, 524 for the parse and 576 for the
    // decoder. The refusals are recorded in call order.
    EXPECT_EQ(log.records()[0].line, 524u);
    EXPECT_EQ(log.records()[1].line, 576u);
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.source, "korb_xml_glue");
        EXPECT_EQ(r.level, KORB_LOG_LEVEL_ERROR);
        EXPECT_EQ(r.code, KORB_XML_NOT_INITIALIZED);
        EXPECT_FALSE(r.has_format);
    }
}

// ---- Failure records ------------------------------------------------------------------------

TEST_F(xml_glue_test, parse_failures_are_logged_at_their_lines) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    // The failing callback below returns 0x90110002, whose package byte is 0x11. That package is
    // enabled too, so its record is captured beside the parser's own.
    log.enable(0x11, KORB_LOG_LEVEL_ERROR);
    uint32_t events = 0;
    EXPECT_EQ(korb_xml_parse_str("<a><b/></a>", count_events, &events), 0u);
    // Start of a, start of b, end of b, end of a: an empty element gives a start and an end, just
    // as separate tags do.
    EXPECT_EQ(events, 4u);
    EXPECT_TRUE(log.records().empty());

    EXPECT_EQ(korb_xml_parse_str("<a>", count_events, &events), KORB_XML_MALFORMED);
    EXPECT_EQ(korb_xml_parse_str("<a/>", fail_events, nullptr),
              0x90110002u); // a callback's code, its package
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].line, 530u);
    EXPECT_EQ(log.records()[0].code, KORB_XML_MALFORMED);
    EXPECT_EQ(log.records()[1].line, 530u);
    EXPECT_EQ(log.records()[1].code, 0x90110002u);

    // Without the error bit nothing is written.
    log.clear();
    // The new mask replaces the earlier one. The call must still return its code, since logging
    // has no influence on the result.
    log.enable(KORB_PACKAGE_XML, 0);
    EXPECT_EQ(korb_xml_parse_str("<a>", count_events, &events), KORB_XML_MALFORMED);
    EXPECT_TRUE(log.records().empty());
}

// Hands out the front of the string and erases it. With 10 bytes left and room for 8 it gives 8,
// then 2, then a count of 0 with success, which is how it marks the end.
uint32_t read_all(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
    auto* text = static_cast<std::string*>(user);
    uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(text->size()));
    std::memcpy(buffer, text->data(), n);
    text->erase(0, n);
    *out_count = n;
    return 0;
}

TEST_F(xml_glue_test, stream_parse_logs_failures_and_writes_no_timing) {
    ASSERT_EQ(korb_stream_initialize(), 0u);
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    log.enable(KORB_PACKAGE_TIMING, KORB_LOG_LEVEL_TRACE);
    // The second document fails because its element is never closed. The missing quotes are not
    // the cause: an unquoted 1 is accepted as a value.
    for (const auto& [doc, code] : {std::pair<std::string, uint32_t>{"<a x=\"1\"/>", 0},
                                    std::pair<std::string, uint32_t>{"<a x=1>", KORB_XML_MALFORMED}}) {
        // read_all consumes its string, so each round works on a copy of the table's document.
        std::string left = doc;
        uint8_t buffer[8];
        korb_stream stream;
        ASSERT_EQ(korb_stream_open(&stream, read_all, &left, buffer, sizeof buffer), 0u);
        uint32_t events = 0;
        EXPECT_EQ(korb_xml_parse_stream(&stream, count_events, &events), code);
        korb_stream_close(&stream);
    }
    // One record for two runs, with the timing trace on: the good parse writes nothing and the bad
    // one writes its failure alone.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].line, 564u);
    EXPECT_EQ(log.records()[0].source, "korb_xml_glue");
    EXPECT_EQ(log.records()[0].code, KORB_XML_MALFORMED);
    EXPECT_EQ(korb_stream_shutdown(), 0u);
}

// ---- Timing record --------------------------------------------------------------------------

TEST_F(xml_glue_test, timing_record_of_text_parses) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TIMING, KORB_LOG_LEVEL_TRACE);
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    struct timing_case {
        const char* text;
        // Expected size field as printed. It counts the terminating zero, so the 4 characters of
        // "<a/>" give 5, while a null text gives 0.
        const char* size;
        const char* result;
    };
    const timing_case cases[] = {
        {"<a/>", "5", "0x00000000"},
        {"<a>", "4", "0x900C0120"},
        {nullptr, "0", "0x900C0001"},
    };
    for (const timing_case& c : cases) {
        SCOPED_TRACE(c.result);
        log.clear();
        uint32_t events = 0;
        // The return value is left aside because the record's result field carries the code. A
        // null text is timed as well, although it is refused.
        korb_xml_parse_str(c.text, count_events, &events);
        ASSERT_GE(log.records().size(), 1u);
        const auto& r = log.records()[0];
        EXPECT_EQ(r.line, 528u);
        EXPECT_EQ(r.source, "korb_xml_glue");
        EXPECT_EQ(r.level, KORB_LOG_LEVEL_TRACE);
        EXPECT_EQ(r.code, 0x00350000u);
        // "CNT|<elapsed, ten characters>|xml parse str|<size>|<result>|"
        std::vector<std::string> fields;
        // Splits at each bar and keeps the piece after the last one even when it is empty, so the
        // five bars of a record give six fields.
        for (size_t from = 0;;) {
            size_t bar = r.text.find('|', from);
            fields.push_back(r.text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        ASSERT_EQ(fields.size(), 6u) << r.text;
        EXPECT_EQ(fields[0], "CNT");
        EXPECT_EQ(fields[1].size(), 10u) << r.text;
        // The number is right-aligned: leading spaces, then digits up to the end, as 42 after
        // eight spaces. This check wants a digit as the first non-space, and the next one rejects
        // anything but digits after it.
        EXPECT_EQ(fields[1].find_first_not_of(' '), fields[1].find_first_of("0123456789")) << r.text;
        EXPECT_EQ(fields[1].find_first_not_of("0123456789", fields[1].find_first_not_of(' ')),
                  std::string::npos);
        EXPECT_EQ(fields[2], "xml parse str");
        EXPECT_EQ(fields[3], c.size);
        EXPECT_EQ(fields[4], c.result);
        EXPECT_EQ(fields[5], "");
        // A failed run's failure record follows the timing record.
        EXPECT_EQ(log.records().size(), std::strcmp(c.result, "0x00000000") == 0 ? 1u : 2u);
        if (log.records().size() == 2) {
            EXPECT_EQ(log.records()[1].line, 530u);
        }
    }
    // Without the trace bit of package 0x35 (other bits set) nothing is timed.
    log.clear();
    log.enable(KORB_PACKAGE_TIMING, KORB_LOG_LEVEL_ERROR | KORB_LOG_LEVEL_INFO);
    uint32_t events = 0;
    EXPECT_EQ(korb_xml_parse_str("<a/>", count_events, &events), 0u);
    EXPECT_TRUE(log.records().empty());
}

// ---- Reference decoding ---------------------------------------------------------------------

struct unescape_case {
    std::string input;
    uint32_t capacity; // 0: the decoder allocates
    // A std::string with its own length, because "&#;x" decodes to a zero byte followed by x and a
    // plain C string would end there.
    std::string bytes; // expected decoded bytes
};

TEST_F(xml_glue_test, unescape_table) {
    // Decoding is a single pass, so "&amp;lt;" gives "&lt;" and not "<". Unknown, unfinished or
    // wrongly cased references stay as text. A number above 0x7FFFFFFF has no encoding and its
    // reference vanishes, as in "xy". With a small buffer, output stops before a reference that
    // does not fit whole: "x&#x20AC;" needs 1 + 3 bytes, so capacity 3 gives just "x".
    const unescape_case cases[] = {
        {"a&lt;b&gt;c", 0, "a<b>c"},
        {"&lt;&gt;&amp;&apos;&quot;", 0, "<>&'\""},
        {"&amp;lt;", 0, "&lt;"},
        {"&#65;&#x42;&#x4a;", 0, "ABJ"},
        {"&#X41;", 0, "&#X41;"},
        {"&#20AC;", 0, "&#20AC;"},
        {"&#x20AC;", 0, "\xE2\x82\xAC"},
        {"&#x110000;", 0, "\xF4\x90\x80\x80"},
        {"&#x7FFFFFFF;", 0, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {"&#4294967295;", 0, ""},
        {"x&#xFFFFFFFF;y", 0, "xy"},
        {"&#4294967361;", 0, "A"}, // wraps to 65
        {"&#0065;", 0, "A"},
        {"&#65", 0, "&#65"},
        {"&#6 5;", 0, "&#6 5;"},
        {"&amp", 0, "&amp"},
        {"&", 0, "&"},
        {"a & b && c", 0, "a & b && c"},
        {"&#;x", 0, std::string("\0x", 2)},
        {"&#x;y", 0, std::string("\0y", 2)},
        {"&#;", 0, "&#;"},
        {"&AMP;&lt", 0, "&AMP;&lt"},
        {"plain text", 0, "plain text"},
        // Caller buffers.
        {"abc", 3, "abc"},
        {"a&lt;b", 6, "a<b"},
        {"a&lt;b", 20, "a<b"},
        // Smaller than the input: what fits, whole references only.
        {"abcdef", 3, "abc"},
        {"&lt;&lt;", 1, "<"},
        {"x&#x20AC;", 3, "x"},
        {"x&#x20AC;", 4, "x\xE2\x82\xAC"},
        {"ab&", 2, "ab"},
    };
    for (const unescape_case& c : cases) {
        SCOPED_TRACE(c.input + " capacity " + std::to_string(c.capacity));
        const uint32_t length = static_cast<uint32_t>(c.input.size());
        // Some inputs end inside a reference, such as "&#65". With no byte after the input,
        // looking past the given length leaves the block.
        std::vector<char> in(c.input.begin(), c.input.end()); // exactly the input, no terminator
        if (c.capacity == 0) {
            // A null pointer together with size 0 asks the decoder to allocate. The block then
            // belongs to the caller, who frees it with korb_memory_free.
            char* out = nullptr;
            uint32_t size = 0;
            ASSERT_EQ(korb_xml_unescape(in.data(), length, &out, &size), 0u);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, size), c.bytes);
            EXPECT_EQ(out[size], '\0');
            korb_memory_free(out);
        } else {
            std::vector<char> block(c.capacity + 1, '#'); // one guard byte past the capacity
            char* out = block.data();
            // In and out: the capacity goes in, the number of decoded bytes comes back. The
            // terminator is not part of that number.
            uint32_t size = c.capacity;
            ASSERT_EQ(korb_xml_unescape(in.data(), length, &out, &size), 0u);
            EXPECT_EQ(out, block.data());
            EXPECT_EQ(std::string(out, size), c.bytes);
            if (size < c.capacity) {
                EXPECT_EQ(out[size], '\0');
            }
            EXPECT_EQ(block[c.capacity], '#'); // nothing written past the capacity
        }
    }
}

TEST_F(xml_glue_test, unescape_full_buffer_gets_no_terminator) {
    char block[5] = {'#', '#', '#', '#', '#'};
    char* out = block;
    // One less than the array, so the fifth '#' shows whether a terminator was written past the
    // capacity.
    uint32_t size = 4;
    ASSERT_EQ(korb_xml_unescape("abcd", 4, &out, &size), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(block, 5), "abcd#");
}

// Input and output may share a block because a decoded reference is shorter than its text, for
// instance 3 bytes for the 8 characters of "&#x20AC;". Writing therefore never overtakes reading.
TEST_F(xml_glue_test, unescape_in_place) {
    std::string text = "&lt;x a=&quot;&#x20AC;&quot;&gt; &amp;&#38; tail";
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    char* out = block.data();
    uint32_t size = static_cast<uint32_t>(block.size());
    ASSERT_EQ(korb_xml_unescape(block.data(), static_cast<uint32_t>(text.size()), &out, &size), 0u);
    EXPECT_EQ(std::string(out, size), "<x a=\"\xE2\x82\xAC\"> && tail");
}

TEST_F(xml_glue_test, unescape_arguments) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    char* out = reinterpret_cast<char*>(0x1); // never touched
    uint32_t size = 7;
    // Null or empty input counts as success with nothing to do, so both outputs keep their values
    // and nothing is logged.
    EXPECT_EQ(korb_xml_unescape(nullptr, 5, &out, &size), 0u);
    EXPECT_EQ(korb_xml_unescape("abc", 0, &out, &size), 0u);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(korb_xml_unescape("abc", 3, nullptr, &size), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_xml_unescape("abc", 3, &out, nullptr), KORB_XML_INVALID_ARGUMENT);
    // A null block is accepted only with size 0. Here size is still 7, a capacity without a
    // buffer, which is an invalid argument.
    char* none = nullptr;
    EXPECT_EQ(korb_xml_unescape("abc", 3, &none, &size), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(log.records().size(), 3u);
}

TEST_F(xml_glue_test, unescape_allocation_failure) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_XML, KORB_LOG_LEVEL_ERROR);
    uint32_t runs = kestro_test::alloc_failure_sweep([](uint32_t) {
        char* out = nullptr;
        uint32_t size = 0;
        uint32_t result = korb_xml_unescape("a&amp;b", 7, &out, &size);
        if (result == 0) {
            EXPECT_EQ(std::string(out, size), "a&b");
            korb_memory_free(out);
        } else {
            EXPECT_EQ(result, KORB_XML_OUT_OF_MEMORY);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(size, 0u);
        }
    });
    // Two runs fit a decode that allocates once: one run in which that allocation fails and one in
    // which it succeeds.
    EXPECT_EQ(runs, 2u);
    EXPECT_TRUE(log.records().empty()); // running out of memory is not logged here
}

} // namespace
