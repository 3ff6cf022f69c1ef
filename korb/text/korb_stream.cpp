/*
 * korb_stream.cpp - the byte stream of the core library.
 *
 * Reads serve bytes from the push-back nodes (most recent first), then from the internal
 * buffer, then from refills of that buffer by the read callback; push-backs reuse the
 * already-read part of the buffer and put whatever does not fit there into one new node.
 * Every byte pushed back before any unread byte of the buffer keeps its place because a
 * non-empty node only exists while the buffer's read offset is 0 (reading the buffer
 * drains the nodes first, and creating a node resets the offset). Failures write their
 * failure record with source "korb_stream".
 */
#include "text/korb_stream.h"

#include <cstring>

#include "core/korb_atomic.h"
#include "core/korb_log.h"
#include "core/korb_memory.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"

// ---- Lifecycle --------------------------------------------------------------------------

namespace {
const korb_dependency stream_deps[] = {{korb_runtime_up, korb_runtime_down}};

constexpr const char* log_source = "korb_stream";

// A push-back node is one block of length + this many bytes: the header, then the bytes.
constexpr uint32_t node_overhead = 16;
static_assert(sizeof(korb_stream_pushback_node) <= node_overhead, "push-back header fits its 16 bytes");

inline uint8_t* node_bytes(korb_stream_pushback_node* node) {
    return reinterpret_cast<uint8_t*>(node) + sizeof(korb_stream_pushback_node);
}

} // namespace

KORB_MODULE(stream, KORB_MODULE_DEPENDENCIES(stream_deps, stream_deps))

// ---- Setup ------------------------------------------------------------------------------

uint32_t korb_stream_open(korb_stream* stream, korb_stream_read_fn read, void* user, uint8_t* buffer,
                          uint32_t size) {
    if (!stream || !read || (!buffer && size > 0)) return KORB_FAIL(KORB_STREAM_INVALID_ARGUMENT);
    std::memset(stream, 0, sizeof *stream);
    stream->magic = KORB_STREAM_MAGIC;
    stream->user = user;
    stream->read = read;
    stream->buffer = buffer;
    stream->size = size;
    return 0;
}

uint32_t korb_stream_open_buffer(korb_stream* stream, uint8_t* bytes, uint32_t length) {
    if (!stream || (!bytes && length > 0)) return KORB_FAIL(KORB_STREAM_INVALID_ARGUMENT);
    std::memset(stream, 0, sizeof *stream);
    stream->magic = KORB_STREAM_MAGIC;
    stream->buffer = bytes;
    stream->size = length;
    stream->fill = length;
    stream->buffered_only = 1;
    return 0;
}

void korb_stream_close(korb_stream* stream) {
    if (!stream || stream->magic != KORB_STREAM_MAGIC) return;
    korb_stream_pushback_node* node = stream->pushback;
    while (node) {
        korb_stream_pushback_node* next = node->next;
        korb_memory_free(node);
        node = next;
    }
    stream->pushback = nullptr;
    stream->magic = 0;
}

// ---- Read -------------------------------------------------------------------------------

uint32_t korb_stream_read(korb_stream* stream, uint8_t* destination, uint32_t size, uint32_t* out_count) {
    if (!stream || (!destination && size > 0)) return KORB_FAIL(KORB_STREAM_INVALID_ARGUMENT);
    if (stream->magic != KORB_STREAM_MAGIC) return KORB_FAIL(KORB_STREAM_NOT_A_STREAM);
    if (!stream->read && !stream->buffered_only) return KORB_FAIL(KORB_STREAM_NO_PRODUCER);
    if (stream->ended) return KORB_STREAM_END;
    if (size == 0) {
        if (out_count) *out_count = 0;
        return 0;
    }
    uint32_t n = 0;
    for (;;) {
        // Push-back nodes first, most recent first; a node read empty is freed when the
        // next byte is wanted.
        while (stream->pushback && n < size) {
            korb_stream_pushback_node* node = stream->pushback;
            if (node->consumed == node->length) {
                stream->pushback = node->next;
                korb_memory_free(node);
                continue;
            }
            uint32_t take = node->length - node->consumed;
            if (take > size - n) take = size - n;
            std::memcpy(destination + n, node_bytes(node) + node->consumed, take);
            node->consumed += take;
            stream->total += take;
            n += take;
        }
        // Then the internal buffer.
        if (n < size && stream->offset < stream->fill) {
            uint32_t take = stream->fill - stream->offset;
            if (take > size - n) take = size - n;
            std::memcpy(destination + n, stream->buffer + stream->offset, take);
            stream->offset += take;
            stream->total += take;
            n += take;
        }
        if (n == size) break;
        // Then the producer.
        if (!stream->read) {
            stream->ended = 1;
            if (n == 0) return KORB_STREAM_END;
            break;
        }
        uint32_t filled = 0;
        uint32_t code = stream->read(stream->user, stream->buffer, stream->size, &filled);
        if (code != 0 && korb_code_number(code) == KORB_STREAM_END_NUMBER) {
            stream->ended = 1;
            if (n == 0) return KORB_FAIL(code);
            break;
        }
        if (code != 0) return KORB_FAIL(code);
        // A producer that claims more than the buffer holds is held to the buffer.
        if (filled > stream->size) filled = stream->size;
        stream->offset = 0;
        stream->fill = filled;
        if (filled == 0) {
            stream->ended = 1;
            break;
        }
    }
    if (out_count) *out_count = n;
    return 0;
}

// ---- Push-back --------------------------------------------------------------------------

uint32_t korb_stream_push_back(korb_stream* stream, const uint8_t* bytes, uint32_t length) {
    if (!stream || !bytes) return KORB_FAIL(KORB_STREAM_INVALID_ARGUMENT);
    if (stream->magic != KORB_STREAM_MAGIC) return KORB_FAIL(KORB_STREAM_NOT_A_STREAM);
    if (length == 0) return 0;
    // The whole run fits in the part of the buffer already read.
    if (length <= stream->offset) {
        stream->offset -= length;
        std::memmove(stream->buffer + stream->offset, bytes, length);
        stream->ended = 0;
        return 0;
    }
    // The tail of the run goes into the read part of the buffer, the head into a node.
    uint32_t in_buffer = stream->offset;
    if (in_buffer > 0) {
        std::memmove(stream->buffer, bytes + (length - in_buffer), in_buffer);
        stream->offset = 0;
        stream->ended = 0;
    }
    uint32_t rest = length - in_buffer;
    if (rest > UINT32_MAX - node_overhead) return KORB_FAIL(KORB_STREAM_OUT_OF_MEMORY);
    auto* node = static_cast<korb_stream_pushback_node*>(korb_memory_alloc_zeroed(rest + node_overhead));
    if (!node) return KORB_FAIL(KORB_STREAM_OUT_OF_MEMORY);
    node->length = rest;
    std::memcpy(node_bytes(node), bytes, rest);
    node->next = stream->pushback;
    stream->pushback = node;
    stream->ended = 0;
    return 0;
}
