// Stream reads and push-backs driven by the input, against a model that keeps the bytes
// still to come in one queue (pushed-back bytes in front, then what the stream holds, then
// what the producer has not handed out). The first bytes choose the stream's kind, its
// buffer size and the producer's chunk sizes; the rest is a program of reads and
// push-backs. Destinations and the stream's buffer are exactly as large as given, so the
// sanitizers see any access outside them; the heap must be empty at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "kestro_manager.h"
#include "text/korb_stream.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

struct producer {
    const uint8_t* source;
    size_t size;
    size_t position = 0;
    uint32_t end_code = 0; // 0: a count of 0 ends it
    const uint8_t* chunks; // chunk sizes, cycled
    size_t chunk_count;
    size_t calls = 0;

    static uint32_t read(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
        auto* self = static_cast<producer*>(user);
        size_t chunk = 1 + self->chunks[self->calls++ % self->chunk_count] % 32;
        if (self->position == self->size) {
            if (self->end_code) return self->end_code;
            *out_count = 0;
            return 0;
        }
        size_t n = chunk;
        if (n > size) n = size;
        if (n > self->size - self->position) n = self->size - self->position;
        std::memcpy(buffer, self->source + self->position, n);
        self->position += n;
        *out_count = static_cast<uint32_t>(n);
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 8192) return 0;
    const uint32_t kind = data[0] % 3; // 0 buffered-only, 1 producer ending by count 0, 2 by end code
    const uint32_t buffer_size = 1 + data[1] % 64;
    const size_t source_size = data[2] % 128;
    const uint8_t chunks[4] = {data[3], data[4], data[5], data[6]};
    data += 7;
    size -= 7;
    if (source_size > size) return 0;
    std::vector<uint8_t> source(data, data + source_size);
    data += source_size;
    size -= source_size;

    check(korb_stream_initialize() == 0);
    producer p{source.data(), source.size()};
    p.end_code = kind == 2 ? KORB_STREAM_END : 0;
    p.chunks = chunks;
    p.chunk_count = 4;
    std::vector<uint8_t> buffer(kind == 0 ? source : std::vector<uint8_t>(buffer_size));
    korb_stream stream;
    if (kind == 0) {
        check(korb_stream_open_buffer(&stream, buffer.empty() ? nullptr : buffer.data(),
                                      static_cast<uint32_t>(buffer.size())) == 0);
    } else {
        check(korb_stream_open(&stream, producer::read, &p, buffer.data(), buffer_size) == 0);
    }

    std::deque<uint8_t> model(source.begin(), source.end());
    bool ended = false;
    uint32_t total = 0;
    while (size >= 1) {
        uint8_t op = data[0];
        ++data;
        --size;
        if (op & 1) {
            // Push back the next (op >> 1) % 40 input bytes.
            size_t n = (op >> 1) % 40;
            if (n > size) n = size;
            std::vector<uint8_t> bytes(data, data + n);
            check(korb_stream_push_back(&stream, bytes.empty() ? &op : bytes.data(),
                                        static_cast<uint32_t>(n)) == 0);
            model.insert(model.begin(), bytes.begin(), bytes.end());
            if (n > 0) ended = false;
            data += n;
            size -= n;
            continue;
        }
        uint32_t want = (op >> 1) % 48;
        std::vector<uint8_t> out(want == 0 ? 1 : want);
        uint32_t count = 0xFFFFFFFFu;
        uint32_t code = korb_stream_read(&stream, out.data(), want, &count);
        if (ended) {
            check(code == KORB_STREAM_END && count == 0xFFFFFFFFu);
            continue;
        }
        std::vector<uint8_t> expected;
        while (expected.size() < want && !model.empty()) {
            expected.push_back(model.front());
            model.pop_front();
        }
        total += static_cast<uint32_t>(expected.size());
        if (want > 0 && expected.size() < want) {
            ended = true;
            if (expected.empty() && kind != 1) {
                check(code == KORB_STREAM_END && count == 0xFFFFFFFFu);
                continue;
            }
        }
        check(code == 0 && count == expected.size());
        check(expected.empty() || std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    }
    check(stream.total == total);
    korb_stream_close(&stream);
    check(korb_stream_shutdown() == 0);
    check(live_blocks() == 0);
    return 0;
}
