// The audio library over hostile media: the input is a recording in memory, decoded and
// fingerprinted with the recording as it is and one extra speed, on one thread or with the
// fingerprinting on a thread of its own, the samples of speed 1 kept and fingerprinted again
// at another speed for some inputs. Whatever the bytes, the call returns a code of
// kestro_audio.h with a message, or a result whose fingerprints are consistent (at least one
// frame each, the first at speed 1), and leaks nothing. The caps are
// small so that one input costs little: a minute of audio, two seconds of work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestro_audio.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool known_code(uint32_t code) {
    return code >= KESTRO_AUDIO_E_ARGUMENT && code <= KESTRO_AUDIO_E_INTERNAL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const double speeds[] = {1.02};
    kestro_audio_options options{};
    options.speeds = speeds;
    options.speed_count = 1;
    options.limits.max_duration = 60;
    options.limits.max_decoded_bytes = 64u << 20;
    options.limits.max_allocation = 64u << 20;
    options.limits.max_seconds_of_work = 2;
    options.threads = (size & 1) ? 2 : 1;
    options.flags = (size & 2) ? KESTRO_AUDIO_KEEP_SAMPLES : 0;
    kestro_audio_result* result = nullptr;
    kestro_audio_error error{};
    uint32_t code = kestro_audio_fingerprint_memory(data, size, "fuzz", &options, &result, &error);
    if (code != KESTRO_AUDIO_OK) {
        check(known_code(code) && error.code == code && error.message[0] != '\0' && result == nullptr);
        check(code != KESTRO_AUDIO_E_ARGUMENT && code != KESTRO_AUDIO_E_INTERNAL);
        return 0;
    }
    check(result && result->fingerprint_count >= 1 && result->fingerprints[0].speed == 1.0);
    for (uint32_t i = 0; i < result->fingerprint_count; ++i)
        check(result->fingerprints[i].frame_count >= 1 && result->fingerprints[i].frames);
    check(result->sample_rate > 0 && result->channels > 0 && result->duration > 0);
    for (uint32_t i = 0; i < result->tag_count; ++i)
        check(result->tags[i].key[0] != '\0' && result->tags[i].value);
    check((result->samples != nullptr) == ((options.flags & KESTRO_AUDIO_KEEP_SAMPLES) != 0));
    if (result->samples) {
        kestro_audio_result* again = nullptr;
        code = kestro_audio_fingerprint_samples(result->samples, result->sample_count, 0.98, &again, &error);
        check(code == KESTRO_AUDIO_OK ? again && again->fingerprints[0].frame_count >= 1
                                      : code == KESTRO_AUDIO_E_TOO_SHORT && !again);
        kestro_audio_result_free(again);
    }
    kestro_audio_result_free(result);
    return 0;
}
