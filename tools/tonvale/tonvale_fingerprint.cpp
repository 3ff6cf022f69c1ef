// tonvale_fingerprint.cpp - `tonvale fingerprint FILE...`: the lookup text of each sound file,
// or with --json one object a file. A file that cannot be read is reported with its name and
// the reason (on stderr, and in --json as an "error" object on its own line), and the other
// files go on.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tonvale.h"
#include "tonvale_audio.h"

namespace tonvale {

namespace {

using json = nlohmann::ordered_json;

void print_json(const json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

} // namespace

int run_fingerprint(const fingerprint_options& options) {
    bool bad_argument = false;
    std::vector<audio_file> files = collect_audio_files(options.files, [&](const std::string& problem) {
        std::fprintf(stderr, "tonvale: %s\n", problem.c_str());
        bad_argument = true;
    });
    audio_request request;
    request.max_seconds = options.length;
    request.workers = options.workers;
    // One file prints its text alone; several print "FILE<tab>TEXT" lines.
    bool named = files.size() > 1 || options.files.size() > 1;
    uint64_t failed = 0;
    bool completed = fingerprint_audio_files(files, request, [&](size_t index, audio_result& r) {
        const std::string& file = files[index].path;
        if (!r.ok) {
            std::fprintf(stderr, "tonvale: %s: %s\n", file.c_str(), r.reason.c_str());
            if (options.json)
                print_json(
                    {{"file", file},
                     {"error",
                      {{"code", code_hex(r.code)}, {"name", code_name(r.code)}, {"message", r.message}}}});
            ++failed;
            return true;
        }
        std::string text = lookup_text(r.fingerprints[0].second);
        if (options.json) {
            print_json({{"file", file},
                        {"duration", std::round(r.duration * 1000) / 1000},
                        {"sample_rate", r.sample_rate},
                        {"channels", r.channels},
                        {"fingerprint", text}});
        } else if (named) {
            std::printf("%s\t%s\n", file.c_str(), text.c_str());
        } else {
            std::printf("%s\n", text.c_str());
        }
        return true;
    });
    if (!completed && interrupted) {
        std::fprintf(stderr, "tonvale: interrupted\n");
        return exit_aborted;
    }
    if (files.empty() && !bad_argument)
        std::fprintf(stderr, "tonvale: no audio files in the folders given\n");
    return failed || bad_argument || files.empty() ? exit_input : exit_matched;
}

} // namespace tonvale
