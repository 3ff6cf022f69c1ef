// audio_failure.cpp - texts shared by the failure messages of the audio library.
#include "audio_failure.h"

#include <cstdio>

#include "kestro_audio.h"

extern "C" {
#include <libavutil/error.h>
}

namespace kestro_audio {

std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // When av_strerror reports that it has no text for the number, the number itself goes into the
    // message, so the cause can still be looked up.
    if (av_strerror(error, text, sizeof text) != 0) std::snprintf(text, sizeof text, "error %d", error);
    return text;
}

failure av_out_of_memory() {
    return fail(KESTRO_AUDIO_E_MEMORY, "an allocation over the memory cap was refused, or memory ran out");
}

std::string seconds_text(double seconds) {
    char text[32];
    // One decimal is kept, rounded: 3.24 gives "3.2 s".
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace kestro_audio
