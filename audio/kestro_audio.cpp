// kestro_audio.cpp - the C interface of the audio library: options checked, one recording
// decoded once and fingerprinted at each speed asked for, the result handed over in one
// block that kestro_audio_result_free releases. Exceptions (out of memory in a container)
// stop at this boundary and become codes.
#include "kestro_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "audio_failure.h"
#include "audio_fingerprinter.h"
#include "audio_input.h"
#include "audio_pipeline.h"
#include "kestro_code_table.h"

namespace kestro_audio {

namespace {

// A result and everything its pointers point into.
struct result_block : kestro_audio_result {
    // The pointers set by publish() lead into these members, and a short string keeps its
    // characters inside the object itself. The block therefore has to stay at one address once
    // published, and only the unique_ptr to it is passed on.
    std::string container_text, codec_text;
    std::vector<std::vector<uint32_t>> frame_store;
    std::vector<kestro_audio_fingerprint> print_views;
    std::vector<std::pair<std::string, std::string>> tag_store;
    std::vector<kestro_audio_tag> tag_views;
    std::vector<int16_t> sample_store;

    // Call it once, after every store is filled: a later change to a store could leave a pointer
    // dangling, and a second call would append the tags to tag_views again.
    void publish() {
        samples = sample_store.empty() ? nullptr : sample_store.data();
        sample_count = sample_store.size();
        container = container_text.c_str();
        codec = codec_text.c_str();
        // print_views and frame_store run in parallel: entry i of one belongs to entry i of the
        // other, so both must be pushed together. The views arrive with null frames and get their
        // pointers here.
        for (size_t i = 0; i < print_views.size(); ++i)
            print_views[i].frames = frame_store[i].data();
        fingerprint_count = static_cast<uint32_t>(print_views.size());
        fingerprints = print_views.data();
        for (const auto& [key, value] : tag_store)
            tag_views.push_back({key.c_str(), value.c_str()});
        tag_count = static_cast<uint32_t>(tag_views.size());
        tags = tag_views.empty() ? nullptr : tag_views.data();
    }
};

// One call's input and checked options. path and data are borrowed from the caller and must stay
// valid until the call returns.
struct request {
    const char* path = nullptr; // a file, or else the memory block below
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::string name;
    double max_seconds = 0;
    std::vector<double> speeds; // 1.0 first
    caps limits{};
    unsigned threads = 1;
    double speeds_max_seconds = 0;
    bool keep_samples = false;
};

// The decoding libraries keep their log level and their allocation cap for the whole
// process: both are set once, by the first call.
void set_up_libraries(uint64_t max_allocation) {
    static std::once_flag once;
    // Concurrent first calls wait here until the winner has set both values, so none goes on to
    // decode before they are in place.
    std::call_once(once, [max_allocation] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(static_cast<size_t>(max_allocation));
    });
}

// Turns the caller's options into a request, with null options meaning the defaults. A failure may
// leave out half filled; run() then goes no further with it.
failure read_options(const kestro_audio_options* options, request& out) {
    out.speeds = {1.0};
    kestro_audio_limits limits{};
    if (options) {
        limits = options->limits;
        // NaN and infinity are refused because fingerprint() converts this value to an integer
        // count of samples.
        if (!std::isfinite(options->max_seconds) || options->max_seconds < 0)
            return fail(KESTRO_AUDIO_E_ARGUMENT, "max_seconds must be 0 or a positive number");
        out.max_seconds = options->max_seconds;
        out.limits.max_seconds = options->max_seconds;
        if (options->speed_count > KESTRO_AUDIO_MAX_SPEEDS)
            return fail(KESTRO_AUDIO_E_ARGUMENT,
                        "more than " + std::to_string(KESTRO_AUDIO_MAX_SPEEDS) + " speeds");
        if (options->speed_count && !options->speeds) return fail(KESTRO_AUDIO_E_ARGUMENT, "speeds is null");
        for (uint32_t i = 0; i < options->speed_count; ++i) {
            double s = options->speeds[i];
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too. The message counts from 1: a bad speeds[0] is reported as "speed 1".
            if (!(s >= KESTRO_AUDIO_MIN_SPEED && s <= KESTRO_AUDIO_MAX_SPEED))
                return fail(KESTRO_AUDIO_E_ARGUMENT,
                            "speed " + std::to_string(i + 1) + " is outside [0.5, 2]");
            out.speeds.push_back(s);
        }
        if (!(options->speeds_max_seconds >= 0))
            return fail(KESTRO_AUDIO_E_ARGUMENT, "speeds_max_seconds must be 0 or a positive number");
        // Any bit but the known one is refused: flags 0x3 leaves 0x2 after the mask and fails.
        if (options->flags & ~KESTRO_AUDIO_KEEP_SAMPLES)
            return fail(KESTRO_AUDIO_E_ARGUMENT, "unknown flags");
        out.threads = std::max(1u, options->threads);
        out.speeds_max_seconds = options->speeds_max_seconds;
        out.keep_samples = options->flags & KESTRO_AUDIO_KEEP_SAMPLES;
    }
    // Outside the block above because it also serves null options, whose limits are all 0 and
    // pass. The negated tests catch NaN as well as negative values.
    if (!(limits.max_duration >= 0) || !(limits.max_seconds_of_work >= 0))
        return fail(KESTRO_AUDIO_E_ARGUMENT, "a negative limit");
    out.limits.max_duration =
        limits.max_duration > 0 ? limits.max_duration : KESTRO_AUDIO_DEFAULT_MAX_DURATION;
    out.limits.max_decoded_bytes =
        limits.max_decoded_bytes ? limits.max_decoded_bytes : KESTRO_AUDIO_DEFAULT_MAX_DECODED_BYTES;
    out.limits.max_input_bytes =
        limits.max_input_bytes ? limits.max_input_bytes : KESTRO_AUDIO_DEFAULT_MAX_INPUT_BYTES;
    out.limits.max_seconds_of_work = limits.max_seconds_of_work > 0
                                         ? limits.max_seconds_of_work
                                         : KESTRO_AUDIO_DEFAULT_MAX_SECONDS_OF_WORK;
    // Comes last so that a call refused for its options does not fix the allocation cap for the
    // whole process.
    set_up_libraries(limits.max_allocation ? limits.max_allocation : KESTRO_AUDIO_DEFAULT_MAX_ALLOCATION);
    return {};
}

// Opens the input, starts one fingerprinter per speed, decodes once through the pipeline into all
// of them, then gathers what they hold into a block. out is set only on success.
failure fingerprint(const request& req, std::unique_ptr<result_block>& out) {
    audio_input input(req.limits, req.name);
    if (failure f = req.path ? input.open_file(req.path) : input.open_memory(req.data, req.size)) return f;

    // For example, 10 seconds give 110250 samples. A limit of 0 means that no limit was asked for.
    auto limit = static_cast<uint64_t>(req.max_seconds * KESTRO_AUDIO_SAMPLE_RATE);
    std::vector<std::unique_ptr<audio_fingerprinter>> printers;
    std::vector<audio_fingerprinter*> started;
    for (double speed : req.speeds) {
        fingerprinter_settings settings;
        settings.speed = speed;
        settings.sample_limit = limit;
        // Only the variants take the give-up point: the recording at its own speed must yield a
        // fingerprint whatever its length.
        if (speed != 1.0) settings.give_up_after = req.speeds_max_seconds;
        // printers is empty only for the first speed, 1.0, so the samples are kept once, by the
        // fingerprinter they are later taken from.
        settings.keep_samples = req.keep_samples && printers.empty();
        printers.push_back(std::make_unique<audio_fingerprinter>(settings));
        // The raw pointer survives the growth of printers: the vector moves its unique_ptrs, not
        // the fingerprinters they own.
        started.push_back(printers.back().get());
        if (failure f = printers.back()->start(input.codec())) return f;
    }
    // Declared after printers so that it is destroyed first: on an early return its lanes are
    // joined before the fingerprinters they use go away.
    frame_pipeline pipeline(started, req.threads);
    if (failure f = pipeline.start()) return f;
    auto on_frame = [&pipeline](const AVFrame* frame) { return pipeline.feed(frame); };
    // Without a limit the decoding runs to the end of the recording and the fingerprinters are not
    // asked.
    auto enough = [&pipeline, limit] { return limit && pipeline.enough(); };
    failure decoded = input.decode(on_frame, enough);
    // The lanes finish (and are waited for) whether the decoding failed or not.
    failure finished = pipeline.finish();
    if (decoded) return decoded;
    // Checked before the lanes' failure, so that a recording without samples is reported as empty
    // whatever finishing nothing led to.
    if (input.decoded_seconds() == 0) return fail(KESTRO_AUDIO_E_EMPTY, "holds no audio samples");
    if (finished) return finished;
    double seconds = input.decoded_seconds();
    // Decoding can run past the point asked for: with max_seconds 10 and 10.02 seconds decoded,
    // the duration reported is 10.
    if (req.max_seconds > 0) seconds = std::min(seconds, req.max_seconds);
    if (printers[0]->frames().empty())
        return fail(KESTRO_AUDIO_E_TOO_SHORT,
                    "too short to fingerprint (" + seconds_text(seconds) + " of audio)");

    auto block = std::make_unique<result_block>();
    const AVCodecContext* codec = input.codec();
    block->sample_rate = static_cast<uint32_t>(codec->sample_rate);
    block->channels = static_cast<uint32_t>(codec->ch_layout.nb_channels);
    block->duration = seconds;
    block->stream_duration = input.declared_seconds();
    block->container_text = input.container_name();
    block->codec_text = codec->codec ? codec->codec->name : "";
    block->sample_store = std::move(printers[0]->samples());
    // The order of the speeds is kept, but a variant left out moves the later ones up. With extra
    // speeds 1.02, 2.0 and 0.98, losing 2.0 puts 0.98 at fingerprints[2], so a reader should go by
    // the speed field and not the index.
    for (auto& p : printers) {
        // A variant too short for a frame (a much faster speed) or given up is left out.
        if (p->frames().empty() || p->given_up()) continue;
        block->frame_store.push_back(p->frames());
        block->print_views.push_back({p->speed(), static_cast<uint32_t>(p->frames().size()), nullptr});
    }
    block->tag_store = input.tags();
    block->publish();
    out = std::move(block);
    return {};
}

void report(kestro_audio_error* error, const failure& f) {
    if (!error) return;
    error->code = f.code;
    // The message goes through "%s" since it may hold a file name with percent signs. Longer text
    // is cut to fit, terminator included.
    std::snprintf(error->message, sizeof error->message, "%s", f.message.c_str());
}

// Runs work at the C boundary: its result handed over, exceptions turned into codes.
template <typename Work>
uint32_t guarded(Work&& work, kestro_audio_result** out_result, kestro_audio_error* error) {
    failure f;
    try {
        std::unique_ptr<result_block> block;
        f = work(block);
        if (!f) *out_result = block.release();
    } catch (const std::bad_alloc&) {
        f = fail(KESTRO_AUDIO_E_NO_MEMORY, "out of memory");
    } catch (...) {
        f = fail(KESTRO_AUDIO_E_INTERNAL, "unexpected failure");
    }
    report(error, f);
    return f.code;
}

uint32_t run(request& req, const kestro_audio_options* options, kestro_audio_result** out_result,
             kestro_audio_error* error) {
    return guarded(
        [&](std::unique_ptr<result_block>& block) {
            // The options are read inside guarded() because filling the request's containers can
            // throw.
            failure f = read_options(options, req);
            return f ? f : fingerprint(req, block);
        },
        out_result, error);
}

// The fingerprint of samples at the fingerprinter's rate, played speed times as fast.
failure fingerprint_samples(const int16_t* samples, size_t count, double speed,
                            std::unique_ptr<result_block>& out) {
    // This can be the process's first call, in which case the default allocation cap holds for
    // later calls too, whatever their limits say.
    set_up_libraries(KESTRO_AUDIO_DEFAULT_MAX_ALLOCATION);
    fingerprinter_settings settings;
    settings.speed = speed;
    audio_fingerprinter printer(settings);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (failure f = printer.start(AV_SAMPLE_FMT_S16, static_cast<int>(KESTRO_AUDIO_SAMPLE_RATE), mono))
        return f;
    // Fed in pieces: a count is an int for the resampler.
    constexpr size_t piece = 1 << 20;
    // 2500000 samples go in as 1048576, 1048576 and 402848. A count of 0 skips the loop and ends
    // as too short below.
    for (size_t at = 0; at < count; at += piece) {
        const auto* data = reinterpret_cast<const uint8_t*>(samples + at);
        if (failure f = printer.feed(&data, static_cast<int>(std::min(piece, count - at)))) return f;
    }
    if (failure f = printer.finish()) return f;
    // The length of the samples as given, not as played: 110250 samples are 10 seconds at speed 2
    // as well.
    const double seconds = static_cast<double>(count) / KESTRO_AUDIO_SAMPLE_RATE;
    if (printer.frames().empty())
        return fail(KESTRO_AUDIO_E_TOO_SHORT,
                    "too short to fingerprint (" + seconds_text(seconds) + " of audio)");
    auto block = std::make_unique<result_block>();
    block->sample_rate = KESTRO_AUDIO_SAMPLE_RATE;
    block->channels = 1;
    block->duration = seconds;
    block->stream_duration = seconds;
    block->frame_store.push_back(printer.frames());
    block->print_views.push_back({speed, static_cast<uint32_t>(printer.frames().size()), nullptr});
    block->publish();
    out = std::move(block);
    return {};
}

} // namespace

} // namespace kestro_audio

using namespace kestro_audio;

namespace {

// Built from the header's list, so a code added there gets its name and text here without another
// edit.
constexpr kestro::code_entry code_table[] = {KESTRO_AUDIO_CODE_LIST(KESTRO_CODE_ENTRY)};

} // namespace

const char* kestro_audio_code_text(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->text : "unknown code";
}

const char* kestro_audio_code_name(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->name : nullptr;
}

uint32_t kestro_audio_fingerprint_file(const char* path, const kestro_audio_options* options,
                                       kestro_audio_result** out_result, kestro_audio_error* error) {
    if (error) *error = {};
    if (!path || !*path || !out_result) {
        report(error,
               fail(KESTRO_AUDIO_E_ARGUMENT, !out_result ? "out_result is null" : "path is null or empty"));
        return KESTRO_AUDIO_E_ARGUMENT;
    }
    request req;
    req.path = path;
    req.name = path;
    return run(req, options, out_result, error);
}

uint32_t kestro_audio_fingerprint_memory(const void* data, size_t size, const char* name,
                                         const kestro_audio_options* options,
                                         kestro_audio_result** out_result, kestro_audio_error* error) {
    if (error) *error = {};
    // Null data is let through with size 0. path stays null in the request, which is what makes
    // fingerprint() read from memory.
    if ((!data && size) || !out_result) {
        report(error, fail(KESTRO_AUDIO_E_ARGUMENT, !out_result ? "out_result is null" : "data is null"));
        return KESTRO_AUDIO_E_ARGUMENT;
    }
    request req;
    req.data = static_cast<const uint8_t*>(data);
    req.size = size;
    req.name = name ? name : "";
    return run(req, options, out_result, error);
}

uint32_t kestro_audio_fingerprint_samples(const int16_t* samples, size_t count, double speed,
                                          kestro_audio_result** out_result, kestro_audio_error* error) {
    if (error) *error = {};
    // The first problem found is the one reported. The negated range refuses a NaN speed too.
    const char* problem = !out_result         ? "out_result is null"
                          : !samples && count ? "samples is null"
                          : !(speed >= KESTRO_AUDIO_MIN_SPEED && speed <= KESTRO_AUDIO_MAX_SPEED)
                              ? "speed is outside [0.5, 2]"
                              : nullptr;
    if (problem) {
        report(error, fail(KESTRO_AUDIO_E_ARGUMENT, problem));
        return KESTRO_AUDIO_E_ARGUMENT;
    }
    return guarded(
        [&](std::unique_ptr<result_block>& block) {
            return fingerprint_samples(samples, count, speed, block);
        },
        out_result, error);
}

void kestro_audio_result_free(kestro_audio_result* result) {
    // The cast back is needed: the C struct has no virtual destructor, so deleting through it
    // would not release the stores. Only a pointer handed out by one of the calls above may come
    // here, and only once.
    delete static_cast<result_block*>(result);
}
