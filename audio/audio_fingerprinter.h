// audio_fingerprinter.h - decoded frames to sub-fingerprints at one speed.
//
// Frames are converted to mono 16-bit samples at the fingerprinter's rate, with the
// resampler set up the way Chromaprint's fpcalc sets it (the same filter, phase count,
// interpolation and cut-off), so that the recording as it is gives the very sequence that
// tool prints; a frame already in that form goes to the fingerprinter unconverted, as there.
// A speed other than 1 reads the samples as if their rate were speed times the file's:
// the recording played that much faster (higher and shorter) or slower.
#ifndef KESTRO_AUDIO_FINGERPRINTER_H
#define KESTRO_AUDIO_FINGERPRINTER_H

#include <cstdint>
#include <vector>

#include "audio_failure.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

struct SwrContext;
struct ChromaprintContextPrivate;

namespace kestro_audio {

class audio_fingerprinter {
  public:
    // sample_limit: samples at the fingerprinter's rate to read at most (0 = no limit).
    audio_fingerprinter(double speed, uint64_t sample_limit);
    ~audio_fingerprinter();
    audio_fingerprinter(const audio_fingerprinter&) = delete;
    audio_fingerprinter& operator=(const audio_fingerprinter&) = delete;

    // Sets up the conversion from the decoder's format and the fingerprinter.
    failure start(const AVCodecContext* decoder);
    // Converts and reads one decoded frame.
    failure feed(const AVFrame* frame);
    // Reads what the resampler still holds and takes the sub-fingerprints.
    failure finish();
    // Whether the sample limit was reached: later frames are ignored.
    bool full() const { return full_; }

    double speed() const { return speed_; }
    const std::vector<uint32_t>& frames() const { return frames_; }

  private:
    failure consume(const int16_t* samples, int count);
    failure convert(const uint8_t* const* data, int count);

    double speed_;
    uint64_t limit_, fed_ = 0;
    bool full_ = false;
    int format_ = -1, rate_ = 0, channels_ = 0; // of the frames the conversion reads
    SwrContext* resampler_ = nullptr;
    ChromaprintContextPrivate* chromaprint_ = nullptr;
    std::vector<int16_t> buffer_;
    std::vector<uint32_t> frames_;
};

} // namespace kestro_audio

#endif // KESTRO_AUDIO_FINGERPRINTER_H
