// audio_failure.h - how the units of the audio library report a failure: a code of
// kestro_audio.h and a message naming the cause, passed back up to the C entry points,
// which copy it into the caller's kestro_audio_error. No exception leaves a unit.
#ifndef KESTRO_AUDIO_FAILURE_H
#define KESTRO_AUDIO_FAILURE_H

#include <cstdint>
#include <string>

namespace kestro_audio {

struct failure {
    uint32_t code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }
};

inline failure fail(uint32_t code, std::string message) {
    return {code, std::move(message)};
}

// The decoding libraries' text for one of their error numbers ("Invalid data found when
// processing input").
std::string av_error_text(int error);

// An allocation of the decoding libraries (or of Chromaprint) that failed: they refuse one over
// the memory cap, and cannot say whether that or a full memory was the cause.
failure av_out_of_memory();

// "3.2 s" for a position in a recording.
std::string seconds_text(double seconds);

} // namespace kestro_audio

#endif // KESTRO_AUDIO_FAILURE_H
