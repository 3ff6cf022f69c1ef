// audio_input.h - one recording opened for decoding, with the input held to what is safe.
//
// The bytes come from one file descriptor or one memory block through an I/O context of our
// own, and every other path a container could ask for (a playlist entry, a concatenation
// list, a sidecar file) is refused: the demuxer's file-opening hook fails. Only the
// containers of KESTRO_AUDIO_CONTAINERS and the decoders of KESTRO_AUDIO_DECODERS are used.
// Decoding hands each decoded frame to a callback, counts what was decoded against the caps
// (duration, decoded bytes) and stops when the wall-time cap passes.
#ifndef KESTRO_AUDIO_INPUT_H
#define KESTRO_AUDIO_INPUT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio_failure.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kestro_audio {

// The caps of one call, every one resolved (no zero fields).
struct caps {
    double max_duration;
    uint64_t max_decoded_bytes;
    uint64_t max_input_bytes;
    double max_seconds_of_work;
    double max_seconds; // seconds read from the start (0 = all): a partial read
};

class audio_input {
  public:
    audio_input(const caps& limits, std::string name);
    ~audio_input();
    audio_input(const audio_input&) = delete;
    audio_input& operator=(const audio_input&) = delete;

    // Opens the file at path, or the memory block, finds its best audio stream and opens
    // that stream's decoder.
    failure open_file(const char* path);
    failure open_memory(const uint8_t* data, size_t size);

    // Decodes every frame of the audio stream and hands it to on_frame, which returns a
    // failure to stop with it; decoding also stops, without failure, once enough() says so
    // (a partial read). The decoder's delayed frames are drained at the end.
    failure decode(const std::function<failure(const AVFrame*)>& on_frame,
                   const std::function<bool()>& enough);

    const AVCodecContext* codec() const { return codec_; }
    const char* container_name() const;
    double decoded_seconds() const;
    // Seconds the file declares for its audio stream, or -1 when it declares none.
    double declared_seconds() const;
    // Tags of the container and the audio stream, keys in lower case, stream tags after the
    // container's (the first of a key wins).
    std::vector<std::pair<std::string, std::string>> tags() const;

  private:
    failure open_context(AVIOContext* io);
    failure open_stream();
    failure check_declared_duration() const;
    failure receive_frames(const std::function<failure(const AVFrame*)>& on_frame,
                           const std::function<bool()>& enough, bool& stop);
    failure count(const AVFrame* frame);
    failure damaged(int error) const;
    failure av_failure(int error, uint32_t code, const std::string& what) const;
    static int interrupt(void* self);

    caps limits_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool timed_out_ = false;

    int fd_ = -1;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0, position_ = 0;

    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    int stream_ = -1;
    AVFrame* frame_ = nullptr;
    uint64_t decoded_samples_ = 0, decoded_bytes_ = 0, frames_counted_ = 0;

    static int read_memory(void* self, uint8_t* buffer, int size);
    static int64_t seek_memory(void* self, int64_t offset, int whence);
    static int read_fd(void* self, uint8_t* buffer, int size);
    static int64_t seek_fd(void* self, int64_t offset, int whence);
};

} // namespace kestro_audio

#endif // KESTRO_AUDIO_INPUT_H
