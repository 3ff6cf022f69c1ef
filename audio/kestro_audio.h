/*
 * kestro_audio.h - sound files to fingerprints: decoding and sub-fingerprints of the
 * catalog's algorithm (one unsigned 32-bit value per frame of about 0.124 s).
 *
 * A call decodes one recording (a file, or bytes in memory), turns it into mono 16-bit
 * samples at the fingerprinter's rate and computes its sub-fingerprints, the same sequence
 * Chromaprint's fpcalc prints for the file with -raw. It can also compute, from the
 * same decode, fingerprints of the recording played slightly faster or slower (the samples
 * resampled as if their rate were `speed` times the file's): a matcher tries these to find an
 * excerpt that was played back at another speed than its reference.
 *
 * Recordings are untrusted input. Only the path given is ever opened (no network or other
 * protocols, no container that names other files: playlists, concatenation lists, image
 * sequences are refused); only the containers and decoders of KESTRO_AUDIO_CONTAINERS and
 * KESTRO_AUDIO_DECODERS are used; and each call is held to caps on the duration decoded, the
 * decoded size, the size of one allocation and the wall time (kestro_audio_limits), each with
 * its own code and a message naming the cap.
 *
 * Errors: every function that can fail returns a code (KESTRO_AUDIO_OK = 0, otherwise a
 * KESTRO_AUDIO_E_* code) and, when the caller passes a kestro_audio_error, fills it with the
 * code and an English message naming the cause ("no audio stream", "truncated or damaged
 * data at 3.2 s: Invalid data found when processing input"). Out pointers are left unchanged
 * on failure.
 *
 * Threads: calls on different recordings may run concurrently from any number of threads.
 * The library silences the decoding libraries' own log output (they would write to stderr).
 *
 * The header compiles as C11 and as C++. Nothing of the decoding libraries appears in it.
 */
#ifndef KESTRO_AUDIO_H
#define KESTRO_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KESTRO_AUDIO_API
#else
#define KESTRO_AUDIO_API __attribute__((visibility("default")))
#endif

/* ---- Codes ------------------------------------------------------------------------------ */

/* Failure codes of the audio library (package 0x31), in the layout of the catalog's codes:
 * the failure bit, the package, a number. */
#define KESTRO_AUDIO_CODE(number) (0x90000000u | (0x31u << 16) | (uint32_t)(number))

#define KESTRO_AUDIO_OK 0u
#define KESTRO_AUDIO_E_ARGUMENT KESTRO_AUDIO_CODE(0x0001)  /* null or empty argument, bad option */
#define KESTRO_AUDIO_E_NO_MEMORY KESTRO_AUDIO_CODE(0x0002) /* out of memory */
#define KESTRO_AUDIO_E_IO KESTRO_AUDIO_CODE(0x0003)        /* the file cannot be opened or read */
#define KESTRO_AUDIO_E_FORMAT KESTRO_AUDIO_CODE(0x0004)    /* not audio, or a refused container */
#define KESTRO_AUDIO_E_NO_AUDIO KESTRO_AUDIO_CODE(0x0005)  /* a container without an audio stream */
#define KESTRO_AUDIO_E_CODEC KESTRO_AUDIO_CODE(0x0006)     /* the audio's codec cannot be decoded */
#define KESTRO_AUDIO_E_DECODE KESTRO_AUDIO_CODE(0x0007)    /* truncated or damaged audio data */
#define KESTRO_AUDIO_E_EMPTY KESTRO_AUDIO_CODE(0x0008)     /* no samples at all */
#define KESTRO_AUDIO_E_TOO_SHORT KESTRO_AUDIO_CODE(0x0009) /* too short for one sub-fingerprint */
#define KESTRO_AUDIO_E_DURATION KESTRO_AUDIO_CODE(0x000A)  /* over the duration cap */
#define KESTRO_AUDIO_E_SIZE KESTRO_AUDIO_CODE(0x000B)      /* over the decoded-size or input-size cap */
/* an allocation of the decoding libraries refused: over the memory cap (they cannot tell
 * that from memory running out); E_NO_MEMORY is the library's own allocations */
#define KESTRO_AUDIO_E_MEMORY KESTRO_AUDIO_CODE(0x000C)
#define KESTRO_AUDIO_E_TIME KESTRO_AUDIO_CODE(0x000D)        /* over the wall-time cap */
#define KESTRO_AUDIO_E_FINGERPRINT KESTRO_AUDIO_CODE(0x000E) /* the fingerprinter failed */
#define KESTRO_AUDIO_E_INTERNAL KESTRO_AUDIO_CODE(0x000F)    /* unexpected failure of a library */

/* Longest message kept in a kestro_audio_error, terminator included; longer ones are cut. */
#define KESTRO_AUDIO_MESSAGE_SIZE 256

typedef struct kestro_audio_error {
    uint32_t code;
    char message[KESTRO_AUDIO_MESSAGE_SIZE];
} kestro_audio_error;

/* Every code above, one entry X(NAME, TEXT) each: the one list from which
 * kestro_audio_code_name and kestro_audio_code_text are made. */
#define KESTRO_AUDIO_CODE_LIST(X)                                                                            \
    X(KESTRO_AUDIO_OK, "success")                                                                            \
    X(KESTRO_AUDIO_E_ARGUMENT, "invalid argument")                                                           \
    X(KESTRO_AUDIO_E_NO_MEMORY, "out of memory")                                                             \
    X(KESTRO_AUDIO_E_IO, "cannot read the file")                                                             \
    X(KESTRO_AUDIO_E_FORMAT, "not audio")                                                                    \
    X(KESTRO_AUDIO_E_NO_AUDIO, "no audio stream")                                                            \
    X(KESTRO_AUDIO_E_CODEC, "unsupported codec")                                                             \
    X(KESTRO_AUDIO_E_DECODE, "truncated or damaged audio")                                                   \
    X(KESTRO_AUDIO_E_EMPTY, "no audio")                                                                      \
    X(KESTRO_AUDIO_E_TOO_SHORT, "too short to fingerprint")                                                  \
    X(KESTRO_AUDIO_E_DURATION, "over the duration cap")                                                      \
    X(KESTRO_AUDIO_E_SIZE, "over the size cap")                                                              \
    X(KESTRO_AUDIO_E_MEMORY, "over the memory cap")                                                          \
    X(KESTRO_AUDIO_E_TIME, "over the time cap")                                                              \
    X(KESTRO_AUDIO_E_FINGERPRINT, "fingerprinting failed")                                                   \
    X(KESTRO_AUDIO_E_INTERNAL, "internal failure")

/* A constant text naming the code ("not audio", "over the duration cap", ...); "unknown
 * code" for a code this header does not list. Never null. */
KESTRO_AUDIO_API const char* kestro_audio_code_text(uint32_t code);

/* The symbolic name of a code of the list above ("KESTRO_AUDIO_E_FORMAT"), or null for a code
 * it does not list. A constant text. */
KESTRO_AUDIO_API const char* kestro_audio_code_name(uint32_t code);

/* ---- Limits ----------------------------------------------------------------------------- */

/* Sample rate of the samples the fingerprinter reads, and the duration of one frame. */
#define KESTRO_AUDIO_SAMPLE_RATE 11025u
#define KESTRO_AUDIO_FRAME_SECONDS (4096.0 / 3.0 / 11025.0)

/* Default caps, used for every field of kestro_audio_limits left at 0:
 * - duration: 6 hours of audio decoded. A long live recording fits; the catalog keeps at
 *   most 2^20 frames (about 36 hours) in one reference.
 * - decoded size: 16 GiB of decoded samples in the file's own format (6 hours of 8-channel
 *   48 kHz 32-bit audio is 33 GiB: such a file is refused rather than decoded for minutes).
 * - memory: 256 MiB in one allocation of the decoding libraries (a damaged header naming a
 *   huge frame fails there, not after taking the machine's memory). This cap is one for the
 *   whole process (the decoding libraries keep it globally): the first call sets it from
 *   its limits and later calls keep it.
 * - input size: 2 GiB read from memory (kestro_audio_fingerprint_memory's caller holds it).
 * - wall time: 300 seconds for one call. */
#define KESTRO_AUDIO_DEFAULT_MAX_DURATION 21600.0
#define KESTRO_AUDIO_DEFAULT_MAX_DECODED_BYTES (16ull << 30)
#define KESTRO_AUDIO_DEFAULT_MAX_ALLOCATION (256u << 20)
#define KESTRO_AUDIO_DEFAULT_MAX_INPUT_BYTES (2ull << 30)
#define KESTRO_AUDIO_DEFAULT_MAX_SECONDS_OF_WORK 300.0

/* Most extra speeds of one call, and the range a speed must lie in. */
#define KESTRO_AUDIO_MAX_SPEEDS 16u
#define KESTRO_AUDIO_MIN_SPEED 0.5
#define KESTRO_AUDIO_MAX_SPEED 2.0

/* Containers (demuxers) and decoders that are used; any other is refused with
 * KESTRO_AUDIO_E_FORMAT or KESTRO_AUDIO_E_CODEC. */
#define KESTRO_AUDIO_CONTAINERS                                                                              \
    "wav,w64,flac,ogg,mp3,aac,mov,matroska,aiff,au,caf,wv,ape,tta,asf,ac3,eac3,dts,amr,voc"
#define KESTRO_AUDIO_DECODERS                                                                                \
    "pcm_s16le,pcm_s16be,pcm_u8,pcm_s8,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,"                   \
    "pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,flac,vorbis,opus,libopus,mp3,mp3float,"                \
    "mp2,mp2float,aac,aac_fixed,alac,wavpack,ape,tta,wmav1,wmav2,ac3,ac3_fixed,eac3,dca,"                    \
    "amrnb,amrwb,adpcm_ima_wav,adpcm_ms"

/* Caps of one call; 0 in a field takes its default above. */
typedef struct kestro_audio_limits {
    double max_duration;        /* seconds of audio decoded */
    uint64_t max_decoded_bytes; /* bytes of decoded samples in the file's sample format */
    uint64_t max_allocation;    /* bytes in one allocation of the decoding libraries */
    uint64_t max_input_bytes;   /* bytes given to kestro_audio_fingerprint_memory */
    double max_seconds_of_work; /* wall time of the call */
} kestro_audio_limits;

/* ---- Fingerprints ----------------------------------------------------------------------- */

typedef struct kestro_audio_options {
    /* Seconds of audio fingerprinted from the start; 0 = all of it. Decoding stops there, so
     * a partial read of a long file is fast and its duration cap counts only that part. */
    double max_seconds;
    /* Extra speeds to fingerprint besides the recording as it is (1.0): each speed s gives
     * the fingerprint of the recording played s times as fast (1.02 = 2% faster).
     * 0 .. KESTRO_AUDIO_MAX_SPEEDS values in [KESTRO_AUDIO_MIN_SPEED, KESTRO_AUDIO_MAX_SPEED]. */
    const double* speeds;
    uint32_t speed_count;
    kestro_audio_limits limits;
    /* Threads the call may use, the calling one included: 0 or 1 = the calling thread alone;
     * more run the fingerprinting (up to one thread per speed) beside the decoding, threads - 1
     * threads at most. The result is the same on any number of threads. */
    uint32_t threads;
    /* Extra speeds are computed only for a recording of at most this many seconds; a longer
     * one gets the fingerprint of the recording as it is alone (the extra speeds' work stops
     * once the decoding passes this point). 0 = for any length. A caller matching a long
     * recording piece by piece tries other speeds on the pieces that need them, with
     * kestro_audio_fingerprint_samples on the samples KESTRO_AUDIO_KEEP_SAMPLES keeps. */
    double speeds_max_seconds;
    uint32_t flags; /* KESTRO_AUDIO_KEEP_SAMPLES or 0 */
} kestro_audio_options;

/* The result holds the samples the fingerprint at speed 1 was computed from
 * (kestro_audio_result.samples): 22 KB a second of audio, 79 MB an hour. */
#define KESTRO_AUDIO_KEEP_SAMPLES 0x1u

/* A fingerprint of the recording at one speed. */
typedef struct kestro_audio_fingerprint {
    double speed;           /* 1.0 for the recording as it is */
    uint32_t frame_count;   /* at least 1 */
    const uint32_t* frames; /* sub-fingerprints, one per frame */
} kestro_audio_fingerprint;

/* A tag of the file (container and audio stream), for example "title" or "artist". */
typedef struct kestro_audio_tag {
    const char* key;   /* lower case */
    const char* value; /* UTF-8 as the file gives it */
} kestro_audio_tag;

typedef struct kestro_audio_result {
    uint32_t sample_rate;   /* of the file's audio stream */
    uint32_t channels;      /* of the file's audio stream */
    double duration;        /* seconds of audio decoded (max_seconds at most) */
    double stream_duration; /* seconds the file declares for its audio, or -1 when unknown */
    const char* container;  /* the container's name, e.g. "wav" or "ogg" */
    const char* codec;      /* the decoder's name, e.g. "flac" */
    /* fingerprints[0] is the recording as it is; fingerprints[1 ..] the extra speeds in the
     * order given. */
    uint32_t fingerprint_count;
    const kestro_audio_fingerprint* fingerprints;
    uint32_t tag_count;
    const kestro_audio_tag* tags;
    /* With KESTRO_AUDIO_KEEP_SAMPLES: the mono 16-bit samples at KESTRO_AUDIO_SAMPLE_RATE that
     * fingerprints[0] was computed from (sample i is at i / KESTRO_AUDIO_SAMPLE_RATE seconds of
     * the recording); otherwise null and 0. */
    const int16_t* samples;
    uint64_t sample_count;
} kestro_audio_result;

/* Decodes the file at path (UTF-8) and fingerprints it. options may be null (whole file, no
 * extra speeds, default caps). Codes: E_ARGUMENT (null or empty path, null out_result, a bad
 * option), E_IO (cannot open or read the file), E_FORMAT (not audio, an unknown or refused
 * container), E_NO_AUDIO, E_CODEC, E_DECODE (truncated or damaged data), E_EMPTY (no
 * samples), E_TOO_SHORT (fewer samples than one sub-fingerprint needs, about 2.7 s at the
 * start plus 0.124 s a frame), E_DURATION, E_SIZE, E_MEMORY, E_TIME, E_FINGERPRINT,
 * E_NO_MEMORY, E_INTERNAL. Silence is not an error: it has sub-fingerprints like any sound.
 * On success *out_result is the caller's, freed with kestro_audio_result_free. */
KESTRO_AUDIO_API uint32_t kestro_audio_fingerprint_file(const char* path, const kestro_audio_options* options,
                                                        kestro_audio_result** out_result,
                                                        kestro_audio_error* error);

/* As kestro_audio_fingerprint_file for a recording held in memory (size bytes at data, which
 * the call only reads; at most limits.max_input_bytes, else E_SIZE). name is used in messages
 * and to guess the container from its extension; it may be null. */
KESTRO_AUDIO_API uint32_t kestro_audio_fingerprint_memory(const void* data, size_t size, const char* name,
                                                          const kestro_audio_options* options,
                                                          kestro_audio_result** out_result,
                                                          kestro_audio_error* error);

/* Fingerprints mono 16-bit samples at KESTRO_AUDIO_SAMPLE_RATE (a piece of the samples a
 * result kept, for example) as if played speed times as fast, speed in [KESTRO_AUDIO_MIN_SPEED,
 * KESTRO_AUDIO_MAX_SPEED]; at speed 1 the frames are those the samples' recording gives from
 * the first sample. Frame i of the result then begins at i x KESTRO_AUDIO_FRAME_SECONDS x speed
 * seconds of the samples. The result has one fingerprint (its speed the one given), sample rate
 * KESTRO_AUDIO_SAMPLE_RATE, one channel, its duration the samples', empty container and codec
 * names and no tags. Codes: E_ARGUMENT (null samples with a count, null out_result, a speed
 * outside the range), E_TOO_SHORT (too few samples for one frame), E_FINGERPRINT, E_CODEC (the
 * resampler cannot be set up), E_NO_MEMORY. On success *out_result is the caller's, freed
 * with kestro_audio_result_free. */
KESTRO_AUDIO_API uint32_t kestro_audio_fingerprint_samples(const int16_t* samples, size_t count, double speed,
                                                           kestro_audio_result** out_result,
                                                           kestro_audio_error* error);

/* Frees a result. Null does nothing. */
KESTRO_AUDIO_API void kestro_audio_result_free(kestro_audio_result* result);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_AUDIO_H */
