// audio_fingerprinter.h - decoded frames to sub-fingerprints at one speed.
//
// Frames are converted to mono 16-bit samples at the fingerprinter's rate, with the
// resampler set up the way Chromaprint's fpcalc sets it (the same filter, phase count,
// interpolation and cut-off), so that the recording as it is gives the very sequence that
// tool prints; a frame already in that form goes to the fingerprinter unconverted, as there.
// A speed other than 1 reads the samples as if their rate were speed times the file's:
// the recording played that much faster (higher and shorter) or slower.
//
// One fingerprinter is used by one thread at a time; full() and given_up() may be read from
// any thread while it works.
#ifndef KESTRO_AUDIO_FINGERPRINTER_H
#define KESTRO_AUDIO_FINGERPRINTER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio_failure.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

struct SwrContext;
struct ChromaprintContextPrivate;

namespace kestro_audio {

struct fingerprinter_settings {
    double speed = 1.0;
    uint64_t sample_limit = 0; // samples at the fingerprinter's rate to read at most (0 = no limit)
    // Seconds of the recording after which this speed is given up (0 = never): its fingerprint
    // is then dropped and its work stops.
    double give_up_after = 0;
    bool keep_samples = false; // keep the samples the fingerprint is computed from
};

class audio_fingerprinter {
  public:
    explicit audio_fingerprinter(const fingerprinter_settings& settings);
    ~audio_fingerprinter();
    audio_fingerprinter(const audio_fingerprinter&) = delete;
    audio_fingerprinter& operator=(const audio_fingerprinter&) = delete;

    // Sets up the conversion from the decoder's format and the fingerprinter.
    failure start(const AVCodecContext* decoder);
    // The same for samples of the given format, rate and channel layout.
    failure start(int sample_format, int sample_rate, const AVChannelLayout& layout);
    // Whether a frame is in the format the conversion was set up for (E_DECODE if not).
    failure accepts(const AVFrame* frame) const;
    // Converts and reads one decoded frame (one that accepts() refuses fails).
    failure feed(const AVFrame* frame);
    // Converts and reads samples in the format given to start (one pointer per plane).
    failure feed(const uint8_t* const* data, int count);
    // Reads what the resampler still holds and takes the sub-fingerprints.
    failure finish();
    // Whether the sample limit was reached: later frames are ignored.
    bool full() const { return full_.load(std::memory_order_relaxed); }
    // Whether this speed was given up (the recording is longer than give_up_after).
    bool given_up() const { return given_up_.load(std::memory_order_relaxed); }

    double speed() const { return settings_.speed; }
    const std::vector<uint32_t>& frames() const { return frames_; }
    std::vector<int16_t>& samples() { return samples_; }

  private:
    failure consume(const int16_t* samples, int count);
    failure convert(const uint8_t* const* data, int count);
    void give_up();

    fingerprinter_settings settings_;
    uint64_t fed_ = 0, give_up_samples_ = 0;
    std::atomic<bool> full_{false}, given_up_{false};
    int format_ = -1, rate_ = 0, channels_ = 0; // of the frames the conversion reads
    SwrContext* resampler_ = nullptr;
    ChromaprintContextPrivate* chromaprint_ = nullptr;
    std::vector<int16_t> buffer_, samples_;
    std::vector<uint32_t> frames_;
};

} // namespace kestro_audio

#endif // KESTRO_AUDIO_FINGERPRINTER_H
