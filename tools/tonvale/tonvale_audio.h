// tonvale_audio.h - sound files in the tool: which arguments are audio, folders walked for
// them, decoding and fingerprinting on all cores (results handed back in the order given),
// standard input, and the lookup text of a fingerprint. Every subcommand that reads sound
// (fingerprint, catalog import, match) goes through here.
#ifndef TONVALE_AUDIO_H
#define TONVALE_AUDIO_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tonvale_inputs.h"

namespace tonvale {

// Speeds tried for an audio excerpt besides the recording as it is: played up to 3% slower
// or faster, in steps of 1%, the drift of turntables, tape and broadcasters' time compression.
extern const std::vector<double> default_match_speeds;

// One audio file to read: the path as given ("-" for standard input) and, for a file found in
// a folder, the folder it was found in (its identifier is the path relative to that).
struct audio_file {
    std::string path;
    std::string root; // empty: given directly
    uint64_t size = 0;
    int64_t mtime_ns = 0; // modification time, nanoseconds since the epoch
};

// What one file gave.
struct audio_result {
    bool ok = false;
    uint32_t code = 0;   // the audio library's code when not ok
    std::string message; // the library's message when not ok
    std::string reason;  // "<name> (0x...): <message>" when not ok
    double duration = 0; // seconds decoded
    uint32_t sample_rate = 0, channels = 0;
    // fingerprints[0] at speed 1, then the extra speeds asked for that gave frames.
    std::vector<std::pair<double, std::vector<uint32_t>>> fingerprints;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<int16_t> samples; // of speed 1, when asked for (audio_request.keep_samples)
};

struct audio_request {
    double max_seconds = 0;        // 0: the whole recording
    std::vector<double> speeds;    // extra speeds
    uint32_t workers = 0;          // 0: one per core
    uint32_t threads = 0;          // of each file; 0: 1 with workers given, else the cores the workers leave
    double speeds_max_seconds = 0; // extra speeds only for recordings up to this long (0: any)
    bool keep_samples = false;     // keep the samples of speed 1 (audio_result.samples)
};

// Whether a path is read as audio: a name with an audio extension (.wav, .flac, .ogg, .opus,
// .mp3, .m4a, ... in any case), or "-" when standard input begins like a sound file (RIFF,
// fLaC, OggS, ID3, an MPEG frame, ...; anything else there is text: query or reference lines).
bool is_audio_path(const std::string& path);

// The audio files of the arguments: a folder is walked recursively for files with an audio
// extension (sorted by path; hidden files and folders skipped), a file or "-" is taken as
// it is. A folder that cannot be read is a problem (reported through on_problem).
std::vector<audio_file> collect_audio_files(const std::vector<std::string>& arguments,
                                            const std::function<void(const std::string&)>& on_problem);

// Decodes and fingerprints the files on `workers` threads and calls on_result on the calling
// thread for each, in the order given; on_result returns false to stop (the files in flight
// are finished and dropped). Stops too when the tool is interrupted. Returns false then.
bool fingerprint_audio_files(const std::vector<audio_file>& files, const audio_request& request,
                             const std::function<bool(size_t index, audio_result&)>& on_result);

// A sound file longer than one window, matched as segments: its one input (at speed 1) and the
// samples that fingerprint was computed from, kept so that the stretches no reference matched
// can be tried at the other speeds (retry_unmatched_stretches, tonvale_segments.h).
struct sound_recording {
    std::string ident;
    std::vector<int16_t> samples; // mono at KESTRO_AUDIO_SAMPLE_RATE
    std::vector<double> speeds;   // tried on its unmatched stretches
};

// The match inputs of sound files ("-": standard input): each file is one excerpt, looked up
// at speed 1 and at each of speeds, under the ident "<file name>" (the run at speed s as
// "<file name>@s", grouped under the file name; files of the same name go under their paths).
// A file whose fingerprint at speed 1 is longer than three windows is a long recording
// instead: one input at speed 1 and its entry in recordings (its other speeds are not
// computed: the decoding gives them up once past that length). A file that cannot be read is
// a problem.
void read_audio_queries(const std::vector<std::string>& paths, const std::vector<double>& speeds,
                        uint32_t window, std::vector<query_input>& inputs,
                        std::vector<input_problem>& problems, std::vector<sound_recording>& recordings);

// The catalog's lookup text of frames ("N,v1,...,vN").
std::string lookup_text(const std::vector<uint32_t>& frames);

// A sound looked up at k speeds had k chances to meet an unrelated reference by chance: the
// confidence of a match of one of its lookups, the probability that chance gives no such
// score among the alignments searched, counts as confidence^k, and the match stands only
// when that still reaches KESTRO_CATALOG_MIN_CONFIDENCE.
double confidence_over_speeds(double confidence, int k);
bool stands_over_speeds(double confidence, int k);

} // namespace tonvale

#endif // TONVALE_AUDIO_H
