// audio_input.cpp - one recording opened for decoding (see the header).
#include "audio_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "kestro_audio.h"

namespace kestro_audio {

namespace {

// Bytes the I/O context reads at a time: the size the decoding libraries' own file reader uses.
constexpr int io_buffer_size = 32768;

// A stream whose decoded length falls this far short of what its header declares was cut
// off: the file holds less than 90% of it and at least half a second less.
constexpr double truncated_fraction = 0.9;
constexpr double truncated_seconds = 0.5;

// Whether name is one of the comma-separated names of list; a container's name may itself
// be a list ("mov,mp4,m4a"), any of whose names counts.
bool listed(const char* names, const char* list) {
    // Commas are put around the list so that only whole names match: "mp" is not found in
    // ",mp3,flac,". For names "mov,mp4" and list "wav,mp4", the piece "mov" fails and "mp4"
    // matches.
    std::string all = std::string(",") + list + ",";
    std::string each = names ? names : "";
    size_t begin = 0;
    while (begin <= each.size()) {
        size_t end = each.find(',', begin);
        if (end == std::string::npos) end = each.size();
        // Empty pieces are skipped, so a null or empty name matches nothing.
        if (end > begin && all.find("," + each.substr(begin, end - begin) + ",") != std::string::npos)
            return true;
        // After the last piece, begin becomes one more than the length, which ends the loop.
        begin = end + 1;
    }
    return false;
}

// The demuxer's hook for opening further paths (playlist entries, list items, sidecar files):
// every one is refused, so that a recording reads nothing but its own bytes.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

std::string lower(std::string text) {
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text beyond ASCII pass
    // through untouched.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

// The deadline starts at construction, so opening and probing use up the same time allowance as
// decoding. A steady clock keeps it unaffected by changes to the system time.
audio_input::audio_input(const caps& limits, std::string name)
    : limits_(limits), name_(std::move(name)),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(limits.max_seconds_of_work))) {}

audio_input::~audio_input() {
    // The order matters: the demuxer reads through io_, and io_ reads through fd_, so each is
    // released before what it depends on.
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_) {
        // The buffer is freed through the context, not through a pointer saved at allocation,
        // because the library may have replaced it with another. avio_context_free does not free
        // it.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) close(fd_);
}

// ---- Byte sources -----------------------------------------------------------------------

int audio_input::read_fd(void* self, uint8_t* buffer, int size) {
    auto* in = static_cast<audio_input*>(self);
    ssize_t got;
    // A read interrupted by a signal is repeated; otherwise the signal would end up as a read
    // error in the recording.
    do {
        got = read(in->fd_, buffer, static_cast<size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    // The I/O layer expects end of file as AVERROR_EOF, not as a count of 0.
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t audio_input::seek_fd(void* self, int64_t offset, int whence) {
    auto* in = static_cast<audio_input*>(self);
    // AVSEEK_SIZE asks for the total size and must not move the position. Only a regular file has
    // a size to give; -1 says that it is unknown.
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        if (fstat(in->fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return st.st_size;
    }
    // AVSEEK_FORCE is a flag of the library's own, and lseek would not understand it, so it is
    // removed from whence.
    off_t at = lseek(in->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

int audio_input::read_memory(void* self, uint8_t* buffer, int size) {
    auto* in = static_cast<audio_input*>(self);
    // position_ never exceeds size_, which seek_memory also upholds, so this subtraction cannot
    // wrap.
    size_t left = in->size_ - in->position_;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, in->data_ + in->position_, n);
    in->position_ += n;
    return static_cast<int>(n);
}

int64_t audio_input::seek_memory(void* self, int64_t offset, int whence) {
    auto* in = static_cast<audio_input*>(self);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(in->size_);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = static_cast<int64_t>(in->position_);
        break;
    case SEEK_END:
        base = static_cast<int64_t>(in->size_);
        break;
    default:
        return AVERROR(EINVAL);
    }
    // Positions from 0 to size_ inclusive are allowed. In a block of 100 bytes, SEEK_END with -30
    // gives 70, while SEEK_END with 1 is refused. The upper bound is tested by subtraction, so a
    // huge offset cannot overflow the sum.
    if (offset > static_cast<int64_t>(in->size_) - base || base + offset < 0) return AVERROR(EINVAL);
    in->position_ = static_cast<size_t>(base + offset);
    return base + offset;
}

int audio_input::interrupt(void* self) {
    auto* in = static_cast<audio_input*>(self);
    // The flag stays set once the deadline has passed, so every later call also asks to stop, and
    // av_failure can name the time cap whatever error number the library returns.
    if (std::chrono::steady_clock::now() > in->deadline_) in->timed_out_ = true;
    return in->timed_out_ ? 1 : 0;
}

// ---- Opening ----------------------------------------------------------------------------

failure audio_input::open_file(const char* path) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(KESTRO_AUDIO_E_IO, std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return fail(KESTRO_AUDIO_E_IO, std::string("cannot read: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(KESTRO_AUDIO_E_IO, "is a directory");
    // Only for a regular file does a size of 0 mean empty; a pipe also reports 0 and may still
    // deliver data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return fail(KESTRO_AUDIO_E_EMPTY, "is empty (0 bytes)");
    // The I/O context takes over the buffer once it is created. If its creation fails, the buffer
    // is still ours and is freed below; av_free accepts null if the buffer was what failed.
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (buffer) io_ = avio_alloc_context(buffer, io_buffer_size, 0, this, read_fd, nullptr, seek_fd);
    if (!io_) {
        av_free(buffer);
        return av_out_of_memory();
    }
    // A pipe or device is marked as not seekable, so demuxers read it forward instead of
    // attempting jumps that would fail.
    if (!S_ISREG(st.st_mode)) io_->seekable = 0;
    return open_context(io_);
}

failure audio_input::open_memory(const uint8_t* data, size_t size) {
    if (size > limits_.max_input_bytes)
        return fail(KESTRO_AUDIO_E_SIZE, "input of " + std::to_string(size) + " bytes is over the " +
                                             std::to_string(limits_.max_input_bytes) + "-byte cap");
    if (size == 0) return fail(KESTRO_AUDIO_E_EMPTY, "is empty (0 bytes)");
    // The block is borrowed, not copied: the caller must keep it alive and unchanged for as long
    // as this object reads from it.
    data_ = data;
    size_ = size;
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (buffer) io_ = avio_alloc_context(buffer, io_buffer_size, 0, this, read_memory, nullptr, seek_memory);
    if (!io_) {
        av_free(buffer);
        return av_out_of_memory();
    }
    return open_context(io_);
}

failure audio_input::av_failure(int error, uint32_t code, const std::string& what) const {
    // The time cap comes first, because an interrupted library call returns an error that would
    // otherwise be described as bad data. AVERROR_EXIT alone is not enough; the deadline must have
    // passed too.
    if (timed_out_ || (error == AVERROR_EXIT && std::chrono::steady_clock::now() > deadline_)) {
        char cap[64];
        std::snprintf(cap, sizeof cap, "%g", limits_.max_seconds_of_work);
        return fail(KESTRO_AUDIO_E_TIME, "decoding took longer than the " + std::string(cap) + " s cap");
    }
    // Running out of memory replaces the caller's code, so it is not reported as a fault of the
    // recording.
    if (error == AVERROR(ENOMEM))
        return fail(KESTRO_AUDIO_E_MEMORY, what + ": " + av_out_of_memory().message);
    return fail(code, what + ": " + av_error_text(error));
}

failure audio_input::open_context(AVIOContext* io) {
    // The container is told from the bytes (and the name's extension) before anything is
    // opened, so that a refused one is named as such.
    const AVInputFormat* container = nullptr;
    // Probing reads ahead and then rewinds the I/O context over the bytes it buffered, so the
    // demuxer starts at the first byte even when the input is a pipe.
    int probed = av_probe_input_buffer2(io, &container, name_.c_str(), nullptr, 0, 0);
    if (probed < 0 || !container) {
        if (timed_out_) return av_failure(probed, KESTRO_AUDIO_E_FORMAT, "");
        // Unrecognised data and data that ends too early both mean that this is not audio; other
        // errors come from reading and are reported as I/O.
        if (probed == AVERROR_INVALIDDATA || probed == AVERROR_EOF || !container)
            return fail(KESTRO_AUDIO_E_FORMAT, "not audio: no known container format");
        return av_failure(probed, KESTRO_AUDIO_E_IO, "cannot read");
    }
    if (!listed(container->name, KESTRO_AUDIO_CONTAINERS))
        return fail(KESTRO_AUDIO_E_FORMAT,
                    std::string("container '") + container->name +
                        "' is not accepted (only audio containers that read no other path)");

    format_ = avformat_alloc_context();
    if (!format_) return av_out_of_memory();
    // Since the I/O context is supplied by us, the custom I/O flag makes avformat_close_input
    // leave it alone, and the destructor frees it. The callbacks must be set before the open call,
    // which already reads and may try to open further paths.
    format_->pb = io;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback.callback = interrupt;
    format_->interrupt_callback.opaque = this;
    format_->io_open = refuse_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The check above covers only the outer container. The whitelists are also handed to the
    // library, which applies them to formats and codecs it opens by itself, such as while it
    // examines the streams.
    av_dict_set(&options, "format_whitelist", KESTRO_AUDIO_CONTAINERS, 0);
    av_dict_set(&options, "codec_whitelist", KESTRO_AUDIO_DECODERS, 0);
    int result = avformat_open_input(&format_, name_.c_str(), container, &options);
    // The open call leaves options it did not use in the dictionary, so it is freed on success and
    // on failure alike.
    av_dict_free(&options);
    if (result < 0) {
        // On failure the context was freed and the pointer cleared; the I/O context is ours.
        return av_failure(result, KESTRO_AUDIO_E_FORMAT,
                          std::string("not audio: cannot read it as ") + container->name);
    }
    // Some containers state the codec parameters only within their packets. This reads some of
    // them ahead, and av_read_frame later returns those same packets, so no audio is lost.
    result = avformat_find_stream_info(format_, nullptr);
    if (result < 0) return av_failure(result, KESTRO_AUDIO_E_DECODE, "cannot read the streams");
    return open_stream();
}

failure audio_input::open_stream() {
    const AVCodec* decoder = nullptr;
    // The library ranks the audio streams and also looks for a decoder, so one call tells a
    // recording without audio from one whose codec has no decoder.
    int index = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) return fail(KESTRO_AUDIO_E_NO_AUDIO, "no audio stream");
    if (index == AVERROR_DECODER_NOT_FOUND || (index >= 0 && !decoder)) {
        // The best stream's codec, for the message.
        const char* codec = "unknown";
        // The first audio stream found supplies the name; "unknown" remains if there is none.
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                codec = avcodec_get_name(format_->streams[i]->codecpar->codec_id);
                break;
            }
        return fail(KESTRO_AUDIO_E_CODEC, std::string("unsupported codec '") + codec + "': no decoder");
    }
    if (index < 0) return av_failure(index, KESTRO_AUDIO_E_FORMAT, "cannot choose an audio stream");
    // The decoder is checked by name before a context is made for it, so one outside the list is
    // never opened from here.
    if (!listed(decoder->name, KESTRO_AUDIO_DECODERS))
        return fail(KESTRO_AUDIO_E_CODEC,
                    std::string("unsupported codec '") + decoder->name + "': not accepted");
    // Set only once the stream is accepted. Until then declared_seconds returns -1 and tags reads
    // the container's tags alone.
    stream_ = index;

    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_) return av_out_of_memory();
    // The decoder needs the stream's parameters, including any codec header data, before it is
    // opened.
    int result = avcodec_parameters_to_context(codec_, format_->streams[index]->codecpar);
    if (result < 0) return av_failure(result, KESTRO_AUDIO_E_CODEC, "cannot set up the decoder");
    // The fingerprinter reads 16-bit samples: decoders that can give them directly do.
    codec_->request_sample_fmt = AV_SAMPLE_FMT_S16;
    // The 16-bit request is only a preference, and a decoder may keep its own format. The real
    // sample format is therefore known after this call, and that is when it should be read for the
    // fingerprinter.
    result = avcodec_open2(codec_, decoder, nullptr);
    if (result < 0)
        return av_failure(result, KESTRO_AUDIO_E_CODEC,
                          std::string("cannot open the ") + decoder->name + " decoder");
    // Both values are needed later: the rate divides in decoded_seconds, and the channel count
    // goes into the byte count.
    if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0)
        return fail(KESTRO_AUDIO_E_CODEC, "the audio stream names no sample rate or channels");
    return check_declared_duration();
}

failure audio_input::check_declared_duration() const {
    double declared = declared_seconds();
    // A partial read that stops within the duration cap may open a longer recording. With a cap of
    // 600 s and a file declaring 1000 s, max_seconds of 30 passes, while 0 or 900 is refused.
    bool partial = limits_.max_seconds > 0 && limits_.max_seconds <= limits_.max_duration;
    // An undeclared duration is -1 and passes here; count then applies the cap to what is really
    // decoded.
    if (declared > limits_.max_duration && !partial) {
        char text[96];
        std::snprintf(text, sizeof text, "declares %.0f s of audio, over the %g s duration cap", declared,
                      limits_.max_duration);
        return fail(KESTRO_AUDIO_E_DURATION, text);
    }
    return {};
}

// ---- Decoding ---------------------------------------------------------------------------

failure audio_input::count(const AVFrame* frame) {
    // nb_samples counts samples per channel, so the byte total multiplies it by the channels and
    // the sample size: 1024 samples of 16-bit stereo add 4096 bytes.
    decoded_samples_ += static_cast<uint64_t>(frame->nb_samples);
    decoded_bytes_ +=
        static_cast<uint64_t>(frame->nb_samples) * static_cast<uint64_t>(frame->ch_layout.nb_channels) *
        static_cast<uint64_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)));
    if (decoded_bytes_ > limits_.max_decoded_bytes)
        return fail(KESTRO_AUDIO_E_SIZE,
                    "decoded audio is over the " + std::to_string(limits_.max_decoded_bytes) + "-byte cap");
    // The declared duration can be missing or wrong, so the cap is applied again to the decoded
    // length. receive_frames calls this before on_frame, so the frame that passes a cap is not
    // handed on.
    if (decoded_seconds() > limits_.max_duration) {
        char text[96];
        std::snprintf(text, sizeof text, "audio is longer than the %g s duration cap", limits_.max_duration);
        return fail(KESTRO_AUDIO_E_DURATION, text);
    }
    // The clock is read every few frames: a frame of PCM is short, the cap is seconds.
    if ((++frames_counted_ & 15) == 0 && interrupt(this))
        return av_failure(AVERROR_EXIT, KESTRO_AUDIO_E_TIME, "");
    return {};
}

failure audio_input::damaged(int error) const {
    // Data that ends inside a frame is a file cut short, not one damaged in the middle.
    if (error == AVERROR_INVALIDDATA && format_->pb && avio_feof(format_->pb))
        return fail(KESTRO_AUDIO_E_DECODE,
                    "truncated: the data ends inside a frame at " + seconds_text(decoded_seconds()));
    return av_failure(error, KESTRO_AUDIO_E_DECODE,
                      "damaged audio data at " + seconds_text(decoded_seconds()));
}

failure audio_input::receive_frames(const std::function<failure(const AVFrame*)>& on_frame,
                                    const std::function<bool()>& enough, bool& stop) {
    AVFrame* frame = frame_;
    failure result;
    while (!result && !stop) {
        int got = avcodec_receive_frame(codec_, frame);
        // Neither is a failure: EAGAIN means the decoder wants another packet, and AVERROR_EOF
        // that it has been drained completely.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) {
            result = damaged(got);
            break;
        }
        result = count(frame);
        if (!result) result = on_frame(frame);
        // The frame is reused for the next output, so on_frame must copy or convert what it needs
        // before it returns. The release also happens when on_frame fails.
        av_frame_unref(frame);
        // Asked after the frame was handed over, so the frame that completes a partial read is
        // included.
        if (!result && enough()) stop = true;
    }
    return result;
}

failure audio_input::decode(const std::function<failure(const AVFrame*)>& on_frame,
                            const std::function<bool()>& enough) {
    // One packet and one frame for the whole decode: a packet of PCM holds a few thousand samples.
    AVPacket* packet = av_packet_alloc();
    if (!frame_) frame_ = av_frame_alloc();
    // Either allocation may have failed. The packet is local and is freed here, while frame_
    // belongs to the object and is left to the destructor.
    if (!packet || !frame_) {
        av_packet_free(&packet);
        return av_out_of_memory();
    }
    failure result;
    bool stop = false;
    while (!result && !stop) {
        int got = av_read_frame(format_, packet);
        // The end of the file leaves the loop without a failure, so that the delayed frames are
        // drained and the length is checked below.
        if (got == AVERROR_EOF) break;
        if (got < 0) {
            result = av_failure(got, KESTRO_AUDIO_E_DECODE,
                                "cannot read the audio at " + seconds_text(decoded_seconds()));
            break;
        }
        // Packets of other streams, such as cover art, are read and dropped. For our stream,
        // receive_frames empties the decoder after each packet, so there is room for the next one.
        if (packet->stream_index == stream_) {
            int sent = avcodec_send_packet(codec_, packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) result = damaged(sent);
        }
        av_packet_unref(packet);
        if (!result) result = receive_frames(on_frame, enough, stop);
    }
    av_packet_free(&packet);
    // A partial read ends here without a failure: it left audio unread on purpose, so the
    // comparison with the declared length below would wrongly call it truncated.
    if (result || stop) return result;
    // The decoder's delayed frames.
    avcodec_send_packet(codec_, nullptr);
    // The empty packet put the decoder into draining, so this call collects the remaining frames
    // until AVERROR_EOF.
    if ((result = receive_frames(on_frame, enough, stop)) || stop) return result;
    double declared = declared_seconds();
    // A duration worked out from the bit rate is a guess by the library, not something the file
    // states, so falling short of it proves nothing.
    bool estimated = format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    // Both margins must be exceeded. Of 3 s declared, 2.6 s passes: it is below 2.7 but not below
    // 2.5. Of 100 s, 95 s passes because it is above 90, while 89 s is reported as truncated.
    if (!estimated && declared > 0 && decoded_seconds() < declared * truncated_fraction &&
        decoded_seconds() < declared - truncated_seconds) {
        char text[128];
        std::snprintf(text, sizeof text, "truncated: the file declares %.1f s of audio but holds %.1f s",
                      declared, decoded_seconds());
        return fail(KESTRO_AUDIO_E_DECODE, text);
    }
    return {};
}

// ---- What the file says -----------------------------------------------------------------

const char* audio_input::container_name() const {
    return format_ && format_->iformat ? format_->iformat->name : "";
}

double audio_input::decoded_seconds() const {
    // Samples are counted per channel, so the channel count plays no part: 88200 samples at 44100
    // Hz are 2 s. Before a decoder is open the result is 0.
    return codec_ && codec_->sample_rate > 0 ? static_cast<double>(decoded_samples_) / codec_->sample_rate
                                             : 0.0;
}

double audio_input::declared_seconds() const {
    if (!format_ || stream_ < 0) return -1;
    const AVStream* stream = format_->streams[stream_];
    // The stream's own duration is preferred, since the container's may cover other streams too.
    // It is in units of the stream's time base: 441000 at 1/44100 is 10 s.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return stream->duration * av_q2d(stream->time_base);
    // The container's duration is in units of AV_TIME_BASE, which are microseconds: 2500000 is 2.5
    // s.
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        return static_cast<double>(format_->duration) / AV_TIME_BASE;
    return -1;
}

std::vector<std::pair<std::string, std::string>> audio_input::tags() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto collect = [&out](const AVDictionary* dict) {
        const AVDictionaryEntry* entry = nullptr;
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous
        // entry back moves on to the next.
        while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX))) {
            std::string key = lower(entry->key);
            // Keys are compared after lowering, so "Title" in the container hides "TITLE" in the
            // stream. The search is linear, which keeps the tags in the order they were found.
            bool seen =
                std::any_of(out.begin(), out.end(), [&key](const auto& kv) { return kv.first == key; });
            if (!seen && !key.empty()) out.emplace_back(key, entry->value ? entry->value : "");
        }
    };
    // The container is collected first, because the first value of a key is the one kept.
    if (format_) collect(format_->metadata);
    if (format_ && stream_ >= 0) collect(format_->streams[stream_]->metadata);
    return out;
}

} // namespace kestro_audio
