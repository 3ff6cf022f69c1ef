// Sound files to sub-fingerprints: the sequence the reference tool (fpcalc) prints for the same
// file in every common format, partial reads, the speeds, and each kind of bad input with its
// code and message. The recordings are made here with sox and ffmpeg (a few seconds each).
#include "kestro_audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// unique_ptr calls this only for a non-null pointer, so a failed call that leaves no result needs
// no special handling. Results belong to the caller and go back through the library's own free
// function, not delete.
struct result_freer {
    void operator()(kestro_audio_result* r) const { kestro_audio_result_free(r); }
};
using result_ptr = std::unique_ptr<kestro_audio_result, result_freer>;

// ---- Recordings ----------------------------------------------------------------------------

fs::path work_dir() {
    // The static is set up by the first call and keeps its value, so every helper shares one
    // directory. The process id in its name keeps two test programs running at once from
    // overwriting each other's recordings.
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kestro_audio_test_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The recordings go with the test program's run.
class remove_work_dir : public ::testing::Environment {
  public:
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, so
        // leftover files cannot turn a passing run into a failing one.
        fs::remove_all(work_dir(), ec);
    }
};
// googletest takes ownership of the environment and deletes it, hence the plain new with no
// matching delete. Initialising a namespace-scope variable is what registers it before the tests
// start.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new remove_work_dir);

// ASSERT_EQ needs a function returning void and leaves only this function. After a failed command
// the test is marked failed, but the caller carries on and still gets a path, perhaps to a file
// that was never made.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A 7-second stereo recording: two chords and a sweep over a little noise, so that its
// sub-fingerprints change from frame to frame. Other files are made from it.
fs::path source_recording() {
    static fs::path path = [] {
        fs::path p = work_dir() / "source.wav";
        // -R keeps sox's random numbers the same from run to run, so the pink noise, and with it
        // the fingerprints, can be reproduced.
        run("sox -R -n -r 44100 -c 2 -b 16 " + p.string() +
            " synth 7 sine 220-880 sine 330 square 110 synth 7 pinknoise mix remix - - vol 0.4 "
            "tremolo 3 40");
        return p;
    }();
    return path;
}

// Files are cached by name alone: a second call with the same name returns the first file,
// whatever its arguments say. Each name must therefore go with one set of arguments throughout;
// tone.flac, for instance, is asked for by several tests.
fs::path make(const std::string& name, const std::string& ffmpeg_args) {
    fs::path out = work_dir() / name;
    // The extra arguments come after the source input, so they act as output options, or add a
    // second input as the video-only case does. The extension of the output name selects the
    // container.
    if (!fs::exists(out))
        run("ffmpeg -y -v error -i " + source_recording().string() + " " + ffmpeg_args + " " + out.string());
    return out;
}

fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path out = work_dir() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Unlike make, this writes the file anew on each call.
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

// ---- The reference tool ---------------------------------------------------------------------

std::vector<uint32_t> fpcalc(const fs::path& file, int length) {
    // A length of 0 asks for the whole file. With -raw the tool prints the sub-fingerprints as
    // comma-separated decimal numbers, which are parsed below. If the tool cannot be run or prints
    // no fingerprint, the result is an empty vector, not an error.
    std::string command =
        "fpcalc -raw -length " + std::to_string(length) + " " + file.string() + " 2>/dev/null";
    std::vector<uint32_t> frames;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return frames;
    char line[1 << 16];
    std::string all;
    // fgets returns at most one buffer of a line at a time. Appending the pieces puts a
    // fingerprint line longer than 64 KiB back together before it is searched.
    while (std::fgets(line, sizeof line, pipe))
        all += line;
    pclose(pipe);
    size_t at = all.find("FINGERPRINT=");
    if (at == std::string::npos) return frames;
    // 12 is the length of "FINGERPRINT=", so parsing starts at the first number.
    std::istringstream values(all.substr(at + 12));
    std::string value;
    // The last piece still carries the newline that ends the line; stoul stops at the first
    // character that is not a digit, so "123\n" gives 123.
    while (std::getline(values, value, ','))
        frames.push_back(static_cast<uint32_t>(std::stoul(value)));
    return frames;
}

// Copies the frames out, so the vector stays valid after the result that owns them is freed, and
// two sequences can be compared with ==.
std::vector<uint32_t> frames_of(const kestro_audio_fingerprint& fp) {
    return std::vector<uint32_t>(fp.frames, fp.frames + fp.frame_count);
}

result_ptr fingerprint(const fs::path& file, const kestro_audio_options* options, kestro_audio_error& error) {
    kestro_audio_result* raw = nullptr;
    uint32_t code = kestro_audio_fingerprint_file(file.c_str(), options, &raw, &error);
    // The return value and error.code must agree on success as well as on failure. These are
    // EXPECT checks because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(code, error.code);
    if (code != KESTRO_AUDIO_OK) {
        EXPECT_EQ(raw, nullptr);
    }
    // Takes ownership of the result. It is null after a failure, which is why callers test the
    // pointer before reading through it.
    return result_ptr(raw);
}

// Fraction of differing bits between two sequences over their common length.
double bit_error_rate(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t n = std::min(a.size(), b.size()), bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits += static_cast<size_t>(std::popcount(a[i] ^ b[i]));
    // Each frame has 32 bits: one pair of frames differing in 2 bits gives 2 / 32 = 0.0625. With
    // no common frames the answer is 1.0, the worst rate, so an empty sequence cannot pass an
    // upper-bound check. Extra frames in the longer sequence are ignored.
    return n ? static_cast<double>(bits) / (32.0 * static_cast<double>(n)) : 1.0;
}

// ---- The reference tool's sequence, per format ---------------------------------------------

struct format_case {
    // Becomes the suffix of the test's name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* file;
    const char* ffmpeg_args;
};

// The rows vary sample rate, channel count, sample type and lossless or lossy coding, all from the
// same source. Later tests ask make for some of these names again, so a change to a row's
// arguments must be repeated there.
const format_case formats[] = {
    {"wav_stereo_44k", "tone.wav", "-c:a pcm_s16le"},
    {"wav_mono_11k_direct", "tone11k.wav", "-ac 1 -ar 11025 -c:a pcm_s16le"},
    {"wav_float_48k", "tone48k.wav", "-ar 48000 -c:a pcm_f32le"},
    {"wav_8k_upsampled", "tone8k.wav", "-ac 1 -ar 8000 -c:a pcm_s16le"},
    {"flac", "tone.flac", "-c:a flac"},
    {"ogg_vorbis", "tone.ogg", "-c:a libvorbis -q:a 4"},
    {"opus", "tone.opus", "-c:a libopus -b:a 96k"},
    {"mp3", "tone.mp3", "-c:a libmp3lame -b:a 128k"},
};

class reference_tool : public ::testing::TestWithParam<format_case> {};

TEST_P(reference_tool, whole_file_and_partial_read_give_its_sequence) {
    fs::path file = make(GetParam().file, GetParam().ffmpeg_args);
    std::vector<uint32_t> expected = fpcalc(file, 0);
    // Without this check, a missing tool or a failed conversion could leave two empty sequences
    // that compare equal.
    ASSERT_GT(expected.size(), 20u);

    kestro_audio_error error{};
    result_ptr whole = fingerprint(file, nullptr, error);
    ASSERT_TRUE(whole) << error.message;
    ASSERT_EQ(whole->fingerprint_count, 1u);
    EXPECT_EQ(whole->fingerprints[0].speed, 1.0);
    EXPECT_EQ(frames_of(whole->fingerprints[0]), expected);
    // The tolerance leaves room for lossy codecs, which work in fixed-size blocks and can add a
    // little padding at the ends.
    EXPECT_NEAR(whole->duration, 7.0, 0.1);

    // Fingerprinting on a thread beside the decoding gives the same sequence.
    kestro_audio_options threaded{};
    threaded.threads = 2;
    result_ptr beside = fingerprint(file, &threaded, error);
    ASSERT_TRUE(beside) << error.message;
    EXPECT_EQ(frames_of(beside->fingerprints[0]), expected);

    // A partial read stops where the reference tool's -length stops, on any number of threads.
    std::vector<uint32_t> expected_part = fpcalc(file, 4);
    // Proves that the 4-second limit really cut the sequence; otherwise the comparison below could
    // pass with a limit that did nothing.
    EXPECT_LT(expected_part.size(), expected.size());
    for (uint32_t threads : {1u, 2u}) {
        kestro_audio_options partial{};
        partial.max_seconds = 4;
        partial.threads = threads;
        result_ptr part = fingerprint(file, &partial, error);
        ASSERT_TRUE(part) << error.message;
        EXPECT_EQ(frames_of(part->fingerprints[0]), expected_part) << threads << " threads";
        // For a partial read, duration is the audio actually read, about 4 s, and not the 7 s of
        // the file.
        EXPECT_NEAR(part->duration, 4.0, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(formats, reference_tool, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(audio, memory_input_gives_the_file_sequence_and_stream_facts) {
    fs::path file = make("tone.flac", "-c:a flac");
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kestro_audio_result* raw = nullptr;
    kestro_audio_error error{};
    ASSERT_EQ(kestro_audio_fingerprint_memory(bytes.data(), bytes.size(), nullptr, nullptr, &raw, &error), 0u)
        << error.message;
    result_ptr result(raw);
    // The reference tool reads the path while the library gets only the bytes, so equality shows
    // that the memory input decodes to the same sequence as the file.
    EXPECT_EQ(frames_of(result->fingerprints[0]), fpcalc(file, 0));
    EXPECT_EQ(result->sample_rate, 44100u);
    EXPECT_EQ(result->channels, 2u);
    EXPECT_STREQ(result->container, "flac");
    EXPECT_STREQ(result->codec, "flac");
    EXPECT_NEAR(result->stream_duration, 7.0, 0.05);
}

TEST(audio, tags_come_with_lower_case_keys) {
    fs::path file =
        make("tagged.flac", "-c:a flac -metadata TITLE=Quiet -metadata artist=Mira -metadata date=1999");
    kestro_audio_error error{};
    result_ptr result = fingerprint(file, nullptr, error);
    ASSERT_TRUE(result) << error.message;
    std::map<std::string, std::string> tags;
    // Only the three tags written above are checked, so others added by the encoder do no harm.
    // operator[] gives an empty string for a missing key, which then shows up as a plain mismatch.
    for (uint32_t i = 0; i < result->tag_count; ++i)
        tags[result->tags[i].key] = result->tags[i].value;
    EXPECT_EQ(tags["title"], "Quiet");
    EXPECT_EQ(tags["artist"], "Mira");
    EXPECT_EQ(tags["date"], "1999");
}

// ---- Speeds --------------------------------------------------------------------------------

TEST(audio, a_speed_matches_the_recording_played_at_that_speed) {
    // sox's "speed" plays the recording faster (pitch and tempo together), as a turntable or a
    // broadcaster's time compression does.
    fs::path faster = work_dir() / "faster.wav";
    // At speed 1.03 the 7 s recording lasts 7 / 1.03, about 6.8 s.
    run("sox " + source_recording().string() + " " + faster.string() + " speed 1.03");
    kestro_audio_error error{};
    result_ptr played = fingerprint(faster, nullptr, error);
    ASSERT_TRUE(played) << error.message;

    const double speeds[] = {1.03, 0.97};
    kestro_audio_options options{};
    // options holds only a pointer to the array, so speeds has to outlive both calls that use
    // these options.
    options.speeds = speeds;
    options.speed_count = 2;
    result_ptr original = fingerprint(source_recording(), &options, error);
    ASSERT_TRUE(original) << error.message;
    // The recording's own speed always takes the first place, followed by the requested speeds in
    // their order: 1 + 2 = 3 fingerprints.
    ASSERT_EQ(original->fingerprint_count, 3u);
    EXPECT_EQ(original->fingerprints[1].speed, 1.03);
    EXPECT_EQ(original->fingerprints[2].speed, 0.97);
    // Played faster, the recording is shorter: fewer frames.
    EXPECT_LT(original->fingerprints[1].frame_count, original->fingerprints[0].frame_count);
    // At 0.97 the recording lasts 7 / 0.97, about 7.2 s, and so gives more frames than at its own
    // speed.
    EXPECT_GT(original->fingerprints[2].frame_count, original->fingerprints[0].frame_count);

    std::vector<uint32_t> target = frames_of(played->fingerprints[0]);
    double as_is = bit_error_rate(frames_of(original->fingerprints[0]), target);
    double compensated = bit_error_rate(frames_of(original->fingerprints[1]), target);
    EXPECT_LT(compensated, 0.1);
    // The relative check shows that the speed compensation itself brings the match. A low rate
    // alone could also come from two recordings that were alike to begin with.
    EXPECT_LT(compensated, as_is / 2);

    // The speeds side by side on threads of their own (two of them share one) give the same.
    options.threads = 3;
    result_ptr threaded = fingerprint(source_recording(), &options, error);
    ASSERT_TRUE(threaded) << error.message;
    ASSERT_EQ(threaded->fingerprint_count, 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(frames_of(threaded->fingerprints[i]), frames_of(original->fingerprints[i]))
            << "speed " << i;
}

TEST(audio, extra_speeds_are_given_up_for_a_recording_longer_than_asked) {
    const double speeds[] = {1.02};
    struct {
        double speeds_max_seconds;
        // The source lasts 7 s. A limit of 5 s drops the extra speed and leaves one fingerprint,
        // on one thread or two; a limit of 10 s keeps both; 0 sets no limit. Dropping speeds is
        // not a failure: the call still succeeds with the fingerprint at speed 1.0.
        uint32_t threads, fingerprints;
    } cases[] = {{5, 1, 1}, {5, 2, 1}, {10, 1, 2}, {0, 1, 2}};
    for (const auto& c : cases) {
        kestro_audio_options options{};
        options.speeds = speeds;
        options.speed_count = 1;
        options.speeds_max_seconds = c.speeds_max_seconds;
        options.threads = c.threads;
        kestro_audio_error error{};
        result_ptr result = fingerprint(source_recording(), &options, error);
        ASSERT_TRUE(result) << error.message;
        EXPECT_EQ(result->fingerprint_count, c.fingerprints) << "up to " << c.speeds_max_seconds << " s";
        EXPECT_EQ(result->fingerprints[0].speed, 1.0);
    }
}

TEST(audio, kept_samples_give_the_fingerprint_again_and_at_other_speeds) {
    const double speeds[] = {1.03};
    kestro_audio_options options{};
    options.speeds = speeds;
    options.speed_count = 1;
    options.flags = KESTRO_AUDIO_KEEP_SAMPLES;
    kestro_audio_error error{};
    result_ptr file = fingerprint(make("tone.flac", "-c:a flac"), &options, error);
    ASSERT_TRUE(file) << error.message;
    ASSERT_NE(file->samples, nullptr);
    // The source is stereo, yet the count divided by the rate gives 7 s and not 14, so the kept
    // samples are a single channel.
    EXPECT_NEAR(static_cast<double>(file->sample_count) / KESTRO_AUDIO_SAMPLE_RATE, 7.0, 0.01);

    kestro_audio_result* raw = nullptr;
    ASSERT_EQ(kestro_audio_fingerprint_samples(file->samples, file->sample_count, 1.0, &raw, &error), 0u)
        << error.message;
    // The result now belongs to again, though raw still holds the same address. The next call
    // overwrites raw, and each result gets an owner of its own.
    result_ptr again(raw);
    EXPECT_EQ(frames_of(again->fingerprints[0]), frames_of(file->fingerprints[0]));
    EXPECT_EQ(again->sample_rate, KESTRO_AUDIO_SAMPLE_RATE);

    // From the samples at the fingerprinter's rate, a speed comes close to the same speed
    // from the file's own samples (the resampling differs a little).
    ASSERT_EQ(kestro_audio_fingerprint_samples(file->samples, file->sample_count, 1.03, &raw, &error), 0u);
    result_ptr faster(raw);
    EXPECT_EQ(faster->fingerprints[0].speed, 1.03);
    EXPECT_LT(bit_error_rate(frames_of(faster->fingerprints[0]), frames_of(file->fingerprints[1])), 0.05);

    // A piece from its middle: its frames are those of the whole from the piece's start.
    const size_t frame = 4096 / 3, from = 20 * frame;
    // 4096 / 3 is 1365 in integer division, the step in samples from one frame to the next, so the
    // piece starts 20 * 1365 = 27300 samples in. Frame i of the piece then lines up with frame 20
    // + i of the whole. A start between two steps would not line up this way.
    ASSERT_EQ(
        kestro_audio_fingerprint_samples(file->samples + from, file->sample_count - from, 1.0, &raw, &error),
        0u);
    result_ptr piece(raw);
    std::vector<uint32_t> whole = frames_of(file->fingerprints[0]);
    EXPECT_LT(bit_error_rate(frames_of(piece->fingerprints[0]),
                             std::vector<uint32_t>(whole.begin() + 20, whole.end())),
              0.02);

    // Without the flag nothing is kept.
    result_ptr plain = fingerprint(make("tone.flac", "-c:a flac"), nullptr, error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->samples, nullptr);
    EXPECT_EQ(plain->sample_count, 0u);
}

TEST(audio, samples_are_checked) {
    kestro_audio_result* raw = nullptr;
    kestro_audio_error error{};
    // As many samples as the rate per second is one second of audio: valid input, but not enough
    // for a fingerprint.
    const std::vector<int16_t> short_piece(KESTRO_AUDIO_SAMPLE_RATE, 100);
    struct {
        const int16_t* samples;
        size_t count;
        double speed;
        // The output pointer is part of each row so that one row can pass null for it.
        kestro_audio_result** out;
        uint32_t code;
    } cases[] = {
        {nullptr, 10, 1.0, &raw, KESTRO_AUDIO_E_ARGUMENT},
        {short_piece.data(), short_piece.size(), 3.0, &raw, KESTRO_AUDIO_E_ARGUMENT},
        {short_piece.data(), short_piece.size(), 1.0, nullptr, KESTRO_AUDIO_E_ARGUMENT},
        {short_piece.data(), short_piece.size(), 1.0, &raw, KESTRO_AUDIO_E_TOO_SHORT},
        {short_piece.data(), short_piece.size(), 0.97, &raw, KESTRO_AUDIO_E_TOO_SHORT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestro_audio_fingerprint_samples(c.samples, c.count, c.speed, c.out, &error), c.code)
            << error.message;
        EXPECT_EQ(error.code, c.code);
        // raw is shared by all rows and must still be null after each, so no failed call may leave
        // a result behind.
        EXPECT_EQ(raw, nullptr);
    }
}

// ---- Bad input -----------------------------------------------------------------------------

// A WAV header naming a codec nobody decodes (format tag 0x1234), then one second of bytes.
std::string wav_with_unknown_codec() {
    // The conversion to char keeps the low 8 bits, so the lowest byte comes first: le16(0x1234)
    // gives the bytes 0x34, 0x12.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string data(16000, '\x55');
    // The 16-byte format chunk in order: format tag, channels, sample rate, bytes per second,
    // bytes per sample frame, bits per sample. The figures agree with each other, 8000 * 2 = 16000
    // bytes per second, so the tag is the only odd thing in the header.
    std::string fmt = le16(0x1234) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
    std::string body = "WAVE" + std::string("fmt ") + le32(static_cast<uint32_t>(fmt.size())) + fmt + "data" +
                       le32(static_cast<uint32_t>(data.size())) + data;
    // The RIFF size counts what follows it: 4 for "WAVE", 8 + 16 for the format chunk and 8 +
    // 16000 for the data chunk, 16036 bytes in all.
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

struct bad_case {
    const char* name;
    // A function and not a path, because the table is built before the tests start. The file is
    // made only when its case runs.
    std::function<fs::path()> file;
    // In the rows below the first value caps the duration in seconds, the second the decoded bytes
    // and the last the time spent in seconds.
    kestro_audio_limits limits;
    uint32_t code;
    const char* message; // part of the message
};

std::string head_of(const fs::path& file, size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // substr stops at the end of the string, so a count of npos returns the whole file; the
    // chained Ogg case relies on this.
    return all.substr(0, bytes);
}

// The cuts fall well inside the audio. The WAV file holds about 1.2 MB, so 200001 bytes are under
// a sixth of it, and the odd count ends inside a 16-bit sample. The MP3 runs at 128 kbit/s, 16000
// bytes per second, so 40000 bytes hold about 2.5 of its 7 seconds.
const bad_case bad_cases[] = {
    {"not_audio",
     [] { return write_file("notes.mp3", "these are words, not sound\n"); },
     {},
     KESTRO_AUDIO_E_FORMAT,
     "not audio: cannot read it as mp3"},
    {"zero_length", [] { return write_file("empty.wav", ""); }, {}, KESTRO_AUDIO_E_EMPTY, "is empty"},
    {"missing", [] { return work_dir() / "absent.wav"; }, {}, KESTRO_AUDIO_E_IO, "cannot open: No such file"},
    {"directory", [] { return work_dir(); }, {}, KESTRO_AUDIO_E_IO, "is a directory"},
    {"truncated_wav",
     [] { return write_file("cut.wav", head_of(make("tone.wav", "-c:a pcm_s16le"), 200001)); },
     {},
     KESTRO_AUDIO_E_DECODE,
     "truncated"},
    {"truncated_mp3",
     [] { return write_file("cut.mp3", head_of(make("tone.mp3", "-c:a libmp3lame -b:a 128k"), 40000)); },
     {},
     KESTRO_AUDIO_E_DECODE,
     "truncated: the file declares 7.0 s of audio but holds"},
    {"format_change_mid_stream",
     [] {
         // Two Ogg streams chained, of other rates and channels.
         return write_file(
             "chained.ogg",
             head_of(make("tone.ogg", "-c:a libvorbis -q:a 4"), std::string::npos) +
                 head_of(make("tone22k.ogg", "-ar 22050 -ac 1 -c:a libvorbis"), std::string::npos));
     },
     {},
     KESTRO_AUDIO_E_DECODE,
     "changes its sample format, rate or channels mid-stream"},
    {"unknown_codec",
     [] { return write_file("odd.wav", wav_with_unknown_codec()); },
     {},
     KESTRO_AUDIO_E_CODEC,
     "unsupported codec"},
    {"concat_list_refused",
     [] {
         // The list names a recording that exists and decodes, so the failure can only come from
         // the container being refused, not from a missing target.
         return write_file("list.txt", "ffconcat version 1.0\nfile '" + source_recording().string() + "'\n");
     },
     {},
     KESTRO_AUDIO_E_FORMAT,
     "container 'concat' is not accepted"},
    {"playlist_refused",
     [] {
         return write_file("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                                            source_recording().string() + "\n#EXT-X-ENDLIST\n");
     },
     {},
     KESTRO_AUDIO_E_FORMAT,
     "container 'hls' is not accepted"},
    {"video_only",
     [] { return make("picture.mkv", "-f lavfi -i color=c=red:s=32x32:d=1 -map 1:v -c:v ffv1"); },
     {},
     KESTRO_AUDIO_E_NO_AUDIO,
     "no audio stream"},
    {"too_short",
     [] { return make("blip.wav", "-t 0.5"); },
     {},
     KESTRO_AUDIO_E_TOO_SHORT,
     "too short to fingerprint (0.5 s of audio)"},
    {"declared_duration_cap",
     [] { return make("tone.wav", "-c:a pcm_s16le"); },
     {2.0, 0, 0, 0, 0},
     KESTRO_AUDIO_E_DURATION,
     "declares 7 s of audio, over the 2 s duration cap"},
    {"decoded_duration_cap",
     [] { return make("tone.ogg", "-c:a libvorbis -q:a 4"); },
     {5.0, 0, 0, 0, 0},
     KESTRO_AUDIO_E_DURATION,
     "over the 5 s duration cap"},
    {"decoded_size_cap",
     [] { return make("tone.flac", "-c:a flac"); },
     {0, 100000, 0, 0, 0},
     KESTRO_AUDIO_E_SIZE,
     "decoded audio is over the 100000-byte cap"},
    {"time_cap",
     [] { return make("tone.flac", "-c:a flac"); },
     {0, 0, 0, 0, 1e-9},
     KESTRO_AUDIO_E_TIME,
     "longer than the 1e-09 s cap"},
};

class bad_audio : public ::testing::TestWithParam<bad_case> {};

TEST_P(bad_audio, fails_with_its_code_and_reason) {
    const bad_case& c = GetParam();
    // The file is made once, and both thread counts read the same one.
    fs::path file = c.file();
    // With the fingerprinting on threads of its own too: their work is stopped and released.
    for (uint32_t threads : {1u, 3u}) {
        const double speeds[] = {1.02};
        kestro_audio_options options{};
        options.limits = c.limits;
        options.threads = threads;
        options.speeds = speeds;
        options.speed_count = 1;
        kestro_audio_error error{};
        result_ptr result = fingerprint(file, &options, error);
        EXPECT_FALSE(result);
        EXPECT_EQ(error.code, c.code) << error.message << " (" << threads << " threads)";
        // Only part of the message is compared, so a row need not spell out text around it, such
        // as a path.
        EXPECT_NE(std::string(error.message).find(c.message), std::string::npos) << error.message;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, bad_audio, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The allocation cap holds for the whole process and is set by its first call: the call runs in
// a process of its own.
TEST(audio_death, an_allocation_over_the_memory_cap_fails_with_its_code) {
    // This style runs the test program again for the child instead of only forking, so the child
    // starts without a cap set by earlier tests. It goes through the test body from the top under
    // its own process id, and so makes its own tone.flac in its own directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path file = make("tone.flac", "-c:a flac");
    auto capped = [&file] {
        kestro_audio_options options{};
        options.limits.max_allocation = 70000;
        kestro_audio_result* raw = nullptr;
        kestro_audio_error error{};
        uint32_t code = kestro_audio_fingerprint_file(file.c_str(), &options, &raw, &error);
        // EXPECT_EXIT matches its pattern against what the child writes to stderr, so the message
        // has to be printed there.
        std::fprintf(stderr, "%s\n", error.message);
        // The exit status carries the verdict to the parent: 0 only if the code is the memory one
        // and no result was returned.
        std::exit(code == KESTRO_AUDIO_E_MEMORY && !raw ? 0 : 1);
    };
    EXPECT_EXIT(capped(), ::testing::ExitedWithCode(0), "an allocation over the memory cap was refused");
}

TEST(audio, silence_is_not_an_error) {
    fs::path file = work_dir() / "silence.wav";
    run("sox -n -r 44100 -c 1 " + file.string() + " trim 0 5");
    kestro_audio_error error{};
    result_ptr result = fingerprint(file, nullptr, error);
    ASSERT_TRUE(result) << error.message;
    EXPECT_EQ(frames_of(result->fingerprints[0]), fpcalc(file, 0));
}

TEST(audio, a_partial_read_of_a_long_file_is_not_held_to_its_whole_duration) {
    kestro_audio_options options{};
    // The numbers are chosen as 3 < 4 < 7: the part read fits under the duration cap while the
    // whole file does not. With no max_seconds, the declared duration alone is enough to fail, as
    // the declared_duration_cap case shows.
    options.max_seconds = 3;
    options.limits.max_duration = 4;
    kestro_audio_error error{};
    result_ptr result = fingerprint(make("tone.flac", "-c:a flac"), &options, error);
    EXPECT_TRUE(result) << error.message;
}

TEST(audio, arguments_are_checked) {
    kestro_audio_result* raw = nullptr;
    kestro_audio_error error{};
    EXPECT_EQ(kestro_audio_fingerprint_file(nullptr, nullptr, &raw, &error), KESTRO_AUDIO_E_ARGUMENT);
    EXPECT_EQ(kestro_audio_fingerprint_file("", nullptr, &raw, &error), KESTRO_AUDIO_E_ARGUMENT);
    // The code must be the argument one and not an I/O error, whether or not x.wav exists.
    EXPECT_EQ(kestro_audio_fingerprint_file("x.wav", nullptr, nullptr, &error), KESTRO_AUDIO_E_ARGUMENT);
    const double bad_speeds[] = {1.0, 3.0};
    kestro_audio_options options{};
    options.speeds = bad_speeds;
    options.speed_count = 2;
    EXPECT_EQ(kestro_audio_fingerprint_file(source_recording().c_str(), &options, &raw, &error),
              KESTRO_AUDIO_E_ARGUMENT);
    // The message counts speeds from 1, so "speed 2" is bad_speeds[1], the 3.0. The 1.0 before it
    // is accepted.
    EXPECT_NE(std::string(error.message).find("speed 2 is outside"), std::string::npos) << error.message;
    // Options are cleared before each check, so that only one field is wrong at a time and the
    // code cannot come from an earlier one.
    options = {};
    options.max_seconds = -1;
    EXPECT_EQ(kestro_audio_fingerprint_file(source_recording().c_str(), &options, &raw, &error),
              KESTRO_AUDIO_E_ARGUMENT);
    options = {};
    options.speeds_max_seconds = -1;
    EXPECT_EQ(kestro_audio_fingerprint_file(source_recording().c_str(), &options, &raw, &error),
              KESTRO_AUDIO_E_ARGUMENT);
    options = {};
    options.flags = 0x80;
    EXPECT_EQ(kestro_audio_fingerprint_file(source_recording().c_str(), &options, &raw, &error),
              KESTRO_AUDIO_E_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
}

TEST(audio, every_listed_code_has_its_name_and_text_and_no_other_code_has_one) {
    struct listed {
        uint32_t code;
        const char* name;
        const char* text;
    };
// The header's list macro calls LISTED for each entry. #name turns the constant's identifier into
// a string, so the expected name comes straight from the list and a new entry is covered without
// touching this test.
#define LISTED(name, text) {name, #name, text},
    const listed codes[] = {KESTRO_AUDIO_CODE_LIST(LISTED)};
#undef LISTED
    // Collects the distinct values for the count below. The low 16 bits of the last code are its
    // number in the package, and the success code adds one: a last number of 12 would require 13
    // values.
    std::set<uint32_t> values;
    for (const listed& entry : codes) {
        EXPECT_TRUE(values.insert(entry.code).second) << entry.name << " has the value of another entry";
        EXPECT_STREQ(kestro_audio_code_name(entry.code), entry.name);
        EXPECT_STREQ(kestro_audio_code_text(entry.code), entry.text);
    }
    // Every number of the package up to the last listed one is listed: none was left out.
    EXPECT_EQ(values.size(), 1 + (KESTRO_AUDIO_E_INTERNAL & 0xFFFFu));
    // One code has this package's form but a number that is not listed; the other two are plain
    // foreign values. An unknown code has a null name but still a text, so callers must check the
    // name before printing it.
    for (uint32_t foreign : {KESTRO_AUDIO_CODE(0x0100), 0x90300001u, 0x12345678u}) {
        EXPECT_EQ(kestro_audio_code_name(foreign), nullptr);
        EXPECT_STREQ(kestro_audio_code_text(foreign), "unknown code");
    }
}

} // namespace
