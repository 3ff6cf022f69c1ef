// The formatter against the C library's snprintf and {fmt}'s format_to_n, and the UTF-8
// validator against a plain byte-at-a-time validator with the same acceptance rules (and
// ICU's U8_NEXT loop when its header is present) on 1 MiB of ASCII and of mixed two- and
// three-byte text. Names: <comparison>/<impl>; bench/run pairs "ours" with each peer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/korb_string.h"
#include "text/korb_string_format.h"

#if defined(KESTRO_HAVE_FMT)
#include <fmt/format.h>
#endif
#if __has_include(<unicode/utf8.h>)
#include <unicode/utf8.h>
#define KESTRO_HAVE_ICU_UTF8 1
#endif

namespace {

// ---- Inputs ---------------------------------------------------------------------------

constexpr size_t value_count = 256; // cycled so that no call sees a constant
// 1,048,576 bytes, the 1 MiB named in the UTF-8 benchmarks; both texts are built to exactly this
// length.
constexpr size_t text_size = 1u << 20;

// One generator with a fixed seed fills every member in turn, so all implementations in a run
// format and validate the same data. Adding, removing or reordering a draw changes every value
// drawn after it, and results from before and after are then no longer on equal inputs.
struct inputs {
    std::vector<int> ints;
    std::vector<unsigned> hex;
    std::vector<double> doubles;
    std::vector<unsigned long long> times;
    std::vector<std::string> words;
    std::string ascii;
    std::string mixed;
    inputs() {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < value_count; ++i) {
            // Integers of every magnitude, both signs.
            int magnitude = static_cast<int>(rng() % 10);
            // Below 10^9, so the value fits an int with either sign. The loop then divides 9 -
            // magnitude times, leaving at most magnitude digits: 123456789 with magnitude 4 is
            // divided five times and gives 1234, and magnitude 0 gives 0.
            long long v = static_cast<long long>(rng() % 1000000000ull);
            for (int k = 9; k > magnitude; --k)
                v /= 10;
            ints.push_back(static_cast<int>(rng() % 2 ? v : -v));
            hex.push_back(static_cast<unsigned>(rng()));
            // An integer of up to eight digits divided by 10^0 to 10^8, with a random sign:
            // 12345678 over 10^3 gives 12345.678. Absolute values stay below 10^8, so %.6f needs
            // at most 16 characters.
            doubles.push_back(static_cast<double>(rng() % 100000000) /
                              std::pow(10.0, static_cast<int>(rng() % 9)) * (rng() % 2 ? 1 : -1));
            // At most eight digits, so the %10llu field of the timing record pads with at least
            // two spaces.
            times.push_back(rng() % 100000000ull);
            std::string w;
            // The length n is drawn once, before the loop, and lies between 4 and 19 letters. With
            // 19-letter words the timing record reaches 85 characters, so it is never cut at
            // out_size.
            for (size_t n = 4 + rng() % 16; w.size() < n;)
                w += static_cast<char>('a' + rng() % 26);
            words.push_back(w);
        }
        // Bytes 0x20 to 0x7E: a zero byte in here would end the validators' scan early.
        for (size_t i = 0; i < text_size; ++i)
            ascii += static_cast<char>(0x20 + rng() % 0x5F);
        // Stops once a three-byte sequence might no longer fit, which leaves zero to two bytes for
        // the padding loop below.
        while (mixed.size() + 3 <= text_size) {
            char out[4];
            uint32_t length = 0;
            // Half the draws fall in 0x80 to 0x7FF, which take two bytes, the others in 0x800 to
            // 0xCFFF, which take three. The upper bound stays below the surrogates at 0xD800,
            // which ICU would refuse.
            uint32_t cp = rng() % 2 ? 0x80 + static_cast<uint32_t>(rng() % 0x780)
                                    : 0x800 + static_cast<uint32_t>(rng() % (0xD000 - 0x800));
            korb_string_utf8_encode(out, sizeof out, cp, &length);
            mixed.append(out, length);
        }
        while (mixed.size() < text_size)
            mixed += 'm';
    }
};

const inputs& data() {
    static const inputs in;
    return in;
}

// ---- Formatter --------------------------------------------------------------------------

constexpr size_t out_size = 128;

// Calls the formatter with indexes running 0 to 255 and round again. Both the result and the
// buffer are handed to DoNotOptimize, and memory is clobbered, so that the compiler cannot drop a
// call whose text nobody reads.
template <class Call> void run_format(benchmark::State& state, Call call) {
    char out[out_size];
    size_t i = 0;
    for (auto _ : state) {
        auto result = call(out, i++ % value_count);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

// Defines and registers one benchmark; body becomes the body of a lambda that sees in, out and i.
// The preprocessor splits arguments at commas outside parentheses, and braces do not protect them,
// so a body may hold commas only inside a call's parentheses.
#define KESTRO_FORMAT_BENCH(comparison, impl, body)                                                          \
    void comparison##_##impl(benchmark::State& state) {                                                      \
        const inputs& in = data();                                                                           \
        run_format(state, [&in](char* out, size_t i) body);                                                  \
    }                                                                                                        \
    BENCHMARK(comparison##_##impl)->Name(#comparison "/" #impl)

#if defined(KESTRO_HAVE_FMT)
// Gives {fmt} the contract of snprintf: one byte is held back for the terminator, which
// format_to_n does not write itself.
template <class... Args> size_t fmt_to(char* out, fmt::format_string<Args...> format, Args&&... args) {
    auto result = fmt::format_to_n(out, out_size - 1, format, std::forward<Args>(args)...);
    *result.out = 0;
    // The length of the whole text even when it was cut, as snprintf returns it.
    return result.size;
}
#endif

// %d
KESTRO_FORMAT_BENCH(snprintf_d, ours, { return korb_string_snprintf(out, out_size, "%d", in.ints[i]); });
KESTRO_FORMAT_BENCH(snprintf_d, libc, { return std::snprintf(out, out_size, "%d", in.ints[i]); });
#if defined(KESTRO_HAVE_FMT)
KESTRO_FORMAT_BENCH(snprintf_d, fmt, { return fmt_to(out, "{}", in.ints[i]); });
#endif

// %s
KESTRO_FORMAT_BENCH(snprintf_s, ours,
                    { return korb_string_snprintf(out, out_size, "%s", in.words[i].c_str()); });
KESTRO_FORMAT_BENCH(snprintf_s, libc, { return std::snprintf(out, out_size, "%s", in.words[i].c_str()); });
#if defined(KESTRO_HAVE_FMT)
// Passes the C string rather than the std::string, so {fmt} has to find the length just as %s
// does.
KESTRO_FORMAT_BENCH(snprintf_s, fmt, { return fmt_to(out, "{}", in.words[i].c_str()); });
#endif

// %08x
KESTRO_FORMAT_BENCH(snprintf_08x, ours, { return korb_string_snprintf(out, out_size, "%08x", in.hex[i]); });
KESTRO_FORMAT_BENCH(snprintf_08x, libc, { return std::snprintf(out, out_size, "%08x", in.hex[i]); });
#if defined(KESTRO_HAVE_FMT)
KESTRO_FORMAT_BENCH(snprintf_08x, fmt, { return fmt_to(out, "{:08x}", in.hex[i]); });
#endif

// %.6f
KESTRO_FORMAT_BENCH(snprintf_6f, ours,
                    { return korb_string_snprintf(out, out_size, "%.6f", in.doubles[i]); });
KESTRO_FORMAT_BENCH(snprintf_6f, libc, { return std::snprintf(out, out_size, "%.6f", in.doubles[i]); });
#if defined(KESTRO_HAVE_FMT)
KESTRO_FORMAT_BENCH(snprintf_6f, fmt, { return fmt_to(out, "{:.6f}", in.doubles[i]); });
#endif

// %e
KESTRO_FORMAT_BENCH(snprintf_e, ours, { return korb_string_snprintf(out, out_size, "%e", in.doubles[i]); });
KESTRO_FORMAT_BENCH(snprintf_e, libc, { return std::snprintf(out, out_size, "%e", in.doubles[i]); });
#if defined(KESTRO_HAVE_FMT)
KESTRO_FORMAT_BENCH(snprintf_e, fmt, { return fmt_to(out, "{:e}", in.doubles[i]); });
#endif

// %g
KESTRO_FORMAT_BENCH(snprintf_g, ours, { return korb_string_snprintf(out, out_size, "%g", in.doubles[i]); });
KESTRO_FORMAT_BENCH(snprintf_g, libc, { return std::snprintf(out, out_size, "%g", in.doubles[i]); });
#if defined(KESTRO_HAVE_FMT)
KESTRO_FORMAT_BENCH(snprintf_g, fmt, { return fmt_to(out, "{:g}", in.doubles[i]); });
#endif

// The XML timing record.
KESTRO_FORMAT_BENCH(snprintf_timing, ours, {
    return korb_string_snprintf(out, out_size, "%s|%10llu|%s|%u|0x%08X|%s", in.words[i].c_str(), in.times[i],
                                in.words[(i + 1) % value_count].c_str(), in.hex[i] % 1000u, in.hex[i],
                                in.words[(i + 2) % value_count].c_str());
});
KESTRO_FORMAT_BENCH(snprintf_timing, libc, {
    return std::snprintf(out, out_size, "%s|%10llu|%s|%u|0x%08X|%s", in.words[i].c_str(), in.times[i],
                         in.words[(i + 1) % value_count].c_str(), in.hex[i] % 1000u, in.hex[i],
                         in.words[(i + 2) % value_count].c_str());
});
#if defined(KESTRO_HAVE_FMT)
// Numbers are right-aligned by default in {fmt}, so {:10} matches %10llu. The word indexes wrap:
// at i = 255 the record uses words 255, 0 and 1.
KESTRO_FORMAT_BENCH(snprintf_timing, fmt, {
    return fmt_to(out, "{}|{:10}|{}|{}|0x{:08X}|{}", in.words[i].c_str(), in.times[i],
                  in.words[(i + 1) % value_count].c_str(), in.hex[i] % 1000u, in.hex[i],
                  in.words[(i + 2) % value_count].c_str());
});
#endif

// ---- UTF-8 validation -------------------------------------------------------------------

// One character per step, the same rules as ours: 1- to 3-byte sequences, continuation
// bytes 10xxxxxx, nothing else checked.
bool byteloop_valid(const char* s) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
        } else if ((b & 0xE0) == 0xC0) {
            if ((p[1] & 0xC0) != 0x80) return false;
            p += 2;
        } else if ((b & 0xF0) == 0xE0) {
            // The terminator is not a continuation byte, so a sequence cut short fails at it, and
            // the short-circuit keeps p[2] unread when p[1] is already the end.
            if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
            p += 3;
        } else {
            // Reached by stray continuation bytes (0x80 to 0xBF) and by every lead from 0xF0 up,
            // so four-byte sequences are refused.
            return false;
        }
    }
    return true;
}

#if defined(KESTRO_HAVE_ICU_UTF8)
// ICU's stepping macro over a terminated text (its own rules: it also refuses overlong
// forms and surrogates, which the benchmark texts do not hold).
bool icu_valid(const char* s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    int32_t i = 0;
    UChar32 c = 1;
    while (true) {
        // A length of -1 tells the macro that the text ends at a zero byte. It advances i itself
        // and sets c negative on an ill-formed sequence.
        U8_NEXT(p, i, -1, c);
        if (c < 0) return false;
        if (c == 0) return true;
    }
}
#endif

// Checks the text once before timing: a validator that refused it would return early and look
// fast. The validators receive only the pointer, so each finds the end by the terminator.
template <class Valid> void run_utf8(benchmark::State& state, const std::string& text, Valid valid) {
    if (!valid(text.c_str())) state.SkipWithError("the benchmark text must be valid");
    for (auto _ : state) {
        bool ok = valid(text.c_str());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void utf8_ascii_ours(benchmark::State& state) {
    run_utf8(state, data().ascii, korb_string_is_valid_utf8);
}
void utf8_ascii_byteloop(benchmark::State& state) {
    run_utf8(state, data().ascii, byteloop_valid);
}
void utf8_mixed_ours(benchmark::State& state) {
    run_utf8(state, data().mixed, korb_string_is_valid_utf8);
}
void utf8_mixed_byteloop(benchmark::State& state) {
    run_utf8(state, data().mixed, byteloop_valid);
}
BENCHMARK(utf8_ascii_ours)->Name("utf8_ascii_1MiB/ours");
BENCHMARK(utf8_ascii_byteloop)->Name("utf8_ascii_1MiB/byteloop");
BENCHMARK(utf8_mixed_ours)->Name("utf8_mixed_1MiB/ours");
BENCHMARK(utf8_mixed_byteloop)->Name("utf8_mixed_1MiB/byteloop");
#if defined(KESTRO_HAVE_ICU_UTF8)
void utf8_ascii_icu(benchmark::State& state) {
    run_utf8(state, data().ascii, icu_valid);
}
void utf8_mixed_icu(benchmark::State& state) {
    run_utf8(state, data().mixed, icu_valid);
}
BENCHMARK(utf8_ascii_icu)->Name("utf8_ascii_1MiB/icu");
BENCHMARK(utf8_mixed_icu)->Name("utf8_mixed_1MiB/icu");
#endif

} // namespace

// Replaces the library's stock main so that the string module is initialized before data(), which
// already encodes text through it, and shut down only after the last benchmark.
int main(int argc, char** argv) {
    if (korb_string_initialize() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    data(); // build the inputs outside the timed runs
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    korb_string_shutdown();
    return 0;
}
