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
    // These options take effect in swr_init, so start calls this between swr_alloc and swr_init.
    av_opt_set_int(resampler, "resampler", SWR_ENGINE_SWR, 0);
    av_opt_set_int(resampler, "filter_size", 16, 0);
    // The phase count is given as a power of two: 8 means 256 phases.
    av_opt_set_int(resampler, "phase_shift", 8, 0);
    av_opt_set_int(resampler, "linear_interp", 1, 0);
    av_opt_set_int(resampler, "tsf", AV_SAMPLE_FMT_S16P, 0);
    av_opt_set_double(resampler, "cutoff", 0.8, 0);
}

} // namespace

// The give-up point is turned into a count of output samples, because consume counts those. With
// give_up_after 10 and speed 1.25, it is the number of samples in 8 seconds at the fingerprinter's
// rate, rounded up. With 0 the count stays 0, which consume reads as never.
audio_fingerprinter::audio_fingerprinter(const fingerprinter_settings& settings) : settings_(settings) {
    // A recording second is 1 / speed seconds of the samples read at this speed.
    if (settings.give_up_after > 0)
        give_up_samples_ = static_cast<uint64_t>(
            std::ceil(settings.give_up_after * KESTRO_AUDIO_SAMPLE_RATE / settings.speed));
}

audio_fingerprinter::~audio_fingerprinter() {
    // swr_free accepts a null pointer, which resampler_ holds after direct input or after give_up.
    swr_free(&resampler_);
    if (chromaprint_) chromaprint_free(chromaprint_);
}

failure audio_fingerprinter::start(const AVCodecContext* decoder) {
    return start(decoder->sample_fmt, decoder->sample_rate, decoder->ch_layout);
}

failure audio_fingerprinter::start(int sample_format, int sample_rate, const AVChannelLayout& layout) {
    // Both contexts are created here and held by raw pointers, so start is meant to be called once
    // per object: a second call would overwrite pointers that are still owned.
    chromaprint_ = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
    if (!chromaprint_) return av_out_of_memory();
    if (!chromaprint_start(chromaprint_, static_cast<int>(KESTRO_AUDIO_SAMPLE_RATE), 1))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter cannot start");

    const int channels = layout.nb_channels;
    // The format is kept as the caller gave it, with the rate not yet multiplied by the speed,
    // because accepts compares it with what the frames themselves carry.
    format_ = sample_format;
    rate_ = sample_rate;
    channels_ = channels;
    bool direct = settings_.speed == 1.0 && sample_format == AV_SAMPLE_FMT_S16 && channels == 1 &&
                  sample_rate == static_cast<int>(KESTRO_AUDIO_SAMPLE_RATE);
    // resampler_ stays null on this path, and that is how feed and finish later know that the
    // samples need no conversion.
    if (direct) return {};

    resampler_ = swr_alloc();
    if (!resampler_) return av_out_of_memory();
    set_resampler_options(resampler_);
    // A layout of unspecified order gives only a channel count, so the default layout for that
    // count stands in for it. The resampler needs to know which channels it is mixing down to
    // mono.
    AVChannelLayout in_layout{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, channels);
    else if (av_channel_layout_copy(&in_layout, &layout) < 0)
        return av_out_of_memory();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // Played `speed` times as fast: the samples are read as if taken at that multiple of the rate.
    auto in_rate = static_cast<int64_t>(std::llround(sample_rate * settings_.speed));
    av_opt_set_chlayout(resampler_, "in_chlayout", &in_layout, 0);
    av_opt_set_int(resampler_, "in_sample_fmt", sample_format, 0);
    // The speed change is made here alone: 44100 Hz at speed 1.25 is declared as 55125 Hz, so the
    // resampler returns fewer samples for the same input.
    av_opt_set_int(resampler_, "in_sample_rate", in_rate, 0);
    av_opt_set_chlayout(resampler_, "out_chlayout", &mono, 0);
    av_opt_set_int(resampler_, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_int(resampler_, "out_sample_rate", KESTRO_AUDIO_SAMPLE_RATE, 0);
    // The option calls made their own copies of the layout, so the local one can be released
    // before swr_init.
    av_channel_layout_uninit(&in_layout);
    int result = swr_init(resampler_);
    if (result < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(result));
    return {};
}

// Called from consume once the recording proves too long. The contexts and the kept samples are
// released at once rather than in the destructor, so feed and finish must test given_up() before
// they touch either pointer.
void audio_fingerprinter::give_up() {
    given_up_.store(true, std::memory_order_relaxed);
    swr_free(&resampler_);
    chromaprint_free(chromaprint_);
    chromaprint_ = nullptr;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<int16_t>().swap(samples_);
}

// Direct, converted and flushed samples all pass through here, so the limit and the give-up point
// count samples at the fingerprinter's rate, whatever the input was.
failure audio_fingerprinter::consume(const int16_t* samples, int count) {
    if (full() || count <= 0) return {};
    const uint64_t limit = settings_.sample_limit;
    // The block that reaches the limit is cut to fit: with a limit of 1000, 900 already fed and
    // 300 arriving, 100 are read. The subtraction cannot wrap, because fed_ stays below the limit
    // until full_ is set, and nothing is read after that.
    if (limit && fed_ + static_cast<uint64_t>(count) >= limit) {
        count = static_cast<int>(limit - fed_);
        full_.store(true, std::memory_order_relaxed);
    }
    fed_ += static_cast<uint64_t>(count);
    // A recording of exactly the give-up length is still kept; one more sample drops it. Giving up
    // is an expected outcome, so it returns no failure and callers have to ask given_up().
    if (give_up_samples_ && fed_ > give_up_samples_) {
        give_up();
        return {};
    }
    if (settings_.keep_samples) samples_.insert(samples_.end(), samples, samples + count);
    if (count > 0 && !chromaprint_feed(chromaprint_, samples, count))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter failed to read the samples");
    return {};
}

failure audio_fingerprinter::convert(const uint8_t* const* data, int count) {
    // This is an upper bound that includes samples held back from earlier calls, so the buffer can
    // take everything this call may produce.
    int room = swr_get_out_samples(resampler_, count);
    if (room < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(room));
    // At least one sample of room keeps the output pointer and count valid when no output is
    // expected; the input is still taken in.
    if (room == 0) room = 1;
    if (buffer_.size() < static_cast<size_t>(room)) buffer_.resize(static_cast<size_t>(room));
    auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
    // Fewer samples than room may come back, even none while the filter fills; consume ignores a
    // count of zero.
    int got = swr_convert(resampler_, &out, room, const_cast<const uint8_t**>(data), count);
    if (got < 0)
        return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(got));
    return consume(buffer_.data(), got);
}

failure audio_fingerprinter::accepts(const AVFrame* frame) const {
    // The conversion was set up for the stream's format at its start: a frame in another
    // layout would be read past its planes.
    if (frame->format != format_ || frame->sample_rate != rate_ || frame->ch_layout.nb_channels != channels_)
        return fail(KESTRO_AUDIO_E_DECODE,
                    "the audio changes its sample format, rate or channels mid-stream");
    return {};
}

failure audio_fingerprinter::feed(const AVFrame* frame) {
    // Tested before the format, so a format change after the limit or after giving up is not
    // reported as a failure.
    if (full() || given_up()) return {};
    if (failure f = accepts(frame)) return f;
    // extended_data has a pointer for every plane, while data holds only the first eight, too few
    // for planar audio with more channels.
    return feed(frame->extended_data, frame->nb_samples);
}

failure audio_fingerprinter::feed(const uint8_t* const* data, int count) {
    if (full() || given_up()) return {};
    // Without a resampler the input is already mono 16-bit, so its single plane can be read as it
    // is.
    if (!resampler_) return consume(reinterpret_cast<const int16_t*>(data[0]), count);
    return convert(data, count);
}

failure audio_fingerprinter::finish() {
    if (given_up()) return {};
    // What the resampler still holds (its filter's delay) is part of the recording.
    constexpr int flush_room = 8192;
    if (resampler_ && buffer_.size() < flush_room) buffer_.resize(flush_room);
    // Null input makes the resampler hand out its remainder, one buffer at a time, until it
    // returns 0. The conditions are tested again on each pass because consume can reach the limit,
    // or give up and free the resampler, in the middle of the flush.
    while (resampler_ && !full() && !given_up()) {
        auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
        int got = swr_convert(resampler_, &out, static_cast<int>(buffer_.size()), nullptr, 0);
        if (got < 0)
            return fail(KESTRO_AUDIO_E_CODEC, "cannot convert the decoded samples: " + av_error_text(got));
        if (got == 0) break;
        if (failure f = consume(buffer_.data(), got)) return f;
    }
    // The flush itself may have passed the give-up point, and then chromaprint_ is null.
    if (given_up()) return {};
    if (!chromaprint_finish(chromaprint_))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter failed to finish");
    uint32_t* raw = nullptr;
    int size = 0;
    if (!chromaprint_get_raw_fingerprint(chromaprint_, &raw, &size))
        return fail(KESTRO_AUDIO_E_FINGERPRINT, "the fingerprinter gave no fingerprint");
    // The array belongs to Chromaprint's allocator, so it is copied first and then released with
    // chromaprint_dealloc. A size of 0 leaves frames_ empty.
    frames_.assign(raw, raw + (size > 0 ? size : 0));
    chromaprint_dealloc(raw);
    return {};
}

} // namespace kestro_audio
