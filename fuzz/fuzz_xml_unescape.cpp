// Reference decoding: never writes past the capacity, never produces more bytes than it
// read, terminates the output exactly when there is room, decodes in place to the same
// bytes as into a separate buffer, and leaves the heap empty. The first input byte picks
// the capacity (0 lets the decoder allocate); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kestro_manager.h"
#include "xml/korb_xml.h"
#include "xml/korb_xml_glue.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

constexpr uint8_t guard = 0xA5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialized = korb_xml_initialize() == 0;
    check(initialized);
    if (size < 1 || size > 1u << 16) return 0;
    const uint32_t selector = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if (length == 0) return 0;

    // Allocated by the decoder: length + 1 bytes, always terminated.
    char* allocated = nullptr;
    uint32_t allocated_size = 0;
    check(korb_xml_unescape(text, length, &allocated, &allocated_size) == 0);
    check(allocated != nullptr && allocated_size <= length && allocated[allocated_size] == 0);

    // A caller buffer of a chosen capacity, with guard bytes behind it.
    const uint32_t capacity = selector % 4 == 0 ? length : 1 + selector % (length + 8);
    std::vector<uint8_t> block(capacity + 16, guard);
    char* out = reinterpret_cast<char*>(block.data());
    uint32_t out_size = capacity;
    check(korb_xml_unescape(text, length, &out, &out_size) == 0);
    check(out == reinterpret_cast<char*>(block.data()));
    check(out_size <= capacity && out_size <= length);
    for (uint32_t i = capacity; i < block.size(); ++i)
        check(block[i] == guard);
    if (out_size < capacity) check(out[out_size] == 0);
    // What fits in a smaller buffer is where the whole decoding starts.
    check(std::memcmp(out, allocated, out_size) == 0);
    if (capacity >= length) check(out_size == allocated_size);

    // In place: the same bytes.
    std::vector<char> in_place(text, text + length);
    char* place = in_place.data();
    uint32_t place_size = length;
    check(korb_xml_unescape(in_place.data(), length, &place, &place_size) == 0);
    check(place_size == allocated_size && std::memcmp(place, allocated, place_size) == 0);

    korb_memory_free(allocated);
    check(live_blocks() == 0);
    return 0;
}
