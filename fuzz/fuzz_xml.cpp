// The XML parser in text mode and in stream mode over the same bytes: both must give the
// same events and the same result, the stream must be left holding exactly a suffix of
// the input (what the parser did not scan, the same for every way the stream is fed),
// and the heap must be empty afterwards. The text is parsed from a block of exactly its
// size, so the sanitizers see any read past it. The first input byte sets the stream's
// buffer size and the producer's chunk size; the rest is the document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kestro_manager.h"
#include "text/korb_stream.h"
#include "xml/korb_xml.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

struct recorder {
    std::string events; // every event's number and bytes, length-prefixed
};

uint32_t record(uint32_t event, void* user, const char* first, uint32_t first_length, const char* second,
                uint32_t second_length) {
    auto* r = static_cast<recorder*>(user);
    check(first != nullptr || first_length == 0);
    check(second != nullptr || second_length == 0);
    check(event >= KORB_XML_EVENT_ELEMENT_START && event <= KORB_XML_EVENT_ELEMENT_END);
    r->events += static_cast<char>('0' + event);
    r->events += std::to_string(first_length) + ":" + std::string(first, first_length);
    r->events += std::to_string(second_length) + ":" + (second ? std::string(second, second_length) : "");
    return 0;
}

struct feeder {
    const uint8_t* bytes;
    size_t size;
    size_t position = 0;
    uint32_t chunk;

    static uint32_t read(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
        auto* f = static_cast<feeder*>(user);
        size_t n = std::min<size_t>({f->chunk, size, f->size - f->position});
        if (n) std::memcpy(buffer, f->bytes + f->position, n);
        f->position += n;
        *out_count = static_cast<uint32_t>(n);
        return 0;
    }
};

struct stream_run {
    recorder events;
    uint32_t result;
    std::string rest;
};

stream_run parse_stream(const uint8_t* data, size_t size, uint32_t buffer_size, uint32_t chunk) {
    feeder f{data, size, 0, chunk};
    std::vector<uint8_t> buffer(buffer_size);
    korb_stream stream;
    check(korb_stream_open(&stream, feeder::read, &f, buffer.data(), buffer_size) == 0);
    stream_run run;
    run.result = korb_xml_parser_run_stream(&stream, record, &run.events);
    uint8_t chunk_bytes[29];
    uint32_t count = 0;
    while (korb_stream_read(&stream, chunk_bytes, sizeof chunk_bytes, &count) == 0)
        run.rest.append(reinterpret_cast<char*>(chunk_bytes), count);
    korb_stream_close(&stream);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1u << 16) return 0;
    const uint32_t buffer_size = 1 + (data[0] & 0x0F);
    const uint32_t chunk = 1 + (data[0] >> 4);
    ++data;
    --size;

    std::unique_ptr<char[]> exact(new char[size]);
    std::memcpy(exact.get(), data, size);
    recorder text;
    uint32_t text_result =
        korb_xml_parser_run_buffer(exact.get(), static_cast<uint32_t>(size), record, &text);

    stream_run fed = parse_stream(data, size, buffer_size, chunk);
    check(fed.result == text_result);
    check(fed.events.events == text.events);
    check(fed.rest.size() <= size);
    check(std::memcmp(fed.rest.data(), data + size - fed.rest.size(), fed.rest.size()) == 0);

    stream_run whole = parse_stream(data, size, 64, static_cast<uint32_t>(size));
    check(whole.result == text_result);
    check(whole.events.events == text.events);
    check(whole.rest == fed.rest);

    check(live_blocks() == 0);
    return 0;
}
