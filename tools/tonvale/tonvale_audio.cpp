// tonvale_audio.cpp - sound files in the tool (see the header).
//
// Decoding is the slow part of every audio command, and the files are independent: a pool
// of threads takes the next file from a shared counter, and the calling thread hands the
// results on in the order of the files, so that output and catalog writes stay in one
// thread and in a fixed order whatever the timing.
#include "tonvale_audio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "kestro_audio.h"
#include "kestro_catalog.h"
#include "tonvale.h"
#include "tonvale_lines.h"

namespace tonvale {

const std::vector<double> default_match_speeds = {0.99, 1.01, 0.98, 1.02, 0.97, 1.03};

namespace {

namespace fs = std::filesystem;

// Extensions of the containers the audio library reads.
constexpr const char* audio_extensions[] = {
    ".wav",  ".wave", ".w64", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".m4a",  ".mp4", ".aac", ".aif",
    ".aiff", ".aifc", ".au",  ".caf",  ".wv",  ".ape", ".tta",  ".mka", ".webm", ".wma", ".ac3", ".amr"};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Files smaller than this are read on one thread (a megabyte is six seconds of CD audio).
constexpr uint64_t small_file_bytes = 1u << 20;

struct result_freer {
    void operator()(kestro_audio_result* r) const { kestro_audio_result_free(r); }
};

// Standard input, read whole (containers may need to seek), at most the library's input cap.
bool read_audio_input(std::string& bytes, std::string& reason) {
    char buffer[1 << 16];
    for (;;) {
        long got = read_standard_input(buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR && !interrupted) continue;
            reason = interrupted ? "interrupted"
                                 : std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > KESTRO_AUDIO_DEFAULT_MAX_INPUT_BYTES) {
            reason = "standard input is over the " + std::to_string(KESTRO_AUDIO_DEFAULT_MAX_INPUT_BYTES) +
                     "-byte cap";
            return false;
        }
    }
}

// Whether bytes begin like a file of a container the audio library reads.
bool sound_signature(const std::string& head) {
    auto starts = [&head](const char* magic, size_t at = 0) {
        size_t n = std::strlen(magic);
        return head.size() >= at + n && head.compare(at, n, magic) == 0;
    };
    auto byte = [&head](size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u; };
    return starts("RIFF") || starts("RF64") || starts("fLaC") || starts("OggS") || starts("ID3") ||
           starts("FORM") || starts(".snd") || starts("caff") || starts("wvpk") || starts("MAC ") ||
           starts("TTA1") || starts("#!AMR") || starts("ftyp", 4) || starts("\x1A\x45\xDF\xA3") ||
           starts("\x30\x26\xB2\x75") || (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0) || // MPEG audio, ADTS
           (byte(0) == 0x0B && byte(1) == 0x77);                                          // AC-3
}

audio_result fingerprint_one(const audio_file& file, const audio_request& request) {
    audio_result out;
    kestro_audio_options options{};
    options.max_seconds = request.max_seconds;
    options.speeds = request.speeds.empty() ? nullptr : request.speeds.data();
    options.speed_count = static_cast<uint32_t>(request.speeds.size());
    // A small file decodes in a few milliseconds: a thread beside it would cost more than it saves.
    options.threads = file.size >= small_file_bytes ? request.threads : 1;
    options.speeds_max_seconds = request.speeds_max_seconds;
    options.flags = request.keep_samples ? KESTRO_AUDIO_KEEP_SAMPLES : 0;
    kestro_audio_result* raw = nullptr;
    kestro_audio_error error{};
    uint32_t code;
    if (file.path == "-") {
        std::string bytes, why;
        if (!read_audio_input(bytes, why)) {
            out.code = KESTRO_AUDIO_E_IO;
            out.message = why;
            out.reason = error_text(out.code, why);
            return out;
        }
        code = kestro_audio_fingerprint_memory(bytes.data(), bytes.size(), nullptr, &options, &raw, &error);
    } else {
        code = kestro_audio_fingerprint_file(file.path.c_str(), &options, &raw, &error);
    }
    if (code != KESTRO_AUDIO_OK) {
        out.code = code;
        out.message = error.message;
        out.reason = error_text(code, error.message);
        return out;
    }
    std::unique_ptr<kestro_audio_result, result_freer> result(raw);
    out.ok = true;
    out.duration = result->duration;
    out.sample_rate = result->sample_rate;
    out.channels = result->channels;
    for (uint32_t i = 0; i < result->fingerprint_count; ++i) {
        const kestro_audio_fingerprint& fp = result->fingerprints[i];
        out.fingerprints.emplace_back(fp.speed, std::vector<uint32_t>(fp.frames, fp.frames + fp.frame_count));
    }
    for (uint32_t i = 0; i < result->tag_count; ++i)
        out.tags.emplace_back(result->tags[i].key, result->tags[i].value);
    out.samples.assign(result->samples, result->samples + result->sample_count);
    return out;
}

bool hidden(const fs::path& path) {
    std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

void file_facts(audio_file& file) {
    struct stat st;
    if (stat(file.path.c_str(), &st) != 0) return;
    file.size = static_cast<uint64_t>(st.st_size);
    file.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

bool is_audio_path(const std::string& path) {
    if (path == "-") return sound_signature(standard_input_head());
    std::string ext = lower(fs::path(path).extension().string());
    return std::any_of(std::begin(audio_extensions), std::end(audio_extensions),
                       [&ext](const char* e) { return ext == e; });
}

std::vector<audio_file> collect_audio_files(const std::vector<std::string>& arguments,
                                            const std::function<void(const std::string&)>& on_problem) {
    std::vector<audio_file> files;
    for (const std::string& argument : arguments) {
        std::error_code ec;
        if (argument == "-" || !fs::is_directory(argument, ec)) {
            audio_file file{argument, "", 0, 0};
            if (argument != "-") file_facts(file);
            files.push_back(std::move(file));
            continue;
        }
        std::vector<audio_file> found;
        fs::recursive_directory_iterator it(argument, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) on_problem(argument + ": cannot read the folder: " + ec.message());
        for (; !ec && it != end; it.increment(ec)) {
            if (hidden(it->path())) {
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec) || !is_audio_path(it->path().string())) continue;
            audio_file file{it->path().string(), argument, 0, 0};
            file_facts(file);
            found.push_back(std::move(file));
        }
        if (ec) on_problem(argument + ": cannot read the folder: " + ec.message());
        std::sort(found.begin(), found.end(),
                  [](const audio_file& a, const audio_file& b) { return a.path < b.path; });
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

bool fingerprint_audio_files(const std::vector<audio_file>& files, const audio_request& request,
                             const std::function<bool(size_t index, audio_result&)>& on_result) {
    uint32_t workers = request.workers ? request.workers : std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<uint32_t>(std::min<size_t>(workers, std::max<size_t>(files.size(), 1)));
    // Cores the workers leave idle (fewer files than cores) go to each file's own threads:
    // decoding beside fingerprinting, and the speeds side by side. A number of workers given
    // is the number of threads in all.
    audio_request each = request;
    if (!each.threads)
        each.threads = request.workers ? 1u : std::max(1u, std::thread::hardware_concurrency() / workers);
    std::vector<std::optional<audio_result>> results(files.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    // A worker runs ahead of the consumer by at most this many files: results wait in memory.
    const size_t ahead = 4 * static_cast<size_t>(workers);
    size_t consumed = 0;

    auto work = [&] {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return stop || interrupted || next.load() < consumed + ahead; });
                if (stop || interrupted) return;
                index = next++;
            }
            if (index >= files.size()) return;
            audio_result result = fingerprint_one(files[index], each);
            std::lock_guard<std::mutex> lock(mutex);
            results[index] = std::move(result);
            ready.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (uint32_t i = 0; i < workers; ++i)
        pool.emplace_back(work);

    bool completed = true;
    for (size_t i = 0; i < files.size(); ++i) {
        audio_result result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Woken by a result; polled so that Ctrl-C is seen while a long file decodes.
            while (!results[i] && !interrupted)
                ready.wait_for(lock, std::chrono::milliseconds(100));
            if (interrupted) {
                completed = false;
                break;
            }
            result = std::move(*results[i]);
            results[i].reset();
            consumed = i + 1;
            ready.notify_all();
        }
        if (!on_result(i, result)) {
            completed = false;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        ready.notify_all();
    }
    for (std::thread& t : pool)
        t.join();
    return completed && !interrupted;
}

// Windows of audio up to which a sound file is taken for an excerpt (about 45 s at the
// default window): excerpts of 10 to 45 s that are slightly fast or slow match whole only at
// their compensating speed, while an hour of sound fingerprinted at seven speeds would cost
// seven decodes' worth of work for stretches that speed 1 mostly settles.
constexpr uint32_t excerpt_windows = 3;

void read_audio_queries(const std::vector<std::string>& paths, const std::vector<double>& speeds,
                        uint32_t window, std::vector<query_input>& inputs,
                        std::vector<input_problem>& problems, std::vector<sound_recording>& recordings) {
    std::vector<audio_file> files;
    std::map<std::string, int> names;
    for (const std::string& path : paths) {
        files.push_back({path, "", 0, 0});
        ++names[lower(path == "-" ? "-" : fs::path(path).filename().string())];
    }
    audio_request request;
    request.speeds = speeds;
    // A recording of up to excerpt_windows windows is an excerpt: it is fingerprinted at every
    // speed and looked up whole (and as segments when longer than a window) at each, so that
    // its matches are those of the speed that fits. The library fingerprints the other speeds
    // of recordings that long and a few frames more, which at speed 1 are surely longer.
    constexpr double spare_frames = 16;
    const uint32_t excerpt_frames = excerpt_windows * window;
    request.speeds_max_seconds =
        (excerpt_frames + spare_frames) * KESTRO_AUDIO_FRAME_SECONDS + KESTRO_CATALOG_FRAME_SPAN_SECONDS;
    request.keep_samples = true;
    fingerprint_audio_files(files, request, [&](size_t index, audio_result& r) {
        const std::string& path = files[index].path;
        if (!r.ok) {
            problems.push_back({path, 0, r.reason});
            return true;
        }
        std::string name = path == "-" ? "-" : fs::path(path).filename().string();
        // Two files of one name (idents ignore ASCII case): each under its path.
        if (names[lower(name)] > 1) name = path;
        // A longer recording is matched as segments at speed 1, and the stretches speed 1 did
        // not settle at the other speeds (see tonvale_match.cpp).
        const bool long_recording = r.fingerprints[0].second.size() > excerpt_frames;
        if (long_recording) {
            r.fingerprints.resize(1);
            recordings.push_back({name, std::move(r.samples), speeds});
        }
        for (auto& [speed, frames] : r.fingerprints) {
            query_input input;
            char suffix[32] = "";
            if (speed != 1.0) std::snprintf(suffix, sizeof suffix, "@%g", speed);
            input.ident = name + suffix;
            input.group = name;
            input.speed = speed;
            input.fingerprint = lookup_text(frames);
            input.origin = path;
            inputs.push_back(std::move(input));
        }
        return true;
    });
}

double confidence_over_speeds(double confidence, int k) {
    return std::pow(confidence, k);
}

bool stands_over_speeds(double confidence, int k) {
    return confidence_over_speeds(confidence, k) >= KESTRO_CATALOG_MIN_CONFIDENCE;
}

std::string lookup_text(const std::vector<uint32_t>& frames) {
    char* text = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_fingerprint_format_lookup(frames.data(), static_cast<uint32_t>(frames.size()), &text,
                                                 &error) != KESTRO_CATALOG_OK)
        return "";
    std::string out = text;
    kestro_catalog_text_free(text);
    return out;
}

} // namespace tonvale
