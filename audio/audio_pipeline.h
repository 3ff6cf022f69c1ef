// audio_pipeline.h - decoded frames handed to the fingerprinters of one recording, on the
// decoding thread or on threads of their own.
//
// With lanes, each lane is a thread with its share of the fingerprinters and a ring of sample
// blocks: the decoding thread copies each frame's samples into the block it fills and queues
// blocks of a third of a second, so that the resampler and Chromaprint read large blocks, and
// decoding and fingerprinting (and the fingerprints of several speeds) run side by side with
// the same results as on one thread: every fingerprinter still reads every sample in order.
// Without lanes the frames go to the fingerprinters directly.
#ifndef KESTRO_AUDIO_PIPELINE_H
#define KESTRO_AUDIO_PIPELINE_H

#include <memory>
#include <vector>

#include "audio_failure.h"
#include "audio_fingerprinter.h"

namespace kestro_audio {

class frame_lane;

class frame_pipeline {
  public:
    // threads: threads the work may use in all, the caller's included: threads - 1 lanes (at
    // most one per fingerprinter), none for 0 or 1. The fingerprinters must be started.
    frame_pipeline(const std::vector<audio_fingerprinter*>& printers, unsigned threads);
    // Stops and joins the lanes that are still running.
    ~frame_pipeline();
    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;

    // Starts the lanes' threads; E_NO_MEMORY when one cannot be made.
    failure start();
    // Gives one frame to every fingerprinter (queued to the lanes). A failure of a
    // fingerprinter comes back from a later call or from finish().
    failure feed(const AVFrame* frame);
    // The end of the recording: every fingerprinter finishes; the first failure.
    failure finish();
    // Whether every fingerprinter is full or gave up: decoding may stop.
    bool enough() const;

  private:
    std::vector<audio_fingerprinter*> printers_;
    std::vector<std::unique_ptr<frame_lane>> lanes_;
};

} // namespace kestro_audio

#endif // KESTRO_AUDIO_PIPELINE_H
