// The fingerprinting on lanes beside the decoding (kestro_audio_options.threads): on any number
// of threads, with speeds shared out among the lanes or one each, a partial read stopping them
// early and a damaged file failing while they run, the results are those of one thread and
// nothing leaks. Run under ThreadSanitizer by the test command's threaded stage.
#include "kestro_audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct result_freer {
    void operator()(kestro_audio_result* r) const { kestro_audio_result_free(r); }
};
using result_ptr = std::unique_ptr<kestro_audio_result, result_freer>;

// A 6-second stereo recording made with sox, and the same cut off in the middle of its data.
class lanes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("kestro_lanes_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        const std::string command =
            "sox -R -n -r 44100 -c 2 -b 16 " + (dir_ / "tune.wav").string() +
            " synth 6 sine 220-880 sine 330 synth 6 pinknoise mix vol 0.4 >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir_ / "tune.wav", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir_ / "cut.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 2 + 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static result_ptr run(const char* name, uint32_t threads, uint32_t speed_count, double max_seconds,
                          kestro_audio_error& error) {
        static const double speeds[] = {1.02, 0.98, 1.03};
        kestro_audio_options options{};
        options.threads = threads;
        options.speeds = speeds;
        options.speed_count = speed_count;
        options.max_seconds = max_seconds;
        kestro_audio_result* raw = nullptr;
        kestro_audio_fingerprint_file((dir_ / name).c_str(), &options, &raw, &error);
        return result_ptr(raw);
    }

    static fs::path dir_;
};

fs::path lanes::dir_;

std::vector<uint32_t> frames_of(const kestro_audio_fingerprint& fp) {
    return std::vector<uint32_t>(fp.frames, fp.frames + fp.frame_count);
}

TEST_F(lanes, give_the_results_of_one_thread) {
    struct {
        uint32_t threads, speeds;
        double max_seconds;
    } cases[] = {{2, 0, 0}, {2, 3, 0}, {3, 3, 0}, {8, 3, 0}, {4, 3, 4.5}};
    for (const auto& c : cases) {
        kestro_audio_error error{};
        result_ptr one = run("tune.wav", 1, c.speeds, c.max_seconds, error);
        ASSERT_TRUE(one) << error.message;
        result_ptr many = run("tune.wav", c.threads, c.speeds, c.max_seconds, error);
        ASSERT_TRUE(many) << error.message;
        ASSERT_EQ(many->fingerprint_count, one->fingerprint_count);
        for (uint32_t i = 0; i < one->fingerprint_count; ++i)
            EXPECT_EQ(frames_of(many->fingerprints[i]), frames_of(one->fingerprints[i]))
                << c.threads << " threads, speed " << one->fingerprints[i].speed;
        EXPECT_EQ(many->duration, one->duration);
    }
}

TEST_F(lanes, a_damaged_file_fails_as_on_one_thread) {
    kestro_audio_error one{}, many{};
    EXPECT_FALSE(run("cut.wav", 1, 3, 0, one));
    EXPECT_FALSE(run("cut.wav", 4, 3, 0, many));
    EXPECT_EQ(many.code, one.code);
    EXPECT_STREQ(many.message, one.message);
    EXPECT_EQ(one.code, KESTRO_AUDIO_E_DECODE);
}

} // namespace
