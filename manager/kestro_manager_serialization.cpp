/*
 * kestro_manager_serialization.cpp - the manager's serialized form: standard base64.
 *
 * decode reads a base64 text (alphabet A-Z a-z 0-9 + /, '=' padding to a multiple of four
 * characters; ASCII white space between characters is skipped) into a block of the
 * accounted allocator of exactly the decoded size, with no terminating zero (a caller that
 * reads past the size meets the end of the block, which the sanitizers see); free gives
 * such a block back. The application API encodes bytes into the same
 * form so that tests can build serialized payloads.
 */
#include "kestro_manager_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, -1 for padding, -2 for white space, -3 for anything else.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return -2;
    return -3;
}

struct serialization_state {
    std::mutex mutex;
    std::unordered_set<void*> buffers; // decoded buffers not yet freed
};

serialization_state& serialization() {
    static serialization_state* state = new serialization_state;
    return *state;
}

// Decodes text into bytes; 0 or a code.
uint32_t decode_text(const char* text, std::string& bytes) {
    uint32_t quad = 0;
    int in_quad = 0; // characters of the current group of four, padding included
    int padding = 0; // '=' seen; after one, only '=' and white space may follow
    for (const char* p = text; *p; ++p) {
        int value = sextet(static_cast<unsigned char>(*p));
        if (value == -2) continue;
        if (value == -3) return KESTRO_MANAGER_E_SERIAL_CHARACTER;
        if (value == -1) {
            // Padding may fill only the last one or two places of a group.
            if (in_quad < 2) return KESTRO_MANAGER_E_SERIAL_LENGTH;
            ++padding;
        } else {
            if (padding) return KESTRO_MANAGER_E_SERIAL_LENGTH;
            quad = (quad << 6) | static_cast<uint32_t>(value);
        }
        if (++in_quad == 4) {
            if (padding == 0) {
                bytes.push_back(static_cast<char>(quad >> 16));
                bytes.push_back(static_cast<char>(quad >> 8));
                bytes.push_back(static_cast<char>(quad));
            } else if (padding == 1) {
                quad <<= 6;
                bytes.push_back(static_cast<char>(quad >> 16));
                bytes.push_back(static_cast<char>(quad >> 8));
            } else {
                quad <<= 12;
                bytes.push_back(static_cast<char>(quad >> 16));
            }
            in_quad = 0;
            quad = 0;
            if (padding) {
                // Nothing but white space after a padded group.
                for (const char* q = p + 1; *q; ++q)
                    if (sextet(static_cast<unsigned char>(*q)) != -2) return KESTRO_MANAGER_E_SERIAL_LENGTH;
                return 0;
            }
        }
    }
    return in_quad == 0 ? 0 : KESTRO_MANAGER_E_SERIAL_LENGTH;
}

uint32_t serialization_decode(const char* text, void** out_buffer, uint32_t* out_size) {
    if (!text || !out_buffer || !out_size) return KESTRO_MANAGER_E_SERIAL_ARGUMENT;
    std::string bytes;
    uint32_t code = decode_text(text, bytes);
    if (code) return code;
    auto size = static_cast<uint32_t>(bytes.size());
    auto* buffer = static_cast<char*>(korb_memory_alloc(size));
    if (!buffer) return KESTRO_MANAGER_E_SERIAL_NO_MEMORY;
    std::memcpy(buffer, bytes.data(), size);
    serialization_state& s = serialization();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.buffers.insert(buffer);
    }
    *out_buffer = buffer;
    *out_size = size;
    return 0;
}

uint32_t serialization_free(void* buffer) {
    if (!buffer) return KESTRO_MANAGER_E_SERIAL_ARGUMENT;
    serialization_state& s = serialization();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (!s.buffers.erase(buffer)) return KESTRO_MANAGER_E_SERIAL_BUFFER;
    }
    korb_memory_free(buffer);
    return 0;
}

} // namespace

const kestro_serialization_interface kestro_manager::serialization_interface_template = {
    nullptr, nullptr, serialization_decode, serialization_free};

// ---- Application API -------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_serialization_encode(const void* bytes, uint32_t size,
                                                                           char** out_text) {
    if (!out_text || (!bytes && size)) return KESTRO_MANAGER_E_SERIAL_ARGUMENT;
    const auto* in = static_cast<const unsigned char*>(bytes);
    size_t length = (static_cast<size_t>(size) + 2) / 3 * 4;
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (!text) return KESTRO_MANAGER_E_SERIAL_NO_MEMORY;
    char* out = text;
    for (uint32_t i = 0; i < size; i += 3) {
        uint32_t left = size - i;
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) group |= in[i + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = left > 1 ? alphabet[(group >> 6) & 63] : '=';
        *out++ = left > 2 ? alphabet[group & 63] : '=';
    }
    *out = '\0';
    *out_text = text;
    return 0;
}

extern "C" KESTRO_MANAGER_API void kestro_manager_serialization_text_free(char* text) {
    std::free(text);
}
