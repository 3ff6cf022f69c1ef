// audio_fingerprinter.cpp - decoded frames to sub-fingerprints at one speed (see the header).
#include "audio_fingerprinter.h"

#include <cmath>

#include <chromaprint.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "kestro_audio.h"

namespace kestro_audio {

namespace {

// The resampler's settings: a short windowed-sinc filter with linear interpolation between
// 256 phases, cut off at 80% of the lower rate, computed in 16-bit planar samples. These are
// the settings of fpcalc's reader; other settings change the samples and with
// them many sub-fingerprints.
void set_resampler_options(SwrContext* resampler) {
    av_opt_set_int(resampler, "resampler", SWR_ENGINE_SWR, 0);
    av_opt_set_int(resampler, "filter_size", 16, 0);
    av_opt_set_int(resampler, "phase_shift", 8, 0);
    av_opt_set_int(resampler, "linear_interp", 1, 0);
    av_opt_set_int(resampler, "tsf", AV_SAMPLE_FMT_S16P, 0);
    av_opt_set_double(resampler, "cutoff", 0.8, 0);
}

} // namespace

audio_fingerprinter::audio_fingerprinter(double speed, uint64_t sample_limit)
    : speed_(speed), limit_(sample_limit) {}

audio_fingerprinter::~audio_fingerprinter() {
    swr_free(&resampler_);
    if (chromaprint_) chromaprint_free(chromaprint_);
}

failure audio_fingerprinter::start(const AVCodecContext* decoder) {
    chromaprint_ = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
    if (!chromaprint_) return av_out_of_memory();
    if (!chromaprint_start(chromaprint_, static_cast<int>(KESTRO_AUDIO_SAMPLE_RATE), 1))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter cannot start");

    int channels = decoder->ch_layout.nb_channels;
    format_ = decoder->sample_fmt;
    rate_ = decoder->sample_rate;
    channels_ = channels;
    bool direct = speed_ == 1.0 && decoder->sample_fmt == AV_SAMPLE_FMT_S16 && channels == 1 &&
                  decoder->sample_rate == static_cast<int>(KESTRO_AUDIO_SAMPLE_RATE);
    if (direct) return {};

    resampler_ = swr_alloc();
    if (!resampler_) return av_out_of_memory();
    set_resampler_options(resampler_);
    AVChannelLayout in_layout{};
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, channels);
    else if (av_channel_layout_copy(&in_layout, &decoder->ch_layout) < 0)
        return av_out_of_memory();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // Played `speed` times as fast: the samples are read as if taken at that multiple of the rate.
    auto in_rate = static_cast<int64_t>(std::llround(decoder->sample_rate * speed_));
    av_opt_set_chlayout(resampler_, "in_chlayout", &in_layout, 0);
    av_opt_set_int(resampler_, "in_sample_fmt", decoder->sample_fmt, 0);
    av_opt_set_int(resampler_, "in_sample_rate", in_rate, 0);
    av_opt_set_chlayout(resampler_, "out_chlayout", &mono, 0);
    av_opt_set_int(resampler_, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_int(resampler_, "out_sample_rate", KESTRO_AUDIO_SAMPLE_RATE, 0);
    av_channel_layout_uninit(&in_layout);
    int result = swr_init(resampler_);
    if (result < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(result));
    return {};
}

failure audio_fingerprinter::consume(const int16_t* samples, int count) {
    if (full_ || count <= 0) return {};
    if (limit_ && fed_ + static_cast<uint64_t>(count) >= limit_) {
        count = static_cast<int>(limit_ - fed_);
        full_ = true;
    }
    fed_ += static_cast<uint64_t>(count);
    if (count > 0 && !chromaprint_feed(chromaprint_, samples, count))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter failed to read the samples");
    return {};
}

failure audio_fingerprinter::convert(const uint8_t* const* data, int count) {
    int room = swr_get_out_samples(resampler_, count);
    if (room < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(room));
    if (room == 0) room = 1;
    if (buffer_.size() < static_cast<size_t>(room)) buffer_.resize(static_cast<size_t>(room));
    auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
    int got = swr_convert(resampler_, &out, room, const_cast<const uint8_t**>(data), count);
    if (got < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(got));
    return consume(buffer_.data(), got);
}

failure audio_fingerprinter::feed(const AVFrame* frame) {
    if (full_) return {};
    // The conversion was set up for the stream's format at its start: a frame in another
    // layout would be read past its planes.
    if (frame->format != format_ || frame->sample_rate != rate_ || frame->ch_layout.nb_channels != channels_)
        return fail(KESTRO_AUDIO_E_DECODE,
                    "the audio changes its sample format, rate or channels mid-stream");
    if (!resampler_) return consume(reinterpret_cast<const int16_t*>(frame->data[0]), frame->nb_samples);
    return convert(frame->extended_data, frame->nb_samples);
}

failure audio_fingerprinter::finish() {
    // What the resampler still holds (its filter's delay) is part of the recording.
    constexpr int flush_room = 8192;
    if (resampler_ && buffer_.size() < flush_room) buffer_.resize(flush_room);
    while (resampler_ && !full_) {
        auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
        int got = swr_convert(resampler_, &out, static_cast<int>(buffer_.size()), nullptr, 0);
        if (got < 0)
            return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(got));
        if (got == 0) break;
        if (failure f = consume(buffer_.data(), got)) return f;
    }
    if (!chromaprint_finish(chromaprint_))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter failed to finish");
    uint32_t* raw = nullptr;
    int size = 0;
    if (!chromaprint_get_raw_fingerprint(chromaprint_, &raw, &size))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter gave no fingerprint");
    frames_.assign(raw, raw + (size > 0 ? size : 0));
    chromaprint_dealloc(raw);
    return {};
}

} // namespace kestro_audio
