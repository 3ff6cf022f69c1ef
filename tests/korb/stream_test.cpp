// The byte stream: argument and record checks, the order in which push-back nodes, the
// buffer and the producer deliver bytes, the end flag, failing producers and push-backs
// that cannot allocate, and random sequences of reads and push-backs against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kestro_test.h"
#include "text/korb_stream.h"

namespace {

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_stream_initialize(), 0u); }
    void TearDown() override { EXPECT_EQ(korb_stream_shutdown(), 0u); }
};

// A producer handing out `source` in chunks of at most `chunk` bytes, then reporting its
// end with `end_code` (0: a count of 0). A code in `fail_code` is returned on call number
// `fail_at` instead.
struct producer {
    std::string source;
    uint32_t chunk = 4;
    uint32_t end_code = 0;
    size_t position = 0;
    uint32_t calls = 0;
    uint32_t fail_at = 0;
    uint32_t fail_code = 0;
    std::mt19937* rng = nullptr; // when set, chunks are of random size 1..chunk

    static uint32_t read(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count) {
        auto* self = static_cast<producer*>(user);
        ++self->calls;
        if (self->fail_at && self->calls == self->fail_at) return self->fail_code;
        if (self->position == self->source.size()) {
            if (self->end_code) return self->end_code;
            *out_count = 0;
            return 0;
        }
        uint32_t limit = self->rng ? 1 + (*self->rng)() % self->chunk : self->chunk;
        uint32_t n =
            static_cast<uint32_t>(std::min<size_t>({limit, size, self->source.size() - self->position}));
        std::memcpy(buffer, self->source.data() + self->position, n);
        self->position += n;
        *out_count = n;
        return 0;
    }
};

// Reads up to `size` bytes; the result code, and the bytes when it is 0.
struct read_result {
    uint32_t code;
    std::string bytes;
};
read_result read(korb_stream* stream, uint32_t size) {
    std::vector<uint8_t> out(size + 1, 0xEE);
    uint32_t count = 0xDEAD;
    uint32_t code = korb_stream_read(stream, out.data(), size, &count);
    if (code != 0) {
        EXPECT_EQ(count, 0xDEADu) << "the count is stored only on success";
        return {code, ""};
    }
    EXPECT_LE(count, size);
    EXPECT_EQ(out[size], 0xEE) << "read past the destination";
    return {0, std::string(reinterpret_cast<char*>(out.data()), std::min(count, size))};
}

uint32_t push(korb_stream* stream, const std::string& bytes) {
    return korb_stream_push_back(stream, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
}

// ---- Checks ----------------------------------------------------------------------------

TEST_F(StreamTest, ArgumentAndRecordChecks) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_STREAM, KORB_LOG_LEVEL_ERROR);
    uint8_t byte = 0;
    uint32_t count = 0;
    EXPECT_EQ(korb_stream_read(nullptr, &byte, 1, &count), KORB_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(korb_stream_push_back(nullptr, &byte, 1), KORB_STREAM_INVALID_ARGUMENT);

    korb_stream stream;
    std::memset(&stream, 0, sizeof stream);
    stream.magic = 0x10574EA9; // another magic
    stream.buffered_only = 1;
    EXPECT_EQ(korb_stream_read(&stream, &byte, 1, &count), KORB_STREAM_NOT_A_STREAM);
    EXPECT_EQ(korb_stream_push_back(&stream, &byte, 1), KORB_STREAM_NOT_A_STREAM);
    stream.magic = KORB_STREAM_MAGIC;
    stream.buffered_only = 0; // neither a callback nor buffered-only
    EXPECT_EQ(korb_stream_read(&stream, &byte, 1, &count), KORB_STREAM_NO_PRODUCER);
    EXPECT_EQ(korb_stream_push_back(&stream, nullptr, 1), KORB_STREAM_INVALID_ARGUMENT);
    stream.buffered_only = 1;
    EXPECT_EQ(korb_stream_read(&stream, nullptr, 1, &count), KORB_STREAM_INVALID_ARGUMENT);

    // Every failure wrote its record; the end status below writes none.
    ASSERT_EQ(log.records().size(), 7u);
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.source, "korb_stream");
        EXPECT_EQ(record.level, KORB_LOG_LEVEL_ERROR);
        EXPECT_FALSE(record.has_format);
    }
    EXPECT_EQ(log.records()[2].code, KORB_STREAM_NOT_A_STREAM);
    EXPECT_EQ(log.records()[4].code, KORB_STREAM_NO_PRODUCER);
    log.clear();
    EXPECT_EQ(korb_stream_read(&stream, &byte, 1, &count), KORB_STREAM_END);
    EXPECT_TRUE(log.records().empty());

    // Setup refuses what it cannot use.
    EXPECT_EQ(korb_stream_open(nullptr, producer::read, nullptr, &byte, 1), KORB_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(korb_stream_open(&stream, nullptr, nullptr, &byte, 1), KORB_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(korb_stream_open(&stream, producer::read, nullptr, nullptr, 1), KORB_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(korb_stream_open_buffer(&stream, nullptr, 1), KORB_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(korb_stream_open_buffer(&stream, nullptr, 0), 0u);
    EXPECT_EQ(read(&stream, 4).code, KORB_STREAM_END);
    korb_stream_close(&stream);
    EXPECT_EQ(read(&stream, 4).code, KORB_STREAM_NOT_A_STREAM); // closed records are refused
    korb_stream_close(nullptr);
}

TEST_F(StreamTest, SizeZeroAndEmptyPushBack) {
    uint8_t bytes[] = {'a', 'b'};
    korb_stream stream;
    ASSERT_EQ(korb_stream_open_buffer(&stream, bytes, 2), 0u);
    EXPECT_EQ(read(&stream, 0).code, 0u);
    EXPECT_EQ(read(&stream, 0).bytes, "");
    EXPECT_EQ(read(&stream, 5).bytes, "ab");
    EXPECT_EQ(read(&stream, 0).code, KORB_STREAM_END); // the end flag is checked first
    EXPECT_EQ(korb_stream_push_back(&stream, bytes, 0), 0u);
    EXPECT_EQ(read(&stream, 1).code, KORB_STREAM_END); // an empty push-back keeps the end
    EXPECT_EQ(stream.total, 2u);
    korb_stream_close(&stream);
}

// ---- Delivery order --------------------------------------------------------------------

TEST_F(StreamTest, ProducerDeliveringFourBytesThenExhausted) {
    for (uint32_t end_code : {0u, KORB_STREAM_END, KORB_STATUS(0x44, 0x0049)}) {
        SCOPED_TRACE(testing::Message() << "end code " << std::hex << end_code);
        producer p;
        p.source = "wxyz";
        p.end_code = end_code;
        uint8_t buffer[16];
        korb_stream stream;
        ASSERT_EQ(korb_stream_open(&stream, producer::read, &p, buffer, sizeof buffer), 0u);
        read_result first = read(&stream, 10);
        EXPECT_EQ(first.code, 0u);
        EXPECT_EQ(first.bytes, "wxyz");
        EXPECT_EQ(read(&stream, 10).code, KORB_STREAM_END); // the end flag answers now
        EXPECT_EQ(stream.total, 4u);
        korb_stream_close(&stream);
    }
}

TEST_F(StreamTest, FirstReadAtTheProducersEnd) {
    // A producer that is exhausted from the start gives 0 bytes and success; one that
    // reports an end code gives that code, unchanged.
    producer empty;
    producer ends;
    ends.end_code = KORB_STATUS(0x44, 0x0049);
    uint8_t buffer[8];
    korb_stream a, b;
    ASSERT_EQ(korb_stream_open(&a, producer::read, &empty, buffer, sizeof buffer), 0u);
    ASSERT_EQ(korb_stream_open(&b, producer::read, &ends, buffer, sizeof buffer), 0u);
    read_result ra = read(&a, 4);
    EXPECT_EQ(ra.code, 0u);
    EXPECT_EQ(ra.bytes, "");
    EXPECT_EQ(read(&a, 4).code, KORB_STREAM_END);
    EXPECT_EQ(read(&b, 4).code, KORB_STATUS(0x44, 0x0049));
    EXPECT_EQ(read(&b, 4).code, KORB_STREAM_END);
}

TEST_F(StreamTest, PushBackOrder) {
    uint8_t bytes[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    korb_stream stream;
    ASSERT_EQ(korb_stream_open_buffer(&stream, bytes, sizeof bytes), 0u);

    // Three bytes pushed back after reading five go in front of the rest of the buffer,
    // in the part already read: no node.
    EXPECT_EQ(read(&stream, 5).bytes, "01234");
    EXPECT_EQ(push(&stream, "abc"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
    EXPECT_EQ(stream.offset, 2u);
    EXPECT_EQ(read(&stream, 4).bytes, "abc5");

    // More than the read part holds: the tail goes to the buffer, the head into a node.
    EXPECT_EQ(stream.offset, 6u);
    EXPECT_EQ(push(&stream, "ABCDEFG"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), 1u);
    EXPECT_EQ(stream.offset, 0u);

    // Two push-backs A then B are read back as B then A.
    EXPECT_EQ(push(&stream, "[A]"), 0u);
    EXPECT_EQ(push(&stream, "(B)"), 0u);
    EXPECT_EQ(read(&stream, 100).bytes, "(B)[A]ABCDEFG6789");
    EXPECT_EQ(kestro_test::live_blocks(), 0u); // nodes are freed once read empty
    EXPECT_EQ(read(&stream, 1).code, KORB_STREAM_END);

    // A push-back clears the end flag.
    EXPECT_EQ(push(&stream, "zz"), 0u);
    EXPECT_EQ(read(&stream, 5).bytes, "zz");
    EXPECT_EQ(read(&stream, 1).code, KORB_STREAM_END);
    EXPECT_EQ(stream.total, 5u + 4u + 17u + 2u);
    korb_stream_close(&stream);
}

TEST_F(StreamTest, CloseFreesNodesNotRead) {
    uint8_t bytes[4] = {'a', 'b', 'c', 'd'};
    korb_stream stream;
    ASSERT_EQ(korb_stream_open_buffer(&stream, bytes, sizeof bytes), 0u);
    EXPECT_EQ(push(&stream, "one"), 0u);
    EXPECT_EQ(push(&stream, "two"), 0u);
    EXPECT_EQ(read(&stream, 2).bytes, "tw");
    EXPECT_EQ(kestro_test::live_blocks(), 2u);
    korb_stream_close(&stream);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

// ---- Failures --------------------------------------------------------------------------

TEST_F(StreamTest, FailingProducerEndsTheReadWithItsCode) {
    kestro_test::log_capture log;
    const uint32_t foreign = KORB_FAILURE(0x44, 0x0123);
    log.enable(0x44, KORB_LOG_LEVEL_ERROR);
    producer p;
    p.source = "abcdefgh";
    p.chunk = 4;
    p.fail_at = 2;
    p.fail_code = foreign;
    uint8_t buffer[4];
    korb_stream stream;
    ASSERT_EQ(korb_stream_open(&stream, producer::read, &p, buffer, sizeof buffer), 0u);
    EXPECT_EQ(read(&stream, 2).bytes, "ab");
    EXPECT_EQ(push(&stream, "XY"), 0u);
    // The read copies "XY" and "cd", then the refill fails: the code comes back unchanged
    // and the copied bytes are gone.
    EXPECT_EQ(read(&stream, 10).code, foreign);
    EXPECT_EQ(stream.total, 6u);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].code, foreign);
    EXPECT_EQ(log.records()[0].source, "korb_stream");
    // The stream is not ended: the next read asks the producer again.
    EXPECT_EQ(read(&stream, 10).bytes, "efgh");
    korb_stream_close(&stream);
}

TEST_F(StreamTest, PushBackThatCannotAllocateKeepsTheBufferPart) {
    uint8_t bytes[] = {'0', '1', '2', '3', '4', '5'};
    korb_stream stream;
    ASSERT_EQ(korb_stream_open_buffer(&stream, bytes, sizeof bytes), 0u);
    EXPECT_EQ(read(&stream, 6).bytes, "012345");
    EXPECT_EQ(read(&stream, 1).code, KORB_STREAM_END);
    stream.offset = 2; // as if only two bytes had been read
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(push(&stream, "abcde"), KORB_STREAM_OUT_OF_MEMORY);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
    EXPECT_EQ(read(&stream, 10).bytes, "de2345"); // the part that fitted, then the buffer
    EXPECT_EQ(read(&stream, 1).code, KORB_STREAM_END);
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(push(&stream, "xy"), 0u); // fits the read part: no allocation
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(stream.offset, 4u);
    EXPECT_EQ(read(&stream, 2).bytes, "xy");
    // When nothing fits the buffer, a failed push-back keeps the end flag.
    stream.offset = 0;
    stream.ended = 1;
    EXPECT_EQ(push(&stream, "q"), KORB_STREAM_OUT_OF_MEMORY);
    EXPECT_EQ(stream.ended, 1);
    korb_stream_close(&stream);
}

// ---- Model -----------------------------------------------------------------------------

// Random reads and push-backs over streams with and without producers, against a model
// that keeps the bytes still to come in one queue: pushed-back bytes in front, then what
// the stream holds, then what the producer has not handed out.
TEST_F(StreamTest, RandomReadsAndPushBacksMatchAModel) {
    std::mt19937 rng(77);
    for (int round = 0; round < 600; ++round) {
        const uint32_t kind = rng() % 3; // 0 buffered-only, 1 producer ending by count 0, 2 by end code
        std::string content;
        for (uint32_t i = 0, n = rng() % 64; i < n; ++i)
            content += static_cast<char>('a' + rng() % 26);
        producer p;
        p.source = content;
        p.chunk = 1 + rng() % 12;
        p.end_code = kind == 2 ? KORB_STREAM_END : 0;
        p.rng = &rng;
        std::vector<uint8_t> storage(content.begin(), content.end());
        std::vector<uint8_t> buffer(1 + rng() % 16);
        korb_stream stream;
        if (kind == 0) {
            ASSERT_EQ(korb_stream_open_buffer(&stream, storage.data(), static_cast<uint32_t>(storage.size())),
                      0u);
        } else {
            ASSERT_EQ(korb_stream_open(&stream, producer::read, &p, buffer.data(),
                                       static_cast<uint32_t>(buffer.size())),
                      0u);
        }
        std::deque<char> model(content.begin(), content.end());
        bool ended = false;
        uint32_t total = 0;
        for (int step = 0; step < 40; ++step) {
            if (rng() % 3 == 0) {
                std::string bytes;
                for (uint32_t i = 0, n = rng() % 20; i < n; ++i)
                    bytes += static_cast<char>('A' + rng() % 26);
                ASSERT_EQ(push(&stream, bytes), 0u);
                model.insert(model.begin(), bytes.begin(), bytes.end());
                if (!bytes.empty()) ended = false;
                continue;
            }
            uint32_t size = rng() % 24;
            read_result got = read(&stream, size);
            if (ended) {
                ASSERT_EQ(got.code, KORB_STREAM_END) << "round " << round << " step " << step;
                continue;
            }
            std::string expected;
            while (expected.size() < size && !model.empty()) {
                expected += model.front();
                model.pop_front();
            }
            total += static_cast<uint32_t>(expected.size());
            if (size > 0 && expected.size() < size) {
                ended = true;
                if (expected.empty() && kind != 1) {
                    ASSERT_EQ(got.code, KORB_STREAM_END) << "round " << round << " step " << step;
                    continue;
                }
            }
            ASSERT_EQ(got.code, 0u) << "round " << round << " step " << step;
            ASSERT_EQ(got.bytes, expected) << "round " << round << " step " << step;
        }
        EXPECT_EQ(stream.total, total);
        korb_stream_close(&stream);
        ASSERT_EQ(kestro_test::live_blocks(), 0u);
    }
}

} // namespace
